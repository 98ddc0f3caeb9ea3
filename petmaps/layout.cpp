// The BIDS layout: entities of file names, the scans of a dataset, the blood
// recordings beside a scan, its segmentation, labels and glucose.
#include "maps.h"

#include "textutil.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace petmaps {

namespace {

// Lower-cases only single-byte characters; the cast to unsigned char keeps tolower defined for
// bytes above 127.
std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty string is not alphanumeric, so a bare "sub-" or an entity with an empty value is
// refused.
bool alnum(const std::string& s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The entries of a folder, sorted; none when it cannot be read.
std::vector<fs::directory_entry> entries(const fs::path& dir)
{
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    // Reading stops at the first error and keeps what was read up to that point, so a missing
    // folder simply gives no entries.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
    // Sorting by path makes scans, blood files and error messages come out in a fixed order,
    // whatever order the directory iterator yields.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    return out;
}

// An entry whose type cannot be read counts as not a folder.
bool is_dir(const fs::directory_entry& e)
{
    std::error_code ec;
    return e.is_directory(ec);
}

// Folders named "<prefix><label>" in dir, labels in order.
std::vector<std::string> labelled_dirs(const fs::path& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& e : entries(dir)) {
        const std::string n = e.path().filename().string();
        // For example, "sub-01" gives label "01", while "sub-" and "sub-a_b" are skipped.
        if (is_dir(e) && n.rfind(prefix, 0) == 0 && alnum(n.substr(prefix.size()))) out.push_back(n.substr(prefix.size()));
    }
    return out;
}

// Lets a selection be given either with or without its prefix, so "sub-01" and "01" name the same
// participant.
std::string without(const std::string& label, const std::string& prefix)
{
    return label.rfind(prefix, 0) == 0 ? label.substr(prefix.size()) : label;
}

// The entities of a besides those of skip match b's: the same keys, the same values.
bool same_entities(const Entities& a, const Entities& b, const std::vector<std::string>& skip)
{
    // Both sides are sorted, so the order of entities in the file name does not matter, but each
    // key and value must occur the same number of times on both sides.
    auto rest = [&](const Entities& e) {
        std::vector<std::pair<std::string, std::string>> r;
        for (const auto& p : e.pairs)
            if (std::find(skip.begin(), skip.end(), p.first) == skip.end()) r.push_back(p);
        std::sort(r.begin(), r.end());
        return r;
    };
    return rest(a) == rest(b);
}

bool is_nifti(const std::string& ext) { return ext == ".nii" || ext == ".nii.gz"; }

} // namespace

// Returns the first value for key, or "" when the key is absent, so an absent "ses" compares equal
// to the empty session of a scan that has no session folder.
std::string Entities::get(const std::string& key) const
{
    for (const auto& p : pairs)
        if (p.first == key) return p.second;
    return "";
}

// For example, "sub-01_ses-a_trc-FDG_pet.nii.gz" gives extension ".nii.gz", suffix "pet" and the
// pairs sub=01, ses=a, trc=FDG. The extension starts at the first dot, so a dot anywhere earlier
// in the name makes the parse fail.
std::optional<Entities> parse_entities(const std::string& name)
{
    Entities e;
    const std::size_t dot = name.find('.');
    std::string stem = name.substr(0, dot);
    if (dot != std::string::npos) e.extension = name.substr(dot);
    const std::size_t last = stem.rfind('_');
    if (last == std::string::npos) return std::nullopt;
    e.suffix = stem.substr(last + 1);
    if (!alnum(e.suffix)) return std::nullopt;
    std::vector<std::string> parts;
    split_tok(stem.substr(0, last), parts, '_');
    // A doubled or leading underscore is refused by testing the stem itself rather than relying on
    // the split pieces.
    if (parts.empty() || stem.find("__") != std::string::npos || stem[0] == '_') return std::nullopt;
    for (const std::string& part : parts) {
        const std::size_t dash = part.find('-');
        // The value is everything after the first dash, so "a-b-c" gives the value "b-c", which
        // then fails the alnum test.
        if (dash == std::string::npos) return std::nullopt;
        const std::string key = part.substr(0, dash), value = part.substr(dash + 1);
        if (!alnum(key) || !alnum(value)) return std::nullopt;
        e.pairs.emplace_back(key, value);
    }
    return e;
}

Result<std::vector<Scan>> find_scans(const std::string& bids_dir, const Selection& sel)
{
    const fs::path root(bids_dir);
    std::vector<std::string> subjects = labelled_dirs(root, "sub-");
    // Every requested participant must exist as a folder; repeats are dropped and the list is
    // sorted, so the selection's order does not matter.
    if (!sel.participants.empty()) {
        std::vector<std::string> wanted;
        for (const std::string& p : sel.participants) {
            const std::string label = without(p, "sub-");
            if (std::find(subjects.begin(), subjects.end(), label) == subjects.end())
                return Error{bids_dir + ": no participant sub-" + label};
            if (std::find(wanted.begin(), wanted.end(), label) == wanted.end()) wanted.push_back(label);
        }
        std::sort(wanted.begin(), wanted.end());
        subjects = wanted;
    }
    std::vector<std::string> sessions_seen;
    std::vector<Scan> scans;
    for (const std::string& sub : subjects) {
        const fs::path sdir = root / ("sub-" + sub);
        std::vector<std::string> sessions = labelled_dirs(sdir, "ses-");
        // A subject with no session folders gets one empty session, which gives the path
        // "sub-X/pet".
        if (sessions.empty()) sessions.push_back("");
        for (const std::string& ses : sessions) {
            // Sessions are recorded before the session filter is applied, so the check after the
            // loop knows every session of the selected subjects.
            if (!ses.empty()) sessions_seen.push_back(ses);
            if (!sel.sessions.empty() &&
                std::none_of(sel.sessions.begin(), sel.sessions.end(),
                             [&](const std::string& s) { return without(s, "ses-") == ses; }))
                continue;
            const std::string rel = "sub-" + sub + (ses.empty() ? "" : "/ses-" + ses) + "/pet";
            for (const auto& e : entries(root / rel)) {
                const std::string n = e.path().filename().string();
                const auto ent = parse_entities(n);
                if (is_dir(e) || !ent || ent->suffix != "pet" || !is_nifti(ent->extension)) continue;
                // The file name must agree with its folders; a stray file naming another subject
                // or session is ignored.
                if (ent->get("sub") != sub || ent->get("ses") != ses) continue;
                if (!sel.tracer.empty() && lower(ent->get("trc")) != lower(sel.tracer)) continue;
                // The stored name drops the four characters "_pet" and the extension:
                // "sub-01_pet.nii.gz" becomes "sub-01".
                scans.push_back({sub, ses, rel, n, n.substr(0, n.size() - 4 - ent->extension.size()), *ent});
            }
        }
    }
    // A requested session is an error only when none of the selected subjects has it.
    for (const std::string& s : sel.sessions)
        if (std::find(sessions_seen.begin(), sessions_seen.end(), without(s, "ses-")) == sessions_seen.end())
            return Error{bids_dir + ": no session ses-" + without(s, "ses-") +
                         (sel.participants.empty() ? "" : " of the participants asked for")};
    if (scans.empty())
        return Error{bids_dir + ": no PET image (sub-*/[ses-*/]pet/*_pet.nii[.gz])" +
                     (sel.participants.empty() && sel.sessions.empty() && sel.tracer.empty() ? ""
                                                                                             : " of the selection")};
    return scans;
}

// Blood tables sit in the scan's own folder and must carry a recording entity. Every other entity
// must equal the scan's, and the paths returned are relative to bids_dir.
std::vector<std::string> find_bloods(const std::string& bids_dir, const Scan& s)
{
    std::vector<std::string> found;
    for (const auto& e : entries(fs::path(bids_dir) / s.dir)) {
        const std::string n = e.path().filename().string();
        const auto ent = parse_entities(n);
        if (!ent || ent->suffix != "blood" || ent->extension != ".tsv" || ent->get("recording").empty()) continue;
        if (same_entities(*ent, s.entities, {"recording"})) found.push_back(s.dir + "/" + n);
    }
    return found;
}

namespace {

// The labels table of a segmentation: the .tsv of its stem, else dseg.tsv in folder.
Result<SegFiles> with_labels(const std::string& image, const std::string& folder)
{
    // A table named after the image's own stem takes precedence over the folder's shared dseg.tsv.
    const std::string own = bidspet::nifti_stem(image) + ".tsv";
    std::error_code ec;
    if (fs::is_regular_file(own, ec)) return SegFiles{image, own};
    const std::string shared = (fs::path(folder) / "dseg.tsv").string();
    if (fs::is_regular_file(shared, ec)) return SegFiles{image, shared};
    return Error{image + ": no labels table (" + own + " or " + shared + ")"};
}

void replace_all(std::string& s, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

} // namespace

Result<SegFiles> find_segmentation(const std::string& seg, const Scan& s)
{
    // A path containing "{subject}" is a template; "{session}" becomes empty for a scan without a
    // session, and the labels fall back to the image's own folder.
    if (seg.find("{subject}") != std::string::npos) {
        std::string path = seg;
        replace_all(path, "{subject}", s.subject);
        replace_all(path, "{session}", s.session);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return Error{path + ": no segmentation of " + s.name + " (--seg " + seg + ")"};
        return with_labels(path, fs::path(path).parent_path().string());
    }
    // Otherwise seg is a derivatives root, searched below sub-<label>[/ses-<label>] with any
    // subfolders included.
    fs::path where = fs::path(seg) / ("sub-" + s.subject);
    if (!s.session.empty()) where /= "ses-" + s.session;
    std::vector<std::pair<std::string, Entities>> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Without a session, the sessions' folders are other scans'.
        if (s.session.empty() && is_dir(*it) && n.rfind("ses-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        const auto ent = parse_entities(n);
        if (!ent || ent->suffix != "dseg" || !is_nifti(ent->extension) || is_dir(*it)) continue;
        // The entities in the file name must name this scan's subject and session; an absent
        // session matches a scan that has none.
        if (ent->get("sub") != s.subject || ent->get("ses") != s.session) continue;
        found.emplace_back(it->path().string(), *ent);
    }
    // Sorting fixes which file is chosen and which two are named in the error.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (found.empty()) return Error{where.string() + ": no *_dseg.nii[.gz] of " + s.name};
    if (found.size() > 1) {
        std::vector<std::string> match;
        for (const auto& [path, ent] : found)
            if (same_entities(ent, s.entities, {"sub", "ses", "space", "desc"})) match.push_back(path);
        if (match.size() != 1)
            return Error{where.string() + ": " + std::to_string(found.size()) + " segmentations of " + s.name + " (" +
                         found[0].first + ", " + found[1].first + (found.size() > 2 ? ", ..." : "") +
                         ") that its entities do not tell apart"};
        // In this mode the shared dseg.tsv is looked for at the seg root, not beside the image.
        return with_labels(match[0], seg);
    }
    return with_labels(found[0].first, seg);
}

Result<std::vector<Label>> read_labels(const sidecar::Table& t)
{
    auto idx = t.numbers("index");
    if (!idx) return idx.error();
    auto names = t.texts("name");
    if (!names) return names.error();
    std::vector<Label> out;
    for (std::size_t i = 0; i < t.rows(); ++i) {
        const auto& v = idx.value()[i];
        const std::string at = t.source() + ": line " + std::to_string(i + 2) + ": ";
        if (!v || *v != std::floor(*v) || !(*v > 0) || *v > 16777216)
            return Error{at + "index " + (v ? text_printf("%g", *v) : std::string("n/a")) +
                         ", not a whole number from 1 to 16777216"};
        const int index = static_cast<int>(*v);
        if (std::any_of(out.begin(), out.end(), [&](const Label& l) { return l.index == index; }))
            return Error{at + "index " + std::to_string(index) + " a second time"};
        out.push_back({index, names.value()[i]});
    }
    return out;
}

// An exact name or the plain decimal index is tried over all labels before any case-insensitive
// name match. For example, "3" finds index 3, but "03" finds only a label named "03".
Result<Label> find_label(const std::vector<Label>& labels, const std::string& which, const std::string& source)
{
    for (const Label& l : labels)
        if (l.name == which || std::to_string(l.index) == which) return l;
    for (const Label& l : labels)
        if (lower(l.name) == lower(which)) return l;
    return Error{source + ": no region \"" + which + "\" (--ref-region takes a name or index of the table)"};
}

// When the column's description gives Units, mmol/L values are multiplied by mg_dl_per_mmol_l,
// mg/dL values are kept, and any other unit is refused.
Result<std::optional<double>> participant_glucose(const sidecar::Table& participants,
                                                  const std::optional<sidecar::JsonObject>& described,
                                                  const std::string& column, const std::string& subject)
{
    double per_unit = 1.0;
    if (described && described->has(column)) {
        auto col = described->object(column);
        if (!col) return col.error();
        if (col->has("Units")) {
            auto u = col->text("Units");
            if (!u) return u.error();
            const std::string units = lower(u.value());
            if (units == "mmol/l")
                per_unit = mg_dl_per_mmol_l;
            else if (units != "mg/dl")
                return Error{col->source() + ": field \"Units\": \"" + u.value() + "\", not \"mg/dL\" or \"mmol/L\""};
        }
    }
    auto ids = participants.texts("participant_id");
    if (!ids) return ids.error();
    auto values = participants.numbers(column);
    if (!values) return values.error();
    // The first row whose participant_id is "sub-<subject>" decides the result. An empty cell, or
    // no row for the subject, gives no value rather than an error.
    for (std::size_t i = 0; i < participants.rows(); ++i) {
        if (ids.value()[i] != "sub-" + subject) continue;
        const auto& v = values.value()[i];
        if (!v) return std::optional<double>();
        return std::optional<double>(*v * per_unit);
    }
    return std::optional<double>();
}

} // namespace petmaps
