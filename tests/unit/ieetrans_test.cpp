// ieetrans: IEE records and fields, plane and frame assignment, 8-bit slices,
// the study scale, the volume geometry and the frame time order.
#include "iee.h"
#include "resort.h"
#include "slices.h"
#include "textutil.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// An image record of 39 fields, each followed by '|'; fields not given hold
// their own number.
std::string image_record(std::vector<std::pair<int, std::string>> set)
{
    std::vector<std::string> f;
    for (int i = 1; i <= 39; ++i) {
        std::string name(1, 'f');
        name += std::to_string(i);
        f.push_back(name);
    }
    f[0] = "image";
    for (auto& [k, v] : set) f[k - 1] = v;
    std::string line;
    for (auto& s : f) line += s + "|";
    return line + "\n";
}

} // namespace

TEST(IeeRecord, FieldsArePositional)
{
    const std::string line = "scan|a||c|d|e|f|2009-06-02 10:15:00|\n";
    EXPECT_EQ("scan", rec_field(line, 1));
    EXPECT_EQ("", rec_field(line, 3)); // two adjacent separators: an empty field
    EXPECT_EQ("c", rec_field(line, 4));
    EXPECT_EQ("2009-06-02 10:15:00", rec_field(line, 8));
    EXPECT_EQ("", rec_field(line, 9)); // after the last separator, without the line end
    EXPECT_EQ("", rec_field(line, 20));
    EXPECT_EQ(8, rec_fields(line));
    EXPECT_EQ(3, rec_fields("a|b|c\n")); // an unterminated last field counts
    EXPECT_EQ(0, rec_fields("\n"));
    // A zero byte ends the record.
    const std::string nul("a|b\0|c|\n", 8);
    EXPECT_EQ(2, rec_fields(nul));
    EXPECT_EQ("b", rec_field(nul, 2));
    EXPECT_EQ("", rec_field(nul, 3));
    // Fields far beyond the ones read cost nothing and change nothing.
    const std::string wide = "image|x|" + std::string(500000, '|') + "\n";
    EXPECT_EQ("x", rec_field(wide, 2));
    EXPECT_EQ("", rec_field(wide, 39));
    EXPECT_EQ(500002, rec_fields(wide));
    EXPECT_TRUE(is_record(line, "scan|"));
    EXPECT_FALSE(is_record("scanner|x\n", "scan|"));
}

TEST(IeeRecord, NumbersAsTheCountLineReadsThem)
{
    const struct {
        const char* text;
        int v;
        bool found;
    } cases[] = {{"32768\n", 32768, true},  {"  -12abc", -12, true}, {"+7", 7, true},
                 {"binary", 0, false},      {"", 0, false},          {"99999999999", 2147483647, true},
                 {"-99999999999", -2147483647 - 1, true}};
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(c.found, scan_int(c.text, v)) << c.text;
        EXPECT_EQ(c.v, v) << c.text;
        EXPECT_EQ(c.v, dec_int(c.text)) << c.text;
    }
}

TEST(IeeRecord, DateAndTimeTexts)
{
    EXPECT_EQ("090602", date_text("2009-06-02 10:15:00"));
    EXPECT_EQ("10:15:00", clock_text("2009-06-02 10:15:00.25"));
    EXPECT_EQ("", clock_text("2009-06-02"));
    EXPECT_EQ("09", date_text("2009"));
    EXPECT_EQ("00:01:30", rel_time_text(90500 / 1000));
    EXPECT_EQ("01:00:00", rel_time_text(3600000 / 1000));
    EXPECT_EQ("27:46:40", rel_time_text(100000)); // hours not wrapped
}

TEST(IeeRecord, ImageFields)
{
    ImageRec rec;
    ASSERT_TRUE(parse_image(image_record({{10, "2009-06-02 10:15:00"}, {11, ""}, {12, "90500"}, {14, "4.25"},
                                          {15, "96"}, {16, "128"}, {17, "16"}, {21, "0.02"}, {22, "-0.005"},
                                          {24, "2.5"}, {30, "2.0"}, {31, "2.1"}, {33, "12"}, {39, "300"}}),
                            rec));
    EXPECT_EQ("2009-06-02 10:15:00", rec.datetime);
    EXPECT_EQ(90500, rec.start_ms); // found after an empty field 11
    EXPECT_FLOAT_EQ(4.25f, rec.thick_mm);
    EXPECT_EQ(96, rec.hgt);
    EXPECT_EQ(128, rec.wid);
    EXPECT_EQ(16, rec.bits);
    EXPECT_FLOAT_EQ(0.02f, rec.max);
    EXPECT_FLOAT_EQ(-0.005f, rec.min);
    EXPECT_DOUBLE_EQ(2.5, rec.scale);
    EXPECT_FLOAT_EQ(2.0f, rec.pix_wid_mm);
    EXPECT_EQ(12, rec.plane);
    EXPECT_EQ("300", rec.dur_text);
    EXPECT_EQ(300, rec.dur);

    // Fields that do not parse keep the previous record's values; width and
    // height become 0.
    ASSERT_TRUE(parse_image(image_record({{12, "x"}, {15, "x"}, {16, ""}, {33, "?"}, {39, "-"}}), rec));
    EXPECT_EQ(90500, rec.start_ms);
    EXPECT_EQ(0, rec.hgt);
    EXPECT_EQ(0, rec.wid);
    EXPECT_EQ(12, rec.plane);
    EXPECT_EQ(300, rec.dur);

    // Fewer than 39 fields: refused, the record unchanged.
    EXPECT_FALSE(parse_image("image|a|b|c|\n", rec));
    EXPECT_EQ(12, rec.plane);
}

namespace {

// Plane and frame of each record of planes (all with start 0).
std::vector<std::pair<int, int>> assign_all(const std::vector<int>& planes, FrameAssign& a)
{
    std::vector<std::pair<int, int>> out;
    for (int p : planes) {
        const Placed pl = assign_plane(a, p, 0);
        out.emplace_back(pl.plane, pl.frame);
    }
    return out;
}

} // namespace

TEST(FrameAssignment, ThirtyFiveImagesPerFrameInFileOrder)
{
    std::vector<int> planes;
    for (int i = 0; i < 70; ++i) planes.push_back(i % 35 + 1);
    FrameAssign a;
    const auto got = assign_all(planes, a);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(i % 35 + 1, got[i].first) << i;
        EXPECT_EQ(i / 35 + 1, got[i].second) << i;
    }
    EXPECT_EQ(1, a.min_plane);
    EXPECT_EQ(35, a.max_plane);
    EXPECT_EQ(1, a.min_frame);
    EXPECT_EQ(2, a.max_frame);

    FrameAssign b;
    planes.assign(36, 0);
    for (int i = 0; i < 36; ++i) planes[i] = i + 1;
    const auto got36 = assign_all(planes, b);
    EXPECT_EQ(std::make_pair(1, 2), got36[35]); // plane 36 stored as 1, in frame 2
    EXPECT_EQ(2, b.max_frame);
}

TEST(FrameAssignment, RepeatedPlaneNumbersCountOn)
{
    FrameAssign a;
    const auto got = assign_all(std::vector<int>(35, 5), a);
    for (int i = 0; i < 35; ++i) EXPECT_EQ((5 + i - 1) % 35 + 1, got[i].first) << i; // 5..35, 1..4
    EXPECT_EQ(1, a.min_plane);
    EXPECT_EQ(35, a.max_plane);

    // The largest plane number, repeated: the next number does not overflow.
    FrameAssign big;
    const int first = assign_plane(big, 2147483647, 0).plane;
    EXPECT_EQ((2147483647LL - 1) % 35 + 1, first);
    EXPECT_EQ(first % 35 + 1, assign_plane(big, 2147483647, 0).plane);
}

TEST(FrameAssignment, FrameStartsAndTheirWarning)
{
    FrameAssign a;
    Placed p = assign_plane(a, 1, 120000);
    EXPECT_TRUE(p.new_frame);
    p = assign_plane(a, 2, 60000);
    EXPECT_FALSE(p.new_frame);
    EXPECT_TRUE(p.start_differs);
    EXPECT_EQ(120000, a.starts[1]); // the first start stays
    for (int i = 2; i < 35; ++i) assign_plane(a, i + 1, 120000);
    p = assign_plane(a, 1, 0);
    EXPECT_TRUE(p.new_frame);
    EXPECT_EQ(2, p.frame);
    EXPECT_EQ(0, a.starts[2]);
}

TEST(IeeRecord, LinesKeptUpToTheBound)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    const std::string long_line(IEE_MAX_LINE + 10, 'x');
    std::fputs(("short\r\n" + long_line + "\nafter\n").c_str(), f);
    std::fputs("end", f);
    std::rewind(f);
    std::string line;
    ASSERT_TRUE(read_line(f, line));
    EXPECT_EQ("short\r\n", line);
    EXPECT_TRUE(crlf_line(line));
    EXPECT_FALSE(line_too_long(line));
    ASSERT_TRUE(read_line(f, line));
    EXPECT_EQ(IEE_MAX_LINE + 1, line.size()); // the rest is read past
    EXPECT_TRUE(line_too_long(line));
    ASSERT_TRUE(read_line(f, line));
    EXPECT_EQ("after\n", line);
    EXPECT_FALSE(crlf_line(line));
    ASSERT_TRUE(read_line(f, line));
    EXPECT_EQ("end", line); // a last line without its line feed
    EXPECT_FALSE(read_line(f, line));
    std::fclose(f);
}

TEST(FrameAssignment, APlaneAndFrameTakenOnce)
{
    // Three scan frames of 15 planes: 35 records make one frame, so the
    // second scan frame's planes meet the first one's.
    FrameAssign a;
    for (int p = 1; p <= 15; ++p) EXPECT_EQ(0, assign_plane(a, p, 0).earlier);
    const Placed sixteenth = assign_plane(a, 1, 60000); // the first plane again: counts on
    EXPECT_EQ(16, sixteenth.plane);
    EXPECT_EQ(0, sixteenth.earlier);
    const Placed dup = assign_plane(a, 2, 60000);
    EXPECT_EQ(2, dup.plane);
    EXPECT_EQ(1, dup.frame);
    EXPECT_EQ(2, dup.earlier); // the second image had it
    EXPECT_EQ(16, a.count);     // and this one is not counted
    EXPECT_EQ(0, a.image_at[17][1]);
}

TEST(FrameAssignment, MissingPlanes)
{
    const struct {
        std::vector<int> planes; // of frame 1
        std::string missing;
    } cases[] = {
        {{1, 2, 3}, ""},
        {{1, 3, 4, 7}, "2 5-6"},
        {{7, 1}, "2-6"},
        {{2, 5, 9, 10}, "3-4 6-8"},
    };
    for (const auto& c : cases) {
        FrameAssign a;
        for (int p : c.planes) assign_plane(a, p, 0);
        EXPECT_EQ(c.missing, missing_planes(a, 1));
    }
    // A second frame of one plane lacks all the others.
    FrameAssign b;
    for (int i = 0; i < 36; ++i) assign_plane(b, i % 35 + 1, 0);
    EXPECT_EQ("", missing_planes(b, 1));
    EXPECT_EQ("2-35", missing_planes(b, 2));
}

TEST(Slices, Names)
{
    EXPECT_EQ("scan1c3.sav", slice_name('1', "", "scan1", 12, 3));
    EXPECT_EQ("wd/scan1c3.sav", slice_name('3', "wd/", "scan1", 12, 3));
    EXPECT_EQ("scan1c3.img", slice_name('2', "wd/", "scan1", 12, 3));
    EXPECT_EQ("scan1A1.sav", slice_name('1', "", "scan1", 36, 1));
    EXPECT_EQ("", slice_name('1', "", "scan1", 62, 1));
}

TEST(Slices, EightBitConversion)
{
    const int16_t v[] = {500, 1000, 0, -7, 1};
    uint8_t out[5];
    int dmin = -7, dmax = 1000;
    to_8bit(v, out, 5, dmin, dmax);
    EXPECT_EQ(128, out[0]);
    EXPECT_EQ(255, out[1]);
    EXPECT_EQ(0, out[2]);
    EXPECT_EQ(0, out[3]);
    EXPECT_EQ(0, out[4]); // 0.255 + 0.5 truncates to 0
    EXPECT_EQ(0, dmin);
    EXPECT_EQ(255, dmax);

    const int16_t same[] = {40, 40};
    dmin = dmax = 40;
    to_8bit(same, out, 2, dmin, dmax);
    EXPECT_EQ(255, out[0]);
    EXPECT_EQ(255, dmin); // all positive: the minimum is converted too
    EXPECT_EQ(255, dmax);

    const int16_t low[] = {-3, -1};
    dmin = -3;
    dmax = -1;
    to_8bit(low, out, 2, dmin, dmax);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, dmin);
    EXPECT_EQ(0, dmax);
}

TEST(Volume, GlobalScale)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const struct {
        float gmin, gmax;
        bool bits8;
        int result;
        double g;
    } cases[] = {
        {-5, 20, false, 0, 32766.0 / 20}, {-30, 20, false, 0, 32766.0 / 30}, {-20, 20, false, 0, 32766.0 / 20},
        {0, 20, true, 0, 255.0 / 20},     {-30, -2, false, -1, 0},           {-30, -2, true, -1, 0},
        {0, 0, false, -1, 0},             {0, 0, true, -1, 0},               {0, inf, false, -1, 0},
        {nan, 20, false, -1, 0},          {0, nan, true, -1, 0},
    };
    for (const auto& c : cases) {
        double g = -99;
        EXPECT_EQ(c.result, global_scale(c.gmin, c.gmax, c.bits8, g)) << c.gmin << " " << c.gmax;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(c.g, g) << c.gmin << " " << c.gmax;
        }
    }
    // The positive maximum of a study reaching -30 lands at about 21844.
    double g = 0;
    ASSERT_EQ(0, global_scale(-30, 20, false, g));
    EXPECT_EQ(21844, rescale_val(g / (1000 / 20.0), 1000, 32767));
}

TEST(Volume, RescaleRoundsHalvesUpAndDropsNegatives)
{
    EXPECT_EQ(3, rescale_val(0.5, 5, 32767));  // 2.5 -> 3
    EXPECT_EQ(2, rescale_val(0.5, 4, 32767));
    EXPECT_EQ(0, rescale_val(0.5, -5, 32767)); // negative -> 0
    EXPECT_EQ(32767, rescale_val(40.0, 32000, 32767));
    EXPECT_EQ(255, rescale_val(2.0, 200, 255));
    EXPECT_EQ(0, rescale_val(std::nan(""), 5, 32767));
}

TEST(Volume, PaddingTargets)
{
    EXPECT_EQ(256, pad_side(128, 96));
    EXPECT_EQ(256, pad_side(256, 100));
    EXPECT_EQ(512, pad_side(300, 200));
    EXPECT_EQ(0, pad_side(600, 400));
    EXPECT_EQ(0, pad_side(128, 128));
}

TEST(Volume, FlipTopToBottom)
{
    int16_t v[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}; // 3 x 3
    flip_rows(v, 3, 3);
    const int16_t want[] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(want[i], v[i]) << i;
    int16_t w[] = {1, 2, 3, 4}; // 2 x 2
    flip_rows(w, 2, 2);
    EXPECT_EQ(3, w[0]);
    EXPECT_EQ(2, w[3]);
}

TEST(FrameOrder, ByStartTimeStableOnTies)
{
    const struct {
        std::vector<int> starts; // index 0 unused
        std::vector<int> order, rank;
    } cases[] = {
        {{0, 0, 60000, 120000}, {1, 2, 3}, {0, 1, 2, 3}},
        {{0, 120000, 60000, 0}, {3, 2, 1}, {0, 3, 2, 1}},
        {{0, 500, 500, 0}, {3, 1, 2}, {0, 2, 3, 1}}, // equal starts keep file order
        // A rotation: T is not its own inverse, so the new number of a file
        // frame is its rank, not T[f].
        {{0, 60000, 120000, 0}, {3, 1, 2}, {0, 2, 3, 1}},
    };
    for (const auto& c : cases) {
        const std::vector<int> order = time_order(c.starts.data(), static_cast<int>(c.starts.size()) - 1);
        EXPECT_EQ(c.order, order);
        EXPECT_EQ(c.rank, frame_ranks(order));
    }
}

TEST(FrameOrder, TemporaryNames)
{
    EXPECT_EQ("XXXXXc3.sav", temp_slice_name("scan1c3.sav"));
    EXPECT_EQ("XXc3.img", temp_slice_name("s1c3.img"));
    EXPECT_EQ("c3.img", temp_slice_name("c3.img"));
}

namespace {

// A scratch directory that is the current directory while the object lives.
struct InScratchDir {
    std::filesystem::path dir, back;
    InScratchDir()
    {
        back = std::filesystem::current_path();
        char tmpl[] = "/tmp/ieetrans_test.XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
        std::filesystem::current_path(dir);
    }
    ~InScratchDir()
    {
        std::filesystem::current_path(back);
        std::filesystem::remove_all(dir);
    }
    // Every file and what it holds.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
        }
        return out;
    }
};

} // namespace

TEST(FrameOrder, KilledResortFinishedOrUndoneFromEachStep)
{
    // PV-WAVE slices b11.img (file frame 1, "A") and b12.img (file frame 2,
    // "B") exchange frames; temporary names X11.img, X12.img. Each row is the
    // state a run killed in that step leaves; the next run completes the step
    // and the ones after it.
    using Files = std::map<std::string, std::string>;
    const Files resorted = {{"b11.img", "B"}, {"b12.img", "A"}}, as_written = {{"b11.img", "A"}, {"b12.img", "B"}};
    const struct {
        const char* phase;
        Files before, after;
    } cases[] = {
        {"temp", {{"X11.img", "A"}, {"b12.img", "B"}}, resorted},
        {"temp", {{"X11.img", "A"}, {"X12.img", "B"}}, resorted},
        {"renamed", {{"b12.img", "A"}, {"X12.img", "B"}}, resorted},
        {"renamed", resorted, resorted},
        // On the way back after a failure.
        {"back-temp", {{"b12.img", "A"}, {"X12.img", "B"}}, as_written},
        {"back-orig", {{"X11.img", "A"}, {"b12.img", "B"}}, as_written},
        {"back-orig", as_written, as_written},
    };
    for (const auto& c : cases) {
        InScratchDir scratch;
        std::ofstream(resort_journal("b"), std::ios::binary)
            << "ieetrans re-sort journal\nrun 0\ntype 2\nphase " << c.phase << "\n1 1 2 0\n1 2 1 0\n";
        for (const auto& [name, text] : c.before) std::ofstream(name, std::ios::binary) << text;
        EXPECT_EQ(0, repair_resort("b")) << c.phase;
        EXPECT_EQ(c.after, scratch.files()) << c.phase; // the journal gone with the rest
    }
}

TEST(FrameOrder, ResortJournalWithAnythingBeyondItsMovesIsRefused)
{
    // A journal is acted on only as write_journal writes it: a move line cut
    // short, a number too many or a line after the moves is damage, and the
    // slices stay where they are, the journal with them.
    const std::string head = "ieetrans re-sort journal\nrun 0\ntype 2\nphase temp\n";
    const char* const tails[] = {
        "1 1 2 0\n1 2 1 0\n5\n",        "1 1 2 0\n1 2 1 0\njunk\n", "1 1 2 0\n1 2 1 0 7\n",
        "1 1 2 0\n1 2 1\n",             "1 1 2 0\n1 2 1 0",         "1 1 2 0\n1 2 1 0\n\n",
        "1 1 2 0\n1 2 1 0x\n",          "1 1 2 0\n1 2 1 0\n-\n",
    };
    for (const char* tail : tails) {
        InScratchDir scratch;
        std::ofstream(resort_journal("b"), std::ios::binary) << head << tail;
        std::ofstream("X11.img", std::ios::binary) << "A";
        std::ofstream("b12.img", std::ios::binary) << "B";
        const auto before = scratch.files();
        EXPECT_EQ(-1, repair_resort("b")) << tail;
        EXPECT_EQ(before, scratch.files()) << tail;
    }
    // The same journal without the junk is finished.
    InScratchDir scratch;
    std::ofstream(resort_journal("b"), std::ios::binary) << head << "1 1 2 0\n1 2 1 0\n";
    std::ofstream("X11.img", std::ios::binary) << "A";
    std::ofstream("b12.img", std::ios::binary) << "B";
    EXPECT_EQ(0, repair_resort("b"));
    EXPECT_EQ((std::map<std::string, std::string>{{"b11.img", "B"}, {"b12.img", "A"}}), scratch.files());
}
