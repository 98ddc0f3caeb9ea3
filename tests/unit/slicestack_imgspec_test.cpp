/*
 * Checks how slice specifications are parsed, in the interactive form (text plus a directory
 * answer) and the command-line form (two full names), and which slice names a stacking pass then
 * reads. planes_of replays the stacking walk from the parsed ImgSpec so that each case can compare
 * the first and last names read. Further tests cover one-slice specifications, rejected texts and
 * the directory answer's rules.
 */
#include "imgspec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace slicestack;

namespace {

// Plane names a pass reads, in order (the stacking loop's walk).
std::vector<std::string> planes_of(const ImgSpec& s)
{
    std::vector<std::string> names;
    // Only the step's size limits how many of the zones are visited; for example, 10 zones with
    // step 3 visit r = 0, 3, 6, 9, which is four planes.
    const int step = s.delta < 0 ? -s.delta : s.delta;
    int plane = s.p1;
    for (int r = 0, n = 0; r < s.zones && n < s.zones; r += step, ++n) {
        // The first name uses p1 itself, and each later one adds delta, so a negative delta walks
        // downwards, for example 40, 39, ..., 12.
        if (n > 0) plane += s.delta;
        // A one-slice specification keeps its own full name, so every pass reads that same file.
        names.push_back(s.single.empty() ? slice_name(s, plane) : s.single);
    }
    return names;
}

// A case gives the expected parse result and the slice names it leads to.
struct Case {
    bool arg;        // command-line form
    const char* text;
    const char* dir; // directory answer (interactive)
    const char* base;
    // zones counts planes from the first to the last inclusive, for example 12 to 40 gives 29;
    // delta keeps its sign.
    int zones, delta;
    std::vector<std::string> first_names; // first slices read
    std::string last_name;
};

} // namespace

TEST(ImgSpec, RangesAndTheirSliceNames)
{
    const Case cases[] = {
        {false, "img.9-1", "", "img", 9, -1, {"img.9", "img.8"}, "img.1"},
        {false, "img.01-10,3", "", "img", 10, 3, {"img.01", "img.04", "img.07"}, "img.10"},
        {false, "ex12.MR-40,2", "mr/", "mr/ex", 29, 2, {"mr/ex12.MR", "mr/ex14.MR"}, "mr/ex40.MR"},
        {false, "scan.001-124 ", "", "scan", 124, 1, {"scan.001", "scan.002"}, "scan.124"},
        {false, "img.0001-3", "", "img", 3, 1, {"img.1"}, "img.3"},
        {false, "img.5-5,-2", "", "img", 1, 2, {"img.5"}, "img.5"}, // only the step's size counts
        {true, "scan.001-scan.124", "", "scan", 124, 1, {"scan.001"}, "scan.124"},
        {true, "d:\\mr\\ex12.MR-d:\\mr\\ex40.MR,2", "", "d:\\mr\\ex", 29, 2, {"d:\\mr\\ex12.MR"}, "d:\\mr\\ex40.MR"},
        {true, "/data/mr-2/ex40.MR-/data/mr-2/ex12.MR", "", "/data/mr-2/ex", 29, -1, {"/data/mr-2/ex40.MR"},
         "/data/mr-2/ex12.MR"},
        {true, "a/img.010-a/img.012", "", "a/img", 3, 1, {"a/img.010"}, "a/img.012"},
        // Directory names holding '.' and '-': the '-' between two names of one series.
        {true, "exam.2023-05/scan.001-exam.2023-05/scan.003", "", "exam.2023-05/scan", 3, 1,
         {"exam.2023-05/scan.001"}, "exam.2023-05/scan.003"},
        {true, "d.v2-1\\ex16.MR-d.v2-1\\ex12.MR,2", "", "d.v2-1\\ex", 5, -2, {"d.v2-1\\ex16.MR", "d.v2-1\\ex14.MR"},
         "d.v2-1\\ex12.MR"},
    };
    for (const Case& c : cases) {
        ImgSpec s;
        // In the interactive form the directory answer is put in front of the base name, so "mr/"
        // with "ex12.MR" gives the base "mr/ex".
        const int rc = c.arg ? parse_arg_spec(c.text, s) : parse_spec(c.text, c.dir, s);
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_EQ(out_base(s), c.base) << c.text;
        EXPECT_EQ(s.zones, c.zones) << c.text;
        EXPECT_EQ(s.delta, c.delta) << c.text;
        const std::vector<std::string> names = planes_of(s);
        // Only the listed leading names are compared, and then the last one.
        for (std::size_t i = 0; i < c.first_names.size(); ++i) EXPECT_EQ(names.at(i), c.first_names[i]) << c.text;
        EXPECT_EQ(names.back(), c.last_name) << c.text;
    }
    ImgSpec s;
    ASSERT_EQ(parse_arg_spec("d:\\mr\\ex12.MR-d:\\mr\\ex40.MR,2", s), 0);
    // 29 zones with step 2 give r = 0, 2, ..., 28, which is 15 reads, from ex12 to ex40.
    EXPECT_EQ(planes_of(s).size(), 15u);
}

TEST(ImgSpec, OneSliceIsReadByItsOwnName)
{
    // single_plane takes the number from the name, or no_plane when the name carries none, as with
    // "slice" or "slice.raw".
    struct One {
        bool arg;
        const char* text;
        const char* single;
        const char* base;
        int plane;
    } cases[] = {
        {false, "scan.007", "scan.007", "scan", 7},
        {false, "ex12.MR", "ex12.MR", "ex12", 12},
        {false, "slice", "slice", "slice", no_plane},
        {false, "slice.raw", "slice.raw", "slice", no_plane},
        {true, "/d/mr/scan.007", "/d/mr/scan.007", "/d/mr/scan", 7},
    };
    for (const One& c : cases) {
        ImgSpec s;
        ASSERT_EQ(c.arg ? parse_arg_spec(c.text, s) : parse_spec(c.text, "", s), 0) << c.text;
        EXPECT_EQ(s.single, c.single);
        EXPECT_EQ(out_base(s), c.base);
        EXPECT_EQ(s.single_plane, c.plane) << c.text;
        EXPECT_EQ(s.zones, 1);
    }
}

TEST(ImgSpec, MalformedSpecificationsAreAbandoned)
{
    // These cover non-numeric ends, a missing end, a zero step, an overlong number and empty text.
    for (const char* text : {"img.a-5", "img.1-x", "img.1-", "ex.MR-5", "img.1-5,x", "img.1-5,0",
                             "img.1-9999999999", "img.-1-5", ""}) {
        ImgSpec s;
        EXPECT_EQ(parse_spec(text, "", s), -1) << text;
    }
    for (const char* text : {"-scan.1-scan.3", "scan.001-scan", "ex12.MR-ex.MR", ""}) {
        ImgSpec s;
        EXPECT_EQ(parse_arg_spec(text, s), -1) << text;
    }
}

TEST(ImgSpec, DirectoryAnswer)
{
    std::string dir = "old";
    // An empty answer clears the directory, and other answers get '/' added unless they already
    // end in '/' or '\'.
    EXPECT_EQ(dir_answer("", dir), 0);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(dir_answer("data", dir), 0);
    EXPECT_EQ(dir, "data/");
    EXPECT_EQ(dir_answer("data/", dir), 0);
    EXPECT_EQ(dir, "data/");
    EXPECT_EQ(dir_answer("data\\", dir), 0);
    EXPECT_EQ(dir, "data\\");
    // A 100-character answer is still accepted; 104 characters are refused, and the message gives
    // the excess of 4.
    EXPECT_EQ(dir_answer(std::string(100, 'd'), dir), 0);
    EXPECT_EQ(dir_answer("q", dir), -1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(dir_answer(std::string(104, 'd'), dir), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "directory name exceeds 100 chars. by 4.\n");
}
