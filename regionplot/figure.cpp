/*
 * Works out, from plain vectors, the segment of the fitted line across the fit's own points, the
 * refusal text for a reference curve that is 0 from frame 1 to the fit window's end, and the start
 * of every frame when frames follow one another without gaps.
 */
#include "figure.h"

#include "plasma.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace regions {

std::optional<LineEnds> fit_line_ends(const std::vector<double>& x, const std::vector<bool>& in_fit, double slope,
                                      double intercept)
{
    // lo and hi start past any finite value, so lo > hi holds only when no marked finite point was
    // seen; x = {1, NaN, 3} all in the fit gives ends at 1 and 3.
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t k = 0; k < x.size() && k < in_fit.size(); ++k)
        if (in_fit[k] && std::isfinite(x[k])) {
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
    if (lo > hi) return std::nullopt;
    return LineEnds{lo, intercept + slope * lo, hi, intercept + slope * hi};
}

std::string zero_curve_refusal(const std::vector<kinetics::RefRecord>& recs, const kinetics::FitWindow& win)
{
    if (!win.valid) return "";
    // A curve of 0 up to the window's end gives abscissae of 0: no slope.
    for (int m = 0; m < win.first + win.nfit; ++m)
        if (recs[static_cast<std::size_t>(m)].cref != 0.0) return "";
    char text[200];
    std::snprintf(text, sizeof text, "frames 1 to %d: the reference curve is 0 throughout: no slope",
                  win.first + win.nfit);
    return text;
}

std::vector<double> contiguous_starts(const std::vector<int>& durations, int first, double start)
{
    std::vector<double> t(durations.size(), start);
    const auto f = static_cast<std::size_t>(first - 1);
    if (f >= durations.size()) return t;
    for (std::size_t k = f + 1; k < durations.size(); ++k) t[k] = kinetics::next_frame_time(t[k - 1], durations[k - 1]);
    // Frames before `first` are filled backwards: each start is the next frame's start less its
    // own duration times 1/60.
    for (std::size_t k = f; k-- > 0;) t[k] = t[k + 1] - durations[k] * 0.016666666666666666;
    return t;
}

} // namespace regions
