// The Logan DVR plot and the reference Ki plot (Patlak with the reference
// tissue as input): the set-up of a run's reference curve and fit window,
// the fit of one tissue curve and the fits of a plane of voxels.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "reference.h"

namespace kinetics {

// Ordinary least-squares slope of y on x (with intercept) over n points.
// Non-finite when n = 1 or all x are equal.
double fit_slope(const double* x, const double* y, int n);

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

// Why records cannot give a reference curve, or nothing when they can: a
// duration, time or reference value that is NaN or infinite; once ref and
// win are given (both empty: not yet), a value so large that the
// decay-corrected curve or its integral is not finite, and for Ki a
// reference value of 0 or abscissae that are all equal in the fit window.
// Damaged numbers like these would give a constant map.
struct CurveFault {
    std::size_t frame; // from 0
    std::string text;  // "<what> <value><why>", e.g. "reference value 0 in the Ki fit window"
};
std::optional<CurveFault> reference_fault(const std::vector<RefRecord>& recs, const RefCurve& ref,
                                          const FitWindow& win);

// What a run asks of its reference curve.
struct ReferenceAsk {
    std::string path; // the reference file, for the texts
    int frames = 0;   // frames of the study
    int opt2 = 1;     // tracer preset (tracer_preset)
    bool ki = false;
    int first = 0;    // fit window, from frame 0
    int nfit = 0;
    TissueValue tv = TissueValue::stored;
};

// The reference curve of a run and its fit window.
struct ReferenceRun {
    RefCurve curve;
    FitWindow window;
    std::vector<std::string> lines; // report: the gaps integrated across (run_gaps), without line ends
};

// The set-up of a run from its reference file's records: a record for
// every frame, numbers that give a curve (reference_fault), the frames'
// times (run_gaps, header asked only when the file's times do not place the
// frames), the curve and a window within it. A refusal's text follows the
// report lines made before it, each on a line of its own, so that it reads
// as the run goes.
Result<ReferenceRun> reference_setup(const std::vector<RefRecord>& recs, const ReferenceAsk& ask,
                                     const HeaderTimes& header);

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
    double slope = 0.0;       // the map's slope (0 when not fitted)
    double intercept = 0.0;
    double r2 = 0.0;
};
CurvePlot plot_curve(const RefCurve& ref, const FitWindow& win, const std::vector<double>& phys);

// Counters and sum of one plane's fits.
struct PlaneTally {
    double sum2 = 0.0;          // sum of the slopes, in voxel order
    long long negatives = 0;    // voxels with a negative slope
    long long zeros = 0;        // DVR window frames where a voxel's tissue value is 0
};

// The fit of one plane. frames holds the plane of every frame, frame after
// frame (frame i, voxel p at i * npix + p), scales each frame's scale factor.
// Writes npix slopes. The DVR points are (Y/u, IT/u), the Ki points
// (Y/Cref, u/Cref), u the tissue value chosen by the window's tv; each
// voxel's slope is fit_slope's, computed with the same operations in the
// same order, for many voxels side by side. A DVR voxel whose tissue value
// is 0 in a window frame is not fitted (slope 0); a window outside the
// curve gives slopes of 0; a degenerate fit gives non-finite slopes.
PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, double* slopes);
// The same, each block of slopes handed to take as it is fitted (its first
// voxel, the slopes, their count), so that a caller codes them while they
// are in cache instead of in a second pass over the plane.
using SlopeSink = std::function<void(std::size_t first, const double* slopes, std::size_t n)>;
PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take);
// The same of a plane of 8-bit frames, their bytes as read: the slopes of
// the same values in 16 bits.
PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const uint8_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take);

} // namespace kinetics
