// The reference-tissue input of the Logan DVR and reference Ki methods:
// the tracer presets, the reference file, where its times put the frames,
// and the decay-corrected reference curve with its running integral.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kinetics {

// Half-life (min) for decay correction and the reference efflux constant k2 (1/min).
struct Tracer {
    double half_life;
    double k2;
};

// The presets by refmap's Opt2: 2 C-11 raclopride; any other value the F-18 preset.
Tracer tracer_preset(int opt2);

// The nuclide of a preset, as petimport records it ("F-18", "C-11").
const char* preset_nuclide(int opt2);

// The nuclide a frame header's aux_file records ("nuclide C-11"); "" when
// it records none (aux_file "none", empty or anything else). n bounds the
// field, which need not end in a NUL.
std::string recorded_nuclide(const char* aux_file, std::size_t n);

// Whether two nuclide names name one nuclide, written as "C-11", "C11",
// "11C" or "c-11".
bool same_nuclide(const std::string& a, const std::string& b);

// The switch that runs a preset on frames that record another nuclide.
inline constexpr char ignore_nuclide_flag[] = "--ignore-nuclide";

// Whether frames may be run with preset opt2. recorded is the nuclide the
// first frame's header records (recorded_nuclide), header that header's
// file name for the texts. Another half-life would correct every frame
// wrongly (an F-18 preset on C-11 frames: striatum DVR 31% low), so a
// mismatch is refused unless ignore (--ignore-nuclide) is given. The value:
// "" with nothing to say (no record, or the preset's nuclide), or the note
// line of a mismatch run as asked; the error: the refusal. Texts without
// their line end.
Result<std::string> nuclide_check(const std::string& header, const std::string& recorded, int opt2, bool ignore);

// One record of the reference file: "frame label dt, t, r1, r2, r3, r4,
// cref", each of the first six numbers followed by exactly one separator
// character of any kind.
struct RefRecord {
    int frame;         // frame number as written (not used)
    double dt;         // frame duration, min
    double t;          // frame time, min
    double region[4];  // further region values, kept but unused
    double cref;       // reference activity, not decay-corrected
};

// Up to `frames` complete records in frame order; reading stops at the
// first record that is incomplete or malformed, so the result may be
// shorter than asked for.
std::vector<RefRecord> scan_reference(std::string_view text, int frames);

// The same from a file, read through the input checks (a regular file)
// only as far as the records asked for. error: the file cannot be opened,
// with the system's errno, or the input check refused it, with its text
// ("<path>: not a regular file", no line end) for the program to print.
struct ReadError {
    int errnum = 0;
    std::string refusal; // empty unless refused as not a regular file
};
struct ReferenceFile {
    std::vector<RefRecord> recs;
    std::optional<ReadError> error;
};
ReferenceFile read_reference(const std::string& path, int frames);

// Where the reference file's times put the frames. Each record's time is
// the frame's midpoint (frame i runs from t - dt/2 to t + dt/2), as petimport
// and petphantom write it; files that give frame starts instead are taken
// as contiguous when they are.
struct FrameSchedule {
    enum class Reading {
        contiguous, // each frame starts where the one before ends, as midpoints or as starts
        gaps,       // as midpoints, some frames start later than the one before ends
        unknown     // neither: the times do not place the frames (frames overlap)
    } reading = Reading::contiguous;
    std::vector<double> gap; // gaps: minutes between frame i - 1's end and frame i's start (0 for frame 0)
    bool starts = false;     // contiguous as frame starts, not as midpoints: frame i runs from t to t + dt
    int frame = 0;           // gaps: the first frame after a gap; unknown: the first frame out of place (from 0)
};

// Gaps and overlaps of at most tol minutes (the files' rounding) count as none.
FrameSchedule frame_schedule(const std::vector<RefRecord>& recs, double tol = 1e-3);

// What a frame header records of its frame's time: the start (s from scan
// start, exp_time) when it gives one, and the duration (s, dim[5]).
struct HeaderTime {
    std::optional<double> start;
    double duration = 0.0;
};

// Frame i's header times (i from 0), read by the caller.
using HeaderTimes = std::function<Result<HeaderTime>(std::size_t i)>;

// The gaps a run integrates across, and a line for the console per gap.
struct RunGaps {
    std::vector<double> gap;        // minutes before each frame, for prepare_reference; empty: contiguous
    std::vector<std::string> lines; // "Gap of ... before frame n: ...", without line ends
};

// The frames' times for the integrals, as refmap and the plots of its maps
// take them: from the reference file (frame_schedule) when its times place
// the frames, with each gap named. When they do not, the frame headers'
// starts and durations are the only other record: header is asked for
// frame after frame, only then, and up to the first that gives no start
// (then the frames are taken as contiguous, as always). Headers that run
// on to within a second (their whole seconds) are contiguous too; a gap
// there cannot be integrated, since the file's times do not place the
// frames, and is refused, ref_path naming the file. An error of header is
// handed back as it is.
Result<RunGaps> run_gaps(const std::vector<RefRecord>& recs, const std::string& ref_path, const HeaderTimes& header);

// The reference curve as every voxel uses it, indexed by frame from 0.
struct RefCurve {
    std::vector<double> dt;    // frame durations
    std::vector<double> decay; // D(i)
    std::vector<double> cref;  // decay-corrected reference activity
    std::vector<double> iref;  // running integral of cref to each frame's end
    std::vector<double> y;     // abscissa numerator of the fit points
    std::vector<double> gap;   // minutes before each frame not covered by a frame; empty: contiguous
};

// Decay correction, running integral and abscissa terms. ki selects the Ki
// plot (Y = Iref), otherwise the Logan DVR plot (Y = Cref/k2 + Iref). The
// integral to a frame's end is the rectangle rule over the frames (value x
// duration); a gap before a frame (gap, minutes per frame, empty or all 0
// for contiguous frames) adds the trapezoid between the values of the
// frames on either side of it.
RefCurve prepare_reference(const std::vector<RefRecord>& recs, const Tracer& tracer, bool ki,
                           const std::vector<double>& gap = {});

// The running integral one gap further: the trapezoid between the values of
// the frames before and after it.
inline double gap_integral(double sum, double before, double after, double gap)
{
    return sum + gap * (before + after) * 0.5;
}

} // namespace kinetics
