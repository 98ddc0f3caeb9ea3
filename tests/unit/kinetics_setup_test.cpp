// The set-up of the plasma-input methods: values and report from files, and
// refusals returned with what was said up to them, nothing printed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plasma_setup.h"
#include "scratch_dir.h"

using namespace kinetics;

namespace {

class KineticsSetup : public ScratchDirTest {
protected:
    void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }

    // The contiguous frames of 5 minutes each.
    static std::vector<FrameRecord> frames(int n)
    {
        std::vector<FrameRecord> f(static_cast<std::size_t>(n));
        for (FrameRecord& r : f) {
            r.header = "s.hdr";
            r.duration_s = 300;
        }
        return f;
    }

    PatlakInput patlak(int n) const
    {
        PatlakInput in;
        in.blood_file = path("s.blf");
        in.background_file = path("s.bak");
        in.lumped_constant = 0.5;
        in.first = 2;
        in.last = 1 + n;
        in.frames = frames(n);
        return in;
    }
};

// Standard output text of a report, and whether it says anything on the error stream.
std::string out_text(const Report& r)
{
    std::string t;
    for (const ConsoleLine& l : r)
        if (!l.error) t += l.text;
    return t;
}
bool any_error_text(const Report& r)
{
    for (const ConsoleLine& l : r)
        if (l.error) return true;
    return false;
}

} // namespace

TEST_F(KineticsSetup, PatlakFromARawCurveWithItsReport)
{
    write("s.blf", "FDG 5.0,10.0 x\n0,0\n10,4\n20,2\n30,1\n");
    testing::internal::CaptureStdout();
    const auto s = setup_patlak(patlak(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(s.values) << s.values.error().message;
    const PatlakSetup& v = s.values.value();
    EXPECT_EQ(v.par.CPGLU, 5.0);
    EXPECT_EQ(v.lumped_constant, 0.5);
    EXPECT_EQ(v.pat.LumpC, 0.5);
    EXPECT_EQ(v.pat.tp, (std::vector<double>{10.0, 15.0, 20.0}));
    EXPECT_EQ(v.frame_ends, (std::vector<double>{15.0, 20.0}));
    // Midpoints 12.5 and 17.5 on the curve x 1.0251: Cp 3.5 and 2.5, and the
    // integrals by the trapezoids up to them.
    ASSERT_EQ(v.pat.plasma.size(), 2u);
    EXPECT_NEAR(v.pat.plasma[0].cp, 3.5 * 1.0251, 1e-12);
    EXPECT_NEAR(v.pat.plasma[0].icp, (20.0 + 9.375) * 1.0251, 1e-12);
    EXPECT_NEAR(v.pat.plasma[1].cp, 2.5 * 1.0251, 1e-12);
    EXPECT_NEAR(v.pat.plasma[1].icp, (20.0 + 24.375) * 1.0251, 1e-12);
    const std::string text = out_text(s.report);
    EXPECT_EQ(text.rfind("iopt=7\nFDG CPGLU 5.0000 T1 10.0000\n", 0), 0u) << text;
    EXPECT_NE(text.find("Start Time(1) = 10.0000 Scan Time 300 sec\nStart Time(2) = 15.0000 Scan Time 300 sec\n"
                        "End Time = 20.0000\n"),
              std::string::npos)
        << text;
    // 29.375 x 1.0251 and 44.375 x 1.0251 to four places.
    EXPECT_NE(text.find("TSTART :10.0000, CPFDG: "), std::string::npos) << text;
    EXPECT_NE(text.find(" SUM CPFDG: 30.1123\nTSTART :15.0000, CPFDG: "), std::string::npos) << text;
    EXPECT_NE(text.find(" SUM CPFDG: 45.4888\n"), std::string::npos) << text;
}

// Each refusal comes back with the step that refused and what was said up
// to it; nothing is printed.
TEST_F(KineticsSetup, RefusalsReturnedNotPrinted)
{
    struct Case {
        const char* name;
        const char* blood;      // nullptr: no blood file
        bool rcmrg;
        const char* step;
        const char* said;       // the report's last text on standard output
        bool error_stream;      // the system's reason is said too
    };
    const Case cases[] = {
        {"7a without a blood file", nullptr, false, "read parameters", "read parameters error\n", true},
        {"7a blood values for 3 frames of 2", "FDG 5.0,10.0\n10,3.0,20.0\n15,2.0,30.0\n20,1.0,35.0\n", false,
         "read blood data", "No of Points 3 != No of Frames 2 ????\n", false},
        {"7a abscissae all the same", "FDG 5.0,10.0\n10,2.0,4.0\n15,1.0,2.0\n", false, "Patlak abscissae",
         "kinmap err: the Patlak abscissae of frames 2 to 3 run from 2 to 2: no slope\n", false},
        {"3 scan of no time", "FDG 5.0,20.0,20.0\n0,0\n30,1\n", true, "read parameters",
         "Invalid scan time in the blood file: T1 20.0000 equals T2, a scan of no time\n", false},
        {"3 curve short of the scan", "FDG 5.0,20.0,40.0\n0,0\n10,1\n", true, "set parameters",
         "cmrg err: Scanning Time Out of Range\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("s.blf"));
        if (c.blood) write("s.blf", c.blood);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Report report;
        std::string step;
        if (c.rcmrg) {
            RcmrgInput in;
            in.blood_file = path("s.blf");
            const double rates[4] = {0.1112, 0.1649, 0.1122, 0.0068};
            std::copy(rates, rates + 4, in.rates);
            in.lumped_constant = 0.42;
            const auto s = setup_rcmrg(in);
            report = s.report;
            ASSERT_FALSE(s.values);
            step = s.values.error().message;
        } else {
            const auto s = setup_patlak(patlak(2));
            report = s.report;
            ASSERT_FALSE(s.values);
            step = s.values.error().message;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(step, c.step);
        const std::string text = out_text(report);
        EXPECT_EQ(text.rfind(c.rcmrg ? "iopt=3\n" : "iopt=7\n", 0), 0u) << text;
        const std::string tail = c.said;
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        EXPECT_EQ(any_error_text(report), c.error_stream);
    }
}
