// Byte-order and padding utilities.
#include "driver.h"
#include "error.h"
#include "pixbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

// swap_bytes exchanges the two bytes of each 16-bit word from src into dst, so 6 bytes are three
// words: 0x12 0x34 becomes 0x34 0x12, and so on for the other two.
TEST(SwapBytes, ExchangesTheBytesOfEveryWord)
{
    const uint8_t src[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    uint8_t dst[6] = {};
    swap_bytes(src, dst, 6);
    const uint8_t want[6] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    EXPECT_EQ(0, memcmp(want, dst, 6));
}

// A count of 7 does not split into whole words, so swap_bytes throws SuiteError with the count in
// its console text and status -1; reaching ADD_FAILURE means nothing was thrown.
TEST(SwapBytes, OddCountIsAnErrorWithMinusOne)
{
    const uint8_t src[8] = {};
    uint8_t dst[8] = {};
    try {
        swap_bytes(src, dst, 7);
        ADD_FAILURE() << "no error";
    } catch (const SuiteError& e) {
        EXPECT_EQ(console_text(e), "\n\aswap_bytes error: odd count = 7\n");
        EXPECT_EQ(e.status, -1);
    }
}

// inv_bytes reverses the first n bytes in place and returns 0; the 9 after the first two bytes
// checks that nothing past n is touched.
TEST(InvBytes, ReversesUpToFourBytes)
{
    uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, inv_bytes(four, 4));
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1}), std::vector<uint8_t>(four, four + 4));

    uint8_t two[3] = {1, 2, 9};
    EXPECT_EQ(0, inv_bytes(two, 2));
    EXPECT_EQ((std::vector<uint8_t>{2, 1, 9}), std::vector<uint8_t>(two, two + 3));
}

// Eight bytes is over the limit of four, so the call returns -1, prints its message on stdout and
// leaves every byte where it was.
TEST(InvBytes, RefusesMoreThanFour)
{
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, inv_bytes(eight, 8));
    EXPECT_EQ("inv_bytes: no of bytes can not exceed 4\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), std::vector<uint8_t>(eight, eight + 8));
}

// The 6 x 5 target leaves 3 spare columns and 3 spare rows; the image starts at column 1 and row
// 1, so 2 of the spare columns fall to its right and 2 spare rows below it, and every cell outside
// the image takes the pad value -7 in place of the 99 fill.
TEST(PadXYBuf, CentresWithTheExtraColumnRightAndRowBelow)
{
    const int16_t src[6] = {1, 2, 3, 4, 5, 6}; // 3 x 2
    std::vector<int16_t> dst(30, 99);
    ASSERT_EQ(0, padXY_buf(src, dst.data(), 3, 2, 6, 5, -7));
    const int16_t o = -7;
    const std::vector<int16_t> want = {
        o, o, o, o, o, o, //
        o, 1, 2, 3, o, o, //
        o, 4, 5, 6, o, o, //
        o, o, o, o, o, o, //
        o, o, o, o, o, o, //
    };
    EXPECT_EQ(want, dst);
}

TEST(PadXYBuf, SameSizeIsACopy)
{
    const int16_t src[4] = {1, 2, 3, 4};
    int16_t dst[4] = {};
    ASSERT_EQ(0, padXY_buf(src, dst, 2, 2, 2, 2, 0));
    EXPECT_EQ(0, memcmp(src, dst, sizeof src));
}

// Each case has a padded size smaller than the original in one axis, or a negative width; each is
// refused with -1 and the dimensions on stdout, and dst keeps its fill of 5s.
TEST(PadXYBuf, RefusesASmallerTarget)
{
    const int16_t src[8] = {};
    struct Case {
        int w, h, pw, ph;
        const char* dims;
    } cases[] = {
        {4, 2, 3, 5, "original dim =4 by 2, padded = 3 by 5\n"},
        {2, 4, 5, 3, "original dim =2 by 4, padded = 5 by 3\n"},
        {-2, 1, 2, 2, "original dim =-2 by 1, padded = 2 by 2\n"},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> dst(16, 5);
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, padXY_buf(src, dst.data(), c.w, c.h, c.pw, c.ph, 0)) << c.dims;
        EXPECT_EQ(std::string("\n^G padXY_buf error: nesting dimension error\n") + c.dims,
                  testing::internal::GetCapturedStdout());
        EXPECT_EQ(std::vector<int16_t>(16, 5), dst) << c.dims;
    }
}
