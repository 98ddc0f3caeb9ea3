// One scan from its files to its maps: read and checked as petimport reads
// it, decay-corrected to the injection, fitted voxel by voxel, written as
// one set.
#include "maps.h"
#include "qc.h"

#include "decay.h"
#include "fileio.h"
#include "nifti.h"
#include "textutil.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
namespace g = kinetics::graphical;

namespace petmaps {

namespace {

// The frames in kBq/mL, decay-corrected to the injection with the
// frame-integrated factor, in time order: each frame times the factor to
// the injection over the factor the scanner applied, the quotient formed
// first (1 exactly when the scanner corrected to the injection).
void correct_to_injection(Volume& v, const bidspet::Timing& t, double half_life_s)
{
    const std::size_t n = v.info.voxels_per_frame();
    const std::size_t frames = t.order.size();
    bool in_order = true;
    for (std::size_t k = 0; k < frames; ++k) in_order = in_order && t.order[k] == static_cast<int>(k);
    std::vector<float> sorted;
    if (!in_order) sorted.resize(v.data.size());
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t k = static_cast<std::size_t>(t.order[f]);
        const double q = kinetics::frame_decay_correction_s(t.start_s[k], t.duration_s[k], 0.0, half_life_s) / t.undo[k];
        const double factor = q * t.to_kbq;
        // A frame the scanner corrected to the injection, in kBq/mL, stays as read.
        if (in_order && factor == 1.0) continue;
        const float* src = v.data.data() + k * n;
        float* dst = (in_order ? v.data.data() : sorted.data()) + f * n;
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<double>(src[i]) * factor);
    }
    if (!in_order) v.data.swap(sorted);
}

// The fits of every voxel, the voxels split across threads; each thread
// tells the voxels done after each share of its slice.
void fit_all(const g::Setup& s, const Volume& v, int threads, const Tell& tell, std::vector<std::vector<float>>& out)
{
    const std::size_t n = v.info.voxels_per_frame();
    out.assign(4, std::vector<float>(n));
    // Slices of whole blocks of 16 voxels, one per thread.
    const std::size_t parts = std::max(1, threads);
    const std::size_t chunk = ((n + parts - 1) / parts + 15) / 16 * 16;
    // A multiple of the fits' blocks of voxels, so that a slice is fitted
    // in the same blocks as in one call.
    constexpr std::size_t share = 16384;
    std::atomic<std::size_t> done{0};
    auto run = [&](std::size_t from) {
        const std::size_t end = std::min(from + chunk, n);
        for (std::size_t at = from; at < end; at += share) {
            const std::size_t count = std::min(share, end - at);
            g::fit_voxels(s, v.data.data() + at, n, count, out[0].data() + at, out[1].data() + at,
                          out[2].data() + at, out[3].data() + at);
            if (tell.voxels) tell.voxels(done += count, n);
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t from = chunk; from < n; from += chunk) pool.emplace_back(run, from);
    if (n > 0) run(0);
    for (std::thread& th : pool) th.join();
}

// The whole text into a file of the set, finished.
Status put_text(FileSet& set, const std::string& target, const std::string& text)
{
    OutFile* f = set.add(target);
    if (!f) return Error{target + ": cannot be written"};
    return f->write_text(text);
}

// Puts the set in place in place of the prefix's earlier files (maps,
// tables, a failure record) that it does not write again.
Status commit_replacing(FileSet& set, const std::string& prefix, const std::vector<std::string>& writes)
{
    return set.commit([&](const std::vector<std::string>& entries, FileSet& fs_) {
        for (const std::string& e : entries)
            if (e.rfind(prefix, 0) == 0 && std::find(writes.begin(), writes.end(), e) == writes.end()) fs_.remove(e);
        return ok_status();
    });
}

// Scans are written one at a time: putting files in place holds process-wide
// state (the stop signals deferred, the file mode from the umask) that two
// threads must not change at once. Writing is a small part of a scan.
std::mutex& write_lock()
{
    static std::mutex m;
    return m;
}

Result<FileSet*> open_set(std::unique_ptr<FileSet>& set, const std::string& dir, const std::string& prefix)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error{dir + ": cannot be made: " + ec.message()};
    set = std::make_unique<FileSet>(dir + "/" + prefix.substr(0, prefix.size() - 1));
    if (Status st = set->recover(); !st) return st.error();
    if (Status st = set->open(); !st) return st.error();
    return set.get();
}

// The plasma glucose of the scan (mg/dL) and where it came from: the
// participants' table, the first blood recording's PlasmaGlucose, the option.
Result<std::optional<std::pair<double, std::string>>> scan_glucose(const std::string& bids, const Scan& s,
                                                                   const Options& o,
                                                                   const std::optional<sidecar::JsonObject>& blood)
{
    using Found = std::optional<std::pair<double, std::string>>;
    Found found;
    if (!o.glucose_column.empty()) {
        auto t = sidecar::Table::read(bids + "/participants.tsv");
        if (!t) return t.error();
        std::optional<sidecar::JsonObject> described;
        std::error_code ec;
        if (fs::exists(bids + "/participants.json", ec)) {
            auto j = sidecar::JsonObject::read(bids + "/participants.json");
            if (!j) return j.error();
            described = j.value();
        }
        auto v = participant_glucose(t.value(), described, o.glucose_column, s.subject);
        if (!v) return v.error();
        if (v.value()) found = std::make_pair(*v.value(), "participants.tsv column " + o.glucose_column);
    }
    if (!found && blood && blood->has("PlasmaGlucose")) {
        auto v = blood->number("PlasmaGlucose");
        if (!v) return v.error();
        found = std::make_pair(v.value(), blood->source() + " PlasmaGlucose");
    }
    if (!found && o.glucose) found = std::make_pair(*o.glucose, std::string("--glucose"));
    if (found && !o.accept_glucose) {
        if (Status st = bidspet::check_glucose(found->first); !st)
            return Error{found->second + ": " + st.error().message};
    }
    return found;
}

} // namespace

Status map_scan(const std::string& bids, const std::string& out_dir, const Scan& s, const Options& o, int threads,
                const Tell& tell)
{
    const Step& step = tell.step;
    const std::string image_path = bids + "/" + s.dir + "/" + s.image;
    const std::string json = bidspet::json_path(image_path);
    std::vector<std::string> sources = {image_path, json};

    auto img = nifti::read(image_path);
    if (!img) return img.error();
    Volume& v = img->volume;
    auto side = sidecar::JsonObject::read(json);
    if (!side) return side.error();
    const int frames = v.info.dim[3];
    auto timing = bidspet::read_timing(side.value(), frames, o.decay);
    if (!timing) return timing.error();
    const bidspet::Timing& t = timing.value();
    // The evaluated half-life of the radionuclide where it is named; the
    // sidecar's own otherwise.
    const std::optional<double> half_life = t.nuclide ? std::optional<double>(t.nuclide->half_life_min * 60.0) : t.half_life_s;
    if (!half_life)
        return Error{json + ": the radionuclide is not known (\"TracerRadionuclide\" or \"RadionuclideHalfLife\"): "
                            "the frames cannot be decay-corrected to the injection"};
    // The peak for the units check, as corrected as the image is.
    double peak = -HUGE_VAL;
    if (g::plasma_input(o.model) && !o.accept_tissue_ratio) {
        for (float x : v.data)
            if (x > peak) peak = x;
        peak *= t.to_kbq;
    }
    correct_to_injection(v, t, *half_life);
    step(text_printf("%d frames of %d x %d x %d, %s, corrected to the injection (%s)", frames, v.info.dim[0],
                     v.info.dim[1], v.info.dim[2], t.units.c_str(),
                     t.nuclide ? t.nuclide->name.c_str() : "half-life from the sidecar"));

    std::vector<double> start_min, dur_min, start_s, dur_s;
    for (int k : t.order) {
        start_s.push_back(t.start_s[static_cast<std::size_t>(k)]);
        dur_s.push_back(t.duration_s[static_cast<std::size_t>(k)]);
        start_min.push_back(start_s.back() / 60.0);
        dur_min.push_back(dur_s.back() / 60.0);
    }
    std::vector<double> t_mid = g::frame_midpoints(start_min, dur_min);

    // The segmentation: regions, and the reference.
    std::optional<Volume> seg;
    std::vector<Label> labels;
    std::optional<Label> reference;
    std::string seg_path;
    if (!o.seg.empty()) {
        auto files = find_segmentation(o.seg, s);
        if (!files) return files.error();
        seg_path = files->image;
        auto si = nifti::read(seg_path);
        if (!si) return si.error();
        if (Status st = bidspet::check_mask(si->volume, std::nullopt, true, seg_path); !st) return st.error();
        if (Status st = bidspet::check_grid(v, si->volume, seg_path); !st) return st.error();
        auto table = sidecar::Table::read(files->labels);
        if (!table) return table.error();
        auto l = read_labels(table.value());
        if (!l) return l.error();
        labels = std::move(l.value());
        seg = std::move(si->volume);
        if (!g::plasma_input(o.model)) {
            auto r = find_label(labels, o.ref_region, files->labels);
            if (!r) return r.error();
            reference = r.value();
        }
    }

    g::Input input;
    std::optional<sidecar::JsonObject> blood_json;
    std::optional<bidspet::BloodCurve> blood_curve;
    std::vector<std::string> blood_files;
    if (g::plasma_input(o.model)) {
        for (const std::string& rel : find_bloods(bids, s)) blood_files.push_back(bids + "/" + rel);
        if (blood_files.empty())
            return Error{image_path + ": no blood recording (*_recording-*_blood.tsv) beside it: the " +
                         g::model_name(o.model) + " model needs the arterial plasma"};
        std::vector<bidspet::BloodTable> tables;
        for (const std::string& tsv : blood_files) {
            auto table = bidspet::read_blood_table(tsv);
            if (!table) return table.error();
            tables.push_back(std::move(table.value()));
            sources.insert(sources.end(), {tsv, bidspet::json_path(tsv)});
        }
        // Glucose from the first recording that states it.
        for (const bidspet::BloodTable& bt : tables)
            if (!blood_json && bt.json.has("PlasmaGlucose")) blood_json = bt.json;
        auto curve = bidspet::read_blood(tables, {t.injection.s, o.blood_model});
        if (!curve) return curve.error();
        std::string names, short_names;
        for (const std::string& f : blood_files) {
            names += (names.empty() ? "" : " and ") + f;
            short_names += (short_names.empty() ? "" : " and ") + base_name(f);
        }
        if (!o.accept_tissue_ratio)
            if (Status st = bidspet::check_tissue_ratio(peak, curve->peak_kbq_ml, image_path, names); !st)
                return st.error();
        auto in = g::plasma_curve(curve->t_min, curve->kbq_ml, t_mid);
        if (!in) return Error{names + ": " + in.error().message};
        input = std::move(in.value());
        const std::string applied =
            curve->parent ? std::string(" (parent fraction: ") + bidspet::parent_model_name(curve->model) + ")" : "";
        step(text_printf("plasma of %zu samples from %s%s", curve->t_min.size(), short_names.c_str(), applied.c_str()));
        blood_curve = std::move(curve.value());
    } else {
        if (!seg) return Error{"the " + std::string(g::model_name(o.model)) + " model needs --seg for its reference region"};
        auto means = bidspet::reference_means(v, *seg, reference->index, seg_path);
        if (!means) return means.error();
        input = g::reference_curve(t_mid, means.value());
        step(text_printf("reference region %s (%d)", reference->name.c_str(), reference->index));
    }

    std::optional<std::pair<double, std::string>> glucose;
    if (o.model == g::Model::patlak) {
        auto gl = scan_glucose(bids, s, o, blood_json);
        if (!gl) return gl.error();
        glucose = gl.value();
    }

    auto setup = g::setup(o.model, t_mid, std::move(input), o.tstar_min, o.k2prime);
    if (!setup) return Error{image_path + ": " + setup.error().message};
    const g::Setup& su = setup.value();

    std::vector<std::vector<float>> fit; // slope, intercept, r2, se
    fit_all(su, v, threads, tell, fit);
    step(text_printf("%s fit of frames %zu-%zu (t* %g min) on %d thread%s", g::model_name(o.model), su.first + 1,
                     su.first + su.count, o.tstar_min, threads, threads > 1 ? "s" : ""));
    ScanQC qc;
    qc.setup = su;
    qc.tstar_min = o.tstar_min;
    qc.reference = reference;
    qc.blood = blood_curve;
    if (seg) {
        qc.regions = region_curves(labels, seg->data, v.data.data(), static_cast<std::size_t>(frames));
        for (const RegionCurve& r : qc.regions) qc.plots.push_back(g::plot(su, r.mean.data()));
        // Where each region's plot becomes linear, against the t* given.
        std::string early;
        int count = 0;
        for (const RegionCurve& r : qc.regions) {
            const g::TStarCheck& c = qc.tstar_checks.emplace_back(g::check_tstar(su, r.mean.data(), o.tstar_tolerance));
            const std::string w = tstar_warning(su, o.tstar_min, c);
            if (w.empty()) continue;
            qc.warnings.push_back(r.label.name + ": " + w);
            early += (count++ ? ", " : "") + r.label.name +
                     (c.earliest ? text_printf(" (from %g min)", c.starts[*c.earliest].t_min) : " (from no frame)");
        }
        if (count > 0)
            tell.warning(text_printf("Warning: t* %g min is before the plot stays within %g %% of its line in %d "
                                     "region%s: %s",
                                     o.tstar_min, 100.0 * o.tstar_tolerance, count, count > 1 ? "s" : "",
                                     early.c_str()));
    }
    // The frames are no longer needed: the maps take their place.
    ImageInfo info = v.info;
    v.data = {};
    info.dim[3] = 1;
    info.frame_times.clear();

    const std::vector<Param> params = model_params(o.model, glucose.has_value());
    // In the params' order (an initializer list would copy them).
    std::vector<std::vector<float>> maps;
    for (int k : {0, 3, 1, 2}) maps.push_back(std::move(fit[static_cast<std::size_t>(k)]));
    if (glucose) {
        std::vector<float> m(maps[0].size());
        for (std::size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<float>(mrglu(maps[0][i], glucose->first, o.lumped_constant));
        maps.push_back(std::move(m));
    }

    Provenance p;
    p.model = o.model;
    p.tstar_min = o.tstar_min;
    for (std::size_t f = su.first; f < su.first + su.count; ++f) p.frames_used.push_back(static_cast<int>(f + 1));
    p.start_s = start_s;
    p.duration_s = dur_s;
    p.half_life_s = *half_life;
    if (glucose) {
        p.lumped_constant = o.lumped_constant;
        p.glucose = glucose->first;
        p.glucose_source = glucose->second;
    }
    p.reference = reference;
    if (o.model == g::Model::logan_ref && o.k2prime > 0) p.k2prime = o.k2prime;
    if (blood_curve) {
        for (const std::string& f : blood_files) p.blood_recordings.push_back(source_uri(bids, f));
        p.blood_merge = blood_curve->merge;
        p.plasma_ratio = blood_curve->plasma_ratio;
        p.parent_model = blood_curve->model;
        if (blood_curve->fit) p.parent_parameters = blood_curve->fit->parameters;
    }
    if (seg) sources.push_back(fs::absolute(seg_path).lexically_normal().string());
    for (const std::string& src : sources) p.sources.push_back(source_uri(bids, src));
    p.command_line = o.command_line;

    // Everything of the scan as one set.
    const std::lock_guard<std::mutex> writing(write_lock());
    const std::string dir = output_dir(out_dir, s);
    const std::string prefix = output_prefix(s, o.model);
    std::unique_ptr<FileSet> holder;
    auto set = open_set(holder, dir, prefix);
    if (!set) return set.error();
    std::vector<std::string> writes;
    nifti::WriteOptions wo;
    wo.sform = img->sform;
    wo.sform_code = img->sform_code;
    wo.qform = img->qform;
    wo.qform_code = img->qform_code;
    // Compressing the maps at zlib's default level took nearly as long as
    // reading the study; the fastest level costs a few percent in size.
    wo.gzip_level = 1;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const std::string stem = prefix + "desc-" + params[k].desc + "_map";
        const std::string placed = set.value()->place(dir + "/" + stem + ".nii.gz");
        if (placed.empty()) return Error{dir + "/" + stem + ".nii.gz: cannot be written"};
        Volume m{info, std::move(maps[k])};
        wo.descrip = std::string("petmaps ") + g::model_name(o.model) + " " + params[k].quantity;
        if (Status st = nifti::write(placed, m, wo); !st) return st;
        if (Status st = put_text(*set.value(), dir + "/" + stem + ".json", map_sidecar(p, params[k])); !st) return st;
        writes.insert(writes.end(), {stem + ".nii.gz", stem + ".json"});
        maps[k] = std::move(m.data);
    }
    if (seg) {
        std::vector<const float*> ptrs;
        for (const auto& m : maps) ptrs.push_back(m.data());
        const std::string name = prefix + "regions.tsv";
        // In region_curves' order of rows, as the checks are.
        std::vector<Region> rows = region_means(labels, seg->data, ptrs);
        for (std::size_t r = 0; r < rows.size(); ++r)
            rows[r].tstar_warning = tstar_warning(su, o.tstar_min, qc.tstar_checks[r]);
        if (Status st = put_text(*set.value(), dir + "/" + name, region_tsv(rows, params)); !st) return st;
        writes.push_back(name);
    }

    // The figures, in the participant's folder, go in before the record
    // that names them.
    const std::string fig_dir = figures_dir(out_dir, s);
    std::unique_ptr<FileSet> fig_holder;
    auto fig_set = open_set(fig_holder, fig_dir, prefix);
    if (!fig_set) return fig_set.error();
    auto figures = write_figures(*fig_set.value(), fig_dir, prefix, s, qc, params, maps, info);
    if (!figures) return figures.error();
    std::vector<std::string> figure_files;
    for (const Figure& f : figures.value()) figure_files.push_back(f.file);
    if (Status st = commit_replacing(*fig_set.value(), prefix, figure_files); !st) return st;
    std::vector<MapSummary> summaries;
    for (std::size_t k = 0; k < params.size(); ++k)
        summaries.push_back(summarise(params[k], maps[k], seg ? &seg->data : nullptr));
    const std::string record = prefix + "qc.json";
    if (Status st = put_text(*set.value(), dir + "/" + record, qc_json(s, qc, params, summaries, figures.value())); !st)
        return st;
    writes.push_back(record);

    if (Status st = commit_replacing(*set.value(), prefix, writes); !st) return st;
    step(text_printf("%zu maps%s written to %s", params.size(), seg ? " and the region table" : "", dir.c_str()));
    step(text_printf("%zu figures written to %s", figures->size(), fig_dir.c_str()));
    return ok_status();
}

Status write_failure(const std::string& out_dir, const Scan& s, g::Model m, const std::string& message)
{
    const std::lock_guard<std::mutex> writing(write_lock());
    const std::string dir = output_dir(out_dir, s);
    const std::string prefix = output_prefix(s, m);
    std::unique_ptr<FileSet> holder;
    auto set = open_set(holder, dir, prefix);
    if (!set) return set.error();
    const std::string name = prefix + "failed.json";
    if (Status st = put_text(*set.value(), dir + "/" + name, sidecar::json_text({{"Message", message}})); !st) return st;
    if (Status st = commit_replacing(*set.value(), prefix, {name}); !st) return st;
    // The scan's figures of the model go with its maps.
    const std::string fig_dir = figures_dir(out_dir, s);
    std::error_code ec;
    if (!fs::is_directory(fig_dir, ec)) return ok_status();
    std::unique_ptr<FileSet> fig_holder;
    auto fig_set = open_set(fig_holder, fig_dir, prefix);
    if (!fig_set) return fig_set.error();
    return commit_replacing(*fig_set.value(), prefix, {});
}

} // namespace petmaps
