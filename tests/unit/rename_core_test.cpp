/*
 * Tests the planning of batch renames. Numbers are read from typed answers and stepped at a fixed
 * width, a numbered set of names is mapped onto another, and a range of planes in one frame is
 * mapped onto new plane codes. A plan is a list of moves, with an optional first list of moves to
 * parked names when source and target share a name. The helpers below pull the source or target
 * names out of either list, so whole plans compare as vectors.
 */
#include "rename_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> targets(const std::vector<Move>& moves)
{
    std::vector<std::string> t;
    for (const Move& m : moves) t.push_back(m.to);
    return t;
}

std::vector<std::string> sources(const std::vector<Move>& moves)
{
    std::vector<std::string> s;
    for (const Move& m : moves) s.push_back(m.from);
    return s;
}

} // namespace

// Leading spaces and a sign are read, reading stops at the first non-digit, and text with no
// number gives 0. The last two cases show values capped at ±999999999.
TEST(RenameNumbers, LeadingNumberOfAnAnswer)
{
    const struct {
        const char* text;
        long v;
    } cases[] = {{"12", 12},   {"12abc", 12},  {"abc", 0},        {"", 0}, {"-1", -1},
                 {"+3", 3},    {"  7", 7},     {"99999999999999", 999999999}, {"-99999999999999", -999999999}};
    for (const auto& c : cases) EXPECT_EQ(lead_num(c.text), c.v) << c.text;
}

// A step keeps the digit count with zeros in front and widens only on a carry: "099" + 1 = "100".
// Counting down keeps the zeros: "001" − 1 = "000". Text that is no number starts at "001", empty
// text stays empty, and the five-digit "12345" is left as it is.
TEST(RenameNumbers, RunningNumberKeepsItsWidthAndGrowsPastIt)
{
    const struct {
        const char* num;
        long step;
        const char* next;
    } cases[] = {
        {"9", 1, "10"},     {"10", 1, "11"},     {"01", 1, "02"},       {"001", 1, "002"},
        {"099", 1, "100"},  {"9999", 1, "10000"}, {"061", -1, "060"},   {"001", -1, "000"},
        {"005", 0, "005"},  {"0", 7, "7"},        {"12345", 1, "12345"}, {"", 1, ""},
        {"abc", 1, "001"},  {"99", 1, "100"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_num(c.num, c.step), c.next) << c.num << " + " << c.step;
    // 99 + 1 is written in full and counts as three digits from then on.
    EXPECT_EQ(step_num(step_num("99", 1), -1), "099");
}

TEST(RenamePlan, NumberedSetToANewName)
{
    // Dot-suffix names are written name.number. The two sets have different names, and the plan
    // has no parked moves.
    const Plan p = plan_seq({Form::DotSuffix, "", "scan", "01", 1}, {Form::DotSuffix, "", "I", "001", 1}, 3);
    EXPECT_TRUE(p.temp.empty());
    EXPECT_EQ(sources(p.moves), (std::vector<std::string>{"scan.01", "scan.02", "scan.03"}));
    EXPECT_EQ(targets(p.moves), (std::vector<std::string>{"I.001", "I.002", "I.003"}));
}

TEST(RenamePlan, GenesisNumbersGrowAndDirectoriesArePrefixes)
{
    // The MR form puts the number before ".MR" with no padding, so 9 steps to 10 and 11.
    // Directories are pasted in front exactly as given, a backslash as much as a slash.
    const Plan p = plan_seq({Form::NumberMR, "mr/", "E1S2I", "9", 1}, {Form::DotSuffix, "out\\", "I", "001", 1}, 3);
    EXPECT_EQ(sources(p.moves), (std::vector<std::string>{"mr/E1S2I9.MR", "mr/E1S2I10.MR", "mr/E1S2I11.MR"}));
    EXPECT_EQ(targets(p.moves), (std::vector<std::string>{"out\\I.001", "out\\I.002", "out\\I.003"}));
}

TEST(RenamePlan, OwnNameGoesThroughParkedNames)
{
    // Source and target share directory and name, so with a park name every file first moves to
    // the park name with its own number, then on to its target. This happens even though 001–003
    // and 059–061 do not overlap.
    const Plan p =
        plan_seq({Form::DotSuffix, "d/", "I", "001", 1}, {Form::DotSuffix, "d/", "I", "061", -1}, 3, park_name);
    EXPECT_EQ(sources(p.temp), (std::vector<std::string>{"d/I.001", "d/I.002", "d/I.003"}));
    EXPECT_EQ(targets(p.temp), (std::vector<std::string>{"d/XXX.001", "d/XXX.002", "d/XXX.003"}));
    // The second stage starts where the first left each file.
    EXPECT_EQ(sources(p.moves), targets(p.temp));
    EXPECT_EQ(targets(p.moves), (std::vector<std::string>{"d/I.061", "d/I.060", "d/I.059"}));

    // The parked name takes the source set's form, so an MR set gives XXX21.MR.
    const Plan mr = plan_seq({Form::NumberMR, "", "I", "1", 1}, {Form::DotSuffix, "", "I", "1", 1}, 1, "XXX2");
    EXPECT_EQ(targets(mr.temp), (std::vector<std::string>{"XXX21.MR"}));

    // No park name: straight moves.
    EXPECT_TRUE(plan_seq({Form::DotSuffix, "", "I", "001", 1}, {Form::DotSuffix, "", "I", "001", 1}, 2).temp.empty());
}

// free_park tries XXX, then XXX1, XXX2 and so on. For each, it plans the set's rename onto itself
// and asks taken about every parked name, and the first candidate with no taken name wins. In the
// third case XXX.001 and XXX1.002 are taken, so the answer is XXX2, and XXX3 is never tried. The
// set's own name is skipped, and when every name is taken the result is XXX.
TEST(RenamePlan, ParkNameIsTheFirstFreeOne)
{
    const NameSeq i{Form::DotSuffix, "d/", "I", "001", 1}, x{Form::DotSuffix, "d/", "XXX", "001", 1};
    const struct {
        NameSeq set;
        std::vector<std::string> taken;
        const char* park;
    } cases[] = {
        {i, {}, "XXX"},
        {i, {"d/XXX.003"}, "XXX1"},
        {i, {"d/XXX.001", "d/XXX1.002", "d/XXX3.001"}, "XXX2"},
        {x, {}, "XXX1"}, // never the set's own name
        {x, {"d/XXX1.002"}, "XXX2"},
    };
    for (const auto& c : cases) {
        const auto plan_as = [&](const std::string& park) { return plan_seq(c.set, c.set, 3, park); };
        const auto taken = [&](const std::string& name) {
            return std::find(c.taken.begin(), c.taken.end(), name) != c.taken.end();
        };
        EXPECT_EQ(free_park(c.set.name, plan_as, taken), c.park) << c.set.name << " " << c.taken.size();
    }
    const auto all_taken = [](const std::string&) { return true; };
    EXPECT_EQ(free_park("I", [&](const std::string& park) { return plan_seq(i, i, 1, park); }, all_taken), "XXX");
}

TEST(RenamePlan, DtiSetRunsTo504)
{
    // Move 99, counting from 0, is the hundredth file, so the width-3 number has reached 100; all
    // 504 files stay within three digits.
    const Plan p = plan_seq({Form::DotSuffix, "", "dti", "001", 1}, {Form::DotSuffix, "", "I", "001", 1}, 504);
    ASSERT_EQ(p.moves.size(), 504u);
    EXPECT_EQ(p.moves[99].from, "dti.100");
    EXPECT_EQ(p.moves[503].from, "dti.504");
    EXPECT_EQ(p.moves[503].to, "I.504");
}

// Answers are cut by position. The four one-character codes come from the first two and the last
// two characters, and the third is skipped whatever it holds, so "11name51" reads "am" as the
// name. A hyphen or space ends the name early, so "my-name" gives "my", and "11/51" is too short
// to hold a name.
TEST(RenameZones, AnswersAreReadByPosition)
{
    ZoneRange r{};
    ASSERT_TRUE(read_range("11/name-51", r));
    EXPECT_EQ(std::string({r.p0, r.f0, r.p1, r.f1}), "1151");
    EXPECT_EQ(r.name, "name");
    const struct {
        const char* ans;
        const char* name;
    } names[] = {{"11/name 51", "name"}, {"11/my-name-51", "my"}, {"11/-51", ""}, {"11name51", "am"}, {"aZ/x-Z1", "x"}};
    for (const auto& c : names) {
        ASSERT_TRUE(read_range(c.ans, r)) << c.ans;
        EXPECT_EQ(r.name, c.name) << c.ans;
    }
    EXPECT_FALSE(read_range("11/51", r));

    ZoneStart z{};
    // read_start needs two codes and a slash; the name after the slash may be empty.
    ASSERT_TRUE(read_start("z1/rename", z));
    EXPECT_EQ(std::string({z.q0, z.g}), "z1");
    EXPECT_EQ(z.name, "rename");
    ASSERT_TRUE(read_start("Y2/", z));
    EXPECT_EQ(z.name, "");
    EXPECT_FALSE(read_start("z1", z));

    // bad_digit gives the index of the first character that is neither a digit nor a letter, or
    // npos. A sign counts as bad.
    EXPECT_EQ(bad_digit("1aZ9"), std::string::npos);
    EXPECT_EQ(bad_digit("1#"), 1u);
    EXPECT_EQ(bad_digit("-1"), 0u);
    // A zero byte typed as a digit is no digit either.
    EXPECT_EQ(bad_digit(std::string("1\0", 2)), 1u);
}

TEST(RenameZones, PlaneCountsAndRange)
{
    // plane_dir is the sign of last − first. plane_count counts the planes visited from the first
    // toward the last by the step, both ends included when reached: from 1 to 6 by 2 it visits 1,
    // 3 and 5. A step larger than the range visits only the first plane.
    EXPECT_EQ(plane_dir(1, 5), 1);
    EXPECT_EQ(plane_dir(5, 1), -1);
    EXPECT_EQ(plane_dir(3, 3), 0);
    EXPECT_EQ(plane_count(1, 5, 1), 5);
    EXPECT_EQ(plane_count(5, 1, -1), 5);
    EXPECT_EQ(plane_count(1, 6, 2), 3);  // 1, 3, 5
    EXPECT_EQ(plane_count(6, 1, -2), 3); // 6, 4, 2
    EXPECT_EQ(plane_count(3, 3, 0), 1);
    EXPECT_EQ(plane_count(1, 5, 100), 1);
    EXPECT_EQ(last_plane(60, 5, 1), 64); // Y1 onward for five planes
    EXPECT_FALSE(plane_ok(64));
    EXPECT_FALSE(plane_ok(-1));
    EXPECT_TRUE(plane_ok(0));
    EXPECT_TRUE(plane_ok(61));
}

TEST(RenameZones, PlaneRangesMapEachPlaneOnce)
{
    // Planes 1 to 5 of frame 1 go to planes 35 onward, frame 1, under the new name. Plane 35 is
    // written z and 36 A, and a target step of -1 writes z, y, x and downward.
    const Plan up = plan_planes("name", 1, 1, 5, 1, "rename", 35, 1, 1);
    EXPECT_TRUE(up.temp.empty());
    EXPECT_EQ(sources(up.moves),
              (std::vector<std::string>{"name11.sav", "name21.sav", "name31.sav", "name41.sav", "name51.sav"}));
    EXPECT_EQ(targets(up.moves), (std::vector<std::string>{"renamez1.sav", "renameA1.sav", "renameB1.sav",
                                                           "renameC1.sav", "renameD1.sav"}));
    EXPECT_EQ(targets(plan_planes("name", 1, 1, 5, 1, "rename", 35, -1, 1).moves),
              (std::vector<std::string>{"renamez1.sav", "renamey1.sav", "renamex1.sav", "renamew1.sav",
                                        "renamev1.sav"}));

    // A descending range runs from its lowest plane; 5->z, 4->A, ... as typed.
    const Plan down = plan_planes("name", 5, -1, 5, 1, "rename", 35, 1, 1);
    // Moves are listed from the lowest source plane even for a descending range, so the targets
    // come out reversed.
    EXPECT_EQ(sources(down.moves),
              (std::vector<std::string>{"name11.sav", "name21.sav", "name31.sav", "name41.sav", "name51.sav"}));
    EXPECT_EQ(targets(down.moves), (std::vector<std::string>{"renameD1.sav", "renameC1.sav", "renameB1.sav",
                                                             "renameA1.sav", "renamez1.sav"}));

    // A step that does not land on the last plane keeps the planes it visits.
    const Plan skip = plan_planes("s", 6, -2, 3, 2, "s", 10, 1, 3, park_name);
    EXPECT_EQ(sources(skip.temp), (std::vector<std::string>{"s22.sav", "s42.sav", "s62.sav"}));
    EXPECT_EQ(sources(skip.moves), (std::vector<std::string>{"XXX22.sav", "XXX42.sav", "XXX62.sav"}));
    EXPECT_EQ(targets(skip.moves), (std::vector<std::string>{"sc3.sav", "sb3.sav", "sa3.sav"}));

    // A step of 0 maps the single plane 7 to plane 9.
    const Plan one = plan_planes("a", 7, 0, 1, 1, "b", 9, 0, 2);
    EXPECT_EQ(targets(one.moves), (std::vector<std::string>{"b92.sav"}));
}
