// Frame times of a study from its frame headers: start times in minutes and
// durations in seconds, frames taken as contiguous from a given start (the
// blood file's first line). Reads the headers into records of its own: the
// shared header record and image descriptor are not touched. Header names
// follow the run's frame count as the ANALYZE reader names frames.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct FrameTimes {
    std::vector<double> tp;     // start of each frame read, then the end of the last
    std::vector<int> durations; // s, one per frame read
    // Why the table stops short: the header of frame number first + k could
    // not be read, or it gives a duration of 0 or below (kept in durations).
    enum class Fault { none, unreadable, no_time } fault = Fault::none;
};

// Frames first..first + n - 1 of study, starting at start (min). After each
// frame's header, frame k (from 0) is passed to each, where given, so that a
// caller can report frame by frame in step with the header reader's own
// messages. The table ends at the first fault.
FrameTimes read_frame_times(const std::string& study, int first, int n, double start,
                            const std::function<void(const FrameTimes&, int k)>& each = {});
