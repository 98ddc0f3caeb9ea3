/*
 * Turns each frame's Analyze header into a FrameRecord, says why a record cannot be used, and
 * builds the study's frame-time table from the records. frame_times walks the records in order,
 * keeping tp one longer than the frames taken: its last entry is the running end. In header mode,
 * each frame's own start replaces that end. The table stops at the first fault, after the
 * per-frame callback has seen the faulting frame.
 */
#include "frametimes.h"

#include "analyze.h"
#include "imageinfo.h"
#include "plasma.h"
#include "textutil.h"

#include <cmath>
#include <cstring>

namespace kinetics {

FrameRecord frame_record(const dsr& hdr, std::string header)
{
    // petimport names itself at the head of every frame's description.
    static constexpr char mark[] = "petimport ";
    FrameRecord r;
    r.header = std::move(header);
    r.duration_s = hdr.dime.dim[5];
    r.scale = hdr.dime.funused1;
    r.start_s = analyze_frame_start(hdr);
    // Only the mark's letters are compared (sizeof counts its terminating null), so any
    // description that begins with them counts as imported.
    r.imported = std::strncmp(hdr.hist.descrip, mark, sizeof mark - 1) == 0;
    return r;
}

std::string frame_fault(const FrameRecord& r, int frame, bool whole_minutes)
{
    if (!std::isfinite(r.scale) || r.scale < 0.0)
        return text_printf("%s: scale factor (funused1) %g", r.header.c_str(), r.scale);
    // Durations of 0 or below are not reported here; frame_times stops on them with
    // Fault::no_time.
    if (whole_minutes && r.duration_s > 0 && r.duration_s < 60)
        return text_printf("%s: frame %d lasts %d s; the decay factor counts whole minutes and needs 60 s or more "
                           "(--textbook counts seconds)",
                           r.header.c_str(), frame, r.duration_s);
    return "";
}

FrameTimes frame_times(const std::vector<FrameRecord>& frames, double start,
                       const std::function<void(const FrameTimes&, int k)>& each, FrameStart from)
{
    FrameTimes ft;
    ft.tp.assign(1, start);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameRecord& fr = frames[i];
        const int duration = fr.duration_s;
        ft.durations.push_back(duration);
        // This entry and the duration are pushed before any fault is checked, so the faulting
        // frame has both, but no tp or ends entry.
        ft.imported_starts.push_back(fr.imported && fr.start_s ? *fr.start_s / 60.0 : std::nan(""));
        if (from == FrameStart::header) {
            if (!fr.start_s) {
                ft.fault = FrameTimes::Fault::no_start;
            } else {
                const double t = *fr.start_s / 60.0;
                // Gaps are taken as they are; frames that overlap are not frames of one scan.
                if (i > 0 && t < ft.ends.back()) ft.fault = FrameTimes::Fault::overlap;
                ft.tp.back() = t;
            }
        }
        // Frames of no time (or less) would put midpoints on one another.
        if (ft.fault == FrameTimes::Fault::none && duration <= 0) ft.fault = FrameTimes::Fault::no_time;
        if (ft.fault == FrameTimes::Fault::none) {
            ft.tp.push_back(next_frame_time(ft.tp.back(), duration));
            ft.ends.push_back(ft.tp.back());
        }
        // The callback runs before the break, so it also sees the table with its fault set for
        // this frame.
        if (each) each(ft, static_cast<int>(i));
        if (ft.fault != FrameTimes::Fault::none) break;
    }
    return ft;
}

} // namespace kinetics
