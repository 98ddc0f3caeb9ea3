// The rCMRG coefficients, the plasma convolution and the voxel transform.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "patlak.h"
#include "rcmrg.h"

using namespace kinetics;

namespace {

const double default_rates[4] = {0.1112, 0.1649, 0.1122, 0.0068};

// exp(-a E) * integral_0^E Cp(t) exp(a t) dt by Simpson's rule on each segment.
double numeric_conv(double a, const std::vector<Sample>& curve, double E)
{
    double sum = 0.0, xp = 0.0, yp = 0.0;
    for (const Sample& s : curve) {
        if (s.t == xp) continue;
        double hi = std::min(s.t, E);
        const int steps = 2000;
        double h = (hi - xp) / steps;
        auto cp = [&](double t) { return yp + (s.c - yp) * (t - xp) / (s.t - xp); };
        for (int i = 0; i < steps; i += 2) {
            double t0 = xp + i * h;
            sum += h / 3 * (cp(t0) * std::exp(a * t0) + 4 * cp(t0 + h) * std::exp(a * (t0 + h)) +
                            cp(t0 + 2 * h) * std::exp(a * (t0 + 2 * h)));
        }
        if (s.t >= E) break;
        xp = s.t;
        yp = s.c;
    }
    return sum * std::exp(-a * E);
}

TEST(KineticsRcmrg, DefaultRatesGiveTheKnownRoots)
{
    std::vector<Sample> curve{{1, 10}, {100, 5}};
    CmrgCoef c;
    ASSERT_EQ(cmrg(default_rates, 0.42, curve, 40, 60, c), CmrgFault::none);
    EXPECT_NEAR(c.Alpha1, 0.0040062, 1e-7);
    EXPECT_NEAR(c.Alpha2, 0.2798938, 1e-7);
}

TEST(KineticsRcmrg, TriangleConvolutionWithoutDecay)
{
    double r = 0;
    ASSERT_TRUE(plasma_conv(0.0, {{10, 5}}, 10, r));
    EXPECT_DOUBLE_EQ(r, 25.0);
}

TEST(KineticsRcmrg, ConvolutionMatchesNumericIntegration)
{
    // A rise, a peak, a tail; a repeated time is passed over.
    std::vector<Sample> curve{{0.5, 20}, {1.0, 60}, {1.0, 60}, {3.0, 30}, {10.0, 12}, {60.0, 5}};
    for (double a : {0.05, 0.2798938}) {
        for (double E : {0.7, 2.0, 25.0, 50.0}) {
            double r = 0;
            ASSERT_TRUE(plasma_conv(a, curve, E, r));
            EXPECT_NEAR(r, numeric_conv(a, curve, E), 1e-6 * std::max(1.0, r)) << a << " " << E;
        }
    }
    double r = 0;
    EXPECT_FALSE(plasma_conv(0.1, curve, 61.0, r));
    EXPECT_FALSE(plasma_conv(0.1, {}, 1.0, r));
}

TEST(KineticsRcmrg, SmallRatesUseTheFloorInTheRampOnly)
{
    // One segment from (0, 0) to (10, 5): slope 0.5, intercept 0.
    const double a = 0.004, ap = 0.01, E = 10.0;
    double ramp = (std::exp(ap * E) * (ap * E - 1) + 1) / (ap * ap);
    double r = 0;
    ASSERT_TRUE(plasma_conv(a, {{10, 5}}, E, r));
    EXPECT_DOUBLE_EQ(r, ramp * 0.5 * std::exp(-a * E));
}

// Integral of t exp(a t) from lo to hi by Simpson's rule.
double numeric_ramp(double a, double lo, double hi)
{
    const int steps = 20000;
    const double h = (hi - lo) / steps;
    auto f = [a](double t) { return t * std::exp(a * t); };
    double sum = f(lo) + f(hi);
    for (int i = 1; i < steps; ++i) sum += f(lo + i * h) * (i % 2 ? 4 : 2);
    return sum * h / 3;
}

TEST(KineticsRcmrg, ExactRampMatchesNumericIntegration)
{
    // Rates below, at and above the lab's floor, tiny ones where the closed
    // form cancels, negative ones and 0.
    for (double a : {0.0040062, 0.0068, 0.01, 0.05, 0.2798938, 1e-9, 1e-14, -0.003, 0.0}) {
        for (auto [lo, hi] : {std::pair{0.0, 10.0}, std::pair{20.0, 50.0}, std::pair{49.5, 50.0}}) {
            const double want = numeric_ramp(a, lo, hi);
            EXPECT_NEAR(ramp_int(a, lo, hi, RampRule::exact), want, 1e-10 * std::fabs(want)) << a << " " << lo;
        }
    }
    // Above the floor and at 0 both rules are one computation.
    for (double a : {0.0100001, 0.2798938, 0.0})
        EXPECT_EQ(ramp_int(a, 3.0, 47.0, RampRule::exact), ramp_int(a, 3.0, 47.0, RampRule::floored)) << a;
    // At or below it the lab's rule integrates with 0.01 in place of the rate.
    const double floored = ramp_int(0.0040062, 0.0, 50.0, RampRule::floored);
    EXPECT_NEAR(floored, numeric_ramp(0.01, 0.0, 50.0), 1e-9 * floored);
}

TEST(KineticsRcmrg, ExactRuleConvolutionAndCoefficients)
{
    std::vector<Sample> curve{{0.5, 20}, {1.0, 60}, {1.0, 60}, {3.0, 30}, {10.0, 12}, {60.0, 5}};
    const double a1 = 0.0040062;
    for (double E : {0.7, 25.0, 50.0}) {
        double exact = 0, floored = 0;
        ASSERT_TRUE(plasma_conv(a1, curve, E, exact, RampRule::exact));
        ASSERT_TRUE(plasma_conv(a1, curve, E, floored));
        EXPECT_NEAR(exact, numeric_conv(a1, curve, E), 1e-6 * exact) << E;
        if (E > 1) {
            EXPECT_GT(std::fabs(floored - exact), 1e-3 * exact) << E;
        }
    }
    // The coefficients follow the rule: the exact one gives the larger C2
    // (the floored ramp shrinks I1 - I2) and so the smaller rCMRG.
    CmrgCoef lab, textbook;
    ASSERT_EQ(cmrg(default_rates, 0.42, curve, 40, 60, lab), CmrgFault::none);
    ASSERT_EQ(cmrg(default_rates, 0.42, curve, 40, 60, textbook, RampRule::exact), CmrgFault::none);
    EXPECT_EQ(lab.Alpha1, textbook.Alpha1);
    double I1 = 0, I2 = 0;
    ASSERT_TRUE(plasma_conv(textbook.Alpha1, curve, 50, I1, RampRule::exact));
    ASSERT_TRUE(plasma_conv(textbook.Alpha2, curve, 50, I2, RampRule::exact));
    const double da = textbook.Alpha2 - textbook.Alpha1;
    EXPECT_DOUBLE_EQ(textbook.C2, (0.1649 + 0.1122) * 0.42 * (I1 - I2) / da);
    EXPECT_GT(textbook.C2, lab.C2);
}

TEST(KineticsRcmrg, RefusedCoefficients)
{
    const double equal_roots[4] = {0.1, 0.1, 0.0, 0.1};
    std::vector<Sample> curve{{1, 10}, {100, 5}};
    CmrgCoef c;
    EXPECT_EQ(cmrg(equal_roots, 0.42, curve, 40, 60, c), CmrgFault::equal_roots);
    EXPECT_EQ(cmrg(default_rates, 0.42, curve, 150, 160, c), CmrgFault::time_range); // scan after the last sample
    EXPECT_EQ(cmrg(default_rates, 0.42, {}, 40, 60, c), CmrgFault::time_range);
    // C2 carries the lumped constant: 0 (or one lost below the doubles'
    // range) would leave every voxel divided by 0; a plasma curve beyond the
    // doubles' range makes the coefficients infinite.
    const struct {
        double lumpc;
        std::vector<Sample> curve;
    } no_map[] = {{0.0, curve}, {1e-320 * 1e-10, curve}, {0.42, {{1, 1e308}, {100, 1e308}}}};
    for (const auto& n : no_map) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cmrg(default_rates, n.lumpc, n.curve, 40, 60, c), CmrgFault::coefficients) << n.lumpc;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // the caller reports it
    }
}

TEST(KineticsRcmrg, VoxelTransform)
{
    const double lambda = 0.693 / 109.7;
    EXPECT_NEAR(lambda, 0.00631723, 1e-8);
    const double senp = std::exp(-lambda * 40) * (1 - std::exp(-lambda * 20)) / (lambda * 20);
    EXPECT_NEAR(senp, 0.729646, 1e-6);

    CmrgCoef c;
    c.C1 = 0.5;
    CmrgPlane pl;
    pl.scale = 2.0;
    // x for a stored 100: 100 * 2 / 1.03 * 0.887; choose C2 so that v = 32759.6.
    const double x = 100 * 2.0 * 0.970873786407767 * 0.887;
    c.C2 = (x / senp - c.C1) * 1000.0 * 1.0 / 32759.6;
    int16_t buf[] = {100, 0, -7, 200, 50};
    EXPECT_TRUE(rcmrg_plane(buf, 5, c, 1.0, 40, 60, pl));
    EXPECT_EQ(buf[0], 32760); // 32759.6 rounds up
    EXPECT_EQ(buf[1], 0);     // -C1 * 1000 / C2 is negative: 0
    EXPECT_EQ(buf[2], 0);     // negative tissue values count as 0
    EXPECT_EQ(buf[3], 32760); // cut
    const double v = (50 * 2.0 * 0.970873786407767 * 0.887 / senp - c.C1) * 1000.0 / c.C2;
    EXPECT_EQ(buf[4], static_cast<int16_t>(v + 0.5));

    // A zero C2 (a plasma curve of zeros) stores 0, never an undefined
    // conversion, and is reported: the map would not be finite.
    c.C2 = 0.0;
    int16_t zero[] = {0, 100};
    EXPECT_FALSE(rcmrg_plane(zero, 2, c, 1.0, 40, 60, pl));
    EXPECT_EQ(zero[0], 0);
    EXPECT_EQ(zero[1], 32760);
}

} // namespace

// One place chooses the tissue activity factor: 0.887 for the documented
// rCMRG and Patlak metabolism, 1 for uptake and every textbook form.
TEST(KineticsTissueFactor, ByOptionAndForm)
{
    EXPECT_EQ(tissue_activity_factor(KinOption::rcmrg, false), 0.887);
    EXPECT_EQ(tissue_activity_factor(KinOption::patlak_metabolism, false), 0.887);
    EXPECT_EQ(tissue_activity_factor(KinOption::patlak_uptake, false), 1.0);
    EXPECT_EQ(tissue_activity_factor(KinOption::rcmrg, true), 1.0);
    EXPECT_EQ(tissue_activity_factor(KinOption::patlak_metabolism, true), 1.0);
    EXPECT_EQ(tissue_activity_factor(KinOption::patlak_uptake, true), 1.0);
}

TEST(KineticsTissueFactor, PatlakForm)
{
    for (bool uptake : {false, true})
        for (bool textbook : {false, true}) {
            PatlakRun run;
            run.uptake = uptake;
            set_patlak_form(run, textbook);
            EXPECT_EQ(run.seconds, textbook);
            EXPECT_EQ(*run.taf, !uptake && !textbook ? 0.887 : 1.0) << uptake << textbook;
        }
}
