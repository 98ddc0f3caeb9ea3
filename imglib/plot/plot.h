// The plot adapter: turning one plane of physical values into a picture (the
// display window, the colour maps and the layout with its optional colour
// bar), drawing figures (pictures, lines, points, text, axes and numbered
// colour bars) and writing either to a file. The drawing and file libraries
// (Cairo, libpng) stay behind this header: a program includes only the
// suite's own types.
#pragma once

#include "error.h"

#include <cstdint>
#include <memory>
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
enum class PictureFormat { png, svg, pdf };
// The format a file name asks for by its extension (".png", ".svg", ".pdf",
// any case); nullopt for a name without one the adapter knows.
std::optional<PictureFormat> picture_format(const std::string& path);

// Writes the picture in the given format into an output the caller opened
// (and commits): a PNG through libpng, an SVG or PDF page holding it pixel
// for pixel through Cairo. The error names the library's failure.
Status write_picture(OutFile& out, const Picture& pic, PictureFormat format);

// Tick values for an axis or colour bar from low to high: the multiples of a
// step of 1, 2, 2.5 or 5 times a power of ten that lie in the range, the
// step chosen so that there are at most `most` (at least 2) of them.
struct Ticks {
    std::vector<double> values;
    double step = 1.0;
};
// A range whose ticks cannot be counted (its values so large beside its
// size that a step is below their precision, or not finite) gets its two
// ends as ticks, with their distance as the step.
Ticks ticks(double low, double high, int most);

// The most ticks an axis or bar is given: beyond it a range is absurd.
inline constexpr long long kMostTicks = 1000;

// The multiples k x step for whole k from kfirst to klast, or none when
// they are more than kMostTicks or k cannot be counted exactly in a double.
std::vector<double> tick_multiples(double kfirst, double klast, double step);
// A tick value written with as many decimals as its step needs ("0.25", "3").
std::string tick_label(double value, double step);

struct Point {
    double x, y;
};
enum class Align { left, centre, right };

// A drawing of width x height pixels on a white ground, x to the right and y
// down, kept until it is written: as PNG at that size, as an SVG or PDF page
// of that many points. Lines and text are anti-aliased; pictures are placed
// pixel for pixel.
class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // The picture with its top left corner at pixel (x, y).
    void picture(const Picture& pic, int x, int y);
    // A filled rectangle, and the outline of one (line width 1, crisp on
    // whole pixel coordinates).
    void fill(double x, double y, double w, double h, Rgb colour);
    void frame(double x, double y, double w, double h, Rgb colour);
    // A polyline through the points.
    void line(const std::vector<Point>& path, Rgb colour, double width);
    // A round mark of the radius at each point, filled or as a ring.
    void marks(const std::vector<Point>& at, Rgb colour, double radius, bool filled);
    // UTF-8 text of the size (pixels) in a sans-serif face. Horizontal text
    // sits on its baseline at y, aligned at x; upright text (reading upwards)
    // is centred on y with its top at x.
    void text(const std::string& utf8, double x, double y, double size, Align align, Rgb colour);
    void upright_text(const std::string& utf8, double x, double y, double size, Rgb colour);
    // The width the text takes at the size.
    double text_width(const std::string& utf8, double size) const;

    // Writes the drawing in the given format into an output the caller
    // opened (and commits). The error names Cairo's failure.
    Status write(OutFile& out, PictureFormat format) const;

private:
    struct Impl;
    int width_, height_;
    std::unique_ptr<Impl> impl_;
};

// A plot area: the rectangle (left, top, width, height) on the canvas and
// the data ranges it shows.
struct Axes {
    double left, top, width, height;
    double x_low, x_high, y_low, y_high;
    // The canvas position of the data point (x, y).
    Point at(double x, double y) const;
};
// The area's frame with numbered ticks on the left and bottom edges and the
// axis labels outside them; needs about 50 pixels left of and 40 below the
// area.
void draw_axes(Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label);

// Data points of a line plot: joined by a line of width 1.5, marked with
// rings of the radius (none at 0), or both.
struct Series {
    std::vector<Point> data;
    Rgb colour{0, 0, 0};
    bool joined = true;
    double mark_radius = 0.0;
};
// The area at (left, top, width, height) showing every finite point of the
// series, its ranges widened to whole tick steps (0 included where the data
// do not reach it by far, a flat range one unit wide).
Axes axes_for(const std::vector<Series>& series, double left, double top, double width, double height);
// The series drawn in the area (points outside it are drawn as they fall).
void draw_series(Canvas& c, const Axes& a, const Series& s);

// A vertical colour bar in the rectangle (x, y, w, h): the window's high
// colour at the top row, its low colour at the bottom row, ticks of
// ticks(low, high, 6) on its right edge with their numbers, and the label
// (quantity and units) upright beyond them. Each tick sits on the bar row
// whose colour is its value's.
void draw_colour_bar(Canvas& c, int x, int y, int w, int h, Window win, ColourMap map, const std::string& label);
// The width the bar's ticks, numbers and label take right of the bar.
int colour_bar_extent(Window win);
// The bar row (0 at the top, h rows) that shows value v of the window.
int colour_bar_row(double v, Window win, int h);

} // namespace plot
