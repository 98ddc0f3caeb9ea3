// The graphical analyses of today's data, in their published forms: Patlak
// and Logan plots with a plasma or a reference-region input, on frames
// decay-corrected to the injection, times in minutes from the injection.
// No factor of the lab scanner's calibration enters here, and no time is
// rounded. Plain functions on values; nothing prints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace kinetics::graphical {

enum class Model {
    patlak,    // plasma input: x = ∫Cp / Cp, y = C_T / Cp; slope Ki (1/min)
    logan,     // plasma input: x = ∫Cp / C_T, y = ∫C_T / C_T; slope VT (mL/mL)
    logan_ref, // reference input: x = (∫C_ref + C_ref / k2') / C_T, y = ∫C_T / C_T; slope DVR
    ki_ref     // reference input: x = ∫C_ref / C_ref, y = C_T / C_ref; slope Ki (1/min)
};

// "patlak", "logan", "logan-ref", "ki-ref".
const char* model_name(Model m);
std::optional<Model> model_from_name(const std::string& name);
// The model as a file name's entity value, which holds letters and digits
// only: "patlak", "logan", "loganref", "kiref".
const char* model_label(Model m);
std::optional<Model> model_from_label(const std::string& label);
// Whether the model's input is arterial plasma (else a reference region).
bool plasma_input(Model m);

// The frames' midpoints, start + duration / 2 (min).
std::vector<double> frame_midpoints(const std::vector<double>& start_min, const std::vector<double>& duration_min);

// The integral from the injection to each midpoint of a curve known at the
// midpoints: trapezoids between successive midpoints, the first from the
// value 0 at the injection (t = 0).
std::vector<double> running_integral(const std::vector<double>& t_mid, const std::vector<double>& values);

// An input curve at the frames' midpoints and its integral from the
// injection to each.
struct Input {
    std::vector<double> value, integral;
};

// Plasma from its samples (min from the injection, increasing; kBq/mL):
// linear interpolation to each midpoint; the integral is that of the
// interpolated curve, which rises linearly from 0 at the injection to the
// first sample when that is taken after it. Refused: no samples, times not
// increasing, a value or time that is not finite, a midpoint after the last
// sample (never extrapolated).
Result<Input> plasma_curve(const std::vector<double>& sample_min, const std::vector<double>& sample_kbq_ml,
                           const std::vector<double>& t_mid);

// A reference region's decay-corrected frame means as the input.
Input reference_curve(const std::vector<double>& t_mid, const std::vector<double>& ref);

// A model with its input and its fit frames, worked out once per scan.
struct Setup {
    Model model = Model::patlak;
    std::vector<double> t_mid; // every frame (min)
    Input input;               // at every frame
    double k2prime = 0.0;      // logan_ref (1/min); 0: the term is left out
    std::size_t first = 0;     // fit frames first .. first + count - 1:
    std::size_t count = 0;     // those whose midpoint is at or after t*
};

// Refused: t* not finite or after the last midpoint, fewer than 3 fit
// frames, an input value that is not finite or (patlak, ki_ref: the input
// divides) not above 0 in a fit frame, k2' negative or not finite, sizes
// that differ.
Result<Setup> setup(Model model, std::vector<double> t_mid, Input input, double tstar_min, double k2prime = 0.0);

// A line fitted by ordinary least squares: slope, intercept, R² (as
// linefit::line gives it) and the standard error of the slope,
// sqrt(SSres / (n - 2) / Σ(x - x̄)²). All NaN when the curve cannot be
// fitted: a tissue value not above 0 in a Logan fit frame, all x equal,
// a value that is not finite.
struct Fit {
    double slope, intercept, r2, se;
};

// One tissue curve (a decay-corrected value per frame, kBq/mL): the plot's
// points at every frame (non-finite where a Logan tissue value is 0) and
// the fit over the fit frames.
struct Plot {
    std::vector<double> x, y;
    Fit fit;
};
Plot plot(const Setup& s, const double* tissue);

// Where a tissue curve's plot becomes linear. From each start frame that
// leaves at least 3 points (a setup's fit frames from that frame on), the
// line fitted to the points from it and their largest relative residual:
// |y - (intercept + slope x)| / max |y| over those points (0 where every y
// is 0), free of the curve's scale. A start is linear when its fit succeeds
// and that residual is at most the tolerance; earliest is the first such
// start. A start the model cannot fit (the input not above 0 where a
// Patlak form divides by it, a curve not fitted) is never linear.
struct TStarStart {
    std::size_t frame; // from 0, in time order
    double t_min;      // its midpoint
    Fit fit;           // over the frames from it
    double residual;   // the largest relative residual; NaN when not fitted
};
struct TStarCheck {
    double tolerance = 0.1;
    std::vector<TStarStart> starts;      // every frame that leaves 3 points
    std::optional<std::size_t> earliest; // an index into starts, which is its frame
};
TStarCheck check_tstar(const Setup& s, const double* tissue, double tolerance = 0.1);

// The fits of many voxels: frame f of voxel v at frames[f * stride + v],
// v < nvox. Writes nvox values into each output. A voxel's numbers are
// plot()'s fit of its curve to within rounding (float storage).
void fit_voxels(const Setup& s, const float* frames, std::size_t stride, std::size_t nvox, float* slope,
                float* intercept, float* r2, float* se);

} // namespace kinetics::graphical
