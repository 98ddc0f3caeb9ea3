#include "pixbuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int16_t> as_shorts(const std::vector<unsigned char>& bytes, long n)
{
    std::vector<int16_t> out(n);
    std::memcpy(out.data(), bytes.data(), n * sizeof(int16_t));
    return out;
}

} // namespace

TEST(WidenBuf, BytesBecomeUnsignedShortsInPlace)
{
    std::vector<unsigned char> buf = {0x00, 0xFF, 0x80, 0xAA, 0xAA, 0xAA};
    int b = 1;
    EXPECT_EQ(widen_buf(buf.data(), 3, b), 3);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(as_shorts(buf, 3), (std::vector<int16_t>{0, 255, 128}));
}

TEST(WidenBuf, Int32KeepsLow16BitsWithoutClipping)
{
    const int32_t in[] = {70000, -1, 32768, 5};
    std::vector<unsigned char> buf(sizeof in);
    std::memcpy(buf.data(), in, sizeof in);
    int b = 4;
    EXPECT_EQ(widen_buf(buf.data(), 4, b), 4);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(as_shorts(buf, 4), (std::vector<int16_t>{4464, -1, -32768, 5}));
}

TEST(WidenBuf, OtherWidthsLeaveBufferAndWidth)
{
    std::vector<unsigned char> buf = {1, 2, 3, 4, 5, 6};
    const auto before = buf;
    int b = 2;
    EXPECT_EQ(widen_buf(buf.data(), 3, b), 0);
    EXPECT_EQ(b, 2);
    b = 3;
    EXPECT_EQ(widen_buf(buf.data(), 2, b), -1);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(buf, before);
}

TEST(RangeBuf, EmptyLeavesOutputsOneValueSetsBoth)
{
    int mn = 77, mx = 88;
    const int16_t v[] = {-9, 4, 2};
    EXPECT_EQ(range_buf(v, 0, mn, mx), -1);
    EXPECT_EQ(mn, 77);
    EXPECT_EQ(mx, 88);
    EXPECT_EQ(range_buf(v, 1, mn, mx), -9);
    EXPECT_EQ(mn, -9);
    EXPECT_EQ(mx, -9);
    EXPECT_EQ(range_buf(v, 3, mn, mx), 4);
    EXPECT_EQ(mn, -9);
}

TEST(ShowRange, StoresSharedRangeAndEchoesOnlyWhenOn)
{
    const int16_t v[] = {5, -3, 12};
    const bool saved = echo_range;
    echo_range = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(show_range(v, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Min(-3) Max(12) ");
    EXPECT_EQ(Dmin, -3);
    EXPECT_EQ(Dmax, 12);

    echo_range = false;
    testing::internal::CaptureStdout();
    show_range(v, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Dmin, 5);
    EXPECT_EQ(Dmax, 5);
    echo_range = saved;
}

TEST(ClipBuf, ClipsIntoBounds)
{
    const int16_t src[] = {-5, 300, 128, 0, 255, -32768, 32767};
    uint8_t dst[7] = {};
    EXPECT_EQ(clip_buf(src, dst, 7, 0, 255), 0);
    const uint8_t want[] = {0, 255, 128, 0, 255, 0, 255};
    EXPECT_EQ(0, std::memcmp(dst, want, sizeof want));
}

TEST(ToShort, DefinedForEveryDouble)
{
    const struct { double in; int16_t want; } cases[] = {
        {0.0, 0}, {1.9, 1}, {-1.9, -1}, {32766.5, 32766}, {32767.0, 32767},
        {1e9, 32767}, {-32768.9, -32768}, {-1e9, -32768},
        {HUGE_VAL, 32767}, {-HUGE_VAL, -32768}, {std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(to_short(c.in), c.want) << "input " << c.in;
}
