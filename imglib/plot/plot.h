// The plot adapter: turning one plane of physical values into a picture (the
// display window, the colour maps and the layout with its optional colour
// bar) and writing the picture to a file. The drawing and file libraries stay
// behind this header: a program includes only the suite's own types.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class OutFile;

namespace plot {

// Values at or below low show as the map's first colour, at or above high as
// its last.
struct Window {
    double low = 0.0, high = 1.0;
};
// The plane's own range, widened to include 0; an empty or flat range gives
// a window one unit wide above its value.
Window auto_window(const std::vector<double>& values);

enum class ColourMap { grey, hot, rainbow };
// "grey", "hot" or "rainbow"; false for any other name.
bool parse_colour_map(const std::string& name, ColourMap& map);

struct Rgb {
    uint8_t r, g, b;
};
// Colour of the position u in 0..1 (clamped) along the map.
Rgb colour(ColourMap map, double u);

// An 8-bit RGB picture, rows from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // width x height x 3
};

// The wid x hgt plane (row 0 first, as stored) enlarged zoom times, with row 0
// at the bottom so that the image's y axis points up. With a colour bar, a
// strip beside the image runs from the window's low (bottom) to its high
// (top) colour.
Picture render(const std::vector<double>& plane, int wid, int hgt, Window w, ColourMap map, int zoom,
               bool colour_bar);

// Picture file formats the adapter writes.
enum class PictureFormat { png };
// The format a file name asks for by its extension (".png", any case);
// nullopt for a name without one the adapter knows.
std::optional<PictureFormat> picture_format(const std::string& path);

// Writes the picture in the given format into an output the caller opened
// (and commits). The error names the library's failure.
Status write_picture(OutFile& out, const Picture& pic, PictureFormat format);

} // namespace plot
