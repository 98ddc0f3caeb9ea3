// Charts drawn with Cairo.
#include "chart.h"

#include "fileio.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace plot {

namespace {

constexpr double kFont = 13.0;
constexpr double kMargin = 12.0;

struct Range {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    void take(double v)
    {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

cairo_status_t write_stream(void* closure, const unsigned char* data, unsigned int length)
{
    auto* f = static_cast<std::FILE*>(closure);
    return std::fwrite(data, 1, length, f) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void text_at(cairo_t* cr, const std::string& s, double x, double y, double ax, double ay)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - e.x_advance * ax, y + kFont * (0.8 - ay));
    cairo_show_text(cr, s.c_str());
}

double text_width(cairo_t* cr, const std::string& s)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

void set_colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void draw_panel(cairo_t* cr, const Panel& p, double x0, double y0, double w, double h)
{
    Range rx, ry;
    for (const Curve& s : p.series)
        for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i)
            if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) {
                rx.take(s.x[i]);
                ry.take(s.y[i]);
            }
    if (rx.lo > rx.hi) rx = {0.0, 1.0};
    if (ry.lo > ry.hi) ry = {0.0, 1.0};
    const std::vector<double> tx = chart_ticks(rx.lo, rx.hi, 6), ty = chart_ticks(ry.lo, ry.hi, 6);
    const double xlo = tx.front(), xhi = tx.back(), ylo = ty.front(), yhi = ty.back();
    const double ystep = ty.size() > 1 ? ty[1] - ty[0] : 1.0, xstep = tx.size() > 1 ? tx[1] - tx[0] : 1.0;

    double label_w = 0.0;
    for (double v : ty) label_w = std::max(label_w, text_width(cr, tick_label(v, ystep)));
    // Plot area: title above, tick labels and axis label left and below.
    const double left = x0 + kMargin + kFont * 1.5 + label_w + 8.0;
    const double right = x0 + w - kMargin;
    const double top = y0 + kMargin + kFont * 2.0;
    const double bottom = y0 + h - kMargin - kFont * 3.0;
    auto px = [&](double v) { return left + (v - xlo) / (xhi - xlo) * (right - left); };
    auto py = [&](double v) { return bottom - (v - ylo) / (yhi - ylo) * (bottom - top); };

    cairo_set_source_rgb(cr, 0, 0, 0);
    text_at(cr, p.title, (left + right) / 2, y0 + kMargin, 0.5, 0.0);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_stroke(cr);
    for (double v : tx) {
        cairo_move_to(cr, px(v), bottom);
        cairo_line_to(cr, px(v), bottom + 5);
        cairo_stroke(cr);
        text_at(cr, tick_label(v, xstep), px(v), bottom + 7, 0.5, 0.0);
    }
    for (double v : ty) {
        cairo_move_to(cr, left - 5, py(v));
        cairo_line_to(cr, left, py(v));
        cairo_stroke(cr);
        text_at(cr, tick_label(v, ystep), left - 7, py(v), 1.0, 0.5);
    }
    text_at(cr, p.x_label, (left + right) / 2, bottom + 9 + kFont * 1.2, 0.5, 0.0);
    cairo_save(cr);
    cairo_translate(cr, x0 + kMargin, (top + bottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    text_at(cr, p.y_label, 0, 0, 0.5, 0.0);
    cairo_restore(cr);

    cairo_save(cr);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_clip(cr);
    for (const Curve& s : p.series) {
        const std::size_t n = std::min(s.x.size(), s.y.size());
        set_colour(cr, s.colour);
        if (s.line) {
            const double dash[] = {6.0, 4.0};
            cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
            cairo_set_line_width(cr, 1.5);
            bool open = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) {
                    open = false;
                    continue;
                }
                if (open)
                    cairo_line_to(cr, px(s.x[i]), py(s.y[i]));
                else
                    cairo_move_to(cr, px(s.x[i]), py(s.y[i]));
                open = true;
            }
            cairo_stroke(cr);
            cairo_set_dash(cr, nullptr, 0, 0);
        }
        for (std::size_t i = 0; i < n && i < s.marks.size(); ++i) {
            if (s.marks[i] == Marker::none || !std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
            cairo_new_path(cr);
            cairo_arc(cr, px(s.x[i]), py(s.y[i]), 3.5, 0, 2 * M_PI);
            if (s.marks[i] == Marker::filled) {
                cairo_fill(cr);
            } else {
                cairo_set_source_rgb(cr, 1, 1, 1);
                cairo_fill_preserve(cr);
                set_colour(cr, s.colour);
                cairo_set_line_width(cr, 1.2);
                cairo_stroke(cr);
            }
        }
    }
    cairo_restore(cr);

    // Notes in the upper left, the legend in the lower right, on white.
    double ny = top + 4;
    for (const std::string& note : p.notes) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        text_at(cr, note, left + 6, ny, 0.0, 0.0);
        ny += kFont * 1.25;
    }
    int shown = 0;
    for (const Curve& s : p.series) shown += !s.label.empty();
    double ly = bottom - 6 - shown * kFont * 1.25;
    for (const Curve& s : p.series) {
        if (s.label.empty()) continue;
        const double tw = text_width(cr, s.label);
        set_colour(cr, s.colour);
        const double lx = right - 8 - tw - 26;
        const double cy = ly + kFont * 0.5;
        if (s.line) {
            cairo_set_line_width(cr, 1.5);
            const double dash[] = {6.0, 4.0};
            cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
            cairo_move_to(cr, lx, cy);
            cairo_line_to(cr, lx + 20, cy);
            cairo_stroke(cr);
            cairo_set_dash(cr, nullptr, 0, 0);
        } else {
            cairo_new_path(cr);
            cairo_arc(cr, lx + 10, cy, 3.5, 0, 2 * M_PI);
            cairo_fill(cr);
        }
        text_at(cr, s.label, lx + 26, ly, 0.0, 0.0);
        ly += kFont * 1.25;
    }
}

// Cairo and fontconfig keep their font caches for the life of the process;
// they are handed back at exit, so that a leak check sees only the suite's
// own allocations.
void release_font_caches()
{
    cairo_debug_reset_static_data();
    FcFini();
}

void draw(cairo_t* cr, const Chart& c)
{
    static const bool registered = std::atexit(release_font_caches) == 0;
    (void)registered;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kFont);
    const double pw = c.panels.empty() ? c.width : static_cast<double>(c.width) / c.panels.size();
    for (std::size_t i = 0; i < c.panels.size(); ++i) draw_panel(cr, c.panels[i], i * pw, 0.0, pw, c.height);
}

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

} // namespace

std::vector<double> chart_ticks(double lo, double hi, int count)
{
    if (!(hi > lo)) {
        const double d = lo == 0.0 ? 1.0 : std::fabs(lo) * 0.1;
        lo -= d;
        hi += d;
    }
    if (!(hi > lo) || !std::isfinite(hi - lo)) return {lo, hi};
    const double raw = (hi - lo) / std::clamp(count, 1, static_cast<int>(kMostTicks) - 1);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    std::vector<double> t = tick_multiples(std::floor(lo / step), std::ceil(hi / step), step);
    // Values too large beside their range to count in steps: the ends alone.
    if (t.size() < 2) return {lo, hi};
    return t;
}

Status write_chart(OutFile& out, const Chart& chart, PictureFormat format)
{
    std::FILE* f = out.stream();
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface;
    switch (format) {
    case PictureFormat::png:
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, chart.width, chart.height));
        break;
    case PictureFormat::svg:
        surface.reset(cairo_svg_surface_create_for_stream(write_stream, f, chart.width, chart.height));
        break;
    case PictureFormat::pdf:
        surface.reset(cairo_pdf_surface_create_for_stream(write_stream, f, chart.width, chart.height));
        break;
    }
    {
        std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
        draw(cr.get(), chart);
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            return Error{out.target() + ": " + cairo_status_to_string(cairo_status(cr.get()))};
    }
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (format == PictureFormat::png)
        st = cairo_surface_write_to_png_stream(surface.get(), write_stream, f);
    cairo_surface_finish(surface.get());
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface.get());
    if (st != CAIRO_STATUS_SUCCESS) return Error{out.target() + ": " + cairo_status_to_string(st)};
    return ok_status();
}

} // namespace plot
