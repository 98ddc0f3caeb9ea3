#include "import.h"

#include "analyze.h"
#include "analyze_io.h"
#include "bigbuf.h"
#include "console.h"
#include "decay.h"
#include "fileio.h"
#include "filemove.h"
#include "nifti.h"
#include "textutil.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_set>

#include <sys/stat.h>

namespace petimport {

using bidspet::check_glucose;
using bidspet::check_mask;
using bidspet::check_tissue_ratio;
using bidspet::read_blood;
using bidspet::read_timing;
using bidspet::reference_means;

std::string nuclide_warning(const Timing& t)
{
    if (!t.nuclide)
        return "Warning: the radionuclide is not named (\"TracerRadionuclide\"): kinmap corrects decay as F-18, "
               "refmap as F-18 or C-11";
    if (t.nuclide->name == "F-18") return "";
    if (t.nuclide->name == "C-11")
        return "Warning: C-11 frames: kinmap corrects decay for F-18 only; refmap's C-11 preset (Opt2 2) fits them";
    return "Warning: " + t.nuclide->name +
           " frames: neither kinmap (F-18) nor refmap (F-18, C-11) corrects decay for this radionuclide";
}

std::string blf_text(const BloodCurve& c, std::optional<double> glucose, double start_min, double end_min)
{
    char line[128];
    std::snprintf(line, sizeof line, "PLASMA %.2f,%.4f,%.4f petimport\n", glucose.value_or(0.0), start_min, end_min);
    std::string s = line;
    for (std::size_t i = 0; i < c.t_min.size(); ++i) {
        std::snprintf(line, sizeof line, "%.6f %.6f\n", c.t_min[i], c.kbq_per_g[i]);
        s += line;
    }
    return s;
}

std::string coarse_reference_warning(const std::vector<double>& means, const Timing& t, double scale)
{
    // From the last frame back, while the mean stays under 5 steps.
    const int frames = static_cast<int>(t.order.size());
    int n = frames;
    while (n > 0 && means[t.order[n - 1]] * scale < 5.0) --n;
    if (n == frames) return "";
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Warning: in 8 bits the reference mean of frame%s %d%s is under 5 stored steps (frame %d: %.2f "
                  "steps): the reference curve there is coarse; --bits 16 stores it finer",
                  frames - n > 1 ? "s" : "", n + 1, frames - n > 1 ? ("-" + std::to_string(frames)).c_str() : "",
                  frames, means[t.order[frames - 1]] * scale);
    return buf;
}

std::string nuclide_record(const Timing& t) { return t.nuclide ? "nuclide " + t.nuclide->name : "none"; }

std::string reference_text(const std::vector<double>& means, const Timing& t)
{
    std::string s;
    char line[256];
    for (std::size_t n = 0; n < t.order.size(); ++n) {
        const int k = t.order[n];
        std::snprintf(line, sizeof line, "%zu fr%02zu %.6f,%.6f,0,0,0,0,%.6f\n", n + 1, n + 1, t.duration_s[k] / 60.0,
                      (t.start_s[k] + t.duration_s[k] / 2) / 60.0, means[k]);
        s += line;
    }
    return s;
}

Result<double> study_scale(const std::vector<float>& values, bool bits8, const std::string& source)
{
    double top = 0, mag = 0;
    for (float v : values) {
        if (!std::isfinite(v)) return Error{source + ": holds a value that is not finite"};
        top = std::max(top, static_cast<double>(v));
        mag = std::max(mag, std::fabs(static_cast<double>(v)));
    }
    if (bits8) {
        if (!(top > 0)) return Error{source + ": no value above 0, nothing to store in 8 bits"};
        return 255.0 / top;
    }
    return mag > 0 ? 32766.0 / mag : 1.0;
}

std::string default_base(const std::string& image)
{
    const std::string name = base_name(image);
    if (ends_with(name, "_pet.nii.gz")) return name.substr(0, name.size() - 11);
    if (ends_with(name, "_pet.nii")) return name.substr(0, name.size() - 8);
    return bidspet::nifti_stem(name);
}

std::string study_base(const std::string& base) { return base + "F"; }

Result<Study> prepare(const Options& opt)
{
    Study s;
    s.opt = opt;
    if (s.opt.base.empty()) s.opt.base = default_base(opt.image);

    auto img = nifti::read(opt.image);
    if (!img) return img.error();
    auto side = sidecar::JsonObject::read(json_path(opt.image));
    if (!side) return side.error();
    const int frames = img->volume.info.dim[3];
    auto timing = read_timing(side.value(), frames, opt.decay, opt.injection_s);
    if (!timing) return timing.error();
    s.timing = std::move(timing.value());
    s.image = std::move(img->volume);
    if (opt.glucose && !opt.accept_glucose) {
        auto g = check_glucose(*opt.glucose);
        if (!g) return g.error();
    }

    // Measured values in KBq/cc: the units converted, the scanner's decay
    // correction undone frame by frame. The peak for the units check is
    // taken before the undoing, as corrected as the plasma curve is.
    const std::size_t n = s.image.info.voxels_per_frame();
    double peak = -HUGE_VAL;
    for (int k = 0; k < frames; ++k) {
        const double f = s.timing.to_kbq / s.timing.undo[k];
        float top = -HUGE_VALF;
        for (std::size_t i = 0; i < n; ++i) {
            top = std::max(top, s.image.data[k * n + i]);
            s.image.data[k * n + i] = static_cast<float>(s.image.data[k * n + i] * f);
        }
        peak = std::max(peak, static_cast<double>(top) * s.timing.to_kbq);
    }
    auto scale = study_scale(s.image.data, opt.bits8, opt.image);
    if (!scale) return scale.error();
    s.scale = scale.value();
    if (opt.bits8 && *std::min_element(s.image.data.begin(), s.image.data.end()) < 0)
        s.warnings.push_back("Warning: negative values are stored as 0 in 8 bits");

    if (!opt.blood.empty()) {
        std::vector<bidspet::BloodTable> tables;
        std::string names;
        for (const std::string& b : opt.blood) {
            auto table = bidspet::read_blood_table(b);
            if (!table) return table.error();
            tables.push_back(std::move(table.value()));
            names += (names.empty() ? "" : " and ") + b;
        }
        auto curve = read_blood(tables, {s.timing.injection.s, opt.blood_model});
        if (!curve) return curve.error();
        s.blood = std::move(curve.value());
        if (!opt.accept_tissue_ratio) {
            auto r = check_tissue_ratio(peak, s.blood->peak_kbq_ml, opt.image, names);
            if (!r) return r.error();
        }
        if (!opt.glucose)
            s.warnings.push_back("Warning: no --glucose: the first line of " + study_base(s.opt.base) +
                                 ".blf holds glucose 0; kinmap rCMRG (3) and Patlak metabolism (7a) need the "
                                 "plasma glucose there");
    }
    if (!opt.ref_mask.empty()) {
        auto mask = nifti::read(opt.ref_mask);
        if (!mask) return mask.error();
        auto checked = check_mask(mask->volume, opt.ref_label, opt.ref_all_labels, opt.ref_mask);
        if (!checked) return checked.error();
        auto means = reference_means(s.image, mask->volume, opt.ref_label, opt.ref_mask);
        if (!means) return means.error();
        s.reference = std::move(means.value());
        for (float v : mask->volume.data)
            if (opt.ref_label ? v == static_cast<float>(*opt.ref_label) : v != 0.0f) ++s.mask_voxels;
        if (opt.bits8) {
            const std::string w = coarse_reference_warning(s.reference, s.timing, s.scale);
            if (!w.empty()) s.warnings.push_back(w);
        }
    }
    const std::string w = nuclide_warning(s.timing);
    if (!w.empty()) s.warnings.push_back(w);
    return s;
}

namespace {

// A frame's stored values: the measured values times the scale, rounded half
// away from zero (as std::lround, inline here) and held to [lo, hi]; glmin
// and glmax are their extremes.
template <class T>
void to_stored(const float* src, std::size_t n, double scale, int lo, int hi, T* dst, int& glmin, int& glmax)
{
    long mn = hi, mx = lo;
    for (std::size_t i = 0; i < n; ++i) {
        // Held to one step past the range first, which rounds to the same
        // bound; within it the cut-off part is exact.
        const double x = std::clamp(static_cast<double>(src[i]) * scale, lo - 1.0, hi + 1.0);
        long v = static_cast<long>(x);
        const double part = x - static_cast<double>(v);
        v += (part >= 0.5) - (part <= -0.5);
        v = std::clamp<long>(v, lo, hi);
        dst[i] = static_cast<T>(v);
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    if (n > 0) glmin = static_cast<int>(mn), glmax = static_cast<int>(mx);
}

} // namespace

std::string import_record(const std::string& base) { return study_base(base) + ".import"; }

namespace {

const char* const kRecordHead = "petimport files of ";

std::string study_stem(const std::string& base) { return FileSet::name_of(study_base(base)); }

} // namespace

bool import_shaped(const std::string& base, const std::string& name)
{
    const std::string stem = study_stem(base);
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size());
    if (rest == ".blf" || rest == ".txt" || rest == ".import") return true;
    std::size_t d = 0;
    while (d < rest.size() && std::isdigit(static_cast<unsigned char>(rest[d]))) ++d;
    return rest.substr(d) == ".hdr" || rest.substr(d) == ".img";
}

std::string import_record_text(const std::string& base, const std::vector<std::string>& names)
{
    std::string t = kRecordHead + study_stem(base) + "\n";
    for (const std::string& n : names) t += n + "\n";
    return t;
}

Result<std::vector<std::string>> parse_import_record(const std::string& text, const std::string& base,
                                                     const std::string& source)
{
    const auto lines = whole_lines(text, source);
    if (!lines) return lines.error();
    std::vector<std::string> names;
    for (std::size_t k = 0; k < lines.value().size(); ++k) {
        const std::string& line = lines.value()[k];
        const std::string at = line_context(source, k + 1);
        if (k == 0) {
            if (line != kRecordHead + study_stem(base)) return Error{at + "not the import record of " + study_stem(base)};
            continue;
        }
        if (!import_shaped(base, line) || line == FileSet::name_of(import_record(base)))
            return Error{at + "\"" + line + "\" is not a file of " + study_stem(base)};
        names.push_back(line);
    }
    return names;
}

Result<std::vector<std::string>> earlier_import_files(const std::vector<std::string>& entries,
                                                      const std::string& base,
                                                      const std::vector<std::string>& writes,
                                                      const std::optional<std::vector<std::string>>& record)
{
    const std::unordered_set<std::string> now(writes.begin(), writes.end());
    std::unordered_set<std::string> before;
    if (record) before.insert(record->begin(), record->end());
    const std::string dir = base.substr(0, base.size() - FileSet::name_of(base).size());
    std::vector<std::string> gone;
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& e : sorted) {
        if (!import_shaped(base, e)) continue;
        if (before.count(e) || (record && e == FileSet::name_of(import_record(base)))) {
            if (!now.count(e)) gone.push_back(e);
            continue;
        }
        return Error{dir + e + ": a file under the study's name " + study_base(base) +
                     " that no earlier petimport wrote (no " + import_record(base) +
                     " names it); nothing written: move it away or choose another --out"};
    }
    return gone;
}

namespace {

// The earlier import's record of base, when entries hold one.
Result<std::optional<std::vector<std::string>>> earlier_record(const std::string& base,
                                                               const std::vector<std::string>& entries)
{
    const std::string path = import_record(base);
    if (std::find(entries.begin(), entries.end(), FileSet::name_of(path)) == entries.end())
        return std::optional<std::vector<std::string>>();
    // A record names two files a frame: far less than this for any study.
    auto read = read_small_text(path, std::size_t(64) << 20, "an import record");
    if (!read) return Error{read.error().message + "; nothing written"};
    const std::string& text = read.value();
    auto names = parse_import_record(text, base, path);
    if (!names)
        return Error{names.error().message + "; nothing written (remove it if the files of " + study_base(base) +
                     " are not an import's)"};
    return std::optional<std::vector<std::string>>(std::move(names.value()));
}

// The check of the set's commit, and the one before anything is written:
// files of the earlier import go with the set, others stop it, and no
// output or removal is one of the run's inputs.
Status own_base(const std::string& base, const std::vector<std::string>& entries, const std::vector<std::string>& writes,
                const std::vector<std::string>& inputs, FileSet* set)
{
    auto record = earlier_record(base, entries);
    if (!record) return record.error();
    const std::string dir = base.substr(0, base.size() - FileSet::name_of(base).size());
    std::unordered_set<std::string> touched(writes.begin(), writes.end());
    if (record.value()) touched.insert(record.value()->begin(), record.value()->end());
    // An output or removal that is an input by its entry (same_file), or by
    // its file under another name: each output looked at once.
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> ids;
    for (const std::string& in : inputs) {
        if (touched.count(FileSet::name_of(in)) && same_file(in, dir + FileSet::name_of(in)))
            return Error{in + ": an input of this import, and one of its outputs; nothing written (choose another "
                              "--out)"};
        struct stat si {};
        if (::stat(in.c_str(), &si) == 0) ids.push_back({{si.st_dev, si.st_ino}, in});
    }
    for (const std::string& t : touched) {
        struct stat so {};
        if (::stat((dir + t).c_str(), &so) != 0) continue;
        for (const auto& [id, in] : ids)
            if (id == std::make_pair(so.st_dev, so.st_ino))
                return Error{dir + t + ": one of this import's outputs, and the same file as " + in +
                             ", an input; nothing written (choose another --out)"};
    }
    auto gone = earlier_import_files(entries, base, writes, record.value());
    if (!gone) return gone.error();
    if (set)
        for (const std::string& g : gone.value()) set->remove(g);
    return ok_status();
}

} // namespace

Status write(const Study& s)
{
    const ImageInfo& info = s.image.info;
    const int frames = info.dim[3];
    const std::size_t n = info.voxels_per_frame();
    const int cap = s.opt.bits8 ? 255 : 32767;
    const std::string& base = s.opt.base;
    const std::string side = study_base(base);
    const std::string dir = base.substr(0, base.size() - FileSet::name_of(base).size());

    // What this import writes, and what it reads.
    std::vector<std::string> writes;
    for (int f = 1; f <= frames; ++f) {
        writes.push_back(FileSet::name_of(frame_path(side, f, frames, "img")));
        writes.push_back(FileSet::name_of(frame_path(side, f, frames, "hdr")));
    }
    if (s.blood) writes.push_back(FileSet::name_of(side) + ".blf");
    if (!s.reference.empty()) writes.push_back(FileSet::name_of(side) + ".txt");
    std::vector<std::string> inputs = {s.opt.image, json_path(s.opt.image)};
    for (const std::string& b : s.opt.blood) inputs.insert(inputs.end(), {b, json_path(b)});
    if (!s.opt.ref_mask.empty()) inputs.push_back(s.opt.ref_mask);

    // A set a killed import left goes in (or away) first; then the base is
    // checked before anything is written, and again under the commit's lock.
    FileSet set(side);
    if (Status r = set.recover(); !r) return r;
    {
        std::vector<std::string> with_record = writes;
        with_record.push_back(FileSet::name_of(import_record(base)));
        const Status r = set.inspect([&](const std::vector<std::string>& entries, FileSet&) {
            return own_base(base, entries, with_record, inputs, nullptr);
        });
        if (!r) return r;
    }
    if (Status r = set.open(); !r) return r;

    // The frames as stored: 8 or 16 bits of physical / scale, each with its times.
    ImageInfo stored = info;
    stored.type = s.opt.bits8 ? VoxelType::u8 : VoxelType::i16;
    stored.slope = 1.0 / s.scale;
    stored.frame_times.clear();
    for (int k = 0; k < frames; ++k)
        stored.frame_times.push_back({s.timing.start_s[static_cast<std::size_t>(k)],
                                      s.timing.duration_s[static_cast<std::size_t>(k)]});
    AnalyzeLabels labels;
    labels.db_name = "BIDS-PET NIFTI";
    labels.descrip = "petimport " + base_name(s.opt.image);
    labels.patient_id = base_name(base);
    labels.aux_file = nuclide_record(s.timing);

    // One buffer for every frame; on a page boundary, which the system
    // copies into its file cache faster.
    std::vector<int16_t, BigAlloc<int16_t>> words(s.opt.bits8 ? 0 : n);
    std::vector<uint8_t, BigAlloc<uint8_t>> bytes(s.opt.bits8 ? n : 0);
    for (int f = 1; f <= frames; ++f) {
        const int k = s.timing.order[f - 1];
        const std::string img_path = frame_path(side, f, frames, "img");
        OutFile* img = set.add(img_path);
        if (!img) return Error{img_path + ": cannot be written"};
        int glmax = 0, glmin = 0;
        const float* src = s.image.data.data() + k * n;
        std::size_t put = 0;
        if (s.opt.bits8) {
            to_stored(src, n, s.scale, 0, cap, bytes.data(), glmin, glmax);
            put = std::fwrite(bytes.data(), 1, n, img->stream());
        } else {
            to_stored(src, n, s.scale, -cap, cap, words.data(), glmin, glmax);
            put = std::fwrite(words.data(), 2, n, img->stream());
        }
        // finish() tells why a write failed (a full disk above all).
        if (!img->finish() || put != n) return Error{img_path + ": cannot be written"};

        const std::string hdr_path = frame_path(side, f, frames, "hdr");
        OutFile* hdr = set.add(hdr_path);
        if (!hdr) return Error{hdr_path + ": cannot be written"};
        if (Status st = write_analyze_header(hdr->stream(), hdr_path, stored, k, glmin, glmax, labels); !st) return st;
        if (!hdr->finish()) return Error{hdr_path + ": cannot be written"};
    }
    if (s.blood) {
        const int first = s.timing.order.front(), last = s.timing.order.back();
        OutFile* blf = set.add(side + ".blf");
        if (!blf) return Error{side + ".blf: cannot be written"};
        auto st = blf->write_text(blf_text(*s.blood, s.opt.glucose, s.timing.start_s[first] / 60.0,
                                            (s.timing.start_s[last] + s.timing.duration_s[last]) / 60.0));
        if (!st) return st;
    }
    if (!s.reference.empty()) {
        OutFile* txt = set.add(side + ".txt");
        if (!txt) return Error{side + ".txt: cannot be written"};
        auto st = txt->write_text(reference_text(s.reference, s.timing));
        if (!st) return st;
    }
    OutFile* record = set.add(import_record(base));
    if (!record) return Error{import_record(base) + ": cannot be written"};
    if (auto st = record->write_text(import_record_text(base, writes)); !st) return st;
    writes.push_back(FileSet::name_of(import_record(base)));
    return set.commit([&](const std::vector<std::string>& entries, FileSet& fs) {
        return own_base(base, entries, writes, inputs, &fs);
    });
}

} // namespace petimport
