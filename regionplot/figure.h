// What regionplot draws, worked out apart from the drawing: the ends of a
// fitted line, the checks of a reference curve, the frames of the
// time-activity panel. Plain functions over plain data.
#pragma once

#include "logan.h"

#include <optional>
#include <string>
#include <vector>

namespace regions {

// The fitted line y = intercept + slope x across the fit's own points: from
// the smallest to the largest finite x of the points marked in_fit, none
// when there is no such point. Points outside the fit window do not stretch it.
struct LineEnds {
    double x0, y0, x1, y1;
};
std::optional<LineEnds> fit_line_ends(const std::vector<double>& x, const std::vector<bool>& in_fit, double slope,
                                      double intercept);

// The refusal of a reference curve of 0 from the first frame to the fit
// window's end, which gives no abscissa and so no slope to plot; "" for any
// other curve. The numbers refmap itself refuses are refused in the set-up
// (kinetics::reference_setup).
std::string zero_curve_refusal(const std::vector<kinetics::RefRecord>& recs, const kinetics::FitWindow& win);

// Start (min) of every frame 1..durations.size() when frames run one after
// another and frame `first` (from 1) starts at start: frames before it end
// where the next begins.
std::vector<double> contiguous_starts(const std::vector<int>& durations, int first, double start);

} // namespace regions
