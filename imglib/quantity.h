// What a map's values are: the program and method that made it, the form of
// the method, the quantity and its units, for a figure's colour bar or axis,
// a program's report of a value, and an exported map's sidecar. The suite's
// maps carry no units field; what they are is told by the names and header
// values their programs write. One rule for every program that says it
// (anapng, petexport, regionplot).
#pragma once

#include "analyze.h"

#include <string>

// Units are spelled once, in CMIXF-12 as BIDS recommends (micro as "u":
// "uL/g/min"), in sidecars, labels and reports alike.
struct MapQuantity {
    std::string program = "unknown";  // kinmap, refmap, ieetrans, or unknown
    std::string method = "unknown";   // "Patlak 7a", "Logan reference-tissue plot", ...
    std::string quantity = "unknown"; // "MRGlu", "DVR", "activity", ...
    std::string units = "unknown";    // "mg/100g/min", "uL/g/min", "unitless", ...
    // "textbook" for a map its program marks as made with --textbook,
    // "documented" for another map of kinmap or refmap, else "unknown".
    std::string form = "unknown";
    std::string term = "value"; // the quantity in a report or label: "metabolism", "uptake", "DVR", ...
    std::string label; // the colour bar's text: "Patlak 7a, metabolism (mg/100g/min)"
};

// The quantity named by its short name: rcmrg, 7a, 7b, dvr, ki or activity,
// in any case; any other name gives a quantity whose label is the name as
// written and whose other fields are unknown.
MapQuantity named_map_quantity(const std::string& name);
// Its label.
std::string named_quantity(const std::string& name);

// A value of the quantity as a report gives it: its term, the value (%.6g)
// and its units, none for a unitless one ("metabolism 12.5 mg/100g/min",
// "DVR 1.25").
std::string quantity_value(const MapQuantity& q, double value);

// The map with file name `name` (a directory and extension may be included)
// and header h, by the first rule that applies:
// - a name ending in "_dvr" or "_ki" (refmap's <base>F_dvr and <base>F_ki):
//   DVR, Ki;
// - a description naming kinmap's method, as kinmap --float marks its maps
//   ("kinmap 7a --float"): that method;
// - a 16-bit map with the scale factor (funused1) kinmap writes for a method
//   (mapcode::out_funused1 of the method's multiplier): 0.001 rCMRG, 0.01
//   Patlak 7a, 0.1 Patlak 7b (before the source label: a
//   kinmap map keeps the header of the frames it was made from);
// - a name "f<study>" not ending in a digit (kinmap's map of a study; frames
//   end in their number): a kinmap map whose method its header does not
//   tell (kinmap's 8-bit maps scale by the map's range);
// - ieetrans' source label "KELM GE-IEE" in db_name: activity in KBq/cc;
// - otherwise unknown, labelled "value (units not known)".
// The form: "textbook" where the description holds "kinmap --textbook" or
// "refmap --textbook", else "documented" for kinmap's and refmap's maps.
MapQuantity map_quantity_of(const std::string& name, const dsr& h);
// Its label.
std::string map_quantity(const std::string& name, const dsr& h);
