// regionplot: the time-activity curves of a study's regions with their
// plasma or reference curve, and the Patlak (kinmap 7a, 7b) or Logan (refmap
// DVR; Ki plot for Ki) plot of each region's mean, with the line the map
// fits; the plotted points are written beside the figure as a table.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "analyze.h"
#include "analyze_io.h"
#include "chart.h"
#include "console.h"
#include "console_out.h"
#include "driver.h"
#include "error.h"
#include "textutil.h"
#include "fileio.h"
#include "figure.h"
#include "imageinfo.h"
#include "logan.h"
#include "nifti.h"
#include "plasma_setup.h"
#include "quantity.h"
#include "regions.h"

namespace {

// The first two entries are also the usage lines that usage_error appends to its message, so they
// must stay the two command forms.
const char* const kHelp[] = {
    "regionplot STUDY 7a|7b FIRST LAST --mask MASK [options]",
    "regionplot STUDY dvr|ki FIRST LAST NFRAMES TRACER --mask MASK [options]",
    " ",
    "Draws the regions' time-activity curves with the plasma (7a, 7b) or",
    "reference (dvr, ki) curve, and the Patlak, Logan or Ki plot of each",
    "region's mean with the fitted line, its slope, intercept and R^2.",
    "The arguments are kinmap's (7a, 7b: frames FIRST to LAST, blood file",
    "STUDY.blf, 7b background STUDY.bak) and refmap's (dvr, ki: fit window",
    "FIRST to LAST of NFRAMES frames, TRACER 2 for C-11 raclopride, reference",
    "file STUDY.txt).",
    " ",
    "  --mask MASK      region labels (ANALYZE, or NIfTI-1 .nii/.nii.gz) on",
    "                   the study's grid; 0 is no region",
    "  --labels L,M,..  the regions drawn (default: every label of the mask)",
    "  --labels F.tsv   the regions of a BIDS dseg.tsv (columns index, name)",
    "                   that the mask holds, drawn with their names; a",
    "                   MASK.tsv beside the mask names the regions by default",
    "  --like IMG.nii   an image of the study: a NIfTI mask must lie where it",
    "                   lies (without it, along the frames' axes, unflipped)",
    "  --out NAME       the figure, .png, .svg or .pdf (default:",
    "                   STUDY_<method>.png); the points go to NAME.tsv",
    "  --lumpc X        7a: lumped constant (default 0.42)",
    "  --textbook       the textbook fits, as in kinmap and refmap",
    "  --header-times   7a, 7b: frame starts and durations from the frame",
    "                   headers, as in kinmap",
    "  --ignore-nuclide dvr, ki: the TRACER preset on frames that record",
    "                   another nuclide, as in refmap",
};

// "regionplot: " and the text, a line end after it.
std::string fail_text(const char* fmt, va_list ap)
{
    std::string text = "regionplot: ";
    append_vprintf(text, fmt, ap);
    return text + "\n";
}

// A study, mask or output that cannot be plotted ends the run with 255, a
// command-line error with 251 (as in petimport, petexport and refmap);
// nothing is written in either case.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// -1 and the -5 of refuse_arg are 255 and 251 when taken in eight bits, as the comment above gives
// them.
void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The text is formatted and va_end is called before the throw, because unwinding out of this
    // function would otherwise skip va_end.
    std::string text = fail_text(fmt, ap);
    va_end(ap);
    throw status_error(-1, std::move(text));
}

[[noreturn]] void refuse_arg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse_arg(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = fail_text(fmt, ap);
    va_end(ap);
    throw status_error(-5, std::move(text));
}

// A command-line error with the usage lines after it.
[[noreturn]] void usage_error(const char* what)
{
    throw status_error(-5, std::string("regionplot: ") + what + "\n" + kHelp[0] + "\n" + kHelp[1] + "\n");
}

enum class Method { patlak_a, patlak_b, dvr, ki };

// Filled only by read_args, which checks each field against the method before returning; nframes
// and tracer stay 0 for 7a and 7b.
struct Args {
    std::string study;
    Method method = Method::patlak_a;
    std::string method_name;
    int first = 0, last = 0;
    int nframes = 0; // dvr, ki: frames of the study
    int tracer = 0;  // dvr, ki: refmap's Opt2
    std::string mask, out, labels, like;
    double lumpc = 0.42;
    bool textbook = false;
    bool header_times = false;
    bool any_nuclide = false; // dvr, ki: the preset whatever nuclide the frames record
    bool patlak() const { return method == Method::patlak_a || method == Method::patlak_b; }
    // The frame count the study's files are named by: kinmap's run counts
    // the frames of its window, refmap's those of the study.
    int named_frames() const { return patlak() ? last - first + 1 : nframes; }
};

// A whole number making up all of text.
bool whole_arg(const char* text, int& v)
{
    // scan_dec reports how many characters it read; requiring the terminator right after them
    // refuses any trailing text, and reading none refuses an empty text.
    const std::size_t used = scan_dec(text, v);
    return used > 0 && text[used] == '\0';
}

Args read_args(int argc, char** argv)
{
    Args a;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        // value() moves i past the option's argument, so the loop does not take that argument
        // again as a positional; with no argument left it ends the run as a usage error.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error((s + " needs a value").c_str());
            return argv[++i];
        };
        if (s == "--mask")
            a.mask = value();
        else if (s == "--out")
            a.out = value();
        else if (s == "--labels")
            a.labels = value();
        else if (s == "--like")
            a.like = value();
        else if (s == "--lumpc") {
            const char* v = value();
            char* end = nullptr;
            a.lumpc = std::strtod(v, &end);
            // !(lumpc > 0.0) also refuses NaN, which compares false, and isfinite refuses the
            // infinity strtod gives for a text such as 1e400.
            if (end == v || *end || !(a.lumpc > 0.0) || !std::isfinite(a.lumpc))
                refuse_arg("--lumpc %s: a lumped constant is a number above 0", v);
        } else if (s == textbook_flag)
            a.textbook = true;
        else if (s == header_times_flag)
            a.header_times = true;
        else if (s == kinetics::ignore_nuclide_flag)
            a.any_nuclide = true;
        else if (s.size() > 1 && s[0] == '-' && s[1] == '-')
            usage_error(("unknown option " + s).c_str());
        else
            pos.push_back(argv[i]);
    }
    if (pos.size() < 2) usage_error("a study and a method are needed");
    // The study keeps only its name without extension; frame files, .blf, .bak and .txt are all
    // named from it.
    a.study = cut_ext(pos[0]);
    a.method_name = pos[1];
    if (a.method_name == "7a")
        a.method = Method::patlak_a;
    else if (a.method_name == "7b")
        a.method = Method::patlak_b;
    else if (a.method_name == "dvr")
        a.method = Method::dvr;
    else if (a.method_name == "ki")
        a.method = Method::ki;
    else
        usage_error(("unknown method " + a.method_name + " (7a, 7b, dvr or ki)").c_str());
    // Study and method plus two numbers for 7a and 7b, plus four for dvr and ki.
    const std::size_t want = a.patlak() ? 4 : 6;
    if (pos.size() != want) usage_error(a.patlak() ? "7a and 7b take FIRST LAST" : "dvr and ki take FIRST LAST NFRAMES TRACER");
    const char* names[] = {"FIRST", "LAST", "NFRAMES", "TRACER"};
    // slots is indexed from k - 2, so FIRST and LAST always fill first and last, and NFRAMES and
    // TRACER are read only when want is 6.
    int* slots[] = {&a.first, &a.last, &a.nframes, &a.tracer};
    for (std::size_t k = 2; k < want; ++k)
        if (!whole_arg(pos[k], *slots[k - 2])) refuse_arg("%s %s: not a whole number", names[k - 2], pos[k]);
    if (a.mask.empty()) usage_error("--mask MASK is needed");
    if (a.header_times && !a.patlak())
        usage_error("--header-times belongs to 7a and 7b: refmap takes its frame times from the reference file");
    if (a.any_nuclide && a.patlak())
        usage_error("--ignore-nuclide belongs to dvr and ki: it overrides refmap's check of the tracer preset");
    // refmap refuses any other Opt2; its presets would take it for F-18.
    if (!a.patlak() && a.tracer != 1 && a.tracer != 2)
        refuse_arg("TRACER %d: 1 = F-18 FDOPA/FPCIT, 2 = C-11 Raclopride, as refmap's Opt2", a.tracer);
    // last <= first refuses a single-frame window such as 5 5, since a line needs two points.
    if (a.first < 1 || a.last <= a.first)
        refuse_arg("frames %d to %d: a fit needs two or more frames, numbered from 1", a.first, a.last);
    // For 7a and 7b no frame count is given, so the window's upper bound is checked later, when
    // its headers are read.
    if (!a.patlak() && a.last > a.nframes)
        refuse_arg("frames %d to %d: the fit window lies outside the study's %d frames", a.first, a.last, a.nframes);
    // Default name, e.g. study run1 with method dvr gives run1_dvr.png.
    if (a.out.empty()) a.out = a.study + "_" + a.method_name + ".png";
    return a;
}

// stat follows a symbolic link, and a directory or missing path gives false.
bool regular_file(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regions asked for, with their names where a table gives them: the
// --labels list, the labels of a --labels table the mask holds, or every
// label of the mask (named by a MASK.tsv beside it, BIDS's dseg.tsv).
struct Chosen {
    std::vector<int> labels;
    std::map<int, std::string> names;
};

// Returns labels in the order the figure draws them: ascending for a table or the whole mask, as
// typed for a --labels list.
Chosen chosen_labels(const Args& a, const regions::Mask& mask)
{
    Chosen c;
    auto names_from = [&](const std::string& path) {
        Result<std::map<int, std::string>> n = regions::read_label_names(path);
        if (!n) fail("%s", n.error().message.c_str());
        c.names = std::move(n.value());
    };
    if (ends_with(a.labels, ".tsv")) {
        names_from(a.labels);
        // binary_search needs labels_of to give its labels in ascending order.
        const std::vector<int> present = regions::labels_of(mask);
        for (const auto& [label, name] : c.names)
            if (std::binary_search(present.begin(), present.end(), label)) c.labels.push_back(label);
        if (c.labels.empty()) fail("%s: no label of it lies in %s", a.labels.c_str(), a.mask.c_str());
        return c;
    }
    // Strips the first matching image extension, so mask.nii.gz and mask.hdr both look for
    // mask.tsv beside them.
    std::string stem = a.mask;
    for (const char* ext : {".nii.gz", ".nii", ".hdr", ".img"})
        if (ends_with(stem, ext)) {
            stem.resize(stem.size() - std::strlen(ext));
            break;
        }
    // Names are loaded even when --labels lists labels, so listed regions still carry names the
    // table gives.
    if (regular_file(stem + ".tsv")) names_from(stem + ".tsv");
    if (a.labels.empty()) {
        c.labels = regions::labels_of(mask);
        if (c.labels.empty()) fail("%s: no region, every voxel is 0", a.mask.c_str());
        return c;
    }
    std::vector<std::string> items;
    split_tok(a.labels, items, ',');
    // Each item must be a whole number of 1 or more and appear once; 3,5,3 is refused at the
    // second 3.
    for (const std::string& s : items) {
        int v = 0;
        if (!whole_arg(s.c_str(), v) || v < 1) fail("--labels %s: %s is not a label above 0", a.labels.c_str(), s.c_str());
        if (std::find(c.labels.begin(), c.labels.end(), v) != c.labels.end())
            fail("--labels %s: label %d twice", a.labels.c_str(), v);
        c.labels.push_back(v);
    }
    // Reached when splitting gave no item, e.g. a list of separators only.
    if (c.labels.empty()) fail("--labels %s: no label", a.labels.c_str());
    return c;
}

// The study's placement, from an image of it given with --like.
std::optional<Affine> study_affine(const Args& a)
{
    if (a.like.empty()) return std::nullopt;
    Result<nifti::Image> im = nifti::read(a.like);
    if (!im) fail("%s", im.error().message.c_str());
    // An image without an affine cannot place the mask, so --like is refused rather than ignored.
    if (!im->volume.info.affine) fail("%s: no sform or qform: it places nothing", a.like.c_str());
    return im->volume.info.affine;
}

// Each region's mean in each of the frames (study frame numbers), one curve
// per region; the mask is checked against the first frame's grid and every
// frame against the first.
std::vector<std::vector<double>> region_curves(const Args& a, const regions::Mask& mask,
                                               const std::vector<int>& labels, const std::vector<int>& frames)
{
    // Read once before the frame loop; every frame's check uses the same placement.
    const std::optional<Affine> study = study_affine(a);
    const std::vector<int32_t> index = regions::region_index(mask, labels);
    // curves[r][k] is region r's mean in frames[k]; every entry is set in the loop or the run
    // ends.
    std::vector<std::vector<double>> curves(labels.size(), std::vector<double>(frames.size()));
    std::array<int, 3> dim{};
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const int f = frames[k];
        Result<BasicVolume<double>> g = read_analyze_frame(a.study, f, a.named_frames());
        if (!g) fail("frame %d of %s: %s", f, a.study.c_str(), g.error().message.c_str());
        const std::array<int, 3> grid{g->info.dim[0], g->info.dim[1], g->info.dim[2]};
        // The first frame sets the grid and is the only one the mask is checked against; later
        // frames need only match its dimensions.
        if (k == 0) {
            dim = grid;
            const Status placed = regions::check_mask_grid(mask, grid, g->info.voxel_mm, study, a.mask);
            if (!placed) fail("%s", placed.error().message.c_str());
        } else if (grid != dim) {
            fail("frame %d of %s is %d x %d x %d, frame %d %d x %d x %d: not one study", f, a.study.c_str(),
                 grid[0], grid[1], grid[2], frames[0], dim[0], dim[1], dim[2]);
        }
        std::vector<long> count;
        // count is filled by region_means with each region's voxel count, checked just below.
        const std::vector<double> means = regions::region_means(index, labels.size(), g->data, count);
        for (std::size_t r = 0; r < labels.size(); ++r) {
            // A listed label the mask lacks has no voxel, so its mean would be undefined; the run
            // ends instead.
            if (count[r] == 0) fail("region %d: no voxel of %s holds it", labels[r], a.mask.c_str());
            curves[r][k] = means[r];
        }
    }
    return curves;
}

// What the figure and the table show of one region.
struct RegionPlot {
    int label = 0;
    std::string name;           // from a dseg table, or empty
    std::vector<double> tac;    // mean of every frame of the study
    std::vector<double> tissue, x, y; // the plot's frames
    std::vector<bool> in_fit;
    bool fitted = false;
    double slope = 0.0, intercept = 0.0, r2 = 0.0;
    std::string value; // the map's value, as printed
    std::string title() const
    {
        return "region " + std::to_string(label) + (name.empty() ? "" : " (" + name + ")");
    }
};

// first_frame links the two indexings: a shown frame f has plot point f - first_frame when that
// lies inside x.
struct Figure {
    int first_frame = 1;                // study frame number of the first plot point
    std::vector<double> times;          // frame times (min) of the plot's points
    std::vector<int> tac_frames;        // every frame of the study shown (study numbers)
    std::vector<double> tac_times;      // their frame times (min)
    std::vector<bool> tac_fit;          // which of them the fit takes
    std::string time_label;
    plot::Curve input;                 // plasma or reference curve
    std::vector<RegionPlot> regions;
    std::string title, x_label, y_label, input_name;
};

// Frame f's header of a study named by frames frames, read quietly (frames
// beyond the fit window are looked for).
std::optional<dsr> frame_header(const std::string& study, int f, int frames)
{
    // Any failure, a missing file or an unreadable header, gives nullopt without a message;
    // callers decide whether that ends the run.
    const std::string path = frame_path(study, f, frames, "hdr");
    if (!regular_file(path)) return std::nullopt;
    Result<dsr> h = read_analyze_header(path);
    if (!h) return std::nullopt;
    return h.value();
}

// kinmap's Patlak run, set up as kinmap sets it up (blood file, 7b
// background, frame times, --header-times, --textbook), its report printed
// as kinmap prints it; the frames it would refuse are refused first, as
// kinmap does.
Figure patlak_figure(const Args& a, const Chosen& chosen, const regions::Mask& mask)
{
    // Frame files are named by the window's size n, as kinmap names them.
    const int n = a.last - a.first + 1;
    kinetics::PatlakInput in;
    in.blood_file = a.study + ".blf";
    in.background_file = cut_ext(in.blood_file) + ".bak";
    in.uptake = a.method == Method::patlak_b;
    in.textbook = a.textbook;
    in.header_times = a.header_times;
    in.lumped_constant = a.lumpc;
    in.first = a.first;
    in.last = a.last;
    std::vector<int> durations;
    for (int f = a.first; f <= a.last; ++f) {
        const std::string hdr = frame_path(a.study, f, n, "hdr");
        const Result<dsr> h = read_analyze_header(hdr);
        if (!h) fail("frame %d of %s: %s", f, a.study.c_str(), h.error().message.c_str());
        // Each window frame is checked as it is read, so the first faulty frame ends the run
        // before the set-up.
        in.frames.push_back(kinetics::frame_record(h.value(), hdr));
        const std::string fault = kinetics::frame_fault(in.frames.back(), f, !a.textbook);
        if (!fault.empty()) fail("%s", fault.c_str());
        durations.push_back(in.frames.back().duration_s);
    }
    kinetics::Setup<kinetics::PatlakSetup> set = kinetics::setup_patlak(in);
    // The set-up's report is printed even when it refuses, so the refusal below points at it.
    print_lines(set.report);
    if (!set.values) fail("frames %d to %d of %s: kinmap's set-up refuses the run (above)", a.first, a.last,
                          a.study.c_str());
    kinetics::PatlakRun& pat = set.values->pat;
    const std::vector<kinetics::Sample>& plasma_curve = set.values->curve;
    kinetics::patlak_sums(pat.plasma, pat.A, pat.B);
    // A zero or non-finite B means the abscissae are all equal; with only two frames it is not
    // checked here.
    if (n > 2 && !(std::isfinite(pat.B) && pat.B != 0.0))
        fail("frames %d to %d: the Patlak abscissae are all the same: no slope", a.first, a.last);

    Figure fig;
    fig.first_frame = a.first;
    // Mid-time is start plus half the duration: tp 10 and a duration of 300 give 10 + 300/120 =
    // 12.5.
    for (int k = 0; k < n; ++k) fig.times.push_back(pat.tp[k] + durations[k] / 120.0);

    // Every frame of the study for the time-activity panel: those before the
    // window when all are there, and those after it up to the first missing.
    std::vector<int> frames;
    std::vector<dsr> headers;
    // lead counts the frames shown before the window; a single missing header before it drops them
    // all, so shown frames stay contiguous.
    int lead = a.first - 1;
    for (int f = 1; f < a.first; ++f)
        if (std::optional<dsr> h = frame_header(a.study, f, n)) headers.push_back(*h);
        else {
            lead = 0;
            headers.clear();
            break;
        }
    for (int f = a.first; f <= a.last; ++f) {
        const std::optional<dsr> h = frame_header(a.study, f, n);
        if (!h) fail("frame %d of %s: no readable header", f, a.study.c_str());
        headers.push_back(*h);
    }
    // Frames after the window are added until the first missing header, up to 4096 of them.
    for (int f = a.last + 1; f <= a.last + 4096; ++f)
        if (std::optional<dsr> h = frame_header(a.study, f, n)) headers.push_back(*h);
        else break;
    const int first_shown = a.first - lead;
    std::vector<int> all_durations;
    for (const dsr& h : headers) all_durations.push_back(h.dime.dim[5]);
    // The window's first frame sits at position lead + 1 and starts at tp[0]; the others are
    // spread from it by their header durations.
    std::vector<double> starts = regions::contiguous_starts(all_durations, lead + 1, pat.tp[0]);
    bool usable = true;
    for (std::size_t k = 0; k < headers.size(); ++k) {
        const int f = first_shown + static_cast<int>(k);
        // Window frames keep the set-up's own times, so the panel agrees with the fit.
        if (f >= a.first && f <= a.last) starts[k] = pat.tp[static_cast<std::size_t>(f - a.first)];
        else if (a.header_times) {
            const std::optional<double> s = analyze_frame_start(headers[k]);
            if (s) starts[k] = *s / 60.0;
            else usable = false;
        }
        usable = usable && all_durations[k] > 0 && std::isfinite(starts[k]);
    }
    // Any frame outside the window with a non-positive duration or a non-finite start drops every
    // such frame, leaving the window alone with its own times and durations.
    if (!usable) { // frames outside the window that give no time are left out
        starts.assign(pat.tp.begin(), pat.tp.begin() + n);
        all_durations = durations;
        headers.erase(headers.begin(), headers.begin() + lead);
        headers.resize(static_cast<std::size_t>(n));
        lead = 0;
    }
    // Frame numbers run from a.first - lead, so frames and the table stay contiguous in study
    // numbering.
    for (std::size_t k = 0; k < headers.size(); ++k) {
        const int f = a.first - lead + static_cast<int>(k);
        frames.push_back(f);
        fig.tac_frames.push_back(f);
        fig.tac_times.push_back(starts[k] + all_durations[k] / 120.0);
        fig.tac_fit.push_back(f >= a.first && f <= a.last);
    }

    // The plasma curve as the fit sees it: the samples of a raw curve, or the values at the frames.
    fig.input.label = "plasma";
    fig.input.dashed = true;
    fig.input.colour = {90, 90, 90};
    // Without a sampled plasma curve the set-up's per-frame values are drawn at the plot's
    // mid-times.
    if (plasma_curve.empty()) {
        fig.input.x = fig.times;
        for (const kinetics::PlasmaPt& p : pat.plasma) fig.input.y.push_back(p.cp);
    } else {
        for (const kinetics::Sample& s : plasma_curve) {
            fig.input.x.push_back(s.t);
            fig.input.y.push_back(s.c);
        }
    }

    const std::vector<std::vector<double>> curves = region_curves(a, mask, chosen.labels, frames);
    // 7b divides by 10000 and 7a by 100 before the value is printed.
    const double mult = pat.uptake ? 10000.0 : 100.0; // the map's stored units per physical unit
    for (std::size_t r = 0; r < chosen.labels.size(); ++r) {
        RegionPlot rp;
        rp.label = chosen.labels[r];
        if (const auto it = chosen.names.find(rp.label); it != chosen.names.end()) rp.name = it->second;
        rp.tac = curves[r];
        // curves cover every shown frame; skipping lead of them and taking n gives the window
        // frames the Patlak plot needs.
        rp.tissue.assign(curves[r].begin() + lead, curves[r].begin() + lead + n);
        const kinetics::PatlakPlot pp = kinetics::patlak_plot(pat, rp.tissue, durations);
        rp.x = pp.x;
        rp.y = pp.y;
        // Every Patlak point is a window frame, so all are marked as fitted.
        rp.in_fit.assign(pp.x.size(), true);
        rp.fitted = true;
        rp.slope = pp.slope;
        rp.intercept = pp.intercept;
        rp.r2 = pp.r2;
        if (!std::isfinite(pp.slope) || !std::isfinite(pp.result))
            fail("%s: the Patlak fit of frames %d to %d gives no number (a decay factor or a frame's mean beyond "
                 "the doubles' range); kinmap refuses such frames too",
                 rp.title().c_str(), a.first, a.last);
        rp.value = quantity_value(named_map_quantity(a.method_name), pp.result / mult);
        fig.regions.push_back(rp);
    }
    fig.time_label = "frame mid-time (min)";
    fig.title = std::string("Patlak plot (kinmap ") + a.method_name + ")";
    fig.x_label = "integral of Cp / Cp (min)";
    fig.y_label = "(Ct - background) x decay factor / Cp";
    fig.input_name = "plasma";
    return fig;
}

// refmap's reference curve and fit window, set up as refmap sets them up.
Figure logan_figure(const Args& a, const Chosen& chosen, const regions::Mask& mask)
{
    // The reference file is read for the whole study, nframes records, not just the window.
    const bool ki = a.method == Method::ki;
    const std::string ref_path = a.study + ".txt";
    const kinetics::ReferenceFile file = kinetics::read_reference(ref_path, a.nframes);
    // A refusal text, when present, is reported as it stands; otherwise the error's errnum is
    // reported with strerror.
    if (file.error && !file.error->refusal.empty()) fail("%s", file.error->refusal.c_str());
    if (file.error) fail("%s: cannot read: %s", ref_path.c_str(), std::strerror(file.error->errnum));
    const std::vector<kinetics::RefRecord>& recs = file.recs;
    kinetics::ReferenceAsk ask;
    ask.path = ref_path;
    ask.frames = a.nframes;
    ask.opt2 = a.tracer;
    ask.ki = ki;
    // refmap's window is zero-based: FIRST 3 LAST 8 gives first 2 and nfit 6.
    ask.first = a.first - 1;
    ask.nfit = a.last - a.first + 1;
    ask.tv = a.textbook ? kinetics::TissueValue::decay_corrected : kinetics::TissueValue::stored;
    // The set-up asks by zero-based index; index i reads frame i + 1's header, named by the
    // study's frame count.
    const kinetics::HeaderTimes header = [&](std::size_t i) -> Result<kinetics::HeaderTime> {
        const std::optional<dsr> h = frame_header(a.study, static_cast<int>(i) + 1, a.nframes);
        if (!h) return Error{frame_path(a.study, static_cast<int>(i) + 1, a.nframes, "hdr") + ": no readable header"};
        return kinetics::HeaderTime{analyze_frame_start(*h), static_cast<double>(h->dime.dim[5])};
    };
    const Result<kinetics::ReferenceRun> run = kinetics::reference_setup(recs, ask, header);
    if (!run) fail("%s", run.error().message.c_str());
    for (const std::string& line : run->lines) std::printf("%s\n", line.c_str());
    const kinetics::RefCurve& ref = run->curve;
    const kinetics::FitWindow& win = run->window;
    // Checked after the set-up so that win is valid; the set-up's own refusals come first.
    const std::string fault = regions::zero_curve_refusal(recs, win);
    if (!fault.empty()) fail("%s: %s", ref_path.c_str(), fault.c_str());
    // The preset must be the nuclide the first frame records, as refmap requires.
    const std::string first_hdr = frame_path(a.study, 1, a.nframes, "hdr");
    // Only frame 1's recorded nuclide is compared with the preset.
    const std::optional<dsr> h1 = frame_header(a.study, 1, a.nframes);
    if (!h1) fail("%s: no readable header", first_hdr.c_str());
    const Result<std::string> nuclide = kinetics::nuclide_check(
        first_hdr, kinetics::recorded_nuclide(h1->hist.aux_file, sizeof h1->hist.aux_file), a.tracer, a.any_nuclide);
    if (!nuclide) fail("%s", nuclide.error().message.c_str());
    if (!nuclide->empty()) std::printf("%s\n", nuclide->c_str());

    Figure fig;
    // Plot points, panel times and reference samples all come from the records, one per study
    // frame, so first_frame stays 1 and table indices match.
    for (const kinetics::RefRecord& r : recs) {
        fig.times.push_back(r.t);
        fig.input.x.push_back(r.t);
        fig.input.y.push_back(r.cref);
    }
    fig.input.label = "reference";
    fig.input.dashed = true;
    fig.input.colour = {90, 90, 90};
    fig.tac_times = fig.times;
    std::vector<int> frames;
    for (int k = 0; k < a.nframes; ++k) {
        frames.push_back(k + 1);
        fig.tac_frames.push_back(k + 1);
        // k is zero-based like win.first, so frame k + 1 is in the fit for first <= k < first +
        // nfit.
        fig.tac_fit.push_back(k >= win.first && k < win.first + win.nfit);
    }

    const std::vector<std::vector<double>> curves = region_curves(a, mask, chosen.labels, frames);
    for (std::size_t r = 0; r < chosen.labels.size(); ++r) {
        const kinetics::CurvePlot cp = kinetics::plot_curve(ref, win, curves[r]);
        RegionPlot rp;
        rp.label = chosen.labels[r];
        if (const auto it = chosen.names.find(rp.label); it != chosen.names.end()) rp.name = it->second;
        rp.tac = curves[r];
        rp.tissue = curves[r];
        rp.x = cp.x;
        rp.y = cp.y;
        // Logan and Ki points cover every frame, so each takes the panel's fit mark.
        rp.in_fit = fig.tac_fit;
        rp.fitted = cp.fitted;
        rp.slope = cp.slope;
        rp.intercept = cp.intercept;
        rp.r2 = cp.r2;
        if (cp.fitted && !std::isfinite(cp.slope))
            fail("%s: the %s fit of frames %d to %d gives no number (its abscissae are all the same)",
                 rp.title().c_str(), ki ? "Ki" : "Logan", a.first, a.last);
        // An unfitted region prints no value.
        rp.value = cp.fitted ? quantity_value(named_map_quantity(a.method_name), cp.slope) : "not fitted";
        fig.regions.push_back(rp);
    }
    fig.time_label = "frame time (min)";
    if (ki) {
        fig.title = "Ki plot (refmap ki)";
        fig.x_label = "integral of Cref / Cref (min)";
        fig.y_label = "Ct / Cref";
    } else {
        fig.title = "Logan plot (refmap dvr)";
        fig.x_label = "(integral of Cref + Cref/k2) / Ct (min)";
        fig.y_label = "integral of Ct / Ct (min)";
    }
    fig.input_name = "reference";
    return fig;
}

// Colours repeat after eight regions: region 9 is drawn in region 1's colour.
const plot::Rgb kColours[] = {{31, 119, 180}, {214, 39, 40}, {44, 160, 44},  {148, 103, 189},
                              {255, 127, 14}, {23, 190, 207}, {140, 86, 75}, {227, 119, 194}};

// Regions the legend and notes name one by one, and regions drawn at all:
// beyond them the figure says how many more there are (every region is in
// the table and on the console); a figure of thousands of curves shows none.
constexpr std::size_t kNamedRegions = 16;
constexpr std::size_t kDrawnRegions = 64;

plot::Chart chart_of(const Args& a, const Figure& fig)
{
    plot::Chart chart;
    plot::Panel tac, fit;
    tac.title = "Time-activity curves: " + base_name(a.study);
    tac.x_label = fig.time_label;
    tac.y_label = "activity (stored value x scale)";
    tac.series.push_back(fig.input);
    fit.title = fig.title + (a.textbook ? ", --textbook" : "") + (a.header_times ? ", --header-times" : "");
    fit.x_label = fig.x_label;
    fit.y_label = fig.y_label;
    // Beyond kDrawnRegions regions no curve is drawn; the notes below still count them.
    for (std::size_t r = 0; r < fig.regions.size() && r < kDrawnRegions; ++r) {
        const RegionPlot& rp = fig.regions[r];
        const bool named = r < kNamedRegions;
        const plot::Rgb c = kColours[r % (sizeof kColours / sizeof kColours[0])];
        plot::Curve s;
        // Regions past kNamedRegions get no label, so the legend leaves them out.
        if (named) s.label = rp.name.empty() ? "region " + std::to_string(rp.label) : rp.name;
        s.colour = c;
        s.x = fig.tac_times;
        s.y = rp.tac;
        for (bool in : fig.tac_fit) s.marks.push_back(in ? plot::Marker::filled : plot::Marker::hollow);
        tac.series.push_back(s);

        plot::Curve pts;
        pts.label = s.label;
        pts.colour = c;
        pts.line = false;
        pts.x = rp.x;
        pts.y = rp.y;
        for (bool in : rp.in_fit) pts.marks.push_back(in ? plot::Marker::filled : plot::Marker::hollow);
        fit.series.push_back(pts);
        char note[200];
        if (rp.fitted) {
            // The line is left out when no fit point has a finite x, but the notes are still
            // written.
            if (const std::optional<regions::LineEnds> e = regions::fit_line_ends(rp.x, rp.in_fit, rp.slope, rp.intercept)) {
                plot::Curve line;
                line.colour = c;
                line.x = {e->x0, e->x1};
                line.y = {e->y0, e->y1};
                fit.series.push_back(line);
            }
            // Unnamed regions are drawn but get no notes.
            if (!named) continue;
            std::snprintf(note, sizeof note, "%s: slope %.5g, intercept %.5g, R\xc2\xb2 %.4f", rp.title().c_str(),
                          rp.slope, rp.intercept, rp.r2);
            fit.notes.push_back(note);
            // The second note reuses the buffer and is pushed after the if-else, together with the
            // not-fitted note.
            std::snprintf(note, sizeof note, "    %s", rp.value.c_str());
        } else {
            if (!named) continue;
            std::snprintf(note, sizeof note, "%s: not fitted (a window frame of no activity)", rp.title().c_str());
        }
        fit.notes.push_back(note);
    }
    if (fig.regions.size() > kNamedRegions) {
        char note[160];
        // With 100 regions this reads: and 84 regions more, with the remark that the first 64 are
        // drawn.
        std::snprintf(note, sizeof note, "and %zu regions more (in the table)%s", fig.regions.size() - kNamedRegions,
                      fig.regions.size() > kDrawnRegions ? "; the first 64 are drawn" : "");
        fit.notes.push_back(note);
    }
    bool all_fitted = true;
    for (bool in : fig.tac_fit) all_fitted = all_fitted && in;
    // One key serves both panels, because the fit marks of the time-activity panel and of the plot
    // come from the same window.
    const char* key = all_fitted ? "every frame in the fit" : "filled: frames of the fit; hollow: other frames";
    fit.notes.push_back(key);
    tac.notes.push_back(key);
    chart.panels = {tac, fit};
    return chart;
}

// Every frame of the time-activity panel, region by region; frames outside
// the plot's (Patlak: before or after the window) have no point: n/a.
std::string table_of(const Figure& fig)
{
    // One row per region and shown frame; x and y are written as n/a where the frame has no plot
    // point.
    std::string t = "region\tframe\ttime_min\ttissue\tx\ty\tfit\n";
    for (const RegionPlot& rp : fig.regions)
        for (std::size_t k = 0; k < fig.tac_frames.size(); ++k) {
            const int f = fig.tac_frames[k];
            // p is the frame's index among the plot's points: for Patlak with FIRST 3 and lead 2,
            // shown frame 1 gives -2, which is not a point.
            const long p = f - fig.first_frame;
            char line[256];
            if (p >= 0 && p < static_cast<long>(rp.x.size())) {
                const auto i = static_cast<std::size_t>(p);
                std::snprintf(line, sizeof line, "%d\t%d\t%.17g\t%.17g\t%.17g\t%.17g\t%d\n", rp.label, f,
                              fig.times[i], rp.tissue[i], rp.x[i], rp.y[i], rp.in_fit[i] ? 1 : 0);
            } else {
                std::snprintf(line, sizeof line, "%d\t%d\t%.17g\t%.17g\tn/a\tn/a\t0\n", rp.label, f,
                              fig.tac_times[k], rp.tac[k]);
            }
            t += line;
        }
    return t;
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc < 2 || is_help(argv[1])) {
        prt_lines(kHelp, static_cast<int>(sizeof kHelp / sizeof kHelp[0]));
        // A missing argument counts as a command-line error; asking for help does not.
        return argc < 2 ? -5 : 0;
    }
    const Args a = read_args(argc, argv);
    // Checked before any input is read, so a bad output name costs no frame reading.
    const std::optional<plot::PictureFormat> format = plot::picture_format(a.out);
    if (!format) refuse_arg("%s: a figure's name ends in .png, .svg or .pdf", a.out.c_str());
    // The format check guarantees a dot, so fig.svg gives fig.tsv.
    const std::string tsv = a.out.substr(0, a.out.rfind('.')) + ".tsv";

    Result<regions::Mask> mask = regions::read_mask(a.mask);
    if (!mask) fail("%s", mask.error().message.c_str());
    const Chosen chosen = chosen_labels(a, mask.value());
    // Both figure builders print their set-up report and can end the run before any output is
    // opened.
    const Figure fig = a.patlak() ? patlak_figure(a, chosen, mask.value()) : logan_figure(a, chosen, mask.value());

    OutFile fig_out, tsv_out;
    // Both outputs are opened before either is written.
    if (!fig_out.open(a.out) || !tsv_out.open(tsv)) return -1;
    const Status st = plot::write_chart(fig_out, chart_of(a, fig), *format);
    if (!st) fail("%s", st.error().message.c_str());
    const std::string table = table_of(fig);
    if (std::fwrite(table.data(), 1, table.size(), tsv_out.stream()) != table.size())
        fail("%s: cannot write", tsv.c_str());
    for (const RegionPlot& rp : fig.regions) {
        if (rp.fitted)
            std::printf("%s: slope %.6g, intercept %.6g, R^2 %.6f, %s\n", rp.title().c_str(), rp.slope, rp.intercept,
                        rp.r2, rp.value.c_str());
        else
            std::printf("%s: not fitted\n", rp.title().c_str());
    }
    // The commit comes after the figure, table and console report, so a failure thrown earlier
    // never reaches it.
    if (!stdout_ok() || !commit_all({&fig_out, &tsv_out})) return -1;
    std::printf("Figure %s and points %s written\n", a.out.c_str(), tsv.c_str());
    return 0;
}

} // namespace

// run_program gets a message to print when memory runs out, since the study's frames and regions
// are read whole.
int main(int argc, char** argv)
{
    return run_program(argc, argv,
                       {.out_of_memory = "regionplot: not enough memory for the study's frames and regions"}, program);
}
