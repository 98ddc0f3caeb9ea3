/*
 * Builds the frame time table by reading each frame's header in turn and stopping at the first
 * fault. Starts chain from the given start: each good frame appends its end, derived by
 * next_frame_time from the previous entry and its duration. With header times, each frame's own
 * start first replaces the last entry. The callback sees the table after every frame, including
 * the one that faulted.
 */
#include "frametimes.h"

#include "analyze.h"
#include "blood.h"
#include "imageinfo.h"

#include <cmath>
#include <cstring>

namespace {

// petimport names itself at the head of every frame's description.
std::optional<double> imported_start_min(const dsr& hdr)
{
    static constexpr char mark[] = "petimport ";
    // sizeof mark - 1 leaves out the terminating null, so only the prefix is compared.
    if (std::strncmp(hdr.hist.descrip, mark, sizeof mark - 1) != 0) return std::nullopt;
    const std::optional<double> s = analyze_frame_start(hdr);
    if (!s) return std::nullopt;
    return *s / 60.0;
}

} // namespace

FrameTimes read_frame_times(const std::string& study, int first, int n, double start,
                            const std::function<void(const FrameTimes&, int k)>& each, FrameStart from)
{
    FrameTimes ft;
    // tp begins with the start alone, so it always holds one more entry than ends.
    ft.tp.assign(1, start);
    for (int k = 0; k < n; ++k) {
        dsr hdr;
        if (r_framehdr(frame_path(study, first + k, n, "hdr"), hdr) < 0) {
            ft.fault = FrameTimes::Fault::unreadable;
        } else {
            const int duration = hdr.dime.dim[5];
            ft.durations.push_back(duration);
            // NaN keeps imported_starts one-to-one with durations for frames petimport did not
            // make.
            ft.imported_starts.push_back(imported_start_min(hdr).value_or(std::nan("")));
            if (from == FrameStart::header) {
                const std::optional<double> start_s = analyze_frame_start(hdr);
                if (!start_s) {
                    ft.fault = FrameTimes::Fault::no_start;
                } else {
                    const double t = *start_s / 60.0;
                    // Gaps are taken as they are; frames that overlap are not frames of one scan.
                    if (k > 0 && t < ft.ends.back()) ft.fault = FrameTimes::Fault::overlap;
                    // This overwrites the previous end (or the initial start), so a gap between
                    // frames is kept rather than closed.
                    ft.tp.back() = t;
                }
            }
            // Frames of no time (or less) would put midpoints on one another.
            if (ft.fault == FrameTimes::Fault::none && duration <= 0) ft.fault = FrameTimes::Fault::no_time;
            if (ft.fault == FrameTimes::Fault::none) {
                ft.tp.push_back(next_frame_time(ft.tp.back(), duration));
                ft.ends.push_back(ft.tp.back());
            }
        }
        // Called before the break, so the frame that faulted is still reported.
        if (each) each(ft, k);
        if (ft.fault != FrameTimes::Fault::none) break;
    }
    return ft;
}
