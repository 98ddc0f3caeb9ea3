// The reference file reader of refmap.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "reftac.h"

using namespace refmap;

// Each record is a frame number, a name, then seven numbers: dt, t, four region values and cref.
// The numbers may be split by comma, blank, tab or semicolon, and leading blanks and a missing
// final newline are accepted.
TEST(RefmapReftac, SeparatorsCommaBlankTab)
{
    const char* lines[] = {
        "3 occ 2.0,5.0,0,0,0,0,1234.5\n",
        "3 occ 2.0 5.0 0 0 0 0 1234.5\n",
        "3\tocc\t2.0\t5.0\t0\t0\t0\t0\t1234.5\n",
        "  3 occ 2.0;5.0;0;0;0;0;1234.5",   // any separator, no line end
    };
    for (const char* text : lines) {
        std::istringstream in(text);
        // The second argument is how many frame records to read.
        const auto recs = scan_reftac(in, 1);
        ASSERT_EQ(recs.size(), 1u) << text;
        EXPECT_EQ(recs[0].frame, 3);
        EXPECT_DOUBLE_EQ(recs[0].dt, 2.0);
        EXPECT_DOUBLE_EQ(recs[0].t, 5.0);
        EXPECT_DOUBLE_EQ(recs[0].cref, 1234.5);
    }
}

// The blank line is skipped, and blanks after commas are accepted. Frame 3 is never read because
// only two frames are asked for, so its nines must not appear.
TEST(RefmapReftac, ColumnsInOrderAndLinesBeyondFramesUnread)
{
    std::istringstream in(
        "1 ref 1.5,0.75,11,12,13,14,100\n"
        "\n"
        "2 ref 2.5, 2.75, 21, 22, 23, 24, 200\n"
        "3 ref 9,9,9,9,9,9,9\n");
    const auto recs = scan_reftac(in, 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_DOUBLE_EQ(recs[0].dt, 1.5);
    EXPECT_DOUBLE_EQ(recs[0].t, 0.75);
    EXPECT_DOUBLE_EQ(recs[0].region[0], 11);
    EXPECT_DOUBLE_EQ(recs[0].region[3], 14);
    EXPECT_DOUBLE_EQ(recs[0].cref, 100);
    EXPECT_EQ(recs[1].frame, 2);
    EXPECT_DOUBLE_EQ(recs[1].t, 2.75);
    EXPECT_DOUBLE_EQ(recs[1].region[1], 22);
    EXPECT_DOUBLE_EQ(recs[1].cref, 200);
}

TEST(RefmapReftac, IncompleteOrMalformedRecordsStopReading)
{
    struct Case {
        const char* text;
        std::size_t complete;
    };
    // Reading stops at the first incomplete or malformed record, keeping only the complete ones
    // before it. A bad first record, an empty field or a short column therefore yields 0.
    const Case cases[] = {
        {"", 0},
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n", 2},        // two of three
        {"1 a 1,abc,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n", 0},      // text in a number column
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,x\n", 1},
        {"1 a 1,,1,0,0,0,0,5\n", 0},                          // two separators
        {"1 a 1,1,0,0,0,0\n", 0},                              // a column short
        {"x a 1,1,0,0,0,0,5\n", 0},                            // no frame number
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n3 a 1,3,0,0,0,0,7\n", 3},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(scan_reftac(in, 3).size(), c.complete) << c.text;
    }
}

// 500 records are built, each with dt i.25 and cref 3i. Record 500 must read back as dt 500.25 and
// cref 1500.
TEST(RefmapReftac, LongFileAcrossReadChunks)
{
    std::string text;
    for (int i = 1; i <= 500; ++i)
        text += std::to_string(i) + " cerebellum_region " + std::to_string(i) + ".25,1,0,0,0,0," +
                std::to_string(i * 3) + "\n";
    std::istringstream in(text);
    const auto recs = scan_reftac(in, 500);
    ASSERT_EQ(recs.size(), 500u);
    EXPECT_DOUBLE_EQ(recs[499].dt, 500.25);
    EXPECT_DOUBLE_EQ(recs[499].cref, 1500);
    // Frames are numbered from 1 and records keep file order, so index 377 holds frame 378.
    EXPECT_EQ(recs[377].frame, 378);
}
