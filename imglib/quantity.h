// What a map's values are: the quantity and its units, for a figure's colour
// bar or axis. The suite's maps carry no units field; what they are is told
// by the names and header values their programs write.
#pragma once

#include "analyze.h"

#include <string>

// The label ("rCMRG (mg/100g/min)") of a quantity named by its short name:
// rcmrg, 7a, 7b, dvr, ki or activity, in any case; any other name is the
// label as written.
std::string named_quantity(const std::string& name);

// The label of the map with file name `name` (a directory and extension may
// be included) and header h, by the first rule that applies:
// - a name ending in "_dvr" or "_ki" (refmap's <base>F_dvr and <base>F_ki):
//   DVR, Ki;
// - a 16-bit map with the scale factor (funused1) kinmap writes for a method:
//   0.001 rCMRG, 0.01 Patlak 7a, 0.1 Patlak 7b;
// - ieetrans' source label "KELM GE-IEE" in db_name: activity in KBq/cc;
// - otherwise "value (units not known)".
std::string map_quantity(const std::string& name, const dsr& h);
