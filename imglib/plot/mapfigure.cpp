/*
 * Lays out and draws a figure of image planes. map_figure_layout measures the title, edge marks,
 * plane captions, colour bar and window text, places them around a near-square grid of planes, and
 * returns every box with the figure's size. draw_map_figure builds that layout on a one-by-one
 * canvas used only for measuring, makes a canvas of the layout's size and draws each part at its
 * box. The bar comes from colour_bar_layout and draw_colour_bar, so its reserved room and its
 * drawing agree. The figure needs at least one plane, all planes the size of the first, and, with
 * several planes, a number for each.
 */
#include "mapfigure.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace plot {

namespace {

constexpr int kMargin = 10, kGap = 6, kBarGap = 14, kBarWidth = 16, kMinBar = 160;
constexpr double kTitle = 14.0, kCaption = 10.0, kWindowText = 11.0, kMark = 14.0;

// Rounding up keeps whole-unit positions from cutting into measured text.
int up(double v) { return static_cast<int>(std::ceil(v)); }

// The box of a mark of the text with its top left corner at (x, y); empty
// for no text.
Box mark_box(const Canvas& c, const std::string& text, double x, double y)
{
    if (text.empty()) return {};
    const TextSize t = c.measure(text, kMark);
    return {x, y, t.width, t.ascent + t.descent};
}

} // namespace

MapFigureLayout map_figure_layout(const Canvas& c, const MapFigure& f)
{
    MapFigureLayout l;
    const TextSize title = c.measure(f.title, kTitle), digits = c.measure("0", kCaption);
    l.title = {kMargin, kMargin, title.width, title.ascent + title.descent};
    const int title_bottom = up(l.title.bottom() + 10.0);
    // The edge marks take room beside the grid only where they are given.
    const Box top_mark = mark_box(c, f.marks.top, 0.0, title_bottom);
    const int top = f.marks.top.empty() ? title_bottom : up(top_mark.bottom() + 4.0);
    // The grid starts after the left mark's width plus a gap, and only when that mark is given.
    const int left = kMargin + (f.marks.left.empty() ? 0 : up(mark_box(c, f.marks.left, 0, 0).w + kGap));
    const bool montage = f.panels.size() > 1;
    // Captions take one line of digits with 2 above and below, and only in a grid of several
    // planes.
    const int caption = montage ? up(2.0 + digits.ascent + digits.descent + 2.0) : 0;
    const int n = static_cast<int>(f.panels.size());
    // The grid is near-square: 5 planes give 3 columns and 2 rows, and 4 planes give 2 by 2.
    const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    const int rows = (n + cols - 1) / cols;
    // Every plane is placed by the first plane's size.
    const int pw = f.panels[0].width, ph = f.panels[0].height;
    for (int i = 0; i < n; ++i) {
        // Planes are filled row by row, each row taking a plane's height, its caption and a gap.
        const int x = left + (i % cols) * (pw + kGap), y = top + (i / cols) * (ph + caption + kGap);
        l.panels.push_back({static_cast<double>(x), static_cast<double>(y), static_cast<double>(pw),
                            static_cast<double>(ph)});
        if (montage) {
            const double w = c.measure(std::to_string(f.numbers[static_cast<std::size_t>(i)]), kCaption).width;
            // Each caption is centred under its plane, 2 below it.
            l.captions.push_back({x + pw / 2.0 - w / 2.0, y + ph + 2.0, w, digits.ascent + digits.descent});
        }
    }
    const int grid_w = cols * pw + (cols - 1) * kGap, grid_h = rows * (ph + caption) + (rows - 1) * kGap;
    const double middle = top + grid_h / 2.0;
    l.left = mark_box(c, f.marks.left, kMargin, 0.0);
    // The side marks are centred vertically on the whole grid.
    l.left.y = middle - l.left.h / 2.0;
    l.right = mark_box(c, f.marks.right, left + grid_w + kGap, 0.0);
    l.right.y = middle - l.right.h / 2.0;
    l.top = top_mark;
    l.top.x = left + grid_w / 2.0 - top_mark.w / 2.0;
    l.bottom = mark_box(c, f.marks.bottom, 0.0, top + grid_h + 4.0);
    l.bottom.x = left + grid_w / 2.0 - l.bottom.w / 2.0;
    // The bar follows the right mark when there is one, otherwise the grid.
    const int bar_x = f.marks.right.empty() ? left + grid_w + kBarGap : up(l.right.right()) + kBarGap;
    // The bar runs beside the planes, and at least the length of its label.
    const int bar_h = std::max({grid_h - caption, kMinBar, up(c.measure(f.label, kColourBarText + 1.0).width)});
    l.bar = colour_bar_layout(c, bar_x, top, kBarWidth, bar_h, f.window, f.label);
    // The window text goes below the lowest part, counting the bar's frame one unit beyond it.
    const double bottom = std::max({static_cast<double>(top + grid_h), l.bar.bar.bottom() + 1.0, l.bar.numbers.bottom(),
                                    l.bar.label.bottom(), l.bottom.bottom()});
    const TextSize window = c.measure(f.window_text, kWindowText);
    l.window_text = {kMargin, bottom + 8.0, window.width, window.ascent + window.descent};
    l.height = up(l.window_text.bottom() + 6.0);
    l.width = up(std::max({l.bar.label.right(), l.bar.numbers.right(), static_cast<double>(left + grid_w),
                           l.title.right(), l.window_text.right(), l.top.right(), l.bottom.right()}) +
                 kMargin);
    return l;
}

std::unique_ptr<Canvas> draw_map_figure(const MapFigure& f)
{
    const Rgb ink{0, 0, 0};
    // Measuring is all the layout needs, so a one-by-one canvas serves.
    const MapFigureLayout l = map_figure_layout(Canvas(1, 1), f);
    auto c = std::make_unique<Canvas>(l.width, l.height);
    c->text(f.title, l.title.x, l.title.y + c->measure(f.title, kTitle).ascent, kTitle, Align::left, ink);
    const double caption_ascent = c->measure("0", kCaption).ascent;
    for (std::size_t i = 0; i < f.panels.size(); ++i) {
        const Box& b = l.panels[i];
        const int x = static_cast<int>(b.x), y = static_cast<int>(b.y);
        c->picture(f.panels[i], x, y);
        // A thin frame: the window's top colour may be the ground's white.
        c->frame(x - 1, y - 1, b.w + 2, b.h + 2, Rgb{160, 160, 160});
        // Captions exist only for a grid of several planes, so their drawing depends on them.
        if (!l.captions.empty())
            c->text(std::to_string(f.numbers[i]), l.captions[i].x, l.captions[i].y + caption_ascent, kCaption,
                    Align::left, ink);
    }
    // Every mark's baseline is its box top plus the ascent of "L" at mark size.
    const double mark_ascent = c->measure("L", kMark).ascent;
    const std::pair<const std::string*, const Box*> marks[] = {
        {&f.marks.left, &l.left}, {&f.marks.right, &l.right}, {&f.marks.top, &l.top}, {&f.marks.bottom, &l.bottom}};
    for (const auto& [text, box] : marks)
        if (!text->empty()) c->text(*text, box->x, box->y + mark_ascent, kMark, Align::left, ink);
    const Box& bar = l.bar.bar;
    // The bar is drawn at the layout's box, so draw_colour_bar's own layout matches the room
    // reserved here.
    draw_colour_bar(*c, static_cast<int>(bar.x), static_cast<int>(bar.y), static_cast<int>(bar.w),
                    static_cast<int>(bar.h), f.window, f.map, f.label);
    c->text(f.window_text, l.window_text.x, l.window_text.y + c->measure(f.window_text, kWindowText).ascent,
            kWindowText, Align::left, ink);
    return c;
}

} // namespace plot
