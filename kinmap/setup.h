// Reading the blood and background files of a run and fixing the methods'
// coefficients, once, at the first plane and frame.
#pragma once

#include "kinrun.h"
#include "provenance.h"

// 0, or -1 (message printed). Option 3 failures end the run themselves.
int kin_setup(KinRun& run);

// The record of a set-up run, for the provenance file of its --float map.
Provenance kin_provenance(const KinRun& run);
