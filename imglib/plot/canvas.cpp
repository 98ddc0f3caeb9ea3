// Figures through Cairo: a drawing is kept as a list of steps and drawn
// onto a PNG image, an SVG or a PDF surface when it is written, so every
// format shows the same drawing. (Cairo's SVG surface keeps a recording
// surface painted onto it alive past its end: two such pages in one process
// leak. The steps are drawn on the page itself.)
#include "plot.h"

#include "fileio.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace plot {

struct Canvas::Impl {
    // A context on a pixel of its own, for measuring text.
    cairo_surface_t* scratch = nullptr;
    cairo_t* measure = nullptr;
    std::vector<std::function<void(cairo_t*)>> steps;
    // The pictures' surfaces, which the steps draw.
    std::vector<cairo_surface_t*> images;

    ~Impl()
    {
        cairo_destroy(measure);
        cairo_surface_destroy(scratch);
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

double advance(cairo_t* cr, const std::string& utf8, double size)
{
    set_font(cr, size);
    cairo_text_extents_t te;
    cairo_text_extents(cr, utf8.c_str(), &te);
    return te.x_advance;
}

cairo_status_t to_stream(void* closure, const unsigned char* data, unsigned int length)
{
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                     : CAIRO_STATUS_WRITE_ERROR;
}

} // namespace

Canvas::Canvas(int width, int height) : width_(width), height_(height), impl_(std::make_unique<Impl>())
{
    impl_->scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    impl_->measure = cairo_create(impl_->scratch);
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
    impl_->steps.push_back([s, x, y, w = pic.width, h = pic.height](cairo_t* cr) {
        cairo_save(cr);
        cairo_set_source_surface(cr, s, x, y);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
        cairo_restore(cr);
    });
}

void Canvas::fill(double x, double y, double w, double h, Rgb colour)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        set_colour(cr, colour);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
    });
}

void Canvas::frame(double x, double y, double w, double h, Rgb colour)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        set_colour(cr, colour);
        cairo_set_line_width(cr, 1.0);
        cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1.0, h - 1.0);
        cairo_stroke(cr);
    });
}

void Canvas::line(const std::vector<Point>& path, Rgb colour, double width, bool dashed)
{
    if (path.size() < 2) return;
    impl_->steps.push_back([=](cairo_t* cr) {
        set_colour(cr, colour);
        cairo_set_line_width(cr, width);
        const double dash[] = {6.0, 4.0};
        cairo_set_dash(cr, dash, dashed ? 2 : 0, 0.0);
        cairo_move_to(cr, path[0].x, path[0].y);
        for (std::size_t i = 1; i < path.size(); ++i) cairo_line_to(cr, path[i].x, path[i].y);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0.0);
    });
}

void Canvas::marks(const std::vector<Point>& at, Rgb colour, double radius, bool filled)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        cairo_set_line_width(cr, 1.2);
        for (const Point& p : at) {
            cairo_new_path(cr);
            cairo_arc(cr, p.x, p.y, radius, 0.0, 2.0 * std::numbers::pi);
            if (!filled) {
                // A ring hides what lies under it, so that it reads as hollow.
                cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
                cairo_fill_preserve(cr);
            }
            set_colour(cr, colour);
            if (filled) cairo_fill(cr);
            else cairo_stroke(cr);
        }
    });
}

void Canvas::text(const std::string& utf8, double x, double y, double size, Align align, Rgb colour)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        const double w = advance(cr, utf8, size);
        const double dx = align == Align::left ? 0.0 : align == Align::centre ? -w / 2.0 : -w;
        set_colour(cr, colour);
        cairo_move_to(cr, x + dx, y);
        cairo_show_text(cr, utf8.c_str());
        cairo_new_path(cr);
    });
}

void Canvas::upright_text(const std::string& utf8, double x, double y, double size, Rgb colour)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        const double w = advance(cr, utf8, size);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        cairo_save(cr);
        // Rotated a quarter turn to the left: the baseline runs upwards, the
        // ascent to the left, so the text's top is at x.
        cairo_translate(cr, x + fe.ascent, y + w / 2.0);
        cairo_rotate(cr, -std::numbers::pi / 2.0);
        set_colour(cr, colour);
        cairo_move_to(cr, 0.0, 0.0);
        cairo_show_text(cr, utf8.c_str());
        cairo_new_path(cr);
        cairo_restore(cr);
    });
}

TextSize Canvas::measure(const std::string& utf8, double size) const
{
    const double w = advance(impl_->measure, utf8, size);
    cairo_font_extents_t fe;
    cairo_font_extents(impl_->measure, &fe);
    return {w, fe.ascent, fe.descent};
}

void Canvas::clip(const Box& area)
{
    impl_->steps.push_back([=](cairo_t* cr) {
        cairo_reset_clip(cr);
        cairo_rectangle(cr, area.x, area.y, area.w, area.h);
        cairo_clip(cr);
    });
}

void Canvas::unclip()
{
    impl_->steps.push_back([](cairo_t* cr) { cairo_reset_clip(cr); });
}

Status Canvas::write(OutFile& out, PictureFormat format) const
{
    cairo_status_t status = cairo_status(impl_->measure);
    for (cairo_surface_t* s : impl_->images)
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(s);
    if (status == CAIRO_STATUS_SUCCESS) {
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
        cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
        cairo_paint(cr);
        for (const auto& step : impl_->steps) step(cr);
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

} // namespace plot
