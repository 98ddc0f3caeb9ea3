// Frame times from what the frame headers record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analyze.h"
#include "frametimes.h"

using namespace kinetics;

namespace {

// A frame's record: its duration and its start (s), none when absent.
FrameRecord frame(int duration, std::optional<double> start_s = std::nullopt)
{
    FrameRecord r;
    r.header = "s.hdr";
    r.duration_s = duration;
    r.start_s = start_s;
    return r;
}

} // namespace

TEST(KineticsFrameTimes, ContiguousFromTheStartWithEachFrameReported)
{
    std::vector<int> seen;
    const FrameTimes ft = frame_times({frame(300), frame(600), frame(90)}, 10.0,
                                      [&seen](const FrameTimes&, int k) { seen.push_back(k); });
    EXPECT_EQ(ft.fault, FrameTimes::Fault::none);
    EXPECT_EQ(ft.durations, (std::vector<int>{300, 600, 90}));
    ASSERT_EQ(ft.tp.size(), 4u);
    EXPECT_DOUBLE_EQ(ft.tp[0], 10.0);
    EXPECT_DOUBLE_EQ(ft.tp[1], 15.0);
    EXPECT_DOUBLE_EQ(ft.tp[2], 25.0);
    EXPECT_DOUBLE_EQ(ft.tp[3], 26.5);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(KineticsFrameTimes, TableStopsAtAFrameOfNoTime)
{
    int last = -1;
    const FrameTimes no_time =
        frame_times({frame(300), frame(0), frame(60)}, 0.0, [&last](const FrameTimes&, int k) { last = k; });
    EXPECT_EQ(no_time.fault, FrameTimes::Fault::no_time);
    EXPECT_EQ(no_time.durations, (std::vector<int>{300, 0}));
    EXPECT_EQ(no_time.tp.size(), 2u);
    EXPECT_EQ(last, 1); // the frame of no time is reported too
}

TEST(KineticsFrameTimes, FromTheHeadersGapsKeptOverlapsAndMissingStartsStop)
{
    const FrameTimes ft =
        frame_times({frame(300, 600), frame(600, 1200), frame(90, 1800)}, 99.0, {}, FrameStart::header);
    EXPECT_EQ(ft.fault, FrameTimes::Fault::none);
    ASSERT_EQ(ft.tp.size(), 4u);
    EXPECT_DOUBLE_EQ(ft.tp[0], 10.0);
    EXPECT_DOUBLE_EQ(ft.tp[1], 20.0); // 5 minutes after frame 1 ends
    EXPECT_DOUBLE_EQ(ft.tp[2], 30.0);
    EXPECT_DOUBLE_EQ(ft.tp[3], 31.5);
    ASSERT_EQ(ft.ends.size(), 3u);
    EXPECT_DOUBLE_EQ(ft.ends[0], 15.0);
    EXPECT_DOUBLE_EQ(ft.ends[1], 30.0);

    EXPECT_EQ(frame_times({frame(300, 600), frame(600, 840), frame(90, 1800)}, 0.0, {}, FrameStart::header).fault,
              FrameTimes::Fault::overlap);
    const FrameTimes none = frame_times({frame(300, 600), frame(600), frame(90, 1800)}, 0.0, {}, FrameStart::header);
    EXPECT_EQ(none.fault, FrameTimes::Fault::no_start);
    EXPECT_EQ(none.ends.size(), 1u);
}

// A header's record: its duration, its start from exp_time, and whether
// petimport made it (its start then counts from the injection).
TEST(KineticsFrameTimes, RecordFromAHeader)
{
    dsr h;
    std::memset(&h, 0, sizeof h);
    h.dime.dim[5] = 300;
    std::strncpy(h.hist.exp_time, "00:10:00", sizeof h.hist.exp_time - 1);
    std::strncpy(h.hist.descrip, "petimport s_pet.nii", sizeof h.hist.descrip - 1);
    const FrameRecord r = frame_record(h, "s1.hdr");
    EXPECT_EQ(r.header, "s1.hdr");
    EXPECT_EQ(r.duration_s, 300);
    ASSERT_TRUE(r.start_s);
    EXPECT_DOUBLE_EQ(*r.start_s, 600.0);
    EXPECT_TRUE(r.imported);
    const FrameTimes ft = frame_times({r}, 0.0);
    ASSERT_EQ(ft.imported_starts.size(), 1u);
    EXPECT_DOUBLE_EQ(ft.imported_starts[0], 10.0);

    std::memset(h.hist.exp_time, 0, sizeof h.hist.exp_time);
    std::strncpy(h.hist.descrip, "ieetrans", sizeof h.hist.descrip - 1);
    const FrameRecord plain = frame_record(h, "s2.hdr");
    EXPECT_FALSE(plain.start_s);
    EXPECT_FALSE(plain.imported);
    EXPECT_TRUE(std::isnan(frame_times({plain}, 0.0).imported_starts[0]));
}

// Frames the methods cannot take: a scale factor that is no number or
// negative, and under the lab's whole minutes a frame shorter than one.
TEST(KineticsFrameTimes, FramesRefused)
{
    struct Case {
        double scale;
        int duration_s;
        bool whole_minutes;
        const char* fault;
    };
    const Case cases[] = {
        {1.5, 300, true, ""},
        {0.0, 30, false, ""},
        {0.0, 0, true, ""}, // a frame of no time is the frame table's refusal
        {-2.0, 300, false, "s4.hdr: scale factor (funused1) -2"},
        {std::nan(""), 300, false, "s4.hdr: scale factor (funused1) nan"},
        {1.0, 59, true,
         "s4.hdr: frame 4 lasts 59 s; the decay factor counts whole minutes and needs 60 s or more (--textbook "
         "counts seconds)"},
    };
    for (const Case& c : cases) {
        FrameRecord r = frame(c.duration_s);
        r.header = "s4.hdr";
        r.scale = c.scale;
        EXPECT_EQ(frame_fault(r, 4, c.whole_minutes), c.fault) << c.scale << " " << c.duration_s;
    }
}
