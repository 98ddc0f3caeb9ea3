#include "plasma_setup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "console_out.h"
#include "fileio.h"
#include "textutil.h"

namespace kinetics {

namespace {

// Standard output text of the report.
__attribute__((format(printf, 2, 3))) void say(Report& r, const char* fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    append_vprintf(text, fmt, ap);
    va_end(ap);
    r.push_back({std::move(text), false});
}

void say_text(Report& r, const std::string& text)
{
    if (!text.empty()) r.push_back({text, false});
}

// The system's reason for the last failure, on standard error.
void say_errno(Report& r, int err, const char* what)
{
    errno = err;
    r.push_back({sys_err_text(what), true});
}

// An input text file, closed when it goes out of scope. Anything but a
// regular file is refused, said in said; refused tells the callers not to
// add a system text of their own.
struct InFile {
    std::string said;
    std::FILE* f;
    int err;
    bool refused;
    explicit InFile(const std::string& name, Report& r)
        : f(fopen_input(name, "r", &said)), err(errno), refused(!f && err == EINVAL)
    {
        say_text(r, said);
    }
    ~InFile()
    {
        if (f) std::fclose(f);
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
};

// Plasma times and frame times that cannot share one axis: a map from them
// would be wrong everywhere (a curve from before time 0 gave a map of 0).
bool shared_axis(Report& r, const std::string& blood_file, const std::string& why)
{
    if (why.empty()) return true;
    say(r,
        "kinmap err: %s: %s: the plasma curve and the frames do not share one time axis from the injection "
        "(blood times from the scan start?)\n",
        blood_file.c_str(), why.c_str());
    return false;
}

// A reader's result, its report said first.
int said(Report& r, int rc, const std::string& text)
{
    say_text(r, text);
    return rc;
}

} // namespace

Setup<RcmrgSetup> setup_rcmrg(const RcmrgInput& in)
{
    Setup<RcmrgSetup> s;
    Report& r = s.report;
    RcmrgSetup v;
    say(r, "iopt=%d\n", 3);
    {
        InFile f(in.blood_file, r);
        if (!f.f) {
            say(r, "read_par fopen %s\n", in.blood_file.c_str());
            if (!f.refused) say_errno(r, f.err, "");
            s.values = Error{"read parameters"};
            return s;
        }
        std::string text;
        if (said(r, read_par(f.f, 3, v.par, &text), text) < 0) {
            s.values = Error{"read parameters"};
            return s;
        }
    }
    {
        InFile f(in.blood_file, r);
        if (!f.f) {
            say(r, "read_blf fopen %s\n", in.blood_file.c_str());
            if (!f.refused) say_errno(r, f.err, "");
            s.values = Error{"read blood data"};
            return s;
        }
        std::string text;
        if (said(r, read_blf(f.f, v.curve, &text), text) < 0) {
            s.values = Error{"read blood data"};
            return s;
        }
        apply_plasma_density(v.curve);
    }
    // The polyline starts at (0, 0): a scan before 0 or samples before it with activity have no place on it.
    if (!shared_axis(r, in.blood_file, time_axis_fault(v.curve, v.par.T1, true, false))) {
        s.values = Error{"read blood data"};
        return s;
    }
    switch (cmrg(in.rates, in.lumped_constant, v.curve, v.par.T1, v.par.T2, v.coef, in.ramp)) {
    case CmrgFault::none:
        s.values = std::move(v);
        return s;
    case CmrgFault::equal_roots:
        say(r, "cmrg err: Alpha1 = Alpha2\n");
        break;
    case CmrgFault::time_range:
        say(r, "cmrg err: Scanning Time Out of Range\n");
        break;
    case CmrgFault::coefficients:
        say(r, "cmrg err: coefficients C1 %g C2 %g from lumped constant %g\n", v.coef.C1, v.coef.C2,
            in.lumped_constant);
        break;
    }
    s.values = Error{"set parameters"};
    return s;
}

namespace {

// Background values of a 7b run; false when the run cannot go on.
bool background(const PatlakInput& in, Report& r, std::vector<float>& bak)
{
    const int nframes = static_cast<int>(in.frames.size());
    int got = -1;
    {
        InFile f(in.background_file, r);
        // A missing file means no background; a FIFO or directory in its
        // place is a mistake the run must not pass over.
        if (f.refused) return false;
        if (!f.f) {
            say(r, "read_back fopen %s\n", in.background_file.c_str());
            say_errno(r, f.err, "BackGround File Not Found");
        } else {
            std::string text;
            got = said(r, read_back(f.f, bak, &text), text);
            if (got == -2) return false;
        }
    }
    if (got < 0) {
        say(r, "Invalid or Non-existent Background Factors File\n");
        say(r, "Values will be assumed to be zero.\n");
        bak.clear();
        got = nframes;
    }
    if (got < nframes) {
        say(r, "Insufficient background factors\n");
        return false;
    }
    say(r, "\nBackground Factors : ");
    for (int k = 0; k < nframes; ++k)
        say(r, " %.2f ", k < static_cast<int>(bak.size()) ? static_cast<double>(bak[k]) : 0.0);
    say(r, "\n");
    return true;
}

// Frames that petimport made record their starts from the injection, and its
// blood file's line 1 names the start of frame 1, not of the fit's first
// frame: contiguous times from line 1 are wrong wherever the fit starts
// later or the frames have gaps. Each start may drift by half a second per
// frame, the headers holding whole seconds.
bool imported_starts_agree(const PatlakInput& in, Report& r, const FrameTimes& ft)
{
    for (std::size_t k = 0; k < ft.imported_starts.size(); ++k) {
        const double recorded = ft.imported_starts[k];
        if (std::isnan(recorded) || std::fabs(recorded - ft.tp[k]) <= (static_cast<double>(k) + 2.0) * 0.5 / 60.0)
            continue;
        say(r,
            "kinmap err: %s: frame %d starts at %.4f min from the injection, as its header records, not at "
            "%.4f min, where the blood file's line 1 and the frame durations put it: give --header-times\n",
            in.frames[k].header.c_str(), in.first + static_cast<int>(k), recorded, ft.tp[k]);
        return false;
    }
    return true;
}

// Frame-time table of the frames, taken as contiguous from start unless
// their headers give the starts, with the console lines of each frame.
bool frame_table(const PatlakInput& in, Report& r, double start, PatlakSetup& v)
{
    const int nframes = static_cast<int>(in.frames.size());
    if (!in.header_times) say(r, "Start Time(1) = %.4f ", start);
    const auto each = [&](const FrameTimes& t, int k) {
        const std::string& hdr = in.frames[static_cast<std::size_t>(k)].header;
        if (t.fault == FrameTimes::Fault::no_start) {
            say(r, "kinmap err: %s: no frame start time (exp_time) for --header-times\n", hdr.c_str());
            return;
        }
        if (t.fault == FrameTimes::Fault::overlap) {
            say(r, "kinmap err: %s: frame starts at %.4f min, before the frame before ends (%.4f min)\n", hdr.c_str(),
                t.tp.back(), t.ends.back());
            return;
        }
        const int duration = t.durations[k];
        if (in.header_times) say(r, "Start Time(%d) = %.4f ", k + 1, t.tp[static_cast<std::size_t>(k)]);
        say(r, "Scan Time %d sec\n", duration);
        if (t.fault == FrameTimes::Fault::no_time) {
            say(r, "kinmap err: %s: scan duration %d s, a frame of no time\n", hdr.c_str(), duration);
            return;
        }
        if (k + 1 < nframes) {
            if (!in.header_times) say(r, "Start Time(%d) = %.4f ", k + 2, t.tp.back());
        } else {
            say(r, "End Time = %.4f\n", t.tp.back());
        }
    };
    const FrameTimes ft =
        frame_times(in.frames, start, each, in.header_times ? FrameStart::header : FrameStart::contiguous);
    if (ft.fault != FrameTimes::Fault::none) return false;
    if (!in.header_times && !imported_starts_agree(in, r, ft)) return false;
    v.pat.tp = ft.tp;
    v.frame_ends = ft.ends;
    return true;
}

// The Patlak abscissae x_k = integral of Cp / Cp must be numbers, and not
// all the same: otherwise every voxel's slope is undefined and the map
// constant.
bool check_abscissae(const PatlakInput& in, Report& r, const std::vector<PlasmaPt>& plasma)
{
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t k = 0; k < plasma.size(); ++k) {
        const double x = plasma[k].icp / plasma[k].cp;
        if (!std::isfinite(x)) {
            say(r, "kinmap err: frame %d: Cp %.4f and its integral %.4f give no Patlak abscissa\n",
                in.first + static_cast<int>(k), plasma[k].cp, plasma[k].icp);
            return false;
        }
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    double A = 0.0, B = 0.0;
    patlak_sums(plasma, A, B);
    if (lo == hi || !std::isfinite(B)) {
        say(r, "kinmap err: the Patlak abscissae of frames %d to %d run from %g to %g: no slope\n", in.first, in.last,
            lo, hi);
        return false;
    }
    return true;
}

} // namespace

Setup<PatlakSetup> setup_patlak(const PatlakInput& in)
{
    Setup<PatlakSetup> s;
    Report& r = s.report;
    const auto refuse = [&s](const char* step) {
        s.values = Error{step};
        return std::move(s);
    };
    PatlakSetup v;
    PatlakRun& pat = v.pat;
    const int nframes = static_cast<int>(in.frames.size());
    say(r, "iopt=%d\n", 7);
    pat.uptake = in.uptake;
    set_patlak_form(pat, in.textbook);
    v.lumped_constant = in.lumped_constant;
    if (pat.uptake) {
        v.lumped_constant = 1.0;
        v.par.CPGLU = 1.0;
        if (!background(in, r, pat.bak)) return refuse("read background");
    } else {
        InFile f(in.blood_file, r);
        int rc = -1;
        if (!f.f) {
            say(r, "read_par fopen %s\n", in.blood_file.c_str());
            if (!f.refused) say_errno(r, f.err, "");
        } else {
            std::string text;
            rc = said(r, read_par(f.f, 7, v.par, &text), text);
        }
        if (rc < 0) {
            say(r, "read parameters error\n");
            return refuse("read parameters");
        }
    }
    pat.CPGLU = v.par.CPGLU;
    pat.LumpC = v.lumped_constant;

    int layout;
    {
        InFile f(in.blood_file, r);
        if (!f.f) {
            if (!f.refused) say_errno(r, f.err, "Opt 7 fopen blf");
            return refuse("read blood data");
        }
        if (skip_to(f.f, "\n") < 0) {
            say(r, "Empty File\n");
            return refuse("read blood data");
        }
        std::string text;
        layout = said(r, read_opt7(f.f, pat.tp, pat.plasma, v.curve, &text), text);
    }
    if (layout < 0) return refuse("read blood data");
    apply_plasma_density(pat.plasma);
    apply_plasma_density(v.curve);
    if (layout == 1) {
        if (static_cast<int>(pat.plasma.size()) != nframes) {
            say(r, "No of Points %d != No of Frames %d ????\n", static_cast<int>(pat.plasma.size()), nframes);
            return refuse("read blood data");
        }
        if (!pat.tp.empty() && !shared_axis(r, in.blood_file, time_axis_fault({}, pat.tp.front())))
            return refuse("time axis");
    } else {
        const double start = pat.uptake ? 0.0 : v.par.T1;
        if (!frame_table(in, r, start, v)) return refuse("frame times");
        std::string text;
        if (said(r, mid_plasma(v.curve, pat.tp, v.frame_ends, pat.plasma, &text), text) < 0)
            return refuse("read blood data");
        // 7b's contiguous frames start at 0 by the method's own rule, not by
        // the user's word: a first sample after it is ordinary there.
        const bool stated_start = !pat.uptake || in.header_times;
        if (!shared_axis(r, in.blood_file, time_axis_fault(v.curve, pat.tp.front(), true, stated_start)))
            return refuse("time axis");
        for (int k = 0; k < nframes; ++k)
            say(r, "TSTART :%.4f, CPFDG: %.4f SUM CPFDG: %.4f\n", pat.tp[k], pat.plasma[k].cp, pat.plasma[k].icp);
    }
    if (!check_abscissae(in, r, pat.plasma)) return refuse("Patlak abscissae");
    s.values = std::move(v);
    return s;
}

} // namespace kinetics
