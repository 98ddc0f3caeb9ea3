// Figures through Cairo: a drawing is recorded once and replayed onto a PNG
// image, an SVG or a PDF surface when it is written, so every format shows
// the same drawing.
#include "plot.h"

#include "fileio.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace plot {

struct Canvas::Impl {
    cairo_surface_t* recording = nullptr;
    cairo_t* cr = nullptr;
    // The pictures' surfaces, which the recording refers to until it is gone.
    std::vector<cairo_surface_t*> images;

    ~Impl()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(recording);
        for (cairo_surface_t* s : images) cairo_surface_destroy(s);
    }
};

namespace {

void set_colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void set_font(cairo_t* cr, double size)
{
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

cairo_status_t to_stream(void* closure, const unsigned char* data, unsigned int length)
{
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                     : CAIRO_STATUS_WRITE_ERROR;
}

} // namespace

Canvas::Canvas(int width, int height) : width_(width), height_(height), impl_(std::make_unique<Impl>())
{
    const cairo_rectangle_t extents{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
    impl_->recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR, &extents);
    impl_->cr = cairo_create(impl_->recording);
    cairo_set_source_rgb(impl_->cr, 1.0, 1.0, 1.0);
    cairo_paint(impl_->cr);
}

Canvas::~Canvas() = default;

void Canvas::picture(const Picture& pic, int x, int y)
{
    if (pic.width <= 0 || pic.height <= 0) return;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pic.width, pic.height);
    impl_->images.push_back(s);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return; // reported by write()
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int row = 0; row < pic.height; ++row) {
        auto* out = reinterpret_cast<uint32_t*>(data + static_cast<std::size_t>(row) * stride);
        const uint8_t* in = &pic.rgb[static_cast<std::size_t>(row) * pic.width * 3];
        for (int col = 0; col < pic.width; ++col, in += 3)
            out[col] = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    }
    cairo_surface_mark_dirty(s);
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    cairo_set_source_surface(cr, s, x, y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, x, y, pic.width, pic.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Canvas::fill(double x, double y, double w, double h, Rgb colour)
{
    set_colour(impl_->cr, colour);
    cairo_rectangle(impl_->cr, x, y, w, h);
    cairo_fill(impl_->cr);
}

void Canvas::frame(double x, double y, double w, double h, Rgb colour)
{
    set_colour(impl_->cr, colour);
    cairo_set_line_width(impl_->cr, 1.0);
    cairo_rectangle(impl_->cr, x + 0.5, y + 0.5, w - 1.0, h - 1.0);
    cairo_stroke(impl_->cr);
}

void Canvas::line(const std::vector<Point>& path, Rgb colour, double width)
{
    if (path.size() < 2) return;
    cairo_t* cr = impl_->cr;
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, path[0].x, path[0].y);
    for (std::size_t i = 1; i < path.size(); ++i) cairo_line_to(cr, path[i].x, path[i].y);
    cairo_stroke(cr);
}

void Canvas::marks(const std::vector<Point>& at, Rgb colour, double radius, bool filled)
{
    cairo_t* cr = impl_->cr;
    set_colour(cr, colour);
    cairo_set_line_width(cr, 1.0);
    for (const Point& p : at) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, p.x, p.y, radius, 0.0, 2.0 * std::numbers::pi);
        if (filled) cairo_fill(cr);
        else cairo_stroke(cr);
    }
}

void Canvas::text(const std::string& utf8, double x, double y, double size, Align align, Rgb colour)
{
    cairo_t* cr = impl_->cr;
    set_font(cr, size);
    const double w = text_width(utf8, size);
    const double dx = align == Align::left ? 0.0 : align == Align::centre ? -w / 2.0 : -w;
    set_colour(cr, colour);
    cairo_move_to(cr, x + dx, y);
    cairo_show_text(cr, utf8.c_str());
    cairo_new_path(cr);
}

void Canvas::upright_text(const std::string& utf8, double x, double y, double size, Rgb colour)
{
    cairo_t* cr = impl_->cr;
    set_font(cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_save(cr);
    // Rotated a quarter turn to the left: the baseline runs upwards, the
    // ascent to the left, so the text's top is at x.
    cairo_translate(cr, x + fe.ascent, y + text_width(utf8, size) / 2.0);
    cairo_rotate(cr, -std::numbers::pi / 2.0);
    set_colour(cr, colour);
    cairo_move_to(cr, 0.0, 0.0);
    cairo_show_text(cr, utf8.c_str());
    cairo_new_path(cr);
    cairo_restore(cr);
}

double Canvas::text_width(const std::string& utf8, double size) const
{
    set_font(impl_->cr, size);
    cairo_text_extents_t te;
    cairo_text_extents(impl_->cr, utf8.c_str(), &te);
    return te.x_advance;
}

Status Canvas::write(OutFile& out, PictureFormat format) const
{
    cairo_status_t status = cairo_status(impl_->cr);
    for (cairo_surface_t* s : impl_->images)
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(s);
    if (status == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(impl_->recording);
        cairo_surface_t* target = nullptr;
        switch (format) {
        case PictureFormat::png:
            target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
            break;
        case PictureFormat::svg:
            target = cairo_svg_surface_create_for_stream(to_stream, out.stream(), width_, height_);
            break;
        case PictureFormat::pdf:
            target = cairo_pdf_surface_create_for_stream(to_stream, out.stream(), width_, height_);
            break;
        }
        cairo_t* cr = cairo_create(target);
        cairo_set_source_surface(cr, impl_->recording, 0.0, 0.0);
        cairo_paint(cr);
        status = cairo_status(cr);
        cairo_destroy(cr);
        if (status == CAIRO_STATUS_SUCCESS && format == PictureFormat::png)
            status = cairo_surface_write_to_png_stream(target, to_stream, out.stream());
        cairo_surface_finish(target); // SVG and PDF write their last bytes here
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(target);
        cairo_surface_destroy(target);
    }
    if (status != CAIRO_STATUS_SUCCESS)
        return Error{"Cairo failed to write " + out.target() + ": " + cairo_status_to_string(status)};
    return ok_status();
}

Point Axes::at(double x, double y) const
{
    return {left + (x - x_low) / (x_high - x_low) * width, top + height - (y - y_low) / (y_high - y_low) * height};
}

void draw_axes(Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label)
{
    constexpr Rgb ink{0, 0, 0};
    constexpr double size = 11.0, tick = 4.0;
    c.frame(std::floor(a.left), std::floor(a.top), std::ceil(a.width) + 1.0, std::ceil(a.height) + 1.0, ink);
    const Ticks xt = ticks(a.x_low, a.x_high, 7), yt = ticks(a.y_low, a.y_high, 6);
    const double bottom = a.top + a.height;
    for (double v : xt.values) {
        const double x = std::round(a.at(v, a.y_low).x) + 0.5;
        c.line({{x, bottom}, {x, bottom + tick}}, ink, 1.0);
        c.text(tick_label(v, xt.step), x, bottom + tick + size + 2.0, size, Align::centre, ink);
    }
    double widest = 0.0;
    for (double v : yt.values) {
        const double y = std::round(a.at(a.x_low, v).y) + 0.5;
        const std::string label = tick_label(v, yt.step);
        widest = std::max(widest, c.text_width(label, size));
        c.line({{a.left - tick, y}, {a.left, y}}, ink, 1.0);
        c.text(label, a.left - tick - 3.0, y + size * 0.35, size, Align::right, ink);
    }
    c.text(x_label, a.left + a.width / 2.0, bottom + tick + 2.0 * size + 10.0, size, Align::centre, ink);
    c.upright_text(y_label, a.left - tick - 3.0 - widest - 4.0 - size * 1.2, a.top + a.height / 2.0, size, ink);
}

namespace {

// The range [low, high] widened to whole steps of its ticks.
void widen(double& low, double& high)
{
    if (!(high > low)) high = low + 1.0;
    const double step = ticks(low, high, 6).step;
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;
}

} // namespace

Axes axes_for(const std::vector<Series>& series, double left, double top, double width, double height)
{
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Series& s : series)
        for (const Point& p : s.data)
            if (std::isfinite(p.x) && std::isfinite(p.y)) {
                x0 = std::min(x0, p.x);
                x1 = std::max(x1, p.x);
                y0 = std::min(y0, p.y);
                y1 = std::max(y1, p.y);
            }
    if (!(x1 >= x0)) x0 = x1 = y0 = y1 = 0.0;
    // A range that starts near 0 is shown from 0, where a reader expects it.
    if (x0 > 0.0 && x0 < 0.25 * x1) x0 = 0.0;
    if (y0 > 0.0 && y0 < 0.25 * y1) y0 = 0.0;
    widen(x0, x1);
    widen(y0, y1);
    return Axes{left, top, width, height, x0, x1, y0, y1};
}

void draw_series(Canvas& c, const Axes& a, const Series& s)
{
    std::vector<Point> at;
    for (const Point& p : s.data)
        if (std::isfinite(p.x) && std::isfinite(p.y)) at.push_back(a.at(p.x, p.y));
    if (s.joined) c.line(at, s.colour, 1.5);
    if (s.mark_radius > 0.0) c.marks(at, s.colour, s.mark_radius, false);
}

int colour_bar_row(double v, Window win, int h)
{
    const double u = (win.high - v) / (win.high - win.low);
    return static_cast<int>(std::lround(std::clamp(u, 0.0, 1.0) * (h - 1)));
}

namespace {

constexpr double bar_text = 11.0, bar_tick = 4.0;

// Where the upright label starts, right of the bar's edge.
double label_offset(const Canvas& c, const Ticks& t)
{
    double widest = 0.0;
    for (double v : t.values) widest = std::max(widest, c.text_width(tick_label(v, t.step), bar_text));
    return bar_tick + 4.0 + widest + 6.0;
}

} // namespace

int colour_bar_extent(Window win)
{
    const Canvas probe(1, 1);
    return static_cast<int>(std::ceil(label_offset(probe, ticks(win.low, win.high, 6)) + (bar_text + 1.0) * 1.4));
}

void draw_colour_bar(Canvas& c, int x, int y, int w, int h, Window win, ColourMap map, const std::string& label)
{
    constexpr Rgb ink{0, 0, 0};
    Picture strip;
    strip.width = w;
    strip.height = h;
    strip.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row) {
        const Rgb col = colour(map, h > 1 ? 1.0 - static_cast<double>(row) / (h - 1) : 1.0);
        for (int i = 0; i < w; ++i) {
            uint8_t* px = &strip.rgb[(static_cast<std::size_t>(row) * w + i) * 3];
            px[0] = col.r;
            px[1] = col.g;
            px[2] = col.b;
        }
    }
    c.picture(strip, x, y);
    c.frame(x - 1, y - 1, w + 2, h + 2, ink);
    const Ticks t = ticks(win.low, win.high, 6);
    for (double v : t.values) {
        const double row = y + colour_bar_row(v, win, h) + 0.5;
        c.line({{x + w + 1.0, row}, {x + w + 1.0 + bar_tick, row}}, ink, 1.0);
        c.text(tick_label(v, t.step), x + w + bar_tick + 4.0, row + bar_text * 0.35, bar_text, Align::left, ink);
    }
    c.upright_text(label, x + w + label_offset(c, t), y + h / 2.0, bar_text + 1.0, ink);
}

} // namespace plot
