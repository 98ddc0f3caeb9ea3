// A map's figure: the title, one plane or a grid of planes (numbered under
// each in a grid), a numbered colour bar with the quantity and units beside
// them and the window below. Laid out by the room its texts measure, so
// that every text lies inside the figure and apart from the others, at any
// size of plane.
#pragma once

#include "plot.h"

#include <memory>
#include <string>
#include <vector>

namespace plot {

// Letters beside the grid of planes at the middle of each edge, which tell
// the side of the patient that the planes show there ("L", "R"); "" for none.
struct EdgeMarks {
    std::string left, right, top, bottom;
};

struct MapFigure {
    std::vector<Picture> panels; // the planes' pictures, at least one, all of one size
    std::vector<int> numbers;    // their plane numbers, shown when more than one
    std::string title, label, window_text;
    Window window;
    ColourMap map = ColourMap::grey;
    EdgeMarks marks = {};
};

struct MapFigureLayout {
    int width = 0, height = 0;
    Box title, window_text;
    std::vector<Box> panels, captions;
    Box left, right, top, bottom; // the edge marks (empty where none)
    ColourBarLayout bar;
};
MapFigureLayout map_figure_layout(const Canvas& c, const MapFigure& f);

// The figure drawn on a canvas of the layout's size.
std::unique_ptr<Canvas> draw_map_figure(const MapFigure& f);

} // namespace plot
