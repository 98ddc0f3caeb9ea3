// Charts: curves and points over numbered axes, a few lines of text, and the
// chart written as PNG, SVG or PDF. The drawing library stays behind this
// header, as in plot.h.
#pragma once

#include "error.h"
#include "plot.h"

#include <string>
#include <vector>

class OutFile;

namespace plot {

// How a point is marked: filled for points a fit used, hollow for the others.
enum class Marker { none, filled, hollow };

// One curve: points joined by a line (where line is set) and marked one by
// one. Points with a coordinate that is not finite are left out.
struct Curve {
    std::string label; // shown in the legend when not empty
    std::vector<double> x, y;
    std::vector<Marker> marks; // per point; empty: no markers
    bool line = true;
    bool dashed = false;
    Rgb colour{0, 0, 0};
};

// One plot area with its axes.
struct Panel {
    std::string title, x_label, y_label;
    std::vector<Curve> series;
    std::vector<std::string> notes; // lines of text in the upper left corner
};

// Panels side by side, each of equal width.
struct Chart {
    int width = 1200, height = 500; // pixels (points in SVG and PDF)
    std::vector<Panel> panels;
};

// Evenly spaced round values (1, 2 or 5 times a power of ten) covering lo..hi,
// about `count` of them; lo..hi is widened by its own size when flat. A
// range whose steps cannot be counted (values beyond a double's whole-number
// precision beside its size, or a size that is not finite) gets its two ends.
std::vector<double> chart_ticks(double lo, double hi, int count);

// Draws the chart into an output the caller opened (and commits). The error
// names the library's failure.
Status write_chart(OutFile& out, const Chart& chart, PictureFormat format);

} // namespace plot
