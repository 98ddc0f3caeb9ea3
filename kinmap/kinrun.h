// The parameters and tables of one kinmap run.
#pragma once

#include <string>

#include "patlak.h"
#include "plasma.h"
#include "rcmrg.h"

struct KinRun {
    // Command line.
    std::string study;          // name as given, a three-character extension cut
    int opt = 3;                // 3 rCMRG, 7 Patlak
    char variant = 'b';         // option 7: 'b' uptake, anything else metabolism
    int start = 1, stop = 0;    // option 7 frame range
    int nframes = 1;
    double LumpC = 0.42;
    double rates[4] = {0.1112, 0.1649, 0.1122, 0.0068}; // k1..k4, 1/min
    std::string blf;            // blood file name
    bool textbook = false;      // --textbook: the textbook form of the method
    bool float_map = false;     // --float: the map as 32-bit floats in its units, scale 1
    bool header_times = false;  // --header-times: each frame's start and duration from its header

    // Output names.
    std::string dir, base;      // directory part (with its separator) and base name

    // Blood data and the methods' coefficients, from the set-up.
    kinetics::BloodPar par;
    std::vector<kinetics::Sample> curve;
    kinetics::CmrgCoef coef;
    kinetics::PatlakRun pat;
    std::vector<double> frame_ends; // Patlak raw curve: end of each frame (min)

    bool uptake() const { return opt == 7 && variant == 'b'; }
    kinetics::KinOption option() const
    {
        using kinetics::KinOption;
        return opt == 3 ? KinOption::rcmrg : uptake() ? KinOption::patlak_uptake : KinOption::patlak_metabolism;
    }
    // The tissue activity factor of the run's option and form.
    double taf() const { return kinetics::tissue_activity_factor(option(), textbook); }
    kinetics::RampRule ramp() const { return textbook ? kinetics::RampRule::exact : kinetics::RampRule::floored; }
};

// Output header values decided by the processing.
struct KinOut {
    int planes = 0;
    int datsiz = 2;        // 2: 16-bit output, 1: 8-bit output, 4: float output
    double funused1 = 0.0; // scale factor: real value = stored x funused1
    int glmax = 0, glmin = 0;
};
