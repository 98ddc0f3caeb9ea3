// Frame times of a study from what its frame headers record: start times in
// minutes and durations in seconds, frames taken as contiguous from a given
// start (the blood file's first line) or each starting where its own header
// says (--header-times). The programs read the headers; the table is made
// from their values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct dsr;

namespace kinetics {

// What a frame's header records of its time.
struct FrameRecord {
    std::string header;            // the header's name, as messages give it
    int duration_s = 0;            // dim[5]
    double scale = 1.0;            // funused1: physical value = stored x scale
    std::optional<double> start_s; // exp_time: its start (s), where recorded
    bool imported = false;         // made by petimport: the start counts from the injection
};

// The record of a frame from its header, named header.
FrameRecord frame_record(const dsr& hdr, std::string header);

// Why the kinetic methods cannot take frame number `frame`, or "" when they
// can: a scale factor that is NaN, infinite or negative would give a
// constant map, and where the decay factor counts whole minutes (the lab's
// Patlak) a frame under a minute would give 0/0. The text names the header.
std::string frame_fault(const FrameRecord& r, int frame, bool whole_minutes);

struct FrameTimes {
    std::vector<double> tp;     // start of each frame taken, then the end of the last
    std::vector<double> ends;   // end of each frame taken (min)
    std::vector<int> durations; // s, one per frame taken
    // One per frame taken: the start (min) its header records where petimport
    // made the frame (from the injection, the blood file's axis), else NaN.
    std::vector<double> imported_starts;
    // Why the table stops short: a frame gives a duration of 0 or below (kept
    // in durations), or (from the headers) no start time or one before the
    // frame before ends.
    enum class Fault { none, no_time, no_start, overlap } fault = Fault::none;
};

// Where a frame starts: right after the frame before, or at its header's
// start time (exp_time, relative to the scan's start).
enum class FrameStart { contiguous, header };

// The frames' table, the first starting at start (min) unless the headers
// give the starts. After each frame, frame k (from 0) is passed to each,
// where given, so that a caller can report frame by frame. The table ends at
// the first fault.
FrameTimes frame_times(const std::vector<FrameRecord>& frames, double start,
                       const std::function<void(const FrameTimes&, int k)>& each = {},
                       FrameStart from = FrameStart::contiguous);

} // namespace kinetics
