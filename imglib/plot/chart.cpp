// Figures drawn on a Canvas: axes, curves, colour bars and charts of panels.
// Every number and label is placed by the room its text measures, so that
// nothing runs into its neighbour or off the drawing.
#include "chart.h"

#include <algorithm>
#include <cmath>

namespace plot {

namespace {

// Ink for frames, ticks, numbers and labels; curves and legend texts use their own colours
// instead.
constexpr Rgb kInk{0, 0, 0};
// Length of each tick mark; axes_room and colour_bar_layout add it to the numbers' room so that
// every number starts beyond its mark.
constexpr double kTick = 4.0;

// The full height a line of text takes, ascent above the baseline plus descent below it; every
// text box here is given this height.
double line_height(const TextSize& t) { return t.ascent + t.descent; }

// The widest of the tick numbers.
double widest_number(const Canvas& c, const Ticks& t, double size)
{
    // Starts at 0, so an empty tick list reserves no width for numbers.
    double widest = 0.0;
    for (double v : t.values) widest = std::max(widest, c.measure(tick_label(v, t.step), size).width);
    return widest;
}

// A range that shows something: a flat one widened by a tenth of its value
// each way (one unit at 0).
void open_range(double& low, double& high)
{
    // Only a flat range is opened. For example 5..5 becomes 4.5..5.5 and 0..0 becomes -1..1.
    if (high > low) return;
    const double d = low == 0.0 ? 1.0 : std::fabs(low) * 0.1;
    low -= d;
    high += d;
}

// The range widened to whole steps of its ticks; the step, or 0 where the
// ticks are the range's ends (a range too large beside its values to count
// in steps), which leave it as it is.
double widen(double& low, double& high)
{
    // The step is chosen as for six ticks. For example 0.3..9.7 gives a rough step of 1.88, so the
    // step is 2 and the range becomes 0..10. The 1e-9 keeps a bound already on a multiple from
    // being pushed a whole step outward by rounding.
    const double step = ticks(low, high, 6).step;
    const double l = std::floor(low / step + 1e-9) * step, h = std::ceil(high / step - 1e-9) * step;
    // A result that is not finite, does not grow, or fails to contain the old range is rejected.
    // The range then keeps its old ends and 0 is returned, so ticks_of falls back to ticks().
    if (!(std::isfinite(l) && std::isfinite(h) && h > l && l <= low && h >= high)) return 0.0;
    low = l;
    high = h;
    return step;
}

// The multiples of the step in the range; those of ticks(low, high, 6)
// without a step, or where the multiples cannot be counted.
Ticks ticks_of(double low, double high, double step)
{
    // For 0..10 with step 2 the multiples run from k = 0 to 5, giving 0, 2, 4, 6, 8 and 10. The
    // slack admits ends that rounding puts just outside.
    if (step > 0.0 && std::isfinite(step)) {
        const double slack = step * 1e-6;
        Ticks t{tick_multiples(std::ceil((low - slack) / step), std::floor((high + slack) / step), step), step};
        for (double& v : t.values)
            if (std::fabs(v) < slack) v = 0.0;
        // Fewer than two multiples cannot number an axis, so the general choice below is used.
        if (t.values.size() >= 2) return t;
    }
    return ticks(low, high, 6);
}

} // namespace

// Maps data to canvas coordinates, with y flipped because canvas y grows downward: y_low lands on
// top + height and y_high on top. Both ranges must be non-empty, which axes_for ensures through
// open_range.
Point Axes::at(double x, double y) const
{
    return {left + (x - x_low) / (x_high - x_low) * width, top + height - (y - y_low) / (y_high - y_low) * height};
}

// Uses the step that widen stored, so the ticks fall on the widened range's ends.
Ticks Axes::x_ticks() const { return ticks_of(x_low, x_high, x_step); }
Ticks Axes::y_ticks() const { return ticks_of(y_low, y_high, y_step); }

// Only finite pairs count, and points past the shorter of x and y are ignored.
Axes axes_for(const std::vector<Curve>& curves, double left, double top, double width, double height)
{
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Curve& s : curves)
        for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i)
            if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) {
                x0 = std::min(x0, s.x[i]);
                x1 = std::max(x1, s.x[i]);
                y0 = std::min(y0, s.y[i]);
                y1 = std::max(y1, s.y[i]);
            }
    // With no finite point the bounds are still infinite and the test fails. Every bound then
    // becomes 0, and open_range turns each range into -1..1.
    if (!(x1 >= x0)) x0 = x1 = y0 = y1 = 0.0;
    // A range that starts near 0 is shown from 0, where a reader expects it.
    if (x0 > 0.0 && x0 < 0.25 * x1) x0 = 0.0;
    if (y0 > 0.0 && y0 < 0.25 * y1) y0 = 0.0;
    // The ranges are opened before widen, so widen never sees an empty range.
    open_range(x0, x1);
    open_range(y0, y1);
    // For example y from 3 to 40: 3 is under a quarter of 40, so y0 becomes 0. The rough step is
    // 8, the first candidate of at least 8 is 10, and the axis runs 0..40 with step 10.
    const double xs = widen(x0, x1), ys = widen(y0, y1);
    return Axes{left, top, width, height, x0, x1, y0, y1, xs, ys};
}

// The room outside the area is derived from the ticks, which depend only on the ranges and steps.
// This is why layout_at can measure it before it knows the area's position and size.
AxesRoom axes_room(const Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label)
{
    const double line = line_height(c.measure("0", kAxisText));
    const Ticks xt = a.x_ticks(), yt = a.y_ticks();
    AxesRoom r;
    // Left room: tick, a gap of 3, the widest y number, and one text line plus 4 when there is a y
    // label.
    r.left = kTick + 3.0 + widest_number(c, yt, kAxisText) + (y_label.empty() ? 0.0 : 4.0 + line);
    // Room below: tick, a gap of 2, one line of numbers, and one more line plus 4 when there is an
    // x label.
    r.below = kTick + 2.0 + line + (x_label.empty() ? 0.0 : 4.0 + line);
    // The last number is centred on the right edge: half of it lies beyond.
    if (!xt.values.empty()) r.right = c.measure(tick_label(xt.values.back(), xt.step), kAxisText).width / 2.0;
    return r;
}

void draw_axes(Canvas& c, const Axes& a, const std::string& x_label, const std::string& y_label)
{
    const TextSize t = c.measure("0", kAxisText);
    const double line = line_height(t);
    // The frame is set on whole units and made one unit larger, so it encloses the area's edges.
    c.frame(std::floor(a.left), std::floor(a.top), std::ceil(a.width) + 1.0, std::ceil(a.height) + 1.0, kInk);
    const Ticks xt = a.x_ticks(), yt = a.y_ticks();
    const double bottom = a.top + a.height;
    for (double v : xt.values) {
        // Rounding then adding 0.5 puts each one-unit tick on a pixel centre.
        const double x = std::round(a.at(v, a.y_low).x) + 0.5;
        c.line({{x, bottom}, {x, bottom + kTick}}, kInk, 1.0);
        // Baseline = top of the text (below the tick plus a gap of 2) plus the ascent, matching
        // the room below that axes_room counts.
        c.text(tick_label(v, xt.step), x, bottom + kTick + 2.0 + t.ascent, kAxisText, Align::centre, kInk);
    }
    for (double v : yt.values) {
        const double y = std::round(a.at(a.x_low, v).y) + 0.5;
        c.line({{a.left - kTick, y}, {a.left, y}}, kInk, 1.0);
        // Adding half of (ascent - descent) to the tick's y centres the digits vertically on the
        // tick.
        c.text(tick_label(v, yt.step), a.left - kTick - 3.0, y + (t.ascent - t.descent) / 2.0, kAxisText,
               Align::right, kInk);
    }
    // The x label sits one number line plus 4 below the numbers, the same sum axes_room reserves.
    c.text(x_label, a.left + a.width / 2.0, bottom + kTick + 2.0 + line + 4.0 + t.ascent, kAxisText, Align::centre,
           kInk);
    // The y label is placed at the far edge of the room axes_room computes, so the room and the
    // label's position come from one calculation.
    c.upright_text(y_label, a.left - axes_room(c, a, x_label, y_label).left, a.top + a.height / 2.0, kAxisText, kInk);
}

void draw_curve(Canvas& c, const Axes& a, const Curve& s)
{
    constexpr double radius = 3.5;
    const std::size_t n = std::min(s.x.size(), s.y.size());
    auto finite = [&](std::size_t i) { return std::isfinite(s.x[i]) && std::isfinite(s.y[i]); };
    // Clipping to the area keeps lines and marks from spilling onto the numbers.
    c.clip(a.area());
    if (s.line) {
        std::vector<Point> run;
        // The loop runs one past the end so the last run is drawn at i == n. Each non-finite point
        // ends a run, which leaves a gap in the line.
        for (std::size_t i = 0; i <= n; ++i) {
            if (i < n && finite(i)) {
                run.push_back(a.at(s.x[i], s.y[i]));
                continue;
            }
            c.line(run, s.colour, 1.5, s.dashed);
            run.clear();
        }
    }
    std::vector<Point> filled, hollow;
    // Marks are taken only for indices that both marks and the coordinates cover. Points beyond
    // the end of marks get none.
    for (std::size_t i = 0; i < n && i < s.marks.size(); ++i)
        if (s.marks[i] != Marker::none && finite(i))
            (s.marks[i] == Marker::filled ? filled : hollow).push_back(a.at(s.x[i], s.y[i]));
    // Marks are gathered into two batches, filled then hollow, so each kind is drawn in one call.
    c.marks(filled, s.colour, radius, true);
    c.marks(hollow, s.colour, radius, false);
    c.unclip();
}

// Row 0 is the top: win.high maps to 0 and win.low to h - 1, and values outside are clamped. For
// example, with a window of 0..100 and h = 101, v = 25 gives u = 0.75 and row 75.
int colour_bar_row(double v, Window win, int h)
{
    const double u = (win.high - v) / (win.high - win.low);
    return static_cast<int>(std::lround(std::clamp(u, 0.0, 1.0) * (h - 1)));
}

namespace {

// The bar's label is set one size larger than its numbers.
constexpr double kBarLabel = kColourBarText + 1.0;

// The baseline of the number of the tick on bar row `row` (a canvas y).
double bar_number_baseline(const TextSize& t, double row) { return row + (t.ascent - t.descent) / 2.0; }

} // namespace

// Computes the bar's boxes without drawing. draw_colour_bar repeats the same steps, so what
// map_figure_layout reserves matches what is drawn.
ColourBarLayout colour_bar_layout(const Canvas& c, int x, int y, int w, int h, Window win, const std::string& label)
{
    const Ticks t = ticks(win.low, win.high, 6);
    const TextSize digits = c.measure("0", kColourBarText);
    ColourBarLayout l;
    l.bar = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
    // The numbers start at x + w + 1, the right edge of the frame that draw_colour_bar draws one
    // unit outside the bar.
    const double numbers_x = x + w + 1.0;
    const double numbers_w = kTick + 3.0 + widest_number(c, t, kColourBarText);
    // Rows of the highest and lowest ticks: the numbers reach beyond them.
    double first = y, last = y + h;
    if (!t.values.empty()) {
        // The last tick is the highest value, so it has the smallest row.
        first = y + colour_bar_row(t.values.back(), win, h) + 0.5;
        last = y + colour_bar_row(t.values.front(), win, h) + 0.5;
    }
    // The numbers' box runs from the top of the highest number to the bottom of the lowest. It can
    // therefore reach above y or below y + h.
    const double top = bar_number_baseline(digits, first) - digits.ascent;
    const double bottom = bar_number_baseline(digits, last) + digits.descent;
    l.numbers = {numbers_x, top, numbers_w, bottom - top};
    const TextSize lt = c.measure(label, kBarLabel);
    // The label is upright, so its box is one line wide and as tall as the text is long, centred
    // on the bar's middle.
    l.label = {numbers_x + numbers_w + 6.0, y + h / 2.0 - lt.width / 2.0, line_height(lt), lt.width};
    return l;
}

void draw_colour_bar(Canvas& c, int x, int y, int w, int h, Window win, ColourMap map, const std::string& label)
{
    Picture strip;
    strip.width = w;
    strip.height = h;
    strip.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row) {
        // The top row gets the colour of 1 (the window's high end) and the bottom row that of 0. A
        // bar of one row uses the top colour.
        const Rgb col = colour(map, h > 1 ? 1.0 - static_cast<double>(row) / (h - 1) : 1.0);
        for (int i = 0; i < w; ++i) {
            uint8_t* px = &strip.rgb[(static_cast<std::size_t>(row) * w + i) * 3];
            px[0] = col.r;
            px[1] = col.g;
            px[2] = col.b;
        }
    }
    c.picture(strip, x, y);
    // The frame is drawn one unit outside the strip on every side.
    c.frame(x - 1, y - 1, w + 2, h + 2, kInk);
    const ColourBarLayout l = colour_bar_layout(c, x, y, w, h, win, label);
    const TextSize digits = c.measure("0", kColourBarText);
    // These are the same ticks colour_bar_layout measured, so the numbers fill the box it
    // reserved.
    const Ticks t = ticks(win.low, win.high, 6);
    for (double v : t.values) {
        const double row = y + colour_bar_row(v, win, h) + 0.5;
        c.line({{l.numbers.x, row}, {l.numbers.x + kTick, row}}, kInk, 1.0);
        c.text(tick_label(v, t.step), l.numbers.x + kTick + 3.0, bar_number_baseline(digits, row), kColourBarText,
               Align::left, kInk);
    }
    c.upright_text(label, l.label.x, y + h / 2.0, kBarLabel, kInk);
}

namespace {

// kSample is the width set before each legend label for the curve's sample line or mark.
constexpr double kMargin = 12.0, kTitle = 13.0, kNote = 12.0, kSample = 26.0;

// The legend in the corner of the area where it covers the least of the
// curves (their points, and their lines sampled between them), clear of
// the notes in the upper left: lower right unless another corner is
// clearer.
Box legend_corner(const Panel& p, const Axes& a, const Box& notes, double w, double h)
{
    // Candidate positions are inset 8 from the sides and 6 from the top and bottom of the area.
    const double left = a.left + 8.0, right = a.left + a.width - 8.0 - w;
    const double upper = a.top + 6.0, lower = a.top + a.height - 6.0 - h;
    // "Below the notes" means one note line plus 4 under the notes. With no notes it is the area's
    // upper edge.
    const double below_notes = notes.h > 0.0 ? notes.bottom() + 4.0 + kNote : upper;
    std::vector<Box> corners = {{right, lower, w, h}, {right, upper, w, h}, {left, lower, w, h}};
    // The upper-left candidate is added only when it still fits above the lower position.
    if (below_notes + h <= lower) corners.push_back({left, below_notes, w, h});
    std::vector<Point> covered;
    for (const Curve& s : p.series)
        for (std::size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
            if (!std::isfinite(s.x[k]) || !std::isfinite(s.y[k])) continue;
            const Point from = a.at(s.x[k], s.y[k]);
            covered.push_back(from);
            // A segment is sampled only when a line is drawn and the next point exists and is
            // finite, the same condition that breaks a run in draw_curve.
            if (!s.line || k + 1 >= s.x.size() || k + 1 >= s.y.size() || !std::isfinite(s.x[k + 1]) ||
                !std::isfinite(s.y[k + 1]))
                continue;
            const Point to = a.at(s.x[k + 1], s.y[k + 1]);
            // Seven evenly spaced points along each segment, so a line crossing a corner counts
            // even where no data point lies in it.
            for (int i = 1; i < 8; ++i) covered.push_back({from.x + (to.x - from.x) * i / 8.0, from.y + (to.y - from.y) * i / 8.0});
        }
    auto count = [&](const Box& b) {
        return std::count_if(covered.begin(), covered.end(), [&](const Point& q) {
            return q.x >= b.x && q.x <= b.right() && q.y >= b.y && q.y <= b.bottom();
        });
    };
    // True with no notes, or when the box and the notes do not overlap; touching edges count as
    // apart.
    auto apart = [&](const Box& b) {
        return notes.h <= 0.0 || b.right() <= notes.x || notes.right() <= b.x || b.bottom() <= notes.y ||
               notes.bottom() <= b.y;
    };
    // The lower right is kept unless a corner clear of the notes covers strictly fewer points. A
    // tie keeps the earlier corner in the order lower right, upper right, lower left, upper left.
    Box best = corners[0];
    auto fewest = count(best);
    for (const Box& b : corners)
        if (const auto n = count(b); apart(b) && n < fewest) {
            best = b;
            fewest = n;
        }
    return best;
}

// The panels laid out on a chart of the height.
ChartLayout layout_at(const Canvas& c, const Chart& chart, int height)
{
    ChartLayout cl;
    cl.width = chart.width;
    cl.height = height;
    // Panels share the width equally; with no panels the whole width is used.
    const double pw = chart.panels.empty() ? chart.width : static_cast<double>(chart.width) / chart.panels.size();
    const TextSize note = c.measure("0", kNote);
    const double step = kNote * 1.25;
    for (std::size_t i = 0; i < chart.panels.size(); ++i) {
        const Panel& p = chart.panels[i];
        PanelLayout l;
        l.panel = {i * pw, 0.0, pw, static_cast<double>(height)};
        const TextSize title = c.measure(p.title, kTitle);
        // The axes are first computed at a unit box only to measure their room; their position and
        // size are set just below.
        Axes a = axes_for(p.series, 0.0, 0.0, 1.0, 1.0);
        const AxesRoom room = axes_room(c, a, p.x_label, p.y_label);
        a.left = l.panel.x + kMargin + room.left;
        a.top = kMargin + line_height(title) + 8.0;
        // The maximum keeps the area at least one unit wide and high when the room exceeds the
        // panel.
        a.width = std::max(1.0, l.panel.right() - kMargin - room.right - a.left);
        a.height = std::max(1.0, height - kMargin - room.below - a.top);
        l.axes = a;
        l.labels = {a.left - room.left, a.top, a.width + room.left + room.right, a.height + room.below};
        l.title = {a.left + a.width / 2.0 - title.width / 2.0, kMargin, title.width, line_height(title)};
        double notes_w = 0.0;
        for (const std::string& n : p.notes) notes_w = std::max(notes_w, c.measure(n, kNote).width);
        // Notes lie one step apart, so n notes take (n - 1) steps plus one line. For example, 3
        // notes take 2 × 15 plus one line.
        l.notes = {a.left + 6.0, a.top + 4.0, notes_w, p.notes.empty() ? 0.0 : (p.notes.size() - 1) * step +
                                                                              line_height(note)};
        double legend_w = 0.0;
        std::size_t shown = 0;
        for (const Curve& s : p.series)
            if (!s.label.empty()) {
                // Each entry is its label's width plus the sample width in front of it.
                legend_w = std::max(legend_w, c.measure(s.label, kNote).width + kSample);
                ++shown;
            }
        const double legend_h = shown == 0 ? 0.0 : (shown - 1) * step + line_height(note);
        l.legend = legend_corner(p, a, l.notes, legend_w, legend_h);
        cl.panels.push_back(l);
    }
    return cl;
}

void draw_panel(Canvas& c, const Panel& p, const PanelLayout& l)
{
    // step matches the spacing layout_at used, so the notes and legend fill the boxes it measured.
    const TextSize title = c.measure(p.title, kTitle), note = c.measure("0", kNote);
    const double step = kNote * 1.25;
    c.text(p.title, l.title.x, l.title.y + title.ascent, kTitle, Align::left, kInk);
    draw_axes(c, l.axes, p.x_label, p.y_label);
    for (const Curve& s : p.series) draw_curve(c, l.axes, s);
    double y = l.notes.y + note.ascent;
    for (const std::string& n : p.notes) {
        c.text(n, l.notes.x, y, kNote, Align::left, kInk);
        y += step;
    }
    // The legend's entries, each aligned on the legend's right edge.
    double top = l.legend.y;
    for (const Curve& s : p.series) {
        if (s.label.empty()) continue;
        // x is chosen so the label's right end meets the legend's right edge.
        const double x = l.legend.right() - c.measure(s.label, kNote).width - kSample;
        const double mid = top + line_height(note) / 2.0;
        // A curve with a line shows a 20-wide sample of it; otherwise it shows one filled mark at
        // the sample's centre.
        if (s.line) c.line({{x, mid}, {x + 20.0, mid}}, s.colour, 1.5, s.dashed);
        else c.marks({{x + 10.0, mid}}, s.colour, 3.5, true);
        c.text(s.label, x + kSample, top + note.ascent, kNote, Align::left, s.colour);
        top += step;
    }
}

} // namespace

ChartLayout chart_layout(const Canvas& c, const Chart& chart)
{
    ChartLayout l = layout_at(c, chart, chart.height);
    // The notes above the legend, with a line's room between them.
    double short_by = 0.0;
    for (const PanelLayout& p : l.panels)
        short_by = std::max(short_by, p.notes.h + p.legend.h + 4.0 + 6.0 + kNote - p.axes.height);
    // No other term in an area's height depends on the chart's height, so one relayout grows each
    // area by the whole shortfall.
    if (short_by > 0.0) l = layout_at(c, chart, chart.height + static_cast<int>(std::ceil(short_by)));
    return l;
}

Status write_chart(OutFile& out, const Chart& chart, PictureFormat format)
{
    // Only measurement is needed for the layout, so a one-by-one canvas serves.
    const ChartLayout l = chart_layout(Canvas(1, 1), chart);
    Canvas c(l.width, l.height);
    // Panels and their layouts are matched by index.
    for (std::size_t i = 0; i < chart.panels.size(); ++i) draw_panel(c, chart.panels[i], l.panels[i]);
    return c.write(out, format);
}

} // namespace plot
