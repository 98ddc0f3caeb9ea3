// Reference-tissue kinetics of refmap: the tracer presets, the prepared
// reference curve, the per-voxel Logan (DVR) and Ki fits, the coding of
// slopes as 16-bit results and their scaling to bytes. Plain functions on
// plain data; no file or console I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace refmap {

// Half-life (min) for decay correction and the reference efflux constant k2 (1/min).
struct Tracer {
    double half_life;
    double k2;
};

// Opt2 = 2: C-11 raclopride; any other value: the F-18 preset.
Tracer tracer_preset(int opt2);

// One record of the reference file.
struct RefRecord {
    int frame;         // frame number as written (not used)
    double dt;         // frame duration, min
    double t;          // frame time, min
    double region[4];  // further region values, kept but unused
    double cref;       // reference activity, not decay-corrected
};

// The nuclide of a preset, as petimport records it ("F-18", "C-11").
const char* preset_nuclide(int opt2);

// The nuclide a frame header's aux_file records ("nuclide C-11"); "" when
// it records none (aux_file "none", empty or anything else). n bounds the
// field, which need not end in a NUL.
std::string recorded_nuclide(const char* aux_file, std::size_t n);

// Whether two nuclide names name one nuclide, written as "C-11", "C11",
// "11C" or "c-11".
bool same_nuclide(const std::string& a, const std::string& b);

// The switch that runs a preset on frames that record another nuclide.
inline constexpr char ignore_nuclide_flag[] = "--ignore-nuclide";

// Whether frames may be run with preset opt2. recorded is the nuclide the
// first frame's header records (recorded_nuclide), header that header's
// file name for the texts. Another half-life would correct every frame
// wrongly (an F-18 preset on C-11 frames: striatum DVR 31% low), so a
// mismatch is refused unless ignore (--ignore-nuclide) is given. The value:
// "" with nothing to say (no record, or the preset's nuclide), or the note
// line of a mismatch run as asked; the error: the refusal. Texts without
// their line end.
Result<std::string> nuclide_check(const std::string& header, const std::string& recorded, int opt2, bool ignore);

// exp(ln 2 * t / half_life): the factor that undoes decay since scan start.
double decay_correction(double t, double half_life);

// Where the reference file's times put the frames. Each record's time is
// the frame's midpoint (frame i runs from t - dt/2 to t + dt/2), as petimport
// and petphantom write it; files that give frame starts instead are taken
// as contiguous when they are.
struct FrameSchedule {
    enum class Reading {
        contiguous, // each frame starts where the one before ends, as midpoints or as starts
        gaps,       // as midpoints, some frames start later than the one before ends
        unknown     // neither: the times do not place the frames (frames overlap)
    } reading = Reading::contiguous;
    std::vector<double> gap; // gaps: minutes between frame i - 1's end and frame i's start (0 for frame 0)
    bool starts = false;     // contiguous as frame starts, not as midpoints: frame i runs from t to t + dt
    int frame = 0;           // gaps: the first frame after a gap; unknown: the first frame out of place (from 0)
};

// Gaps and overlaps of at most tol minutes (the files' rounding) count as none.
FrameSchedule frame_schedule(const std::vector<RefRecord>& recs, double tol = 1e-3);

// What a frame header records of its frame's time: the start (s from scan
// start, exp_time) when it gives one, and the duration (s, dim[5]).
struct HeaderTime {
    std::optional<double> start;
    double duration = 0.0;
};

// Frame i's header times (i from 0), read by the caller.
using HeaderTimes = std::function<Result<HeaderTime>(std::size_t i)>;

// The gaps a run integrates across, and a line for the console per gap.
struct RunGaps {
    std::vector<double> gap;        // minutes before each frame, for prepare_reference; empty: contiguous
    std::vector<std::string> lines; // "Gap of ... before frame n: ...", without line ends
};

// The frames' times for the integrals, as refmap and the plots of its maps
// take them: from the reference file (frame_schedule) when its times place
// the frames, with each gap named. When they do not, the frame headers'
// starts and durations are the only other record: header is asked for
// frame after frame, only then, and up to the first that gives no start
// (then the frames are taken as contiguous, as always). Headers that run
// on to within a second (their whole seconds) are contiguous too; a gap
// there cannot be integrated, since the file's times do not place the
// frames, and is refused, ref_path naming the file. An error of header is
// handed back as it is.
Result<RunGaps> run_gaps(const std::vector<RefRecord>& recs, const std::string& ref_path, const HeaderTimes& header);

// The reference curve as every voxel uses it, indexed by frame from 0.
struct RefCurve {
    std::vector<double> dt;    // frame durations
    std::vector<double> decay; // D(i)
    std::vector<double> cref;  // decay-corrected reference activity
    std::vector<double> iref;  // running integral of cref to each frame's end
    std::vector<double> y;     // abscissa numerator of the fit points
    std::vector<double> gap;   // minutes before each frame not covered by a frame; empty: contiguous
};

// Decay correction, running integral and abscissa terms. ki selects the Ki
// plot (Y = Iref), otherwise the Logan DVR plot (Y = Cref/k2 + Iref). The
// integral to a frame's end is the rectangle rule over the frames (value x
// duration); a gap before a frame (gap, minutes per frame, empty or all 0
// for contiguous frames) adds the trapezoid between the values of the
// frames on either side of it.
RefCurve prepare_reference(const std::vector<RefRecord>& recs, const Tracer& tracer, bool ki,
                           const std::vector<double>& gap = {});

// The running integral one gap further: the trapezoid between the values of
// the frames before and after it.
inline double gap_integral(double sum, double before, double after, double gap)
{
    return sum + gap * (before + after) * 0.5;
}

// Ordinary least-squares slope of y on x (with intercept) over n points.
// Non-finite when n = 1 or all x are equal.
double fit_slope(const double* x, const double* y, int n);

// 1000 x slope truncated to a 32-bit integer, kept as its low 16 bits read
// signed; a non-finite product or one beyond the 32-bit range codes as 0.
// Without branches, so that a plane of slopes is coded as vector code.
inline int16_t code_slope(double slope)
{
    const double v = 1000.0 * slope;
    const double whole = v > -2147483649.0 && v < 2147483648.0 ? v : 0.0; // NaN, infinities: 0
    return static_cast<int16_t>(static_cast<int32_t>(whole)); // toward zero, then the low 16 bits
}

// Counters and sum of one plane's fits.
struct PlaneTally {
    double sum2 = 0.0;          // sum of the uncoded slopes
    long long negatives = 0;    // voxels with a negative slope
    long long zeros = 0;        // DVR window frames where a voxel's tissue value is 0
};

// Which tissue value the fit points divide by.
enum class TissueValue {
    stored,         // the lab's method: a_m * s_m, without decay correction
    decay_corrected // textbook (--textbook): T(m) = a_m * s_m * D(m), like the integrals
};

// The fit window, frames first .. first + nfit - 1 (from 0), and what its
// points share across every voxel, worked out once per run.
struct FitWindow {
    int first = 0;
    int nfit = 0;
    bool ki = false;
    TissueValue tv = TissueValue::stored;
    bool valid = false; // within the reference curve; otherwise nothing is fitted
    // Ki: the abscissae Y(m)/Cref(m) are the same for every voxel, and so are
    // the least-squares weights (n x_l - Sx) / Dn that fit_slope gives them.
    std::vector<double> weight;
};

FitWindow fit_window(const RefCurve& ref, int first, int nfit, bool ki, TissueValue tv = TissueValue::stored);

// The formulas of the fit points, shared by the voxel loops and the plot of
// one curve. phys is a tissue value as read (stored x scale), d the frame's
// decay correction D(m).
inline double fit_tissue(double phys, double d, bool corrected) { return corrected ? phys * d : phys; }
// Ki ordinate u/Cref, c the decay-corrected reference activity.
inline double ki_ordinate(double phys, double d, double c, bool corrected)
{
    const double t = phys * d;
    return corrected ? t / c : t / c / d;
}
// Running integral of the decay-corrected tissue curve, one frame further.
inline double tissue_integral(double sum, double phys, double d, double dt) { return sum + phys * d * dt; }
// The same across the gap before frame i, when there is one.
inline double tissue_gap_integral(const RefCurve& ref, std::size_t i, double sum, double phys_before, double phys)
{
    if (ref.gap.empty() || i == 0 || !(ref.gap[i] > 0.0)) return sum;
    return gap_integral(sum, phys_before * ref.decay[i - 1], phys * ref.decay[i], ref.gap[i]);
}

// The plot of one tissue curve (phys, one value per frame of the reference
// curve, stored x scale): the points of every frame and the line fitted
// through the window's frames, with the same arithmetic as fit_plane, so
// that a plane whose voxels all hold the curve has this slope.
// DVR: x = Y/u, y = IT/u; Ki: x = Y/Cref, y = u/Cref (u as the window's tv).
struct CurvePlot {
    std::vector<double> x, y; // per frame; a DVR frame with u = 0 gives non-finite points
    bool fitted = false;      // false: window invalid, or (DVR) u = 0 in a window frame
    int zeros = 0;            // DVR window frames with u = 0
    double slope = 0.0;       // the map's slope before coding (0 when not fitted)
    double intercept = 0.0;
    double r2 = 0.0;
};
CurvePlot plot_curve(const RefCurve& ref, const FitWindow& win, const std::vector<double>& phys);

// The fit of one plane. frames holds the plane of every frame, frame after
// frame (frame i, voxel p at i * npix + p), scales each frame's scale factor.
// Writes npix coded slopes to coded. The DVR points are (Y/u, IT/u), the Ki
// points (Y/Cref, u/Cref), u the tissue value chosen by the window's tv; each
// voxel's slope is fit_slope's, computed with the same operations in the
// same order, for many voxels side by side. Where slopes is given it
// receives the npix slopes themselves (a float map's values), 0 where the
// coded slope is 0 for want of a number.
PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, int16_t* coded, float* slopes = nullptr);

// Byte scale of the run's coded range: 255 / (gdmax - gdmin), or 0 when gdmax is 0.
double span_byte_scale(int gdmin, int gdmax);

// trunc((v - gdmin) * s + 0.5) for each coded value, ready for clipping to bytes.
void byte_values(const int16_t* coded, std::size_t n, int gdmin, double s, int16_t* out);

// Scale factor and range of the output header.
struct OutHeader {
    double scale; // (gdmax - gdmin) / 255 / 1000: slope = byte * scale + gdmin / 1000
    int glmax;    // trunc(gdmax * s + 0.5)
    int glmin;    // trunc(gdmin * s + 0.5)
};
OutHeader out_header(int gdmin, int gdmax);

} // namespace refmap
