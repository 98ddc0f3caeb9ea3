// Patlak graphical analysis, voxel by voxel, built up frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "blood.h"

// What the Patlak transform needs for a run; set once at the first plane.
struct PatlakRun {
    bool uptake = false;          // 7b (FDOPA uptake), else 7a (FDG metabolism)
    double CPGLU = 1.0, LumpC = 1.0;
    std::vector<double> tp;       // frame start times (min), one per processed frame at least
    std::vector<PlasmaPt> plasma; // Cp and its integral at each frame midpoint
    std::vector<float> bak;       // 7b background per frame, real units; missing entries are 0
    double A = 0.0, B = 0.0;      // sums of the least-squares weights
    std::vector<double> acc;      // running result of one plane
    double bound = 0.0;           // largest size the running result of a voxel can reach
};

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

// Reciprocal of the mean of exp(-lambda t) over a frame starting at TP and
// lasting DT min; for DT = 0 its limit exp(lambda TP).
double frame_decay_factor(double lambda, double TP, double DT);

// Least-squares weight sums A = sum x_k, B = n sum x_k^2 - A^2 over the frames.
void patlak_sums(const std::vector<PlasmaPt>& plasma, double& A, double& B);

// Folds one frame of one plane into the running result and, unless
// pl.store is off, overwrites the plane with the stored running result (the
// engine needs it only after the last frame). out_mult receives the output
// multiplier (100 for 7a, 10000 for 7b). 0, or -1 when memory fails or a
// frame's factor would take a voxel's result beyond the doubles' range or
// make it NaN (message printed).
int patlak_plane(PatlakRun& run, int16_t* buf, long n, const PatlakPlane& pl, double& out_mult);
