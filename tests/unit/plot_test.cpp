// The plot adapter's picture making: window, colour maps, layout and colour bar.
#include "plot.h"

#include <gtest/gtest.h>

#include <cmath>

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
