#include "transform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

using namespace slicestack;

namespace {

std::vector<int16_t> ramp(int n)
{
    std::vector<int16_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), int16_t{0});
    return v;
}

} // namespace

TEST(Transform, CompressKeepsEvenRowsAndColumns)
{
    struct Case {
        int wid, hgt, out_wid, out_hgt;
        std::vector<int16_t> kept;
    } cases[] = {
        {4, 4, 2, 2, {0, 2, 8, 10}},
        {5, 3, 2, 1, {0, 2}},          // odd sizes: the last column is dropped
        {3, 5, 1, 2, {0, 6}},
        {2, 2, 1, 1, {0}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> v = ramp(c.wid * c.hgt);
        int w = c.wid, h = c.hgt;
        compress_buf(v.data(), w, h);
        EXPECT_EQ(w, c.out_wid);
        EXPECT_EQ(h, c.out_hgt);
        EXPECT_EQ(std::vector<int16_t>(v.begin(), v.begin() + w * h), c.kept) << c.wid << "x" << c.hgt;
    }
}

TEST(Transform, Flips)
{
    std::vector<int16_t> v = ramp(6); // 3 wide, 2 high: 0 1 2 / 3 4 5
    flip_lr(v.data(), 3, 2);
    EXPECT_EQ(v, (std::vector<int16_t>{2, 1, 0, 5, 4, 3}));
    v = ramp(6);
    flip_tb(v.data(), 2, 3); // 2 wide, 3 high: the middle row stays
    EXPECT_EQ(v, (std::vector<int16_t>{4, 5, 2, 3, 0, 1}));
}

TEST(Transform, SeriesExtremesAndSpacing)
{
    Series one;
    one.add(-5, 40, 2.4);
    EXPECT_EQ(one.glmax, 40);
    EXPECT_EQ(one.glmin, -5);
    EXPECT_DOUBLE_EQ(one.spacing_cm, 2.4); // no second slice: the position itself

    Series s;
    s.add(10, 100, 3.0);
    s.add(0, 90, 2.4);  // reversed order: the distance counts
    s.add(20, 300, 9.0); // later slices widen the range only
    EXPECT_EQ(s.slices, 3);
    EXPECT_EQ(s.glmax, 300);
    EXPECT_EQ(s.glmin, 0);
    EXPECT_NEAR(s.spacing_cm, 0.6, 1e-12);
}

TEST(Transform, EightBitScaling)
{
    const int16_t v[] = {500, 1000, 0, -100, 2};
    uint8_t out[5];
    int mn = 0, mx = 0;
    scale_bytes(v, 5, 255.0 / 1000, out, mn, mx);
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);  // negative input is stored as 0 ...
    EXPECT_EQ(out[4], 1);
    EXPECT_EQ(mn, -25);    // ... while the minimum keeps the rescaled value
    EXPECT_EQ(mx, 255);
}
