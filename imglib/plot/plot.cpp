/*
 * Numerical helpers for pictures and charts. They choose value windows (the full range including
 * 0, or between two quantiles), choose tick steps that are 1, 2, 2.5 or 5 times a power of ten and
 * label them with just enough decimals, map a value in 0..1 to a grey, hot or rainbow colour, and
 * render a plane of values as an RGB picture with an optional colour strip. The chart and map
 * figures build their axes and bars from ticks, tick_label and colour.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plot {

Window auto_window(const std::vector<double>& values)
{
    // The window starts at 0..0, so it always includes 0; values 5..20 give 0..20. No finite value
    // gives 0..1.
    Window w{0.0, 0.0};
    for (double v : values)
        if (std::isfinite(v)) {
            w.low = std::min(w.low, v);
            w.high = std::max(w.high, v);
        }
    if (!(w.high > w.low)) w.high = w.low + 1.0;
    return w;
}

// Interpolates linearly between neighbouring sorted values. For example, {1, 2, 3, 4} at 0.5 gives
// at = 1.5, k = 1, lower 2 and upper 3, so the result is 2.5.
std::vector<double> quantiles(std::vector<double> values, const std::vector<double>& fractions)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    std::vector<double> out;
    for (double f : fractions) {
        if (values.empty()) {
            out.push_back(NAN);
            continue;
        }
        const double at = std::clamp(f, 0.0, 1.0) * static_cast<double>(values.size() - 1);
        const auto k = static_cast<std::size_t>(at);
        // nth_element only reorders the copy, and it works from any order, so each fraction can
        // reuse the vector the previous one left.
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        const double lower = values[k];
        // The next in order is the smallest of those after the k-th.
        const double upper = k + 1 < values.size()
                                 ? *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(k + 1), values.end())
                                 : lower;
        out.push_back(lower + (at - static_cast<double>(k)) * (upper - lower));
    }
    return out;
}

Window quantile_window(const std::vector<double>& values, double low, double high)
{
    const std::vector<double> q = quantiles(values, {low, high});
    // No finite value makes both quantiles NaN, and the window falls back to 0..1.
    if (!std::isfinite(q[0])) return Window{0.0, 1.0};
    Window w{q[0], q[1]};
    if (!(w.high > w.low)) w.high = w.low + 1.0;
    return w;
}

// An unknown name returns false and leaves map unchanged.
bool parse_colour_map(const std::string& name, ColourMap& map)
{
    if (name == "grey" || name == "gray") map = ColourMap::grey;
    else if (name == "hot") map = ColourMap::hot;
    else if (name == "rainbow") map = ColourMap::rainbow;
    else return false;
    return true;
}

std::vector<double> tick_multiples(double kfirst, double klast, double step)
{
    // Past 2^52 a double no longer counts whole numbers one by one.
    constexpr double exact = 4503599627370496.0;
    std::vector<double> v;
    // Returns no multiples when the counters are past exact whole numbers or would give more than
    // kMostTicks values. Callers then fall back to other ticks.
    if (!(std::fabs(kfirst) < exact && std::fabs(klast) < exact) || klast - kfirst + 1.0 > kMostTicks) return v;
    for (auto k = static_cast<long long>(kfirst); k <= static_cast<long long>(klast); ++k)
        v.push_back(static_cast<double>(k) * step);
    return v;
}

Ticks ticks(double low, double high, int most)
{
    Ticks t;
    // An empty or inverted range gets no ticks and a step of 0.
    if (!(high > low)) return t;
    // A span that overflows to infinity cannot be divided into steps, so the ends themselves are
    // the ticks.
    if (!std::isfinite(high - low)) {
        t.values = {low, high};
        t.step = high - low;
        return t;
    }
    most = std::clamp(most, 2, static_cast<int>(kMostTicks));
    // For 0..1 with most = 6: rough = 0.2 and power = 0.1, so the step is 0.2 and the ticks are 0,
    // 0.2, 0.4, 0.6, 0.8 and 1.
    const double rough = (high - low) / (most - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        t.step = m * power;
        // The tolerance accepts a candidate that equals rough up to rounding. If none passes
        // before 10, the step ends at 10 × power.
        if (t.step >= rough * (1.0 - 1e-9)) break;
    }
    // A value within a millionth of a step of the window's end still counts.
    const double slack = t.step * 1e-6;
    t.values = tick_multiples(std::ceil((low - slack) / t.step), std::floor((high + slack) / t.step), t.step);
    for (double& v : t.values)
        if (std::fabs(v) < slack) v = 0.0;
    if (t.values.empty()) {
        t.values = {low, high};
        t.step = high - low;
    }
    return t;
}

std::string tick_label(double value, double step)
{
    int decimals = 0;
    // The smallest count of decimals, up to 12, that makes the step a whole number within a
    // millionth. A step of 0.25 needs 2 decimals, and a step of 2 needs none.
    while (decimals < 12 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) >
                                1e-6 * step * std::pow(10.0, decimals))
        ++decimals;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

namespace {

uint8_t level(double x)
{
    return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0));
}

} // namespace

Rgb colour(ColourMap map, double u)
{
    // A non-finite u takes the map's lowest colour.
    u = std::isfinite(u) ? std::clamp(u, 0.0, 1.0) : 0.0;
    switch (map) {
    case ColourMap::hot: // black, red, yellow, white
        // Red rises over the first third, green over the second and blue over the last; u = 0.5
        // gives (255, 128, 0).
        return {level(3.0 * u), level(3.0 * u - 1.0), level(3.0 * u - 2.0)};
    case ColourMap::rainbow: { // black, blue, cyan, green, yellow, red, white at the very top
        static const double stops[][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {1, 1, 1}};
        const double x = u * 6.0;
        // Limiting i to 5 makes u = 1 use the last segment with f = 1, which is white. u = 0.25
        // gives x = 1.5, halfway from blue to cyan: (0, 128, 255).
        const int i = std::min(static_cast<int>(x), 5);
        const double f = x - i;
        return {level(stops[i][0] + f * (stops[i + 1][0] - stops[i][0])),
                level(stops[i][1] + f * (stops[i + 1][1] - stops[i][1])),
                level(stops[i][2] + f * (stops[i + 1][2] - stops[i][2]))};
    }
    case ColourMap::grey:
        break;
    }
    const uint8_t g = level(u);
    return {g, g, g};
}

// Each value fills a zoom-by-zoom block. Plane row 0 lands at the bottom of the picture. plane is
// read row by row, wid values per row, and must hold wid × hgt values.
Picture render(const std::vector<double>& plane, int wid, int hgt, Window w, ColourMap map, int zoom,
               bool colour_bar)
{
    constexpr int gap = 6, bar = 14;
    Picture p;
    const int image_w = wid * zoom;
    p.width = image_w + (colour_bar ? gap + bar : 0);
    p.height = hgt * zoom;
    // Zero-filling leaves the gap columns before the strip black.
    p.rgb.assign(static_cast<std::size_t>(p.width) * p.height * 3, 0);
    auto put = [&](int x, int y, Rgb c) {
        uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
        px[0] = c.r;
        px[1] = c.g;
        px[2] = c.b;
    };
    const double span = w.high - w.low;
    for (int y = 0; y < p.height; ++y) {
        const int row = hgt - 1 - y / zoom;
        for (int x = 0; x < image_w; ++x) {
            const double v = plane[static_cast<std::size_t>(row) * wid + x / zoom];
            put(x, y, colour(map, (v - w.low) / span));
        }
        if (colour_bar) {
            // Like the colour bar, the strip's top row takes the colour of 1 and its bottom row
            // the colour of 0.
            const Rgb c = colour(map, p.height > 1 ? 1.0 - static_cast<double>(y) / (p.height - 1) : 1.0);
            for (int x = image_w + gap; x < p.width; ++x) put(x, y, c);
        }
    }
    return p;
}

} // namespace plot
