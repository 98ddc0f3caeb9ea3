// rename: the names of numbered file sets and Plexar plane ranges, the
// running-number rule, the range checks and the list of moves of one run.
// Plain functions; the dialogue and the moves themselves are the driver's.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Leading decimal integer of an answer, sign allowed ("12abc" is 12, a text
// without digits is 0), held within +-999999999 so sums stay exact.
long lead_num(const std::string& text);

// Running-number rule: the text read as a decimal number plus step, written
// back with as many characters as the text had (1: plain, 2 to 4: zero-padded);
// a longer result is written in full. Texts of other lengths stay as they are.
std::string step_num(const std::string& num, long step);

// How the names of a numbered set are built.
enum class Form {
    NumberMR,  // <dir><name><number>.MR (Genesis MR files)
    DotSuffix, // <dir><name>.<suffix> (GINX image sets)
};

// One side of a renaming: where the names start and how they run.
struct NameSeq {
    Form form;
    std::string dir;  // a plain prefix, empty for the current directory
    std::string name; // the fixed part
    std::string num;  // the running part of the first name
    long step;
};

std::string seq_name(Form form, const std::string& dir, const std::string& name, const std::string& num);

struct Move {
    std::string from, to;
};

// The moves of one run. When a set is renamed onto its own name, every file
// is first parked under a park name such as "XXX" (temp); moves[i] then
// starts where temp[i] ended, and must be skipped when that first move did
// not happen.
struct Plan {
    std::vector<Move> temp;
    std::vector<Move> moves;
};

constexpr char park_name[] = "XXX";
// Largest number of files of one numbered renaming.
constexpr long max_files = 99999;

// n files (1 to max_files) from `in` to `out`; with a park name, through the
// names of the set under that name.
Plan plan_seq(const NameSeq& in, const NameSeq& out, long n, const std::string& park = "");

// The park name of a set called set_name whose plan plan_as(park) gives:
// "XXX", else "XXX1", "XXX2", ...: the first that is not the set's own name
// and under which taken() finds none of the parked names. "XXX" when none
// of the first 1000 is free (its parking moves then fail one by one).
std::string free_park(const std::string& set_name, const std::function<Plan(const std::string&)>& plan_as,
                      const std::function<bool(const std::string&)>& taken);

// ---------------------------------------------------------------------------
// Plexar plane ranges: "<p0><f0>/<name>-<p1><f1>" and "<q0><g>/<new name>",
// one character each for plane and frame digits.

struct ZoneRange {
    char p0, f0, p1, f1;
    std::string name;
};
struct ZoneStart {
    char q0, g;
    std::string name;
};

// The name is taken from the fourth character on, up to the first blank or
// '-', at most length - 6 (range) or length - 3 (start) characters. False
// when the answer is too short to hold its digits (6 or 3 characters).
bool read_range(const std::string& ans, ZoneRange& r);
bool read_start(const std::string& ans, ZoneStart& z);

// Position of the first character of digits that is no base-62 digit (a
// zero byte included), or std::string::npos when all are digits.
std::size_t bad_digit(const std::string& digits);

// +1, -1 or 0 as plane p1 lies above, below or at p0.
int plane_dir(int p0, int p1);
// Planes p0, p0+s, ... that do not pass p1; 1 when s is 0.
int plane_count(int p0, int p1, int s);
// Output plane of the k-th (last) input plane.
long long last_plane(int q0, int k, long t);
bool plane_ok(long long q);

// k planes of frame f from p0 by s, renamed to planes q0, q0+t, ... of frame g
// (all planes in range), lowest input plane first; with a park name, through
// the planes under that name.
Plan plan_planes(const std::string& name, int p0, int s, int k, int f, const std::string& new_name, int q0,
                 long t, int g, const std::string& park = "");
