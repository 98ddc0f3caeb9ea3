// Charts: panels of curves over numbered axes, a few lines of text, and the
// chart written as PNG, SVG or PDF, all drawn on a Canvas.
#pragma once

#include "error.h"
#include "plot.h"

#include <string>
#include <vector>

class OutFile;

namespace plot {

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

// Where a panel's parts lie: the title above the area, the axes with their
// numbers and labels, the notes in the area's upper left corner and the
// legend in its lower right.
struct PanelLayout {
    Box panel, title, notes, legend, labels; // labels: the area with the axes' room
    Axes axes;
};
// The chart's size is its own, taller where a panel's notes and legend
// would not fit one above the other in its area.
struct ChartLayout {
    int width = 0, height = 0;
    std::vector<PanelLayout> panels;
};
ChartLayout chart_layout(const Canvas& c, const Chart& chart);

// Draws the chart into an output the caller opened (and commits). The error
// names the library's failure.
Status write_chart(OutFile& out, const Chart& chart, PictureFormat format);

} // namespace plot
