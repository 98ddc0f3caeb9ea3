// A run's set-up: its blood and background files read and the methods'
// coefficients fixed by the kinetics library, before any plane is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frametimes.h"
#include "kinrun.h"
#include "provenance.h"
#include "report.h"

// What the set-up said, printed where the console has always shown it (with
// the first plane), and, when it refused the run, the text the run ends with.
struct KinSetup {
    kinetics::Report report;
    std::optional<std::string> refusal;
};

// Sets up run from its blood file and, for option 7, the records of frames
// start..stop.
KinSetup kin_setup(KinRun& run, const std::vector<kinetics::FrameRecord>& frames);

// The record of a set-up run, for the provenance file of its --float map.
Provenance kin_provenance(const KinRun& run);
