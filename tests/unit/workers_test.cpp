// Plane workers: items on several threads, their text and commits in order.
#include "console_out.h"
#include "workers.h"

#include "analyze.h"
#include "carry.h"
#include "console.h"
#include "driver.h"
#include "pixbuf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Items finish out of order: later items are quicker.
void linger(int item, int count) { std::this_thread::sleep_for(std::chrono::microseconds(50 * (count - item))); }

} // namespace

TEST(RunOrdered, TextAndCommitsComeInItemOrder)
{
    for (int threads : {1, 2, 4}) {
        const int count = 23;
        std::vector<int> commits;
        testing::internal::CaptureStdout();
        run_ordered(
            count, threads,
            [&](int i, int w) {
                EXPECT_GE(w, 0);
                EXPECT_LT(w, threads);
                con_printf("item %d: ", i);
                linger(i, count);
                con_printf("%s\n", std::string(static_cast<std::size_t>(i % 5) * 100, 'x').c_str());
            },
            [&](int i, int w) {
                EXPECT_LT(w, threads);
                commits.push_back(i);
                std::printf("commit %d\n", i);
            });
        const std::string text = testing::internal::GetCapturedStdout();
        std::string want;
        for (int i = 0; i < count; ++i)
            want += "item " + std::to_string(i) + ": " + std::string(static_cast<std::size_t>(i % 5) * 100, 'x') +
                    "\ncommit " + std::to_string(i) + "\n";
        EXPECT_EQ(text, want) << threads << " threads";
        ASSERT_EQ(commits.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(commits[i], i);
    }
}

TEST(RunOrdered, WorkersStartFromTheCallersReadersAndLeaveTheLastItems)
{
    const dsr saved_hdr = Ahdr;
    const ImHdr saved_im = imhdr;
    const int saved_frames = run_frames, saved_min = Dmin, saved_max = Dmax;
    const double saved_scale = plane_scale;
    const bool saved_echo = echo_range;
    Ahdr.dime.dim[1] = 123;
    imhdr.Wid = 45;
    run_frames = 24;
    echo_range = false;
    std::vector<int> seen(8, 0);
    run_ordered(
        8, 3,
        [&](int i, int) {
            seen[i] = Ahdr.dime.dim[1] == 123 && imhdr.Wid == 45 && run_frames == 24 && !echo_range;
            // as a reader leaves them
            Ahdr.dime.dim[2] = static_cast<int16_t>(100 + i);
            imhdr.Hgt = i;
            plane_scale = 0.5 * i;
            Dmin = -i;
            Dmax = 10 * i;
        },
        [](int, int) {});
    EXPECT_EQ(seen, std::vector<int>(8, 1));
    EXPECT_EQ(Ahdr.dime.dim[2], 107);
    EXPECT_EQ(imhdr.Hgt, 7);
    EXPECT_EQ(plane_scale, 3.5);
    EXPECT_EQ(Dmin, -7);
    EXPECT_EQ(Dmax, 70);
    Ahdr = saved_hdr;
    imhdr = saved_im;
    run_frames = saved_frames;
    Dmin = saved_min;
    Dmax = saved_max;
    plane_scale = saved_scale;
    echo_range = saved_echo;
}

namespace {
struct ModuleRecord {
    int given = 0; // what the caller set
    int left = 0;  // what the last item left
};
thread_local ModuleRecord module_record;
[[maybe_unused]] const bool module_record_carried = carry_per_thread([]() -> ModuleRecord& { return module_record; });
} // namespace

// A module's own per-thread record joins the pool through its registration alone.
TEST(RunOrdered, RegisteredRecordsAreCarriedBothWays)
{
    module_record = {5, 0};
    std::vector<int> seen(6, 0);
    run_ordered(
        6, 3,
        [&](int i, int) {
            seen[i] = module_record.given;
            module_record.left = 10 + i;
        },
        [](int, int) {});
    EXPECT_EQ(seen, std::vector<int>(6, 5));
    EXPECT_EQ(module_record.given, 5);
    EXPECT_EQ(module_record.left, 15);
}

// The program of the test below: a stop in item 5 of 12, through the start-up
// that every program runs.
int stop_at_5()
{
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    return run_program(1, argv, {}, [](int, char**, const std::vector<bool>&) {
        run_ordered(
            12, 3,
            [](int i, int) {
                linger(i, 12);
                con_printf("item %d\n", i);
                if (i == 5) fatal("stopped at 5");
            },
            [](int i, int) { std::printf("commit %d\n", i); });
        return 0;
    });
}

TEST(RunOrderedDeathTest, FatalStopEndsTheRunAfterTheItemsBeforeIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stop in item 5 is carried out once items 0 to 4 have printed and
    // committed, with its own text; later items print nothing. (The console
    // goes to the error stream here so that the test can read it.)
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::exit(stop_at_5());
        },
        testing::ExitedWithCode(255),
        "item 0\ncommit 0\nitem 1\ncommit 1\nitem 2\ncommit 2\nitem 3\ncommit 3\nitem 4\ncommit 4\nitem 5\n"
        "stopped at 5\n\n$");
}
