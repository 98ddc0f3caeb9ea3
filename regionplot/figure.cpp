#include "figure.h"

#include "plasma.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace regions {

std::optional<LineEnds> fit_line_ends(const std::vector<double>& x, const std::vector<bool>& in_fit, double slope,
                                      double intercept)
{
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t k = 0; k < x.size() && k < in_fit.size(); ++k)
        if (in_fit[k] && std::isfinite(x[k])) {
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
    if (lo > hi) return std::nullopt;
    return LineEnds{lo, intercept + slope * lo, hi, intercept + slope * hi};
}

std::string reference_fault(const std::vector<refmap::RefRecord>& recs, const refmap::RefCurve& ref,
                            const refmap::FitWindow& win)
{
    char text[200];
    auto fault = [&](std::size_t i, const char* what, double v, const char* why) {
        std::snprintf(text, sizeof text, "frame %zu: %s %g%s", i + 1, what, v, why);
        return std::string(text);
    };
    for (std::size_t i = 0; i < recs.size(); ++i) {
        if (!std::isfinite(recs[i].dt)) return fault(i, "duration", recs[i].dt, "");
        if (!std::isfinite(recs[i].t)) return fault(i, "time", recs[i].t, "");
        if (!std::isfinite(recs[i].cref)) return fault(i, "reference value", recs[i].cref, "");
        if (i < ref.cref.size() && (!std::isfinite(ref.decay[i]) || !std::isfinite(ref.cref[i]) ||
                                    !std::isfinite(ref.iref[i]) || !std::isfinite(ref.y[i])))
            return fault(i, "reference value", recs[i].cref, ", out of range once decay-corrected and integrated");
    }
    if (!win.valid) return "";
    for (int l = 0; l < win.nfit; ++l) {
        const auto m = static_cast<std::size_t>(win.first + l);
        if (win.ki && recs[m].cref == 0.0) return fault(m, "reference value", 0.0, " in the Ki fit window");
    }
    // A curve of 0 up to the window's end gives abscissae of 0: no slope.
    bool all_zero = true;
    for (int m = 0; m < win.first + win.nfit; ++m) all_zero = all_zero && recs[static_cast<std::size_t>(m)].cref == 0.0;
    if (all_zero) {
        std::snprintf(text, sizeof text, "frames 1 to %d: the reference curve is 0 throughout: no slope",
                      win.first + win.nfit);
        return text;
    }
    for (double w : win.weight)
        if (!std::isfinite(w)) {
            std::snprintf(text, sizeof text, "frames %d to %d: the Ki abscissae are the same for every frame of the fit window",
                          win.first + 1, win.first + win.nfit);
            return text;
        }
    return "";
}

std::vector<double> contiguous_starts(const std::vector<int>& durations, int first, double start)
{
    std::vector<double> t(durations.size(), start);
    const auto f = static_cast<std::size_t>(first - 1);
    if (f >= durations.size()) return t;
    for (std::size_t k = f + 1; k < durations.size(); ++k) t[k] = kinetics::next_frame_time(t[k - 1], durations[k - 1]);
    for (std::size_t k = f; k-- > 0;) t[k] = t[k + 1] - durations[k] * 0.016666666666666666;
    return t;
}

} // namespace regions
