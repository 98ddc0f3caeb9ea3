// The plot adapter: window, colour maps, layout and colour bar, ticks, and
// the canvas written in each format.
#include "mapfigure.h"
#include "plot.h"

#include "fileio.h"

#include <gtest/gtest.h>

#include "plot_helpers.h"

#include <cmath>
#include <cstdio>

using namespace plot;

TEST(PngMap, AutomaticWindowStartsAtZeroOrBelow)
{
    struct Case {
        std::vector<double> values;
        double low, high;
    } cases[] = {
        {{2.0, 5.0, 3.0}, 0.0, 5.0},
        {{-1.5, 4.0}, -1.5, 4.0},
        {{0.0, 0.0}, 0.0, 1.0},              // flat: one unit wide
        {{-3.0, -2.0}, -3.0, 0.0},
        {{NAN, 7.0, INFINITY}, 0.0, 7.0},    // non-finite values take no part
        {{}, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        const Window w = auto_window(c.values);
        EXPECT_DOUBLE_EQ(w.low, c.low);
        EXPECT_DOUBLE_EQ(w.high, c.high);
    }
}

TEST(PngMap, ColourMapsRunFromDarkToBright)
{
    ColourMap m{};
    EXPECT_FALSE(parse_colour_map("jet", m));
    for (const char* name : {"grey", "hot", "rainbow"}) {
        ASSERT_TRUE(parse_colour_map(name, m)) << name;
        const Rgb lo = colour(m, 0.0), hi = colour(m, 1.0);
        EXPECT_EQ(lo.r + lo.g + lo.b, 0) << name;
        EXPECT_EQ(hi.r + hi.g + hi.b, 3 * 255) << name;
        const Rgb below = colour(m, -2.0), above = colour(m, 9.0), nan = colour(m, NAN);
        EXPECT_EQ(below.r + below.g + below.b, 0) << name;
        EXPECT_EQ(above.r + above.g + above.b, 3 * 255) << name;
        EXPECT_EQ(nan.r + nan.g + nan.b, 0) << name;
    }
    const Rgb mid = colour(ColourMap::grey, 0.5);
    EXPECT_EQ(mid.r, 128);
    EXPECT_EQ(mid.r, mid.b);
    const Rgb third = colour(ColourMap::hot, 1.0 / 3.0); // full red, no green yet
    EXPECT_EQ(third.r, 255);
    EXPECT_EQ(third.g, 0);
}

TEST(PngMap, FirstStoredRowIsDrawnAtTheBottomEnlarged)
{
    // 2 x 2 plane: row 0 = (0, 10), row 1 = (5, 10); window 0..10, grey.
    const std::vector<double> plane{0.0, 10.0, 5.0, 10.0};
    const Picture p = render(plane, 2, 2, Window{0.0, 10.0}, ColourMap::grey, 3, false);
    ASSERT_EQ(p.width, 6);
    ASSERT_EQ(p.height, 6);
    auto red = [&](int x, int y) { return p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3]; };
    EXPECT_EQ(red(0, 5), 0);   // row 0, column 0 at the bottom left
    EXPECT_EQ(red(2, 3), 0);   // all 3 x 3 of it
    EXPECT_EQ(red(0, 0), 128); // row 1 at the top
    EXPECT_EQ(red(5, 0), 255);
}

TEST(PngMap, ColourBarBesideTheImageFromLowToHigh)
{
    const std::vector<double> plane(4 * 4, 0.0);
    const Picture p = render(plane, 4, 4, Window{0.0, 1.0}, ColourMap::grey, 4, true);
    ASSERT_EQ(p.height, 16);
    ASSERT_GT(p.width, 16);
    auto red = [&](int x, int y) { return p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3]; };
    const int x = p.width - 1;
    EXPECT_EQ(red(x, 0), 255);
    EXPECT_EQ(red(x, 15), 0);
    EXPECT_LT(red(x, 10), red(x, 5));
    EXPECT_EQ(red(17, 0), 0); // the gap stays black
}

TEST(PlotTicks, NiceStepsWithinTheRange)
{
    struct Case {
        double low, high;
        int most;
        double step;
        std::vector<double> values;
    } cases[] = {
        {0.0, 700.0, 6, 200.0, {0.0, 200.0, 400.0, 600.0}},
        {0.0, 3.2, 6, 1.0, {0.0, 1.0, 2.0, 3.0}},
        {0.0, 2.425, 6, 0.5, {0.0, 0.5, 1.0, 1.5, 2.0}},
        {-1.5, 4.0, 6, 2.0, {0.0, 2.0, 4.0}},     // an end on a tick counts
        {0.0, 1.0, 5, 0.25, {0.0, 0.25, 0.5, 0.75, 1.0}},
        {0.1, 0.3, 6, 0.05, {0.1, 0.15, 0.2, 0.25, 0.3}}, // ends met despite rounding
        {5.0, 5.0, 6, 1.0, {}},                   // no range, no ticks
        // Steps below the values' precision, or a range beyond the doubles:
        // the two ends, and the count stays bounded.
        {1e17, 100000000000000016.0, 6, 16.0, {1e17, 100000000000000016.0}},
        {1e19, 10000000000000002048.0, 7, 2048.0, {1e19, 10000000000000002048.0}},
        {-1e308, 1e308, 6, INFINITY, {-1e308, 1e308}},
        {0.0, 1.0, 1 << 30, 0.001, {}}, // an absurd count is held to kMostTicks
    };
    for (const Case& c : cases) {
        const Ticks t = ticks(c.low, c.high, c.most);
        if (c.most > kMostTicks) {
            EXPECT_LE(static_cast<long long>(t.values.size()), kMostTicks);
            continue;
        }
        EXPECT_DOUBLE_EQ(t.step, c.step) << c.low << " " << c.high;
        ASSERT_EQ(t.values.size(), c.values.size()) << c.low << " " << c.high;
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(t.values[i], c.values[i], 1e-12);
    }
    EXPECT_EQ(tick_label(0.25, 0.25), "0.25");
    EXPECT_EQ(tick_label(3.0, 1.0), "3");
    EXPECT_EQ(tick_label(1.5, 0.5), "1.5");
    EXPECT_EQ(tick_label(600.0, 200.0), "600");
    EXPECT_EQ(tick_label(0.15000000000000002, 0.05), "0.15");
}

TEST(PlotTicks, ColourBarRowsRunFromHighAtTheTop)
{
    const Window w{0.0, 2.0};
    EXPECT_EQ(colour_bar_row(2.0, w, 101), 0);
    EXPECT_EQ(colour_bar_row(0.0, w, 101), 100);
    EXPECT_EQ(colour_bar_row(0.5, w, 101), 75);
    EXPECT_EQ(colour_bar_row(9.0, w, 101), 0); // outside the window: its end
    EXPECT_EQ(colour_bar_row(-1.0, w, 101), 100);
}

TEST(PlotAxes, RangesWidenedToTicksAndPointsPlacedInTheArea)
{
    const Curve a = points({0.5, 9.3}, {1.2, 3.8});
    const Curve b{"", {2.0, NAN}, {-0.4, 100.0}, {}, false}; // the NaN point takes no part
    const Axes ax = axes_for({a, b}, 50.0, 10.0, 200.0, 100.0);
    EXPECT_DOUBLE_EQ(ax.x_low, 0.0); // 0.5 is near 0
    EXPECT_DOUBLE_EQ(ax.x_high, 10.0);
    EXPECT_DOUBLE_EQ(ax.y_low, -1.0);
    EXPECT_DOUBLE_EQ(ax.y_high, 4.0);
    const Point corner = ax.at(0.0, -1.0), top = ax.at(10.0, 4.0), mid = ax.at(5.0, 1.5);
    EXPECT_DOUBLE_EQ(corner.x, 50.0);
    EXPECT_DOUBLE_EQ(corner.y, 110.0); // y up: the low end at the bottom
    EXPECT_DOUBLE_EQ(top.x, 250.0);
    EXPECT_DOUBLE_EQ(top.y, 10.0);
    EXPECT_DOUBLE_EQ(mid.x, 150.0);
    EXPECT_DOUBLE_EQ(mid.y, 60.0);
    const Axes far = axes_for({points({100.0, 120.0}, {50.0, 60.0})}, 0, 0, 1, 1);
    EXPECT_DOUBLE_EQ(far.x_low, 100.0); // far from 0: the data's own range
    EXPECT_DOUBLE_EQ(far.y_low, 50.0);
    const Axes flat = axes_for({points({3.0}, {2.0})}, 0, 0, 1, 1);
    EXPECT_GT(flat.x_high, flat.x_low);
    EXPECT_GT(flat.y_high, flat.y_low);
}

TEST(PlotCanvas, WrittenInEachFormatAtItsSize)
{
    char tmpl[] = "/tmp/plot-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    Canvas c(120, 80);
    Picture p;
    p.width = 2;
    p.height = 1;
    p.rgb = {255, 0, 0, 0, 0, 255};
    c.picture(p, 10, 10);
    c.line({{0, 0}, {119, 79}}, Rgb{0, 128, 0}, 1.5);
    c.marks({{60, 40}}, Rgb{0, 0, 0}, 3.0, true);
    c.text("\u00b5L/g/min", 5, 70, 11, Align::left, Rgb{0, 0, 0});
    const Axes ax{50, 10, 60, 30, 0.0, 10.0, -1.0, 1.0};
    draw_axes(c, ax, "t (min)", "C");
    Curve s = points({0.0, 10.0}, {0.0, 1.0});
    s.marks = {Marker::filled, Marker::hollow};
    s.dashed = true;
    s.colour = Rgb{200, 0, 0};
    draw_curve(c, ax, s);
    struct Case {
        const char* name;
        PictureFormat format;
        std::string magic;
    } cases[] = {{"c.png", PictureFormat::png, "\x89PNG"}, {"c.svg", PictureFormat::svg, "<?xml"},
                 {"c.pdf", PictureFormat::pdf, "%PDF"}};
    for (const Case& k : cases) {
        const std::string path = dir + "/" + k.name;
        ASSERT_EQ(picture_format(path), k.format);
        OutFile out;
        ASSERT_TRUE(out.open(path));
        ASSERT_TRUE(c.write(out, k.format)) << k.name;
        ASSERT_TRUE(out.commit());
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string head(32, '\0');
        head.resize(std::fread(head.data(), 1, head.size(), f));
        std::fclose(f);
        EXPECT_EQ(head.substr(0, k.magic.size()), k.magic) << k.name;
        if (k.format == PictureFormat::png) {
            // IHDR: width and height big-endian, 8-bit RGB.
            auto be = [&](std::size_t at) {
                return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
                       (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
            };
            EXPECT_EQ(be(16), 120);
            EXPECT_EQ(be(20), 80);
        }
        std::remove(path.c_str());
    }
    std::remove(dir.c_str());
}

// A map's figure at the smallest plane anapng draws, at its default
// enlargement and at the largest it allows (16384 pixels across, or down, or
// a grid of 1024 planes): every text inside the figure with a margin, the
// colour bar's label beside the bar and clear of the title, the numbers and
// the window's text.
TEST(PlotFigure, EveryTextInsideAtEverySize)
{
    struct Case {
        int panel_w, panel_h, count;
        const char* label;
    } cases[] = {
        {1, 1, 1, "Patlak 7a, metabolism (mg/100g/min)"},
        {8, 4, 1, "Patlak 7a, metabolism (mg/100g/min)"}, // a plane of 4 x 2 at the default zoom 2
        {128, 128, 1, "Patlak 7b, uptake (uL/g/min)"},
        {16, 16, 3, "DVR (no units)"},
        {16384, 2, 1, "activity (KBq/cc)"},
        {2, 16384, 1, "Patlak 7a, metabolism (mg/100g/min)"},
        {16, 16, 1024, "Patlak 7a, metabolism (mg/100g/min)"},
        {4, 4, 1, "a label of a quantity the user gave, much longer than the bar of the planes would be"},
    };
    const Canvas probe(1, 1);
    // Without the patient's sides, with them left and right, and above and below.
    const EdgeMarks sides[] = {{}, {"R", "L", "", ""}, {"", "", "R", "L"}};
    for (const Case& k : cases)
    for (const EdgeMarks& marks : sides) {
        MapFigure f;
        f.marks = marks;
        Picture p;
        p.width = k.panel_w;
        p.height = k.panel_h;
        f.panels.assign(static_cast<std::size_t>(k.count), p);
        for (int i = 1; i <= k.count; ++i) f.numbers.push_back(i);
        f.title = "fs01F, plane 12 of 31";
        f.label = k.label;
        f.window_text = "window 0 to 14.5 (the planes' range)";
        f.window = Window{0.0, 14.5};
        const MapFigureLayout l = map_figure_layout(probe, f);
        const std::string at = std::to_string(k.panel_w) + " x " + std::to_string(k.panel_h) + " x " +
                               std::to_string(k.count) + " marks " + marks.left + marks.top;
        const Box inner{3.0, 3.0, l.width - 6.0, l.height - 6.0};
        std::vector<Box> texts = {l.title, l.window_text, l.bar.numbers, l.bar.label};
        // Each mark given: inside, clear of every other part.
        for (const auto& [text, box] : {std::pair{marks.left, l.left}, std::pair{marks.right, l.right},
                                        std::pair{marks.top, l.top}, std::pair{marks.bottom, l.bottom}}) {
            if (text.empty()) continue;
            EXPECT_GT(box.w, 0.0) << at;
            for (const Box& b : l.panels) EXPECT_FALSE(overlap(box, b)) << at;
            for (const Box& b : l.captions) EXPECT_FALSE(overlap(box, b)) << at;
            for (const Box& b : texts) EXPECT_FALSE(overlap(box, b)) << at;
            EXPECT_FALSE(overlap(box, l.bar.bar)) << at;
            texts.push_back(box);
        }
        texts.insert(texts.end(), l.captions.begin(), l.captions.end());
        for (const Box& b : texts) {
            EXPECT_TRUE(inside(b, inner)) << at << ": " << b.x << " " << b.y << " " << b.w << " " << b.h;
        }
        for (const Box& b : l.panels) EXPECT_TRUE(inside(b, inner)) << at;
        EXPECT_TRUE(inside(l.bar.bar, inner)) << at;
        // The label lies along the bar, within its length.
        EXPECT_GE(l.bar.label.y, l.bar.bar.y) << at;
        EXPECT_LE(l.bar.label.bottom(), l.bar.bar.bottom()) << at;
        for (const Box& b : {l.title, l.window_text, l.bar.numbers}) EXPECT_FALSE(overlap(l.bar.label, b)) << at;
        EXPECT_FALSE(overlap(l.bar.numbers, l.title)) << at;
        EXPECT_FALSE(overlap(l.bar.numbers, l.window_text)) << at;
        for (const Box& b : l.panels) {
            EXPECT_FALSE(overlap(b, l.title)) << at;
            EXPECT_FALSE(overlap(b, l.window_text)) << at;
            EXPECT_FALSE(overlap(b, l.bar.bar)) << at;
        }
        // A grid's plane numbers: under their own plane, clear of every plane.
        ASSERT_EQ(l.captions.size(), k.count > 1 ? l.panels.size() : 0u) << at;
        for (std::size_t i = 0; i < l.captions.size(); ++i) {
            EXPECT_GE(l.captions[i].y, l.panels[i].bottom()) << at;
            EXPECT_FALSE(overlap(l.captions[i], l.window_text)) << at;
            for (const Box& b : l.panels) EXPECT_FALSE(overlap(l.captions[i], b)) << at;
        }
    }
}

// Quantiles as numpy's percentile gives them (linear between neighbours in
// order), over the finite values only; the window of two of them.
TEST(PlotQuantiles, LinearBetweenOrderedFiniteValues)
{
    const std::vector<double> v = {4.0, NAN, 1.0, 3.0, INFINITY, 2.0};
    struct Case {
        double fraction, expected;
    } cases[] = {{0.0, 1.0}, {0.5, 2.5}, {1.0, 4.0}, {0.01, 1.03}, {0.99, 3.97}, {0.25, 1.75}, {-1.0, 1.0}, {2.0, 4.0}};
    for (const Case& k : cases) EXPECT_NEAR(quantiles(v, {k.fraction})[0], k.expected, 1e-12) << k.fraction;
    EXPECT_EQ(quantiles(v, {0.5, 0.0, 1.0}), std::vector<double>({2.5, 1.0, 4.0}));
    EXPECT_TRUE(std::isnan(quantiles({NAN}, {0.5})[0]));
    EXPECT_TRUE(quantiles({}, {}).empty());

    std::vector<double> ramp;
    for (int i = 0; i <= 100; ++i) ramp.push_back(i);
    ramp.push_back(1e6); // one extreme voxel
    const Window w = quantile_window(ramp, 0.01, 0.99);
    EXPECT_NEAR(w.low, 1.01, 1e-9);
    EXPECT_NEAR(w.high, 99.99, 1e-9);
    const Window flat = quantile_window({3.0, 3.0}, 0.01, 0.99);
    EXPECT_EQ(flat.low, 3.0);
    EXPECT_EQ(flat.high, 4.0);
    const Window none = quantile_window({NAN}, 0.01, 0.99);
    EXPECT_EQ(none.low, 0.0);
    EXPECT_EQ(none.high, 1.0);
}
