// Image specifications of slicestack: which numbered Genesis slice files one
// pass reads, and the name of the volume it writes.
#pragma once

#include <string>

namespace slicestack {

// A parsed specification.
struct ImgSpec {
    std::string dir;        // directory text: empty or ending in a separator
    std::string stem;       // slice names before the plane number
    std::string first_text; // first plane text as typed (MR form: the stem's digits)
    int p1 = 0, pmax = 0;   // first and last plane
    int delta = 1;          // plane step, negative for a reversed range
    int zones = 0;          // |pmax - p1| + 1, or 1 for a single slice
    bool mr = false;        // names are stem, plane number, ".MR"
    // A specification naming one slice: that file's name (directory included),
    // empty for a range; single_plane is the plane number its name gives, or
    // no_plane when the name gives none.
    std::string single;
    int single_plane = -1;
};

constexpr int no_plane = -1;

// Largest plane number and step accepted: keeps every plane sum in range.
constexpr int max_plane = 999999999;

// Parses an interactive specification ("name.p1-pmax[,delta]" or
// "namep1.MR-pmax[,delta]") below the directory text dir, printing the
// messages of the parse. 0, or -1 when the specification is abandoned.
int parse_spec(const std::string& text, const std::string& dir, ImgSpec& s);

// Parses a command-line specification ("name.p1-name.pmax[,delta]" or
// "namep1.MR-namepmax.MR[,delta]", each name possibly with a directory).
// The range's '-' is the one between two names of one series (same
// directory and stem), so that directory names may hold '.' and '-'. 0, or
// -1 when abandoned.
int parse_arg_spec(const std::string& arg, ImgSpec& s);

// The directory answer of the interactive dialogue as a directory text: ""
// for the current directory, else the answer ending in a separator ('/'
// appended unless it ends in '/' or '\\'). -1 when the answer abandons ("q",
// or longer than 100 characters, with a message).
int dir_answer(const std::string& answer, std::string& dir);

// File name of plane n of a range.
std::string slice_name(const ImgSpec& s, int n);

// Base name of the volume: directory text and stem.
inline std::string out_base(const ImgSpec& s) { return s.dir + s.stem; }

} // namespace slicestack
