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

// The values at the fractions (0 to 1) of the finite values' order,
// interpolated linearly between neighbours in that order (numpy's default
// percentiles); NaN for each when no value is finite.
std::vector<double> quantiles(std::vector<double> values, const std::vector<double>& fractions);
// The window from the low to the high fraction of the finite values, which
// a few extreme voxels do not stretch; flat or empty as auto_window.
Window quantile_window(const std::vector<double>& values, double low, double high);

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

// Tick values for an axis or colour bar from low to high, the one rule of
// every figure: the multiples of a step of 1, 2, 2.5 or 5 times a power of
// ten that lie in the range, the step chosen so that there are at most `most`
// (at least 2) of them.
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

// A rectangle on a canvas: its top left corner and its size (pixels).
struct Box {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
};

// What a line of text takes at a size: its advance, and the face's ascent
// above and descent below the baseline.
struct TextSize {
    double width = 0.0, ascent = 0.0, descent = 0.0;
};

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
    // A polyline through the points, solid or dashed.
    void line(const std::vector<Point>& path, Rgb colour, double width, bool dashed = false);
    // A round mark of the radius at each point: filled, or a ring on white.
    void marks(const std::vector<Point>& at, Rgb colour, double radius, bool filled);
    // UTF-8 text of the size (pixels) in a sans-serif face. Horizontal text
    // sits on its baseline at y, aligned at x; upright text (reading upwards)
    // is centred on y with its top at x.
    void text(const std::string& utf8, double x, double y, double size, Align align, Rgb colour);
    void upright_text(const std::string& utf8, double x, double y, double size, Rgb colour);
    // The room the text takes at the size.
    TextSize measure(const std::string& utf8, double size) const;
    // Drawing after clip() shows only inside the rectangle, until unclip().
    void clip(const Box& area);
    void unclip();

    // Writes the drawing in the given format into an output the caller
    // opened (and commits). The error names Cairo's failure.
    Status write(OutFile& out, PictureFormat format) const;

private:
    struct Impl;
    int width_, height_;
    std::unique_ptr<Impl> impl_;
};

// How a point is marked: filled for points a fit used, hollow for the others.
enum class Marker { none, filled, hollow };

// One curve of a plot: points joined by a line (where line is set; a point
// with a coordinate that is not finite is left out and breaks the line) and
// marked one by one.
struct Curve {
    std::string label; // shown in a chart's legend when not empty
    std::vector<double> x, y;
    std::vector<Marker> marks; // per point; empty: no markers
    bool line = true;
    bool dashed = false;
    Rgb colour{0, 0, 0};
};

// A plot area: the rectangle (left, top, width, height) on the canvas, the
// data ranges it shows and the steps of their ticks (0: those of
// ticks(low, high, 6)).
struct Axes {
    double left, top, width, height;
    double x_low, x_high, y_low, y_high;
    double x_step = 0.0, y_step = 0.0;
    // The canvas position of the data point (x, y).
    Point at(double x, double y) const;
    Box area() const { return {left, top, width, height}; }
    Ticks x_ticks() const;
    Ticks y_ticks() const;
};
// The area at (left, top, width, height) showing every finite point of the
// curves, each range widened to whole steps of ticks(low, high, 6) of the
// data (0 included where the data do not reach it by far; a flat range
// widened by a tenth of its value each way, one unit at 0).
Axes axes_for(const std::vector<Curve>& curves, double left, double top, double width, double height);

// The axes' text size (pixels).
inline constexpr double kAxisText = 11.0;
// The room the axes' ticks, numbers and labels take outside the area (the
// last number on the x axis reaches right of it).
struct AxesRoom {
    double left = 0.0, below = 0.0, right = 0.0;
};
AxesRoom axes_room(const Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label);
// The area's frame with numbered ticks on the left and bottom edges and the
// axis labels outside them, within axes_room of the area.
void draw_axes(Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label);
// The curve drawn in the area, clipped to it.
void draw_curve(Canvas& c, const Axes& a, const Curve& s);

// A vertical colour bar: the strip, its ticks of ticks(low, high, 6) on
// its right edge with their numbers, and the label (quantity and units)
// upright beyond them, centred on the strip.
struct ColourBarLayout {
    Box bar;     // the strip
    Box numbers; // the ticks and their numbers
    Box label;   // the upright label
};
inline constexpr double kColourBarText = 11.0;
ColourBarLayout colour_bar_layout(const Canvas& c, int x, int y, int w, int h, Window win, const std::string& label);
// The bar in the rectangle (x, y, w, h): the window's high colour at the top
// row, its low colour at the bottom row. Each tick sits on the bar row whose
// colour is its value's.
void draw_colour_bar(Canvas& c, int x, int y, int w, int h, Window win, ColourMap map, const std::string& label);
// The bar row (0 at the top, h rows) that shows value v of the window.
int colour_bar_row(double v, Window win, int h);

} // namespace plot
