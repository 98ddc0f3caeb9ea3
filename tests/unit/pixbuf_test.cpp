/*
 * Checks the voxel-buffer helpers: widening bytes or 32-bit words in place to 16-bit values,
 * finding a buffer's range, storing a range in the shared Dmin and Dmax, clipping 16-bit values to
 * bytes, and converting doubles to shorts. Most cases are small hand-made buffers with exact
 * expected values. The last test runs the block-wise loops over counts around 512 and compares
 * every voxel with a plain per-voxel rule. The one test that sets the shared echo_range flag saves
 * it first and restores it at the end.
 */
#include "pixbuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads the first n byte pairs back as native 16-bit values; bytes must hold at least 2n bytes.
std::vector<int16_t> as_shorts(const std::vector<unsigned char>& bytes, long n)
{
    std::vector<int16_t> out(n);
    std::memcpy(out.data(), bytes.data(), n * sizeof(int16_t));
    return out;
}

} // namespace

// With width 1, each byte becomes an unsigned 16-bit value, so 0xFF reads as 255, not -1. The
// result overwrites the same buffer, which therefore needs 2n bytes: 6 here for 3 values. The
// width is set to 2 and the count is returned.
TEST(WidenBuf, BytesBecomeUnsignedShortsInPlace)
{
    std::vector<unsigned char> buf = {0x00, 0xFF, 0x80, 0xAA, 0xAA, 0xAA};
    int b = 1;
    EXPECT_EQ(widen_buf(buf.data(), 3, b), 3);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(as_shorts(buf, 3), (std::vector<int16_t>{0, 255, 128}));
}

// With width 4 only the low 16 bits of each word are kept. For example, 70000 is 0x11170, which
// keeps 0x1170 = 4464. The value 32768 keeps 0x8000, read as -32768, and -1 stays -1.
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

// Width 2 is already 16-bit, so the call returns 0. An unsupported width such as 3 returns -1.
// Neither changes the buffer or the width.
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

// On an empty count the call returns -1 and leaves both outputs; on one value both outputs take
// it. In both of the other calls the return is the maximum: -9 for one value, and 4 for three
// while mn stays -9.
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

// show_range always stores the minimum and maximum in the shared Dmin and Dmax, but prints them
// only while echo_range is on.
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

// Values below 0 clip to 0 and values above 255 clip to 255, the int16 extremes included; values
// inside the bounds pass through.
TEST(ClipBuf, ClipsIntoBounds)
{
    const int16_t src[] = {-5, 300, 128, 0, 255, -32768, 32767};
    uint8_t dst[7] = {};
    EXPECT_EQ(clip_buf(src, dst, 7, 0, 255), 0);
    const uint8_t want[] = {0, 255, 128, 0, 255, 0, 255};
    EXPECT_EQ(0, std::memcmp(dst, want, sizeof want));
}

// to_short truncates toward zero (1.9 gives 1, -1.9 gives -1) and saturates at the int16 limits
// for large or infinite inputs; NaN gives 0.
TEST(ToShort, DefinedForEveryDouble)
{
    const struct { double in; int16_t want; } cases[] = {
        {0.0, 0}, {1.9, 1}, {-1.9, -1}, {32766.5, 32766}, {32767.0, 32767},
        {1e9, 32767}, {-32768.9, -32768}, {-1e9, -32768},
        {HUGE_VAL, 32767}, {-HUGE_VAL, -32768}, {std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(to_short(c.in), c.want) << "input " << c.in;
}

TEST(PixBuf, WholePlanesAcrossBlockEdgesMatchTheVoxelRule)
{
    // The loops work in blocks; every count, block edges included, must give
    // each voxel what its own rule gives it.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run sees the same bytes; each
    // byte takes the top 8 bits of the state.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Counts just below, at and above 512, 1024 and 1536 reach whole blocks and leftover tails; 1
    // and 7 never fill a block.
    for (long n : {1L, 7L, 511L, 512L, 513L, 1024L, 1537L, 4099L}) {
        // Four bytes per voxel, enough for the width-4 case, which consumes four bytes for each
        // output value.
        std::vector<unsigned char> bytes(static_cast<std::size_t>(n) * 4);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(next() >> 24);

        // widen_buf works in place, so it gets copies; widen_into writes a separate array from the
        // untouched bytes.
        std::vector<unsigned char> widened = bytes;
        int b1 = 1;
        ASSERT_EQ(widen_buf(widened.data(), n, b1), n);
        std::vector<int16_t> into(static_cast<std::size_t>(n));
        widen_into(bytes.data(), into.data(), n);
        std::vector<unsigned char> words = bytes;
        int b4 = 4;
        ASSERT_EQ(widen_buf(words.data(), n, b4), n);
        const std::vector<int16_t> w1 = as_shorts(widened, n), w4 = as_shorts(words, n);
        for (long i = 0; i < n; ++i) {
            ASSERT_EQ(w1[i], bytes[i]) << n << " at " << i;
            ASSERT_EQ(into[i], bytes[i]) << n << " at " << i;
            // The width-4 result is the low 16 bits of each word, taken here as bytes 4i and 4i+1
            // in little-endian order.
            ASSERT_EQ(w4[i], static_cast<int16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8)) << n << " at " << i;
        }

        int mn = 0, mx = 0;
        range_buf(w4.data(), n, mn, mx);
        // A plain scan gives the reference minimum and maximum for range_buf.
        int lo = w4[0], hi = w4[0];
        for (int16_t v : w4) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        EXPECT_EQ(mn, lo) << n;
        EXPECT_EQ(mx, hi) << n;

        std::vector<uint8_t> clipped(static_cast<std::size_t>(n));
        clip_buf(w4.data(), clipped.data(), n, 10, 200);
        // Reference rule: at or above 200 gives 200, at or below 10 gives 10, anything else is
        // kept.
        for (long i = 0; i < n; ++i) ASSERT_EQ(clipped[i], w4[i] >= 200 ? 200 : w4[i] <= 10 ? 10 : w4[i]) << n;
    }
}
