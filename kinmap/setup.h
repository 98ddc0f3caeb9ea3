// Reading the blood and background files of a run and fixing the methods'
// coefficients, once, at the first plane and frame.
#pragma once

#include "kinrun.h"

// 0, or -1 (message printed). Option 3 failures end the run themselves.
int kin_setup(KinRun& run);
