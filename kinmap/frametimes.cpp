#include "frametimes.h"

#include "analyze.h"
#include "blood.h"

FrameTimes read_frame_times(const std::string& study, int first, int n, double start,
                            const std::function<void(const FrameTimes&, int k)>& each)
{
    FrameTimes ft;
    ft.tp.assign(1, start);
    for (int k = 0; k < n; ++k) {
        dsr hdr;
        if (r_framehdr(study, first + k, hdr) < 0) {
            ft.fault = FrameTimes::Fault::unreadable;
        } else {
            const int duration = hdr.dime.dim[5];
            ft.durations.push_back(duration);
            // Frames of no time (or less) would put midpoints on one another.
            if (duration <= 0)
                ft.fault = FrameTimes::Fault::no_time;
            else
                ft.tp.push_back(next_frame_time(ft.tp.back(), duration));
        }
        if (each) each(ft, k);
        if (ft.fault != FrameTimes::Fault::none) break;
    }
    return ft;
}
