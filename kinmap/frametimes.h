// Frame times of a study from its frame headers: start times in minutes and
// durations in seconds, frames taken as contiguous from a given start (the
// blood file's first line) or each starting where its own header says
// (--header-times). Reads the headers into records of its own: the
// shared header record and image descriptor are not touched. Header names
// follow the run's frame count as the ANALYZE reader names frames.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct FrameTimes {
    std::vector<double> tp;     // start of each frame read, then the end of the last
    std::vector<double> ends;   // end of each frame read (min)
    std::vector<int> durations; // s, one per frame read
    // One per frame read: the start (min) its header records where petimport
    // made the frame (from the injection, the blood file's axis), else NaN.
    std::vector<double> imported_starts;
    // Why the table stops short: the header of frame number first + k could
    // not be read, it gives a duration of 0 or below (kept in durations), or
    // (from the headers) no start time or one before the frame before ends.
    enum class Fault { none, unreadable, no_time, no_start, overlap } fault = Fault::none;
};

// Where a frame starts: right after the frame before, or at its header's
// start time (exp_time, relative to the scan's start).
enum class FrameStart { contiguous, header };

// Frames first..first + n - 1 of study, a run of n frames (so named), the
// first starting at start (min) unless the headers give the starts. After each
// frame's header, frame k (from 0) is passed to each, where given, so that a
// caller can report frame by frame in step with the header reader's own
// messages. The table ends at the first fault.
FrameTimes read_frame_times(const std::string& study, int first, int n, double start,
                            const std::function<void(const FrameTimes&, int k)>& each = {},
                            FrameStart from = FrameStart::contiguous);
