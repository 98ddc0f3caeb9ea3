// Frame times from the frame headers, read without the process-wide records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyze.h"
#include "frametimes.h"

namespace fs = std::filesystem;

namespace {

class FrameTimesDir : public testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "frametimes-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        study = (dir / "s").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Frame n's header, with only the fields a header needs, its duration
    // and its start ("hh:mm:ss", none when empty).
    void frame(int n, int duration, const char* start = "") const
    {
        dsr h;
        std::memset(&h, 0, sizeof h);
        h.hk.sizeof_hdr = 348;
        h.dime.dim[0] = 4;
        h.dime.dim[5] = static_cast<short>(duration);
        std::strncpy(h.hist.exp_time, start, sizeof h.hist.exp_time - 1);
        std::ofstream(study + std::to_string(n) + ".hdr", std::ios::binary)
            .write(reinterpret_cast<const char*>(&h), sizeof h);
    }

    fs::path dir;
    std::string study;
};

} // namespace

TEST_F(FrameTimesDir, ContiguousFromTheStartWithEachFrameReported)
{
    frame(2, 300);
    frame(3, 600);
    frame(4, 90);
    std::vector<int> seen;
    const FrameTimes ft = read_frame_times(study, 2, 3, 10.0, [&seen](const FrameTimes&, int k) { seen.push_back(k); });
    EXPECT_EQ(ft.fault, FrameTimes::Fault::none);
    EXPECT_EQ(ft.durations, (std::vector<int>{300, 600, 90}));
    ASSERT_EQ(ft.tp.size(), 4u);
    EXPECT_DOUBLE_EQ(ft.tp[0], 10.0);
    EXPECT_DOUBLE_EQ(ft.tp[1], 15.0);
    EXPECT_DOUBLE_EQ(ft.tp[2], 25.0);
    EXPECT_DOUBLE_EQ(ft.tp[3], 26.5);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(FrameTimesDir, TableStopsAtAFrameOfNoTimeOrWithoutHeader)
{
    frame(1, 300);
    frame(2, 0);
    frame(3, 60);
    const FrameTimes no_time = read_frame_times(study, 1, 3, 0.0);
    EXPECT_EQ(no_time.fault, FrameTimes::Fault::no_time);
    EXPECT_EQ(no_time.durations, (std::vector<int>{300, 0}));
    EXPECT_EQ(no_time.tp.size(), 2u);

    testing::internal::CaptureStdout();
    int last = -1;
    const FrameTimes missing = read_frame_times(study, 3, 2, 0.0, [&last](const FrameTimes&, int k) { last = k; });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(missing.fault, FrameTimes::Fault::unreadable);
    EXPECT_EQ(missing.durations, (std::vector<int>{60}));
    EXPECT_EQ(last, 1); // the frame that could not be read is reported too
    EXPECT_NE(out.find("unable to read: "), std::string::npos);
}

TEST_F(FrameTimesDir, FromTheHeadersGapsKeptOverlapsAndMissingStartsStop)
{
    frame(1, 300, "00:10:00");
    frame(2, 600, "00:20:00"); // 5 minutes after frame 1 ends
    frame(3, 90, "00:30:00");
    const FrameTimes ft = read_frame_times(study, 1, 3, 99.0, {}, FrameStart::header);
    EXPECT_EQ(ft.fault, FrameTimes::Fault::none);
    ASSERT_EQ(ft.tp.size(), 4u);
    EXPECT_DOUBLE_EQ(ft.tp[0], 10.0);
    EXPECT_DOUBLE_EQ(ft.tp[1], 20.0);
    EXPECT_DOUBLE_EQ(ft.tp[2], 30.0);
    EXPECT_DOUBLE_EQ(ft.tp[3], 31.5);
    ASSERT_EQ(ft.ends.size(), 3u);
    EXPECT_DOUBLE_EQ(ft.ends[0], 15.0);
    EXPECT_DOUBLE_EQ(ft.ends[1], 30.0);

    frame(2, 600, "00:14:00");
    EXPECT_EQ(read_frame_times(study, 1, 3, 0.0, {}, FrameStart::header).fault, FrameTimes::Fault::overlap);
    frame(2, 600);
    const FrameTimes none = read_frame_times(study, 1, 3, 0.0, {}, FrameStart::header);
    EXPECT_EQ(none.fault, FrameTimes::Fault::no_start);
    EXPECT_EQ(none.ends.size(), 1u);
}
