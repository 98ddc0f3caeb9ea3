// The set-up of the plasma-input methods (kinmap 3, 7a, 7b; regionplot's
// Patlak plot): the blood file read, the plasma density applied, the frame
// times and the plasma values at the frames fixed, the run's coefficients
// computed. Each set-up takes plain values and returns its values and the
// console text kinmap has always printed of it, or its refusal.
#pragma once

#include <string>
#include <vector>

#include "frametimes.h"
#include "patlak.h"
#include "plasma.h"
#include "rcmrg.h"
#include "report.h"

namespace kinetics {

// rCMRG by the operational equation.
struct RcmrgInput {
    std::string blood_file;
    double rates[4] = {};         // k1..k4, 1/min
    double lumped_constant = 0.0;
    RampRule ramp = RampRule::floored;
};
struct RcmrgSetup {
    BloodPar par;
    std::vector<Sample> curve; // plasma density applied
    CmrgCoef coef;
};
// Refusals: "read parameters", "read blood data" or "set parameters".
Setup<RcmrgSetup> setup_rcmrg(const RcmrgInput& in);

// Patlak metabolism (7a) or uptake (7b).
struct PatlakInput {
    std::string blood_file;
    std::string background_file;  // 7b
    bool uptake = false;
    bool textbook = false;
    bool header_times = false;    // frame starts from the headers
    double lumped_constant = 0.0; // 7a
    int first = 1, last = 1;      // study numbers of the fit's first and last frame
    std::vector<FrameRecord> frames; // of the fit's frames, first to last
};
struct PatlakSetup {
    BloodPar par;                   // 7b: glucose 1
    double lumped_constant = 1.0;   // 7b: 1
    std::vector<Sample> curve;      // the raw plasma curve, when the blood file holds one
    PatlakRun pat;                  // form, plasma at the frames, frame starts, 7b background
    std::vector<double> frame_ends; // of a raw curve: each frame's end (min)
};
// Refusals name the step: "read parameters", "read background", "read blood
// data", "frame times", "time axis" or "Patlak abscissae".
Setup<PatlakSetup> setup_patlak(const PatlakInput& in);

} // namespace kinetics
