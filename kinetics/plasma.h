// The plasma input of kinmap's methods: the blood file (parameter line and
// samples), the background file, the plasma density and the plasma values
// at frame midpoints.
// Readers work on open text streams; the caller opens and names the files.
// They print nothing: what the console shows of a file (its lines echoed,
// the reason for a refusal) is appended to *report where the caller gives
// one, in printf's formatting.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kinetics {

struct Sample {
    double t; // min
    double c; // plasma value
};

// Plasma value at a frame midpoint and its running integral.
struct PlasmaPt {
    double cp;  // CPFDG
    double icp; // integral of the plasma curve up to the midpoint
};

// The parameter line of a blood file.
struct BloodPar {
    std::string label;
    double CPGLU = 0.0; // plasma glucose concentration
    double T1 = 0.0;    // option 3: scan start; option 7: start of the first processed frame
    double T2 = 0.0;    // option 3: scan stop
};

// Reads line 1 with the option's layout (3 or 7) into par; items the line
// does not supply keep their values. Reports the parameter line. 0, or -1
// when no item could be read, the glucose is missing or not a finite number
// above 0, a scan time is not finite or (option 3) T1 equals T2.
int read_par(std::FILE* f, int opt, BloodPar& par, std::string* report = nullptr);

// Data lines after line 1 ("time,value" per line), appended to curve, up to
// the end of the file or the first line that does not start with a number.
// 0, or -1 for a file without a line end, a line with a time but no value,
// a number that is NaN or infinite or a time before the one of the line before.
int read_blf(std::FILE* f, std::vector<Sample>& curve, std::string* report = nullptr);

// Background values, one per line after line 1, appended to bak, up to the
// end of the file or the first line that does not start with a number.
// The number of values; -1 for a file without a line end (taken as no
// background); -2 for a value that is NaN or infinite.
int read_back(std::FILE* f, std::vector<float>& bak, std::string* report = nullptr);

// Data lines of a Patlak blood file (f positioned after line 1).
// Layout 1: start time, Cp, integral of Cp per frame (tp, plasma filled).
// Layout 2: the raw curve (curve filled). The data end as for read_blf; a
// line that starts with a number but lacks the rest of its record is
// refused. Returns the layout, or -1.
int read_opt7(std::FILE* f, std::vector<double>& tp, std::vector<PlasmaPt>& plasma,
              std::vector<Sample>& curve, std::string* report = nullptr);

// The plasma density (constants.h) applied to values as read: every plasma
// value of a blood file is multiplied by it, as a step apart from reading.
void apply_plasma_density(std::vector<Sample>& curve);
void apply_plasma_density(std::vector<PlasmaPt>& plasma);

// The plasma curve and the frames share one time axis, from the injection:
// a sample before 0 with a value other than 0 (activity before the
// injection), a frame that starts before 0, or (first_sample) one that starts
// before the curve's first sample says that they do not (blood times from
// the scan start, frames from the injection, or the other way round). The
// reason, or "" when the times can share the axis. start is the first
// processed frame's start (min); check_start false: the curve alone.
std::string time_axis_fault(const std::vector<Sample>& curve, double start, bool check_start = true,
                            bool first_sample = true);

// Start of the frame after one that starts at t and lasts duration seconds.
inline double next_frame_time(double t, int duration) { return t + duration * 0.016666666666666666; }

// Plasma value and integral at the midpoint of each frame of the frame-time
// table (frames = tp.size() - 1). 0, or -1 when a midpoint lies outside the
// curve or between two samples of equal time.
int mid_plasma(const std::vector<Sample>& curve, const std::vector<double>& tp,
               std::vector<PlasmaPt>& plasma, std::string* report = nullptr);
// The same for frames that need not be contiguous: frame k runs from
// tp[k] to ends[k].
int mid_plasma(const std::vector<Sample>& curve, const std::vector<double>& tp, const std::vector<double>& ends,
               std::vector<PlasmaPt>& plasma, std::string* report = nullptr);

} // namespace kinetics
