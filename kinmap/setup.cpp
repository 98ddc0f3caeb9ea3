#include "setup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "analyze.h"
#include "console.h"
#include "fileio.h"
#include "frametimes.h"
#include "textutil.h"
#include "console_out.h"

namespace {

// An input text file, closed when it goes out of scope. Anything but a
// regular file is refused (said by fopen_input); refused tells the callers
// not to add a system text of their own.
struct InFile {
    std::FILE* f;
    bool refused;
    explicit InFile(const std::string& name) : f(fopen_input(name, "r")), refused(!f && errno == EINVAL) {}
    ~InFile()
    {
        if (f) std::fclose(f);
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
};

// Plasma times and frame times that cannot share one axis: a map from them
// would be wrong everywhere (a curve from before time 0 gave a map of 0).
bool shared_axis(const KinRun& run, const std::string& why)
{
    if (why.empty()) return true;
    std::printf("kinmap err: %s: %s: the plasma curve and the frames do not share one time axis from the injection "
                "(blood times from the scan start?)\n",
                run.blf.c_str(), why.c_str());
    return false;
}

// What a reader reports of its file goes to the console.
void show(const std::string& report) { std::printf("%s", report.c_str()); }

// A reader's result, its report shown first.
int shown(int rc, const std::string& report)
{
    show(report);
    return rc;
}

int setup_rcmrg(KinRun& run)
{
    std::string report;
    {
        InFile in(run.blf);
        if (!in.f) {
            std::printf("read_par fopen %s\n", run.blf.c_str());
            if (!in.refused) sys_err("");
            fatal("read parameters");
        }
        if (shown(read_par(in.f, 3, run.par, &report), report) < 0) fatal("read parameters");
        report.clear();
    }
    {
        InFile in(run.blf);
        if (!in.f) {
            std::printf("read_blf fopen %s\n", run.blf.c_str());
            if (!in.refused) sys_err("");
            fatal("read blood data");
        }
        if (shown(read_blf(in.f, run.curve, &report), report) < 0) fatal("read blood data");
        apply_plasma_density(run.curve);
    }
    // The polyline starts at (0, 0): a scan before 0 or samples before it with activity have no place on it.
    if (!shared_axis(run, time_axis_fault(run.curve, run.par.T1, true, false))) fatal("read blood data");
    switch (cmrg(run.rates, run.LumpC, run.curve, run.par.T1, run.par.T2, run.coef, run.ramp())) {
    case CmrgFault::none:
        break;
    case CmrgFault::equal_roots:
        con_printf("cmrg err: Alpha1 = Alpha2\n");
        fatal("set parameters");
    case CmrgFault::time_range:
        con_printf("cmrg err: Scanning Time Out of Range\n");
        fatal("set parameters");
    case CmrgFault::coefficients:
        con_printf("cmrg err: coefficients C1 %g C2 %g from lumped constant %g\n", run.coef.C1, run.coef.C2,
                   run.LumpC);
        fatal("set parameters");
    }
    return 0;
}

// Background values of a 7b run; false when the run cannot go on.
bool setup_background(KinRun& run)
{
    const std::string name = cut_ext(run.blf) + ".bak";
    int got = -1;
    {
        InFile in(name);
        // A missing file means no background; a FIFO or directory in its
        // place is a mistake the run must not pass over.
        if (in.refused) return false;
        if (!in.f) {
            std::printf("read_back fopen %s\n", name.c_str());
            sys_err("BackGround File Not Found");
        } else {
            std::string report;
            got = shown(read_back(in.f, run.pat.bak, &report), report);
            if (got == -2) return false;
        }
    }
    if (got < 0) {
        std::printf("Invalid or Non-existent Background Factors File\n");
        std::printf("Values will be assumed to be zero.\n");
        run.pat.bak.clear();
        got = run.nframes;
    }
    if (got < run.nframes) {
        std::printf("Insufficient background factors\n");
        return false;
    }
    std::printf("\nBackground Factors : ");
    for (int k = 0; k < run.nframes; ++k)
        std::printf(" %.2f ", k < static_cast<int>(run.pat.bak.size()) ? static_cast<double>(run.pat.bak[k]) : 0.0);
    std::printf("\n");
    return true;
}

// Frames that petimport made record their starts from the injection, and its
// blood file's line 1 names the start of frame 1, not of the fit's first
// frame: contiguous times from line 1 are wrong wherever the fit starts
// later or the frames have gaps. Each start may drift by half a second per
// frame, the headers holding whole seconds.
bool imported_starts_agree(const KinRun& run, const FrameTimes& ft)
{
    for (std::size_t k = 0; k < ft.imported_starts.size(); ++k) {
        const double recorded = ft.imported_starts[k];
        if (std::isnan(recorded) || std::fabs(recorded - ft.tp[k]) <= (static_cast<double>(k) + 2.0) * 0.5 / 60.0)
            continue;
        std::printf("kinmap err: %s: frame %d starts at %.4f min from the injection, as its header records, not at "
                    "%.4f min, where the blood file's line 1 and the frame durations put it: give --header-times\n",
                    frame_path(run.study, run.start + static_cast<int>(k), run.nframes, "hdr").c_str(),
                    run.start + static_cast<int>(k), recorded, ft.tp[k]);
        return false;
    }
    return true;
}

// Frame-time table from the frame headers, frames taken as contiguous, with
// the console lines of each frame.
bool frame_times(KinRun& run, double start)
{
    if (!run.header_times) std::printf("Start Time(1) = %.4f ", start);
    const auto each = [&run](const FrameTimes& t, int k) {
        if (t.fault == FrameTimes::Fault::unreadable) {
            std::printf("unable to read time for frame: %d\n", k + 1);
            return;
        }
        const std::string hdr = frame_path(run.study, run.start + k, run.nframes, "hdr");
        if (t.fault == FrameTimes::Fault::no_start) {
            std::printf("kinmap err: %s: no frame start time (exp_time) for --header-times\n", hdr.c_str());
            return;
        }
        if (t.fault == FrameTimes::Fault::overlap) {
            std::printf("kinmap err: %s: frame starts at %.4f min, before the frame before ends (%.4f min)\n",
                        hdr.c_str(), t.tp.back(), t.ends.back());
            return;
        }
        const int duration = t.durations[k];
        if (run.header_times) std::printf("Start Time(%d) = %.4f ", k + 1, t.tp[static_cast<std::size_t>(k)]);
        std::printf("Scan Time %d sec\n", duration);
        if (t.fault == FrameTimes::Fault::no_time) {
            std::printf("kinmap err: %s: scan duration %d s, a frame of no time\n",
                        frame_path(run.study, run.start + k, run.nframes, "hdr").c_str(), duration);
            return;
        }
        if (k + 1 < run.nframes) {
            if (!run.header_times) std::printf("Start Time(%d) = %.4f ", k + 2, t.tp.back());
        } else {
            std::printf("End Time = %.4f\n", t.tp.back());
        }
    };
    const FrameTimes ft = read_frame_times(run.study, run.start, run.nframes, start, each,
                                           run.header_times ? FrameStart::header : FrameStart::contiguous);
    if (ft.fault != FrameTimes::Fault::none) return false;
    if (!run.header_times && !imported_starts_agree(run, ft)) return false;
    run.pat.tp = ft.tp;
    run.frame_ends = ft.ends;
    return true;
}

// The Patlak abscissae x_k = integral of Cp / Cp must be numbers, and not
// all the same: otherwise every voxel's slope is undefined and the map
// constant.
bool check_abscissae(const KinRun& run)
{
    const std::vector<PlasmaPt>& plasma = run.pat.plasma;
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t k = 0; k < plasma.size(); ++k) {
        const double x = plasma[k].icp / plasma[k].cp;
        if (!std::isfinite(x)) {
            std::printf("kinmap err: frame %d: Cp %.4f and its integral %.4f give no Patlak abscissa\n",
                        run.start + static_cast<int>(k), plasma[k].cp, plasma[k].icp);
            return false;
        }
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    double A = 0.0, B = 0.0;
    patlak_sums(plasma, A, B);
    if (lo == hi || !std::isfinite(B)) {
        std::printf("kinmap err: the Patlak abscissae of frames %d to %d run from %g to %g: no slope\n", run.start,
                    run.stop, lo, hi);
        return false;
    }
    return true;
}

int setup_patlak(KinRun& run)
{
    PatlakRun& pat = run.pat;
    pat.uptake = run.uptake();
    set_patlak_form(pat, run.textbook);
    pat.bak.clear();
    pat.tp.clear();
    pat.plasma.clear();
    run.curve.clear();
    if (pat.uptake) {
        run.LumpC = 1.0;
        run.par.CPGLU = 1.0;
        if (!setup_background(run)) return -1;
    } else {
        InFile in(run.blf);
        int rc = -1;
        if (!in.f) {
            std::printf("read_par fopen %s\n", run.blf.c_str());
            if (!in.refused) sys_err("");
        } else {
            std::string report;
            rc = shown(read_par(in.f, 7, run.par, &report), report);
        }
        if (rc < 0) {
            std::printf("read parameters error\n");
            return -1;
        }
    }
    pat.CPGLU = run.par.CPGLU;
    pat.LumpC = run.LumpC;

    int layout;
    {
        InFile in(run.blf);
        if (!in.f) {
            if (!in.refused) sys_err("Opt 7 fopen blf");
            return -1;
        }
        if (skip_to(in.f, "\n") < 0) {
            std::printf("Empty File\n");
            return -1;
        }
        std::string report;
        layout = shown(read_opt7(in.f, pat.tp, pat.plasma, run.curve, &report), report);
    }
    if (layout < 0) return -1;
    apply_plasma_density(pat.plasma);
    apply_plasma_density(run.curve);
    if (layout == 1) {
        if (static_cast<long>(pat.plasma.size()) != run.nframes) {
            std::printf("No of Points %d != No of Frames %d ????\n", static_cast<int>(pat.plasma.size()), run.nframes);
            return -1;
        }
        if (!pat.tp.empty() && !shared_axis(run, time_axis_fault({}, pat.tp.front()))) return -1;
        return check_abscissae(run) ? 0 : -1;
    }
    double start = pat.uptake ? 0.0 : run.par.T1;
    if (!frame_times(run, start)) return -1;
    std::string report;
    if (shown(mid_plasma(run.curve, pat.tp, run.frame_ends, pat.plasma, &report), report) < 0) return -1;
    // 7b's contiguous frames start at 0 by the method's own rule, not by the
    // user's word: a first sample after it is ordinary there.
    const bool stated_start = !pat.uptake || run.header_times;
    if (!shared_axis(run, time_axis_fault(run.curve, pat.tp.front(), true, stated_start))) return -1;
    for (int k = 0; k < run.nframes; ++k)
        std::printf("TSTART :%.4f, CPFDG: %.4f SUM CPFDG: %.4f\n", pat.tp[k], pat.plasma[k].cp, pat.plasma[k].icp);
    return check_abscissae(run) ? 0 : -1;
}

} // namespace

int kin_setup(KinRun& run)
{
    std::printf("iopt=%d\n", run.opt);
    run.blf = run.study + ".blf";
    if (run.opt == 3) return setup_rcmrg(run);
    if (run.opt == 7) return setup_patlak(run);
    std::printf("Sorry not implemented for iopt %d\n", run.opt);
    return -1;
}

Provenance kin_provenance(const KinRun& run)
{
    Provenance p;
    p.program = "kinmap";
    p.option = run.opt == 3 ? "3" : run.uptake() ? "7b" : "7a";
    p.form = run.textbook ? "textbook" : "documented";
    if (run.opt == 3) {
        p.fit_minutes = {run.par.T1, run.par.T2};
        p.rate_constants = {run.rates[0], run.rates[1], run.rates[2], run.rates[3]};
    } else {
        p.fit_frames = {run.start, run.stop};
        // Fitted blood values give each frame's start but not its end.
        if (!run.pat.tp.empty() && !run.frame_ends.empty()) p.fit_minutes = {run.pat.tp.front(), run.frame_ends.back()};
        p.header_times = run.header_times;
    }
    if (!run.uptake()) {
        p.lumped_constant = run.LumpC;
        p.glucose = run.par.CPGLU;
        p.tissue_activity_factor = run.taf();
    }
    p.plasma_file = run.blf;
    return p;
}
