// Patlak graphical analysis, voxel by voxel, built up frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bigbuf.h"
#include "plasma.h"

namespace kinetics {

// What the Patlak transform needs for a run; set once at the first plane.
struct PatlakRun {
    bool uptake = false;          // 7b (FDOPA uptake), else 7a (FDG metabolism)
    double CPGLU = 1.0, LumpC = 1.0;
    // Tissue activity factor (tissue_activity_factor); unset: the documented
    // factor of the run's option.
    std::optional<double> taf;
    std::vector<double> tp;       // frame start times (min), one per processed frame at least
    std::vector<PlasmaPt> plasma; // Cp and its integral at each frame midpoint
    std::vector<float> bak;       // 7b background per frame, real units; missing entries are 0
    double A = 0.0, B = 0.0;      // sums of the least-squares weights
    std::vector<double, BigAlloc<double>> acc; // running result of one plane
    double bound = 0.0;           // largest size the running result of a voxel can reach
    bool seconds = false;         // --textbook: the decay factor over the frame's duration in seconds
    float* phys = nullptr;        // --float: the plane's result in the map's units, beside the stored one
};

// The form of a run (run.uptake set): the documented one, or --textbook's
// decay factor over the frame's seconds and its tissue activity factor.
// kinmap and regionplot set it here, so that both compute one form.
void set_patlak_form(PatlakRun& run, bool textbook);

// Per-call inputs of one plane of one frame.
struct PatlakPlane {
    int frame = 1;          // 1..number of frames
    int plane = 0;
    int Wid = 1;            // row length, for the spot check
    double scale = 1.0;     // input scale
    double SEN = 1.0;
    int ScnTim = 0;         // frame duration, s
    bool store = true;      // false: the running sums only; the plane keeps what was read
};

// Least-squares weight sums A = sum x_k, B = n sum x_k^2 - A^2 over the frames.
void patlak_sums(const std::vector<PlasmaPt>& plasma, double& A, double& B);

// The span in minutes that the decay factor (lab_frame_decay_factor_min)
// averages over, of a frame lasting ScnTim seconds: the lab's method counts
// whole minutes, so a frame under a minute gives 0; the textbook form
// (seconds) the frame's duration.
inline double frame_minutes(int ScnTim, bool seconds = false)
{
    return seconds ? ScnTim / 60.0 : static_cast<double>(ScnTim / 60);
}

// What one frame contributes to a voxel's result: the result is the sum over
// the frames of (tissue value less background, 0 when negative) x P, the
// two-point form taking the first frame's term negative. Its parts are what
// the console shows.
struct PatlakFactor {
    bool multipoint = true; // more than two frames
    double w = 0.0;         // multipoint least-squares weight (n x_k - A) / B
    double PF = 0.0;        // two-point x_2 - x_1
    double DF = 0.0;        // decay factor of the frame
    double P0 = 0.0;        // the multiplier before the decay factor
    double P = 0.0;         // the multiplier, P0 x DF
};

// The factor of frame k (from 0) for tissue values of the given scale (1
// for physical values), calibration SEN and frame duration ScnTim (s).
// run.plasma, run.tp and, for multipoint runs, run.A and run.B are set.
PatlakFactor patlak_factor(const PatlakRun& run, int k, double scale, double SEN, int ScnTim);

// The Patlak plot of one tissue curve over the run's frames: phys holds one
// physical tissue value per frame (stored x scale), ScnTim the frame
// durations (s); background (7b) in the same units. x = integral of Cp / Cp
// (min), y = (tissue less background, 0 when negative) x decay factor / Cp;
// the line through all frames (the two-point form included), and the
// result as the voxel loop forms it in stored units of the map (100 or
// 10000 x the map's physical value). A plane whose voxels all hold the
// curve at scale 1 gives exactly this result. Multipoint runs need run.A
// and run.B (patlak_sums).
struct PatlakPlot {
    std::vector<double> x, y;
    double slope = 0.0, intercept = 0.0, r2 = 0.0;
    double result = 0.0;
};
PatlakPlot patlak_plot(const PatlakRun& run, const std::vector<double>& phys, const std::vector<int>& ScnTim,
                       double SEN = 1.0);

// What one call of patlak_plane did and found, for the caller to report:
// how far it got, the frame's factor and the spot check of one voxel.
struct PatlakStep {
    enum class Fault { none, frame, memory, plane_size, bound };
    Fault fault = Fault::none; // frame: no plasma value for the frame; memory: running sums
                               // not allocated; plane_size: plane and sums differ in size;
                               // bound: the factor would make the map not finite
    int nf = 0;                // frames of the run
    long n = 0;                // values of the plane
    std::size_t acc_size = 0;  // values of the running sums
    bool multipoint = false;
    bool sums = false;         // run.A and run.B were formed by this call
    PatlakFactor f;            // the frame's factor, past the plane-size check
    bool spot_shown = false;   // multipoint: the spot voxel lies within the plane
    long spot = 0;
    int spot_value = 0;        // its tissue value less background
    double spot_old = 0.0, spot_new = 0.0; // its running result before and after
};

// Folds one frame of one plane into the running result and, unless
// pl.store is off, overwrites the plane with the stored running result (the
// engine needs it only after the last frame) and, where run.phys is set,
// writes there the result in the map's units, neither cut nor rounded. out_mult receives the output
// multiplier (100 for 7a, 10000 for 7b), step what there is to report. 0, or
// -1 when memory fails or a frame's factor would take a voxel's result
// beyond the doubles' range or make it NaN (step.fault says which).
int patlak_plane(PatlakRun& run, int16_t* buf, long n, const PatlakPlane& pl, double& out_mult, PatlakStep& step);

// The same where nothing is reported.
inline int patlak_plane(PatlakRun& run, int16_t* buf, long n, const PatlakPlane& pl, double& out_mult)
{
    PatlakStep step;
    return patlak_plane(run, buf, n, pl, out_mult, step);
}

} // namespace kinetics
