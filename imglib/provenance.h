// The record of what made a map: a small JSON file beside a --float map of
// kinmap or refmap, "<map base>.prov.json", which petexport carries into the
// sidecar of its NIfTI image. Fields that do not apply to a run are left out.
#pragma once

#include <array>
#include <optional>
#include <string>

struct Provenance {
    std::string program;                        // "kinmap", "refmap"
    std::string option;                         // "3", "7a", "7b", "DVR", "Ki"
    std::string form;                           // "documented" or "textbook"
    std::optional<std::array<int, 2>> fit_frames;      // first and last frame of the fit (from 1)
    std::optional<std::array<double, 2>> fit_minutes;  // start of the first fit frame, end of the last
    std::optional<double> lumped_constant;
    std::optional<double> glucose;              // mg/dL
    std::optional<double> tissue_activity_factor;
    std::optional<std::array<double, 4>> rate_constants; // k1..k4, 1/min
    std::optional<double> k2_prime;             // 1/min
    std::string preset;                         // "C-11 Raclopride"; "" for none
    std::string plasma_file, reference_file;    // "" for none
    std::optional<bool> header_times;
};

// The record as a JSON object in the order above, then "SuiteVersion";
// numbers in the shortest form that reads back as the same double (null
// where not finite), indented by two blanks, ending in a newline.
std::string provenance_json(const Provenance& p);

// A number in the shortest form that reads back as the same double, null
// where not finite; a text as a JSON string, quotes and controls escaped.
std::string json_number(double v);
std::string json_string(const std::string& s);

// "<stem>.prov.json" for the map "<stem>.hdr/.img".
inline std::string provenance_path(const std::string& map_stem) { return map_stem + ".prov.json"; }
