// What petmaps writes beside its maps: region tables, sidecars with the
// provenance, the derivative dataset's description and the group table.
#include "maps.h"

#include "constants.h"
#include "provenance.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace petmaps {

using kinetics::graphical::Model;

// Each model's params in a fixed order; read_outcomes takes element 0's desc as the name of the
// map whose sidecar marks a mapped scan, and group_tsv asks for MRGlu so that its Patlak table
// always has that column.
std::vector<Param> model_params(Model m, bool with_mrglu)
{
    switch (m) {
    case Model::patlak: {
        std::vector<Param> p = {{"ki", "Ki", "1/min"},
                                {"kise", "SE of Ki", "1/min"},
                                {"intercept", "Intercept", "mL/mL"},
                                {"r2", "R2", "1"}};
        // MRGlu goes last, so the first four params keep the same positions with or without it.
        if (with_mrglu) p.push_back({"mrglu", "MRGlu", "mg/100g/min"});
        return p;
    }
    case Model::logan:
        return {{"vt", "VT", "mL/mL"}, {"vtse", "SE of VT", "mL/mL"}, {"intercept", "Intercept", "min"}, {"r2", "R2", "1"}};
    case Model::logan_ref:
        return {{"dvr", "DVR", "1"}, {"dvrse", "SE of DVR", "1"}, {"intercept", "Intercept", "min"}, {"r2", "R2", "1"}};
    case Model::ki_ref:
        return {{"ki", "Ki", "1/min"}, {"kise", "SE of Ki", "1/min"}, {"intercept", "Intercept", "1"}, {"r2", "R2", "1"}};
    }
    // Reached only for a value outside the enumerators; the caller then gets no params.
    return {};
}

// With glucose in mg/dL, Ki in 1/min and density in g/mL, the units come out as mg/100g/min, since
// 1 dL is 100 mL; e.g. glucose 100 and a lumped constant of 0.5 give 200 x Ki divided by the
// density.
double mrglu(double ki, double glucose_mg_dl, double lumped_constant)
{
    return glucose_mg_dl * ki / (lumped_constant * kinetics::tissue_density_g_per_ml);
}

// Background (0), NaN, infinities and non-integers all read as 0 and so are skipped; 3.0 gives 3
// and 2.5 gives 0, while a negative integer such as -1.0 is kept as -1.
int voxel_label(float l) { return l == 0.0f || !std::isfinite(l) || l != std::floor(l) ? 0 : static_cast<int>(l); }

namespace {

// The rows of a region table for the labels present: the table's labels in
// its order, then those it does not name ("label-N") by index.
std::vector<Label> present_rows(const std::vector<Label>& labels, std::map<int, long> present)
{
    // present arrives by value, so erasing here leaves the caller's counts intact; a table label
    // with no voxels is dropped because its erase returns 0.
    std::vector<Label> rows;
    for (const Label& l : labels)
        if (present.erase(l.index)) rows.push_back(l);
    // What erase left are labels the table does not name, taken in ascending index because
    // std::map is ordered.
    for (const auto& entry : present) rows.push_back({entry.first, "label-" + std::to_string(entry.first)});
    return rows;
}

} // namespace

// The maps are read at the same voxel index as seg, so each must hold at least seg.size() values;
// a region's voxel count is its voxels where every map is finite, not every voxel it has.
std::vector<Region> region_means(const std::vector<Label>& labels, const std::vector<float>& seg,
                                 const std::vector<const float*>& maps)
{
    // Sums per label present, over the voxels whose maps are all finite.
    struct Sum {
        long fitted = 0;
        std::vector<double> sums;
    };
    std::map<int, Sum> by_label;
    std::map<int, long> present;
    for (std::size_t v = 0; v < seg.size(); ++v) {
        const int l = voxel_label(seg[v]);
        if (l == 0) continue;
        Sum& s = by_label[l];
        // The sums are sized on a label's first voxel, so every present label has an entry even
        // when none of its voxels is finite.
        if (s.sums.empty()) s.sums.assign(maps.size(), 0.0);
        ++present[l];
        bool finite = true;
        // With no maps, finite stays true and every labelled voxel counts, but no means are
        // produced.
        for (const float* m : maps) finite = finite && std::isfinite(m[v]);
        if (!finite) continue;
        ++s.fitted;
        for (std::size_t p = 0; p < maps.size(); ++p) s.sums[p] += maps[p][v];
    }
    std::vector<Region> rows;
    for (const Label& l : present_rows(labels, present)) {
        // Never creates an entry: each present label was inserted at its first voxel.
        const Sum& s = by_label[l.index];
        Region r{l, s.fitted, {}, {}};
        // E.g. 4 fitted voxels summing to 2.0 give a mean of 0.5; a region with no fitted voxel
        // gets NaN for every map.
        for (double sum : s.sums) r.means.push_back(s.fitted > 0 ? sum / static_cast<double>(s.fitted) : NAN);
        rows.push_back(std::move(r));
    }
    return rows;
}

// frames holds frame_count volumes back to back, each with seg.size() values in seg's voxel order;
// each region's curve is the plain mean of its labelled voxels per frame, with no check of
// finiteness.
std::vector<RegionCurve> region_curves(const std::vector<Label>& labels, const std::vector<float>& seg,
                                       const float* frames, std::size_t frame_count)
{
    std::map<int, long> present;
    for (float l : seg)
        if (const int k = voxel_label(l)) ++present[k];
    std::vector<RegionCurve> rows;
    std::map<int, std::size_t> row_of;
    for (const Label& l : present_rows(labels, present)) {
        // row_of maps a label index to its row, so each voxel's row can be found once, before the
        // frame loop.
        row_of[l.index] = rows.size();
        rows.push_back({l, present[l.index], std::vector<double>(frame_count, 0.0)});
    }
    // The row of each voxel once, then one pass over each frame.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // none marks background voxels, which no frame pass adds up.
    std::vector<std::size_t> row(seg.size(), none);
    for (std::size_t v = 0; v < seg.size(); ++v)
        if (const int k = voxel_label(seg[v])) row[v] = row_of[k];
    for (std::size_t f = 0; f < frame_count; ++f) {
        // Frame f starts f x seg.size() values into the buffer.
        const float* frame = frames + f * seg.size();
        std::vector<double> sums(rows.size(), 0.0);
        for (std::size_t v = 0; v < seg.size(); ++v)
            if (row[v] != none) sums[row[v]] += frame[v];
        // Each row's voxel count is at least 1, as it comes from a label actually seen, so the
        // division is by a nonzero count.
        for (std::size_t r = 0; r < rows.size(); ++r) rows[r].mean[f] = sums[r] / static_cast<double>(rows[r].voxels);
    }
    return rows;
}

namespace {

// Six significant digits, e.g. 0.0123456789 becomes "0.0123457"; NaN and infinities become BIDS's
// "n/a".
std::string cell(double v) { return std::isfinite(v) ? text_printf("%.6g", v) : "n/a"; }

// A text as one TSV cell: tabs and line ends become blanks.
std::string tsv_cell(std::string s)
{
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

} // namespace

// Each row's means are written in their own order, so they must follow params' order, as the
// header's columns do.
std::string region_tsv(const std::vector<Region>& rows, const std::vector<Param>& params)
{
    std::string t = "region\tindex\tvoxels";
    for (const Param& p : params) t += std::string("\t") + p.desc;
    t += "\ttstar_warning\n";
    for (const Region& r : rows) {
        t += tsv_cell(r.label.name) + "\t" + std::to_string(r.label.index) + "\t" + std::to_string(r.voxels);
        for (double m : r.means) t.append("\t").append(cell(m));
        t += "\t" + tsv_cell(r.tstar_warning) + "\n";
    }
    return t;
}

// An empty string means the fit's first frame is at or after the earliest frame from which the
// plot stays within tolerance; a tolerance of 0.1 shows as "10 %".
std::string tstar_warning(const kinetics::graphical::Setup& s, double tstar_min,
                          const kinetics::graphical::TStarCheck& c)
{
    const double percent = 100.0 * c.tolerance;
    // No start frame met the tolerance, so the warning cannot name a time.
    if (!c.earliest)
        return text_printf("t* %g min: the plot stays within %g %% of its line from no start frame", tstar_min,
                           percent);
    if (s.first >= *c.earliest) return "";
    // c.starts is indexed by start frame, so the earliest acceptable start's time is read from it.
    return text_printf("t* %g min is before %g min, from where the plot stays within %g %% of its line", tstar_min,
                       c.starts[*c.earliest].t_min, percent);
}

namespace {

// The plot's axes and slope for each model, written as the sidecar's ModelDescription.
const char* model_description(Model m)
{
    switch (m) {
    case Model::patlak:
        return "Patlak plot with arterial plasma input: x = integral of Cp / Cp, y = C_T / Cp; slope Ki";
    case Model::logan:
        return "Logan plot with arterial plasma input: x = integral of Cp / C_T, y = integral of C_T / C_T; slope VT";
    case Model::logan_ref:
        return "Logan plot with a reference region: x = (integral of C_ref + C_ref / k2') / C_T, y = integral of C_T "
               "/ C_T; slope DVR";
    case Model::ki_ref:
        return "Patlak plot with a reference region: x = integral of C_ref / C_ref, y = C_T / C_ref; slope Ki";
    }
    return "";
}

// A JSON array of the numbers, each formatted by json_number and joined with ", ".
std::string numbers(const std::vector<double>& v)
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json_number(v[i]);
    return s + "]";
}

std::string strings(const std::vector<std::string>& v)
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json_string(v[i]);
    return s + "]";
}

// "name": value lines of an object, closed with its indentation.
struct Object {
    std::string text, indent = "  ";
    void add(const std::string& name, const std::string& json)
    {
        // The first add opens the brace, and later ones put a comma after the previous member.
        text += (text.empty() ? "{\n" : ",\n") + indent + json_string(name) + ": " + json;
    }
    std::string close() const
    {
        // An object with no members is written "{}" on one line.
        return text.empty() ? "{}" : text + "\n" + indent.substr(2) + "}";
    }
};

} // namespace

std::string map_sidecar(const Provenance& p, const Param& param)
{
    Object o;
    o.add("Quantity", json_string(param.quantity));
    o.add("Units", json_string(param.units));
    o.add("Model", json_string(kinetics::graphical::model_name(p.model)));
    o.add("ModelDescription", json_string(model_description(p.model)));
    o.add("TStar", json_number(p.tstar_min));
    // Frame indices become doubles so that numbers() can write them.
    std::vector<double> used(p.frames_used.begin(), p.frames_used.end());
    o.add("FramesUsed", numbers(used));
    o.add("FrameTimesStart", numbers(p.start_s));
    o.add("FrameDuration", numbers(p.duration_s));
    o.add("DecayCorrection", json_string("frames and plasma decay-corrected to the injection"));
    o.add("HalfLife", json_number(p.half_life_s));
    // Optional provenance appears only when it has a value, so a key's absence means it did not
    // apply.
    if (p.lumped_constant) o.add("LumpedConstant", json_number(*p.lumped_constant));
    if (p.glucose) {
        o.add("Glucose", json_number(*p.glucose));
        o.add("GlucoseSource", json_string(p.glucose_source));
    }
    if (p.reference) {
        Object r;
        r.indent = "    ";
        r.add("Name", json_string(p.reference->name));
        r.add("Index", json_number(p.reference->index));
        o.add("ReferenceRegion", r.close());
    }
    if (p.k2prime) o.add("K2Prime", json_number(*p.k2prime));
    if (!p.blood_recordings.empty()) {
        o.add("BloodRecordings", strings(p.blood_recordings));
        o.add("BloodMerge", json_string(p.blood_merge));
        // Without a plasma-to-whole-blood ratio, the key holds JSON false rather than being left
        // out.
        o.add("PlasmaFromWholeBlood", p.plasma_ratio ? json_number(*p.plasma_ratio) : "false");
        o.add("ParentFractionModel", json_string(bidspet::parent_model_name(p.parent_model)));
        Object f;
        f.indent = "    ";
        // Keys follow parent_parameters' iteration order; with none, the value is "{}".
        for (const auto& [name, value] : p.parent_parameters) f.add(name, json_number(value));
        o.add("ParentFractionParameters", f.close());
    }
    o.add("Sources", strings(p.sources));
    Object g;
    g.indent = "    ";
    g.add("Name", json_string("petmaps"));
    g.add("Version", json_string(SUITE_VERSION));
    g.add("CommandLine", json_string(p.command_line));
    o.add("GeneratedBy", g.close());
    return o.close() + "\n";
}

// Every byte except letters, digits, "-", ".", "_", "~" and "/" is percent-encoded; "a b/c"
// becomes "a%20b/c", and the UTF-8 "é" becomes "%C3%A9". The cast to unsigned char keeps isalnum
// defined for bytes above 127.
std::string url_path(const std::string& path)
{
    std::string s;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            s += c;
        else
            s += text_printf("%%%02X", u);
    }
    return s;
}

std::string file_uri(const std::string& abs_path) { return "file://" + url_path(abs_path); }

// A file inside the BIDS folder gets a "bids:raw:" URI with forward slashes, e.g.
// /d/sub-01/pet/x.nii.gz under /d gives "bids:raw:sub-01/pet/x.nii.gz"; a path that climbs out
// with ".." or cannot be made relative gets a file URI.
std::string source_uri(const std::string& bids_abs, const std::string& abs_path)
{
    const fs::path rel = fs::path(abs_path).lexically_relative(bids_abs);
    if (!rel.empty() && *rel.begin() != "..") return "bids:raw:" + rel.generic_string();
    return file_uri(abs_path);
}

// "raw" in DatasetLinks is the name that source_uri's "bids:raw:" URIs resolve against.
std::string dataset_description(const std::string& bids_abs)
{
    Object o;
    o.add("Name", json_string("petmaps: parametric maps of " + fs::path(bids_abs).filename().string()));
    o.add("BIDSVersion", json_string("1.9.0"));
    o.add("DatasetType", json_string("derivative"));
    Object g;
    // The inner objects sit inside arrays indented four spaces, so an indent of six closes their
    // brace at four, under "[\n    ".
    g.indent = "      ";
    g.add("Name", json_string("petmaps"));
    g.add("Version", json_string(SUITE_VERSION));
    o.add("GeneratedBy", "[\n    " + g.close() + "\n  ]");
    Object src;
    src.indent = "      ";
    src.add("URL", json_string(file_uri(bids_abs)));
    o.add("SourceDatasets", "[\n    " + src.close() + "\n  ]");
    Object links;
    links.indent = "    ";
    links.add("raw", json_string(file_uri(bids_abs)));
    o.add("DatasetLinks", links.close());
    return o.close() + "\n";
}

std::string output_dir(const std::string& out_dir, const Scan& s) { return out_dir + "/" + s.dir; }

// read_outcomes rebuilds this prefix and splits names at "_model-", so s.name must not itself
// contain "_model-".
std::string output_prefix(const Scan& s, Model m)
{
    return s.name + "_model-" + kinetics::graphical::model_label(m) + "_";
}

std::string group_name(Model m) { return std::string("group_model-") + kinetics::graphical::model_label(m) + "_regions.tsv"; }

namespace {

// The model entity of an output's name; nullopt for another file.
std::optional<std::pair<Model, Entities>> output_model(const std::string& name)
{
    // A name is an output only if it parses into entities and its model entity is a label that
    // model_from_label recognises.
    const auto e = parse_entities(name);
    if (!e) return std::nullopt;
    const auto m = kinetics::graphical::model_from_label(e->get("model"));
    if (!m) return std::nullopt;
    return std::make_pair(*m, *e);
}

// The scan folders of out_dir: sub-*/[ses-*/]pet, or those of one subject.
std::vector<fs::path> scan_dirs(const std::string& out_dir, const std::string& subject)
{
    // Any entry starting with "sub-" is taken, with its pet folder and the pet folder of each
    // "ses-*" under it, none checked to exist; an unreadable folder just ends its listing early.
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (fs::directory_iterator sub(out_dir, ec), end; !ec && sub != end; sub.increment(ec)) {
        const std::string name = sub->path().filename().string();
        // rfind at position 0 tests for the prefix; an empty subject admits every participant.
        if (name.rfind("sub-", 0) != 0 || (!subject.empty() && name != "sub-" + subject)) continue;
        dirs.push_back(sub->path() / "pet");
        std::error_code ec2;
        for (fs::directory_iterator ses(sub->path(), ec2); !ec2 && ses != end; ses.increment(ec2))
            if (ses->path().filename().string().rfind("ses-", 0) == 0) dirs.push_back(ses->path() / "pet");
    }
    // directory_iterator's order is unspecified, so sorting gives pages and tables a stable order.
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

// Sorted file names; on a listing error, only the names read so far.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> n;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n.push_back(it->path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

} // namespace

// Each model with any recognised output appears once, ordered by its enumerator value.
std::vector<Model> models_found(const std::string& out_dir, const std::string& subject)
{
    std::vector<Model> found;
    for (const fs::path& d : scan_dirs(out_dir, subject))
        for (const std::string& n : names_in(d)) {
            const auto m = output_model(n);
            if (m && std::find(found.begin(), found.end(), m->first) == found.end()) found.push_back(m->first);
        }
    std::sort(found.begin(), found.end());
    return found;
}

// A scan is one outcome when it has either a failed record or the sidecar of the model's first
// map; any unreadable record or region table makes the whole call fail.
Result<std::vector<ScanOutcome>> read_outcomes(const std::string& out_dir, Model m, const std::string& subject)
{
    std::vector<ScanOutcome> out;
    for (const fs::path& d : scan_dirs(out_dir, subject)) {
        const std::vector<std::string> names = names_in(d);
        for (const std::string& n : names) {
            const auto om = output_model(n);
            if (!om || om->first != m) continue;
            const Entities& e = om->second;
            const bool failed = e.suffix == "failed" && e.extension == ".json";
            // Matching only the first param's map sidecar yields one outcome per scan rather than
            // one per map.
            const bool mapped = e.suffix == "map" && e.extension == ".json" && e.get("desc") == model_params(m, false)[0].desc;
            if (!failed && !mapped) continue;
            ScanOutcome o;
            o.subject = e.get("sub");
            o.session = e.get("ses");
            // The scan's name is everything before "_model-".
            o.name = n.substr(0, n.find("_model-"));
            const std::string prefix = (d / (o.name + "_model-" + kinetics::graphical::model_label(m) + "_")).string();
            if (failed) {
                auto j = sidecar::JsonObject::read(d / n);
                if (!j) return j.error();
                auto msg = j->text("Message");
                if (!msg) return msg.error();
                o.message = msg.value();
            } else {
                // A failed record beside the maps wins: it is the later run's.
                if (std::find(names.begin(), names.end(), o.name + "_model-" + kinetics::graphical::model_label(m) +
                                                              "_failed.json") != names.end())
                    continue;
                // A mapped scan without a region table is kept with no rows.
                const std::string tsv = prefix + "regions.tsv";
                std::error_code ec;
                if (fs::exists(tsv, ec)) {
                    auto t = sidecar::Table::read(tsv);
                    if (!t) return t.error();
                    // Columns by name: region, index, voxels, then the params.
                    const auto& cols = t->columns();
                    std::vector<std::vector<std::string>> by_col;
                    for (const char* c : {"region", "index", "voxels"}) {
                        auto col = t->texts(c);
                        if (!col) return col.error();
                        by_col.push_back(col.value());
                    }
                    for (const std::string& c : cols)
                        if (c != "region" && c != "index" && c != "voxels" && c != "tstar_warning") {
                            o.columns.push_back(c);
                            by_col.push_back(t->texts(c).value());
                        }
                    for (std::size_t r = 0; r < t->rows(); ++r) {
                        std::vector<std::string> row;
                        for (const auto& col : by_col) row.push_back(col[r]);
                        o.rows.push_back(std::move(row));
                    }
                }
            }
            out.push_back(std::move(o));
        }
    }
    return out;
}

// Columns come from the model's full param list, MRGlu included, and each value is looked up by
// its desc, so a scan whose table lacks a param gets "n/a" there.
std::string group_tsv(const std::vector<ScanOutcome>& outcomes, Model m)
{
    const std::vector<Param> params = model_params(m, true);
    std::string t = "participant_id\tsession\tscan\tstatus\tmessage\tregion\tindex\tvoxels";
    for (const Param& p : params) t += std::string("\t") + p.desc;
    t += "\n";
    for (const ScanOutcome& o : outcomes) {
        const std::string head = "sub-" + o.subject + "\t" + (o.session.empty() ? "n/a" : "ses-" + o.session) + "\t" +
                                 o.name + "\t";
        if (!o.message.empty()) {
            // A failed scan is one row with its message and "n/a" for region, index, voxels and
            // every param.
            t += head + "failed\t" + tsv_cell(o.message) + "\tn/a\tn/a\tn/a";
            for (std::size_t p = 0; p < params.size(); ++p) t += "\tn/a";
            t += "\n";
            continue;
        }
        // A scan with maps but no region rows still gets one "ok" row, so it is not missing from
        // the table.
        if (o.rows.empty()) {
            t += head + "ok\tn/a\tn/a\tn/a\tn/a";
            for (std::size_t p = 0; p < params.size(); ++p) t += "\tn/a";
            t += "\n";
        }
        for (const auto& row : o.rows) {
            t += head + "ok\tn/a\t" + row[0] + "\t" + row[1] + "\t" + row[2];
            for (const Param& p : params) {
                const auto at = std::find(o.columns.begin(), o.columns.end(), p.desc);
                // A param's value lies three columns past its position in o.columns; with columns
                // ki, kise, intercept, r2, "r2" reads row[6] and "mrglu" gives "n/a".
                t += "\t" + (at == o.columns.end() ? std::string("n/a") : row[3 + static_cast<std::size_t>(at - o.columns.begin())]);
            }
            t += "\n";
        }
    }
    return t;
}

} // namespace petmaps
