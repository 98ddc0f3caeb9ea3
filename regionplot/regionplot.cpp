// regionplot: the time-activity curves of a study's regions with their
// plasma or reference curve, and the Patlak (kinmap 7a, 7b) or Logan (refmap
// DVR; Ki plot for Ki) plot of each region's mean, with the line the map
// fits; the plotted points are written beside the figure as a table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <string>
#include <unistd.h>
#include <vector>

#include "analyze.h"
#include "blood.h"
#include "chart.h"
#include "console.h"
#include "driver.h"
#include "textutil.h"
#include "fileio.h"
#include "frametimes.h"
#include "logan.h"
#include "patlak.h"
#include "reftac.h"
#include "regions.h"

namespace {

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
    "  --out NAME       the figure, .png, .svg or .pdf (default:",
    "                   STUDY_<method>.png); the points go to NAME.tsv",
    "  --lumpc X        7a: lumped constant (default 0.42)",
    "  --textbook       the textbook fits, as in kinmap and refmap",
};

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...)
{
    std::printf("regionplot: ");
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
    std::exit(-1);
}

[[noreturn]] void usage_error(const char* what)
{
    std::printf("regionplot: %s\n", what);
    prt_lines(kHelp, 2);
    std::fflush(stdout);
    std::exit(-1);
}

enum class Method { patlak_a, patlak_b, dvr, ki };

struct Args {
    std::string study;
    Method method = Method::patlak_a;
    std::string method_name;
    int first = 0, last = 0;
    int nframes = 0; // dvr, ki: frames of the study
    int tracer = 0;  // dvr, ki: refmap's Opt2
    std::string mask, out, labels;
    double lumpc = 0.42;
    bool textbook = false;
    bool patlak() const { return method == Method::patlak_a || method == Method::patlak_b; }
};

// A whole number making up all of text.
bool whole_arg(const char* text, int& v)
{
    const std::size_t used = scan_dec(text, v);
    return used > 0 && text[used] == '\0';
}

Args read_args(int argc, char** argv)
{
    Args a;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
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
        else if (s == "--lumpc") {
            const char* v = value();
            char* end = nullptr;
            a.lumpc = std::strtod(v, &end);
            if (end == v || *end || !(a.lumpc > 0.0) || !std::isfinite(a.lumpc))
                fail("--lumpc %s: a lumped constant is a number above 0", v);
        } else if (s == textbook_flag)
            a.textbook = true;
        else if (s.size() > 1 && s[0] == '-' && s[1] == '-')
            usage_error(("unknown option " + s).c_str());
        else
            pos.push_back(argv[i]);
    }
    if (pos.size() < 2) usage_error("a study and a method are needed");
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
    const std::size_t want = a.patlak() ? 4 : 6;
    if (pos.size() != want) usage_error(a.patlak() ? "7a and 7b take FIRST LAST" : "dvr and ki take FIRST LAST NFRAMES TRACER");
    const char* names[] = {"FIRST", "LAST", "NFRAMES", "TRACER"};
    int* slots[] = {&a.first, &a.last, &a.nframes, &a.tracer};
    for (std::size_t k = 2; k < want; ++k)
        if (!whole_arg(pos[k], *slots[k - 2])) fail("%s %s: not a whole number", names[k - 2], pos[k]);
    if (a.mask.empty()) usage_error("--mask MASK is needed");
    if (a.first < 1 || a.last <= a.first)
        fail("frames %d to %d: a fit needs two or more frames, numbered from 1", a.first, a.last);
    if (!a.patlak() && a.last > a.nframes)
        fail("frames %d to %d: the fit window lies outside the study's %d frames", a.first, a.last, a.nframes);
    if (a.out.empty()) a.out = a.study + "_" + a.method_name + ".png";
    return a;
}

// The regions asked for: the --labels list, or every label of the mask.
std::vector<int> chosen_labels(const Args& a, const regions::Mask& mask)
{
    if (a.labels.empty()) {
        std::vector<int> all = regions::labels_of(mask);
        if (all.empty()) fail("%s: no region, every voxel is 0", a.mask.c_str());
        return all;
    }
    std::vector<std::string> items;
    split_tok(a.labels, items, ',');
    std::vector<int> labels;
    for (const std::string& s : items) {
        int v = 0;
        if (!whole_arg(s.c_str(), v) || v < 1) fail("--labels %s: %s is not a label above 0", a.labels.c_str(), s.c_str());
        if (std::find(labels.begin(), labels.end(), v) != labels.end())
            fail("--labels %s: label %d twice", a.labels.c_str(), v);
        labels.push_back(v);
    }
    if (labels.empty()) fail("--labels %s: no label", a.labels.c_str());
    return labels;
}

// Each region's mean over frames first..first + n - 1, one curve per region.
std::vector<std::vector<double>> region_curves(const Args& a, const regions::Mask& mask,
                                               const std::vector<int>& labels, int first, int n)
{
    std::vector<std::vector<double>> curves(labels.size(), std::vector<double>(static_cast<std::size_t>(n)));
    for (int k = 0; k < n; ++k) {
        const int f = first + k;
        Result<regions::Grid> g = regions::read_analyze(frame_path(a.study, f, "hdr"), frame_path(a.study, f, "img"));
        if (!g) fail("frame %d of %s: %s", f, a.study.c_str(), g.error().message.c_str());
        if (g->dim != mask.dim)
            fail("mask %s is %d x %d x %d, frame %d of %s is %d x %d x %d: not the same grid", a.mask.c_str(),
                 mask.dim[0], mask.dim[1], mask.dim[2], f, a.study.c_str(), g->dim[0], g->dim[1], g->dim[2]);
        std::vector<long> count;
        const std::vector<double> means = regions::region_means(mask, g->values, labels, count);
        for (std::size_t r = 0; r < labels.size(); ++r) {
            if (count[r] == 0) fail("region %d: no voxel of %s holds it", labels[r], a.mask.c_str());
            curves[r][static_cast<std::size_t>(k)] = means[r];
        }
    }
    return curves;
}

// What the figure and the table show of one region.
struct RegionPlot {
    int label = 0;
    std::vector<double> tissue, x, y;
    std::vector<bool> in_fit;
    bool fitted = false;
    double slope = 0.0, intercept = 0.0, r2 = 0.0;
    std::string value; // the map's value, as printed
};

struct Figure {
    int first_frame = 1;                // study frame number of the first point
    std::vector<double> times;          // frame times (min) of the curves
    std::string time_label;
    plot::Curve input;                 // plasma or reference curve
    std::vector<RegionPlot> regions;
    std::string title, x_label, y_label, input_name;
};

// kinmap's Patlak run from the blood file (and 7b background), as kinmap sets it up.
Figure patlak_figure(const Args& a, const regions::Mask& mask, const std::vector<int>& labels)
{
    const int n = a.last - a.first + 1;
    run_frames = n;
    PatlakRun run;
    run.uptake = a.method == Method::patlak_b;
    const std::string blf = a.study + ".blf";
    BloodPar par;
    std::vector<Sample> curve;
    std::string report;
    std::FILE* f = fopen_input(blf, "r");
    if (!f) fail("%s: cannot read: %s", blf.c_str(), std::strerror(errno));
    int layout = 0;
    if (!run.uptake && read_par(f, 7, par, &report) < 0) layout = -2;
    std::rewind(f);
    if (layout == 0 && skip_to(f, "\n") < 0) layout = -3;
    if (layout == 0) layout = read_opt7(f, run.tp, run.plasma, curve, &report);
    std::fclose(f);
    if (layout == -2) fail("%s: parameter line refused:\n%s", blf.c_str(), report.c_str());
    if (layout == -3) fail("%s: empty file", blf.c_str());
    if (layout < 0) fail("%s: data refused:\n%s", blf.c_str(), report.c_str());
    apply_plasma_density(run.plasma);
    apply_plasma_density(curve);
    const FrameTimes ft = read_frame_times(a.study, a.first, n, run.uptake ? 0.0 : par.T1);
    if (ft.fault != FrameTimes::Fault::none)
        fail("frames %d to %d of %s: frame %d has %s", a.first, a.last, a.study.c_str(),
             a.first + static_cast<int>(ft.durations.size()) - (ft.fault == FrameTimes::Fault::no_time),
             ft.fault == FrameTimes::Fault::unreadable ? "no readable header" : "no duration");
    if (layout == 1) {
        if (static_cast<int>(run.plasma.size()) != n)
            fail("%s: %d plasma points for the %d frames %d to %d", blf.c_str(),
                 static_cast<int>(run.plasma.size()), n, a.first, a.last);
    } else {
        run.tp = ft.tp;
        if (mid_plasma(curve, run.tp, run.plasma, &report) < 0)
            fail("%s: the plasma curve does not cover the frames:\n%s", blf.c_str(), report.c_str());
    }
    Figure fig;
    fig.first_frame = a.first;
    std::vector<int> durations = ft.durations;
    for (int k = 0; k < n; ++k) fig.times.push_back(run.tp[k] + durations[k] / 120.0);
    run.CPGLU = run.uptake ? 1.0 : par.CPGLU;
    run.LumpC = run.uptake ? 1.0 : a.lumpc;
    if (run.uptake) {
        const std::string bak_name = a.study + ".bak";
        std::FILE* b = fopen_input(bak_name, "r");
        if (b) {
            const int got = read_back(b, run.bak, &report);
            std::fclose(b);
            if (got == -2) fail("%s: a background value is not a number", bak_name.c_str());
            if (got < 0) run.bak.clear();
            else if (got < n) fail("%s: %d background values for %d frames", bak_name.c_str(), got, n);
        }
    }
    patlak_sums(run.plasma, run.A, run.B);
    if (n > 2 && !(std::isfinite(run.B) && run.B != 0.0))
        fail("frames %d to %d: the Patlak abscissae are all the same: no slope", a.first, a.last);

    // The plasma curve as the fit sees it: the samples of a raw curve, or the values at the frames.
    fig.input.label = "plasma";
    fig.input.dashed = true;
    fig.input.colour = {90, 90, 90};
    if (layout == 1) {
        fig.input.x = fig.times;
        for (const PlasmaPt& p : run.plasma) fig.input.y.push_back(p.cp);
    } else {
        for (const Sample& s : curve) {
            fig.input.x.push_back(s.t);
            fig.input.y.push_back(s.c);
        }
    }

    const std::vector<std::vector<double>> curves = region_curves(a, mask, labels, a.first, n);
    const double mult = run.uptake ? 10000.0 : 100.0; // the map's stored units per physical unit
    for (std::size_t r = 0; r < labels.size(); ++r) {
        const PatlakPlot pp = patlak_plot(run, curves[r], durations);
        RegionPlot rp;
        rp.label = labels[r];
        rp.tissue = curves[r];
        rp.x = pp.x;
        rp.y = pp.y;
        rp.in_fit.assign(pp.x.size(), true);
        rp.fitted = std::isfinite(pp.slope);
        rp.slope = pp.slope;
        rp.intercept = pp.intercept;
        rp.r2 = pp.r2;
        char v[64];
        std::snprintf(v, sizeof v, run.uptake ? "uptake %.6g \xc2\xb5l/g/min" : "metabolism %.6g mg/100g/min",
                      pp.result / mult);
        rp.value = v;
        fig.regions.push_back(rp);
    }
    fig.time_label = "frame mid-time (min)";
    fig.title = std::string("Patlak plot (kinmap ") + a.method_name + ")";
    fig.x_label = "integral of Cp / Cp (min)";
    fig.y_label = "(Ct - background) x decay factor / Cp";
    fig.input_name = "plasma";
    return fig;
}

// refmap's reference curve and fit window.
Figure logan_figure(const Args& a, const regions::Mask& mask, const std::vector<int>& labels)
{
    run_frames = a.nframes;
    const bool ki = a.method == Method::ki;
    const std::string ref_path = a.study + ".txt";
    const int fd = open_input(ref_path);
    if (fd < 0) fail("%s: cannot read: %s", ref_path.c_str(), std::strerror(errno));
    std::vector<refmap::RefRecord> recs;
    {
        __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in);
        std::istream in(&buf);
        recs = refmap::scan_reftac(in, a.nframes);
    }
    if (static_cast<int>(recs.size()) < a.nframes)
        fail("%s: %d complete records for %d frames", ref_path.c_str(), static_cast<int>(recs.size()), a.nframes);
    const refmap::Tracer tracer = refmap::tracer_preset(a.tracer);
    const refmap::RefCurve ref = refmap::prepare_reference(recs, tracer, ki);
    const refmap::TissueValue tv = a.textbook ? refmap::TissueValue::decay_corrected : refmap::TissueValue::stored;
    const refmap::FitWindow win = refmap::fit_window(ref, a.first - 1, a.last - a.first + 1, ki, tv);
    if (!win.valid) fail("frames %d to %d: no fit within the reference curve", a.first, a.last);

    Figure fig;
    for (const refmap::RefRecord& r : recs) {
        fig.times.push_back(r.t);
        fig.input.x.push_back(r.t);
        fig.input.y.push_back(r.cref);
    }
    fig.input.label = "reference";
    fig.input.dashed = true;
    fig.input.colour = {90, 90, 90};

    const std::vector<std::vector<double>> curves = region_curves(a, mask, labels, 1, a.nframes);
    for (std::size_t r = 0; r < labels.size(); ++r) {
        const refmap::CurvePlot cp = refmap::plot_curve(ref, win, curves[r]);
        RegionPlot rp;
        rp.label = labels[r];
        rp.tissue = curves[r];
        rp.x = cp.x;
        rp.y = cp.y;
        for (int k = 0; k < a.nframes; ++k) rp.in_fit.push_back(k >= win.first && k < win.first + win.nfit);
        rp.fitted = cp.fitted;
        rp.slope = cp.slope;
        rp.intercept = cp.intercept;
        rp.r2 = cp.r2;
        char v[64];
        std::snprintf(v, sizeof v, ki ? "Ki %.6g 1/min" : "DVR %.6g", cp.slope);
        rp.value = cp.fitted ? v : "not fitted";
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

const plot::Rgb kColours[] = {{31, 119, 180}, {214, 39, 40}, {44, 160, 44},  {148, 103, 189},
                              {255, 127, 14}, {23, 190, 207}, {140, 86, 75}, {227, 119, 194}};

plot::Chart chart_of(const Args& a, const Figure& fig)
{
    plot::Chart chart;
    plot::Panel tac, fit;
    tac.title = "Time-activity curves: " + base_name(a.study);
    tac.x_label = fig.time_label;
    tac.y_label = "activity (stored value x scale)";
    tac.series.push_back(fig.input);
    fit.title = fig.title + (a.textbook ? ", --textbook" : "");
    fit.x_label = fig.x_label;
    fit.y_label = fig.y_label;
    for (std::size_t r = 0; r < fig.regions.size(); ++r) {
        const RegionPlot& rp = fig.regions[r];
        const plot::Rgb c = kColours[r % (sizeof kColours / sizeof kColours[0])];
        plot::Curve s;
        s.label = "region " + std::to_string(rp.label);
        s.colour = c;
        s.x = fig.times;
        s.y = rp.tissue;
        s.marks.assign(s.x.size(), plot::Marker::filled);
        tac.series.push_back(s);

        plot::Curve pts;
        pts.label = s.label;
        pts.colour = c;
        pts.line = false;
        pts.x = rp.x;
        pts.y = rp.y;
        for (bool in : rp.in_fit) pts.marks.push_back(in ? plot::Marker::filled : plot::Marker::hollow);
        fit.series.push_back(pts);
        char note[160];
        if (rp.fitted) {
            // The line across the fit window's points.
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            for (std::size_t k = 0; k < rp.x.size(); ++k)
                if (rp.in_fit[k] && std::isfinite(rp.x[k])) {
                    lo = std::min(lo, rp.x[k]);
                    hi = std::max(hi, rp.x[k]);
                }
            plot::Curve line;
            line.colour = c;
            line.x = {lo, hi};
            line.y = {rp.intercept + rp.slope * lo, rp.intercept + rp.slope * hi};
            fit.series.push_back(line);
            std::snprintf(note, sizeof note, "region %d: slope %.5g, intercept %.5g, R\xc2\xb2 %.4f", rp.label,
                          rp.slope, rp.intercept, rp.r2);
            fit.notes.push_back(note);
            std::snprintf(note, sizeof note, "    %s", rp.value.c_str());
        } else {
            std::snprintf(note, sizeof note, "region %d: not fitted (a window frame of no activity)", rp.label);
        }
        fit.notes.push_back(note);
    }
    bool all_fitted = true;
    for (const RegionPlot& rp : fig.regions)
        for (bool in : rp.in_fit) all_fitted = all_fitted && in;
    fit.notes.push_back(all_fitted ? "every frame in the fit" : "filled: frames of the fit; hollow: other frames");
    chart.panels = {tac, fit};
    return chart;
}

std::string table_of(const Figure& fig)
{
    std::string t = "region\tframe\ttime_min\ttissue\tx\ty\tfit\n";
    for (const RegionPlot& rp : fig.regions)
        for (std::size_t k = 0; k < rp.x.size(); ++k) {
            char line[256];
            std::snprintf(line, sizeof line, "%d\t%zu\t%.17g\t%.17g\t%.17g\t%.17g\t%d\n", rp.label,
                          fig.first_frame + k,
                          fig.times[k], rp.tissue[k], rp.x[k], rp.y[k], rp.in_fit[k] ? 1 : 0);
            t += line;
        }
    return t;
}


int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc < 2 || is_help(argv[1])) {
        prt_lines(kHelp, static_cast<int>(sizeof kHelp / sizeof kHelp[0]));
        return argc < 2 ? -1 : 0;
    }
    const Args a = read_args(argc, argv);
    const std::optional<plot::PictureFormat> format = plot::picture_format(a.out);
    if (!format) fail("%s: a figure's name ends in .png, .svg or .pdf", a.out.c_str());
    const std::string tsv = a.out.substr(0, a.out.rfind('.')) + ".tsv";

    Result<regions::Mask> mask = regions::read_mask(a.mask);
    if (!mask) fail("%s", mask.error().message.c_str());
    const std::vector<int> labels = chosen_labels(a, mask.value());
    const Figure fig = a.patlak() ? patlak_figure(a, mask.value(), labels) : logan_figure(a, mask.value(), labels);

    OutFile fig_out, tsv_out;
    if (!fig_out.open(a.out) || !tsv_out.open(tsv)) std::exit(-1);
    const Status st = plot::write_chart(fig_out, chart_of(a, fig), *format);
    if (!st) fail("%s", st.error().message.c_str());
    const std::string table = table_of(fig);
    if (std::fwrite(table.data(), 1, table.size(), tsv_out.stream()) != table.size())
        fail("%s: cannot write", tsv.c_str());
    for (const RegionPlot& rp : fig.regions) {
        if (rp.fitted)
            std::printf("region %d: slope %.6g, intercept %.6g, R^2 %.6f, %s\n", rp.label, rp.slope, rp.intercept,
                        rp.r2, rp.value.c_str());
        else
            std::printf("region %d: not fitted\n", rp.label);
    }
    if (!stdout_ok()) std::exit(-1);
    if (!commit_all({&fig_out, &tsv_out})) std::exit(-1);
    std::printf("Figure %s and points %s written\n", a.out.c_str(), tsv.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
