// The plasma input: blood and background files, plasma density, time axis
// and the plasma values at frame midpoints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plasma.h"

using namespace kinetics;

namespace {

// A read-only stream over a text, closed at the end of the test.
struct Text {
    std::string s;
    std::FILE* f;
    explicit Text(std::string text) : s(std::move(text)), f(fmemopen(s.data(), s.size(), "r")) {}
    ~Text() { std::fclose(f); }
};

TEST(KineticsPlasma, ParameterLineLayouts)
{
    struct Case {
        const char* line;
        int opt;
        double cpglu, t1, t2;
    };
    const Case cases[] = {
        {"FDG 98.0,10.0,55.0 run2\n", 3, 98.0, 10.0, 55.0},
        {"FDG 98.0 10.0 55.0 run2\n", 3, 98.0, 10.0, 55.0},
        // No label: the glucose value becomes the label and the rest shift.
        {"98.0 10.0 55.0 run2\n", 3, 10.0, 55.0, -1.0},
        {"FDG 98.0,12.5 whatever\n", 7, 98.0, 12.5, -1.0},
    };
    for (const Case& c : cases) {
        Text t(c.line);
        BloodPar par;
        par.CPGLU = par.T1 = par.T2 = -1.0;
        EXPECT_EQ(read_par(t.f, c.opt, par), 0) << c.line;
        EXPECT_DOUBLE_EQ(par.CPGLU, c.cpglu) << c.line;
        EXPECT_DOUBLE_EQ(par.T1, c.t1) << c.line;
        EXPECT_DOUBLE_EQ(par.T2, c.t2) << c.line;
    }
    Text empty("");
    BloodPar par;
    EXPECT_EQ(read_par(empty.f, 3, par), -1);
}

TEST(KineticsPlasma, DamagedParameterNumbersAreRefused)
{
    // Each would give a constant map.
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"FDG nan,10,55 x\n", "Invalid plasma glucose in the blood file: nan\n"},
        {"FDG inf,10,55 x\n", "Invalid plasma glucose in the blood file: inf\n"},
        {"FDG -1e999,10,55 x\n", "Invalid plasma glucose in the blood file: -inf\n"},
        {"FDG 0,10,55 x\n", "Invalid plasma glucose in the blood file: 0.0000\n"},
        {"FDG -98,10,55 x\n", "Invalid plasma glucose in the blood file: -98.0000\n"},
        {"FDG abc,10,55 x\n", "Invalid plasma glucose in the blood file: abc,10,55\n"},
        {"FDG\n", "Invalid plasma glucose in the blood file: none\n"},
        // No label, commas: the label swallows every number, the glucose too.
        {"98.0,10.0,55.0 run2\n", "Invalid plasma glucose in the blood file: run2\n"},
        {"FDG 98,nan,55 x\n", "Invalid scan time in the blood file: T1 nan T2"},
    };
    for (const auto& c : cases)
        for (int opt : {3, 7}) {
            Text t(c.line);
            BloodPar par;
            std::string out;
            testing::internal::CaptureStdout();
            EXPECT_EQ(read_par(t.f, opt, par, &out), -1) << c.line;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // the caller prints the report
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
        }
    // Option 3 only: the stop time, and a scan of no time.
    for (const char* line : {"FDG 98,10,inf x\n", "FDG 98,40,40 x\n"}) {
        Text t(line);
        BloodPar par;
        std::string out;
        EXPECT_EQ(read_par(t.f, 3, par, &out), -1) << line;
        EXPECT_NE(out.find("Invalid scan time in the blood file: "), std::string::npos) << out;
    }
}

TEST(KineticsPlasma, SamplesCarryTheDensityFactorOnceApplied)
{
    Text t("FDG 98,10,55 x\n12.5,3.40\n  13 4.5 trailing words\n14,6");
    std::vector<Sample> curve;
    std::string report;
    ASSERT_EQ(read_blf(t.f, curve, &report), 0);
    ASSERT_EQ(curve.size(), 3u);
    // Read as written and echoed so; the density is a step of its own.
    EXPECT_EQ(report, "12.5000 3.4000\n13.0000 4.5000\n14.0000 6.0000\n");
    EXPECT_EQ(curve[0].c, 3.40);
    apply_plasma_density(curve);
    EXPECT_DOUBLE_EQ(curve[0].t, 12.5);
    EXPECT_DOUBLE_EQ(curve[0].c, 3.40 * 1.0251);
    EXPECT_DOUBLE_EQ(curve[1].t, 13.0);
    EXPECT_DOUBLE_EQ(curve[1].c, 4.5 * 1.0251);
    // The last line has no line end and is still read.
    EXPECT_DOUBLE_EQ(curve[2].c, 6.0 * 1.0251);
}

TEST(KineticsPlasma, BadBloodFilesAreRefused)
{
    const char* bad[] = {
        "FDG 98,10,55 x",               // no line end: no data lines at all
        "FDG 98,10,55 x\n1,2\n3,\n",    // a time without its value
        "FDG 98,10,55 x\n1,2\n3\n",     // the same without a separator
        "FDG 98,10,55 x\n1,2\n3 END\n", // a time, then text
        "FDG 98,10,55 x\n1,2\nnan,4\n",  // damaged numbers: each would give a constant map
        "FDG 98,10,55 x\n1,2\n3,inf\n",
        "FDG 98,10,55 x\n1,2\n3,-1e999\n",
        "FDG 98,10,55 x\n5,2\n3,4\n",    // a time going back
    };
    for (const char* text : bad) {
        Text t(text);
        std::vector<Sample> curve;
        EXPECT_EQ(read_blf(t.f, curve), -1) << text;
    }
    // Equal times are kept (the convolution passes over them).
    Text same("FDG 98,10,55 x\n1,2\n1,3\n2,4\n");
    std::vector<Sample> kept;
    EXPECT_EQ(read_blf(same.f, kept), 0);
    EXPECT_EQ(kept.size(), 3u);
    // Trailing blank lines end the data cleanly.
    Text ok("FDG\n1,2\n\n  \n");
    std::vector<Sample> curve;
    EXPECT_EQ(read_blf(ok.f, curve), 0);
    EXPECT_EQ(curve.size(), 1u);
}

// Lab files that close with a line of text keep working: a line whose first
// field is not a number ends the data, with the samples read so far.
TEST(KineticsPlasma, TrailingTextEndsTheData)
{
    for (const char* tail : {"END\n", "abc,3\n", "remark: drawn by hand\n4,5\n", "-- end\n", "END"}) {
        const std::string text = std::string("FDG 98,10,55 x\n1,2\n3,4\n") + tail;
        Text t(text);
        std::vector<Sample> curve;
        EXPECT_EQ(read_blf(t.f, curve), 0) << tail;
        ASSERT_EQ(curve.size(), 2u) << tail;
        EXPECT_DOUBLE_EQ(curve[1].t, 3.0);

        Text p(text.substr(text.find('\n') + 1));
        std::vector<double> tp;
        std::vector<PlasmaPt> plasma;
        curve.clear();
        EXPECT_EQ(read_opt7(p.f, tp, plasma, curve), 2) << tail;
        EXPECT_EQ(curve.size(), 2u) << tail;
    }
    Text fitted("0.5,10.2,3.1\n1.5,8.0,12.0\nEND of fitted values\n");
    std::vector<double> tp;
    std::vector<PlasmaPt> plasma;
    std::vector<Sample> curve;
    EXPECT_EQ(read_opt7(fitted.f, tp, plasma, curve), 1);
    EXPECT_EQ(plasma.size(), 2u);

    Text bak("background\n10\n20\nEND\n30\n");
    std::vector<float> values;
    EXPECT_EQ(read_back(bak.f, values), 2);
}

TEST(KineticsPlasma, PatlakLayoutIsToldByTheSeparatorAfterCp)
{
    {
        Text t("0.5,10.2,3.1\n1.5,8.0,12.0\n");
        std::vector<double> tp;
        std::vector<PlasmaPt> plasma;
        std::vector<Sample> curve;
        ASSERT_EQ(read_opt7(t.f, tp, plasma, curve), 1);
        ASSERT_EQ(plasma.size(), 2u);
        EXPECT_EQ(plasma[0].cp, 10.2);
        apply_plasma_density(plasma);
        EXPECT_DOUBLE_EQ(tp[1], 1.5);
        EXPECT_DOUBLE_EQ(plasma[0].cp, 10.2 * 1.0251);
        EXPECT_DOUBLE_EQ(plasma[0].icp, 3.1 * 1.0251);
        EXPECT_DOUBLE_EQ(plasma[1].icp, 12.0 * 1.0251);
        EXPECT_TRUE(curve.empty());
    }
    {
        Text t("0.5 10.2 3.1\n1.5 8.0\n");
        std::vector<double> tp;
        std::vector<PlasmaPt> plasma;
        std::vector<Sample> curve;
        ASSERT_EQ(read_opt7(t.f, tp, plasma, curve), 2);
        ASSERT_EQ(curve.size(), 2u);
        apply_plasma_density(curve);
        EXPECT_DOUBLE_EQ(curve[0].t, 0.5);
        EXPECT_DOUBLE_EQ(curve[0].c, 10.2 * 1.0251);
        EXPECT_TRUE(plasma.empty());
    }
    // No data, text as the first data line, a fitted-value line without its
    // integral, a time without its value.
    for (const char* bad : {"", "\n\n", "zz\n", "0.5,10.2,3.1\n1.5,x,1\n", "0.5,10.2,3.1\n1.5,8.0\n",
                            "0.5,10.2,\n", "0.5\n",
                            // damaged numbers in either layout, a raw curve going back
                            "0.5,nan,3.1\n1.5,8.0,12.0\n", "0.5,10.2,3.1\n1.5,8.0,inf\n",
                            "nan,10.2,3.1\n", "0.5 10.2\n1.5 inf\n", "2 10\n1 8\n"}) {
        Text t(bad);
        std::vector<double> tp;
        std::vector<PlasmaPt> plasma;
        std::vector<Sample> curve;
        EXPECT_EQ(read_opt7(t.f, tp, plasma, curve), -1) << bad;
    }
}

TEST(KineticsPlasma, BackgroundFile)
{
    Text t("background per frame\n10.0\n 2.5 extra\n7");
    std::vector<float> bak;
    ASSERT_EQ(read_back(t.f, bak), 3);
    EXPECT_FLOAT_EQ(bak[0], 10.0f);
    EXPECT_FLOAT_EQ(bak[1], 2.5f);
    EXPECT_FLOAT_EQ(bak[2], 7.0f);

    Text empty("no line end");
    bak.clear();
    EXPECT_EQ(read_back(empty.f, bak), -1);
    Text text("header\n1.0\nabc\n");
    bak.clear();
    EXPECT_EQ(read_back(text.f, bak), 1);
    // A damaged value stops the run rather than being taken as no background.
    for (const char* damaged : {"header\n1.0\nnan\n", "header\ninf\n", "header\n1e999\n"}) {
        Text d(damaged);
        bak.clear();
        std::string out;
        EXPECT_EQ(read_back(d.f, bak, &out), -2) << damaged;
        EXPECT_NE(out.find("Background file data line "), std::string::npos);
    }
}

TEST(KineticsPlasma, ContiguousFrameTimesAndMidpoints)
{
    std::vector<double> tp{10.0};
    for (int d : {60, 120, 300}) tp.push_back(next_frame_time(tp.back(), d));
    ASSERT_EQ(tp.size(), 4u);
    EXPECT_DOUBLE_EQ(tp[1], 11.0);
    EXPECT_DOUBLE_EQ(tp[2], 13.0);
    EXPECT_DOUBLE_EQ(tp[3], 18.0);

    // Cp(t) = t from t = 0: the values at the midpoints are the midpoints and
    // the integrals tmid^2 / 2.
    std::vector<Sample> curve{{0, 0}, {4, 4}, {11, 11}, {12, 12}, {20, 20}};
    std::vector<PlasmaPt> plasma;
    ASSERT_EQ(mid_plasma(curve, tp, plasma), 0);
    const double mids[] = {10.5, 12.0, 15.5};
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(plasma[k].cp, mids[k]) << k;
        EXPECT_DOUBLE_EQ(plasma[k].icp, mids[k] * mids[k] / 2) << k;
    }
}

TEST(KineticsPlasma, IntegralStartsAtTheFirstSample)
{
    std::vector<Sample> curve{{2, 4}, {6, 8}};
    std::vector<double> tp{3.0, 5.0};
    std::vector<PlasmaPt> plasma;
    ASSERT_EQ(mid_plasma(curve, tp, plasma), 0);
    EXPECT_DOUBLE_EQ(plasma[0].cp, 6.0);
    EXPECT_DOUBLE_EQ(plasma[0].icp, (4.0 + 6.0) * 2 * 0.5);
}

TEST(KineticsPlasma, MidpointsOutsideTheCurveFail)
{
    std::vector<PlasmaPt> plasma;
    std::vector<Sample> late{{20, 1}, {30, 2}};
    EXPECT_EQ(mid_plasma(late, {0.0, 2.0}, plasma), -1);
    std::vector<Sample> early{{0, 1}, {1, 2}};
    EXPECT_EQ(mid_plasma(early, {0.0, 4.0}, plasma), -1);
    EXPECT_EQ(mid_plasma({}, {0.0, 1.0}, plasma), -1);
}

TEST(KineticsPlasma, MidpointOnASampleTakesItsValue)
{
    std::vector<Sample> curve{{0, 1}, {1, 2}, {1, 3}, {5, 3}};
    std::vector<PlasmaPt> plasma;
    ASSERT_EQ(mid_plasma(curve, {0.5, 1.5}, plasma), 0);
    EXPECT_DOUBLE_EQ(plasma[0].cp, 2.0);
    EXPECT_DOUBLE_EQ(plasma[0].icp, 1.5);
}

} // namespace

// Plasma times that cannot share an axis with the frames.
TEST(KineticsTimeAxis, Faults)
{
    const std::vector<Sample> from_zero = {{0, 0}, {1, 50}, {5, 20}};
    const std::vector<Sample> baseline = {{-2, 0}, {0, 0}, {1, 50}};
    const std::vector<Sample> before = {{-39.5, 0}, {-38, 200}, {5, 20}};
    const std::vector<Sample> late = {{2, 50}, {5, 20}};
    EXPECT_EQ(time_axis_fault(from_zero, 0), "");
    EXPECT_EQ(time_axis_fault(baseline, 0), "");
    EXPECT_EQ(time_axis_fault(before, 40, false),
              "plasma sample 2 at -38.0000 min holds 200.0000 before the injection at time 0");
    EXPECT_EQ(time_axis_fault(from_zero, -1), "the first frame starts at -1.0000 min, before the injection at time 0");
    EXPECT_EQ(time_axis_fault(late, 1),
              "the first frame starts at 1.0000 min, before the plasma curve's first sample at 2.0000 min");
    EXPECT_EQ(time_axis_fault(late, 1, true, false), "");
    EXPECT_EQ(time_axis_fault({}, 3), "");
}
