// The phantom's kinetics against independent numerical solutions, its
// geometry and noise, and the IEE form it writes.
#include "phantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

using namespace phantom;

namespace {

const Input fdg_input{851.1225, 21.8798, 20.8113, 4.1339, 0.1191, 0.0104, 0.1};

// Simpson integral of f over [a, b] with n (even) intervals.
template <class F>
double simpson(F f, double a, double b, int n)
{
    const double h = (b - a) / n;
    double s = f(a) + f(b);
    for (int i = 1; i < n; ++i) s += (i % 2 ? 4.0 : 2.0) * f(a + i * h);
    return s * h / 3.0;
}

// The compartment equations integrated step by step (classic Runge-Kutta):
// dC1/dt = K1 Cp - (k2 + k3) C1 + k4 C2, dC2/dt = k3 C1 - k4 C2.
double tissue_by_steps(const Input& in, const Rates& r, double t_end)
{
    const double h = 1e-3;
    double c1 = 0.0, c2 = 0.0, t = 0.0;
    auto d1 = [&](double t, double a, double b) { return r.K1 * plasma(in, t) - (r.k2 + r.k3) * a + r.k4 * b; };
    auto d2 = [&](double, double a, double b) { return r.k3 * a - r.k4 * b; };
    const int steps = static_cast<int>(std::lround(t_end / h));
    for (int i = 0; i < steps; ++i, t += h) {
        const double p1 = d1(t, c1, c2), q1 = d2(t, c1, c2);
        const double p2 = d1(t + h / 2, c1 + h / 2 * p1, c2 + h / 2 * q1), q2 = d2(t, c1 + h / 2 * p1, c2 + h / 2 * q1);
        const double p3 = d1(t + h / 2, c1 + h / 2 * p2, c2 + h / 2 * q2), q3 = d2(t, c1 + h / 2 * p2, c2 + h / 2 * q2);
        const double p4 = d1(t + h, c1 + h * p3, c2 + h * q3), q4 = d2(t, c1 + h * p3, c2 + h * q3);
        c1 += h / 6 * (p1 + 2 * p2 + 2 * p3 + p4);
        c2 += h / 6 * (q1 + 2 * q2 + 2 * q3 + q4);
    }
    return c1 + c2;
}

} // namespace

TEST(PhantomInput, StartsAtTheDelayAndIntegratesToItsClosedForm)
{
    EXPECT_EQ(plasma(fdg_input, 0.05), 0.0);
    EXPECT_NEAR(plasma(fdg_input, 0.1 + 1e-9), 0.0, 1e-5); // continuous at the delay
    EXPECT_GT(plasma(fdg_input, 0.4), 100.0);              // near the bolus peak
    EXPECT_EQ(plasma_integral(fdg_input, 0.1), 0.0);
    for (double t : {0.3, 1.0, 7.5, 30.0, 60.0}) {
        const double numeric = simpson([](double u) { return plasma(fdg_input, u); }, 0.1, t, 20000);
        EXPECT_NEAR(plasma_integral(fdg_input, t), numeric, 1e-7 * numeric) << t;
    }
}

TEST(PhantomKinetics, ResponseOfOneAndTwoTissueModels)
{
    Response h{};
    ASSERT_TRUE(response({0.1, 0.2, 0.0, 0.0}, h)); // one tissue compartment
    EXPECT_DOUBLE_EQ(h.b1, 0.0);
    EXPECT_DOUBLE_EQ(h.phi1, 0.0);
    EXPECT_DOUBLE_EQ(h.b2, 0.2);
    EXPECT_DOUBLE_EQ(h.phi2, 0.1);

    ASSERT_TRUE(response({0.1, 0.15, 0.05, 0.0}, h)); // irreversible: a constant term Ki
    EXPECT_DOUBLE_EQ(h.b1, 0.0);
    EXPECT_NEAR(h.phi1, influx({0.1, 0.15, 0.05, 0.0}), 1e-15);
    EXPECT_NEAR(influx({0.1, 0.15, 0.05, 0.0}), 0.025, 1e-15);

    EXPECT_FALSE(response({0.1, 0.05, 0.0, 0.05}, h)); // equal exponents
    EXPECT_NEAR(distribution_volume({0.09, 0.0555, 0.08, 0.04}), 0.09 / 0.0555 * 3.0, 1e-12);
    EXPECT_NEAR(distribution_volume({0.06, 0.037, 0.0, 0.0}), 0.06 / 0.037, 1e-12);
}

TEST(PhantomKinetics, AnalyticTissueCurveMatchesTheCompartmentEquations)
{
    const Rates cases[] = {
        {0.1112, 0.1649, 0.1122, 0.0},  // irreversible FDG grey matter
        {0.09, 0.0555, 0.08, 0.04},     // reversible binding
        {0.06, 0.037, 0.0, 0.0},        // one tissue compartment
        {0.3, 4.1339 - 0.05, 0.05, 0.0} // an exponent next to the bolus's
    };
    for (const Rates& r : cases) {
        Response h{};
        ASSERT_TRUE(response(r, h));
        for (double t : {0.5, 3.0, 25.0, 60.0}) {
            const double steps = tissue_by_steps(fdg_input, r, t);
            EXPECT_NEAR(tissue(fdg_input, h, t), steps, 1e-6 * steps + 1e-9) << r.K1 << " " << r.k2 << " t " << t;
        }
    }
}

TEST(PhantomFrames, ScheduleAndDecayWeightedMeans)
{
    const auto frames = schedule({{2, 30}, {1, 300}});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_DOUBLE_EQ(frames[1].start, 0.5);
    EXPECT_DOUBLE_EQ(frames[2].start, 1.0);
    EXPECT_DOUBLE_EQ(frames[2].duration, 5.0);

    EXPECT_NEAR(decay(f18_half_life, f18_half_life), 0.5, 1e-15);
    // The mean of the decay alone over a frame: e^(-l ts) (1 - e^(-l d)) / (l d).
    const Frame f{40.0, 20.0};
    const double l = std::log(2.0) / f18_half_life;
    const double expect = std::exp(-l * 40.0) * (1.0 - std::exp(-l * 20.0)) / (l * 20.0);
    EXPECT_NEAR(frame_mean([](double) { return 1.0; }, f, f18_half_life), expect, 1e-12);
    // A ramp without decay averages to its value at the middle.
    EXPECT_NEAR(frame_mean([](double t) { return 2.0 * t; }, f, 1e300), 100.0, 1e-9);
}

TEST(PhantomGeometry, FractionsMixRegionsAndTheMaskKeepsOnlyPureVoxels)
{
    const Geometry g;
    double f[region_count];
    // Every voxel of a line through the head is a full mixture.
    for (int x = 0; x < g.wid; ++x) {
        fractions(g, x, 70, 17, f);
        double sum = 0.0;
        for (double v : f) {
            EXPECT_GE(v, -1e-12);
            EXPECT_LE(v, 1.0 + 1e-12);
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    struct Spot {
        int x, y, z;
        uint8_t label;
    } spots[] = {
        {0, 0, 17, background + 1},   // corner
        {63, 64, 17, white + 1},      // centre of the brain
        {52, 69, 17, striatum + 1},   // one nucleus: x -22 mm, y +12 mm
        {63, 28, 17, occipital + 1},  // back of the cortex, y -71 mm
        {63, 98, 17, grey + 1},       // front of the cortex, y +69 mm
        {0, 0, 0, background + 1},    // lowest plane, outside the brain
    };
    for (const Spot& s : spots) {
        fractions(g, s.x, s.y, s.z, f);
        EXPECT_EQ(mask_label(f), s.label) << s.x << "," << s.y << "," << s.z;
    }
    // On the brain's border both sides share the voxel.
    int mixed = 0;
    for (int y = 0; y < g.hgt; ++y) {
        fractions(g, 63, y, 17, f);
        if (f[background] > 0.1 && f[background] < 0.9) {
            ++mixed;
            EXPECT_EQ(mask_label(f), 0);
        }
    }
    EXPECT_GE(mixed, 2);
}

TEST(PhantomNoise, SeededCountNoiseOfTheStatedLevel)
{
    Noise none(0.0, 7);
    EXPECT_EQ(none.add(12.5, 5.0), 12.5);

    Noise a(4.0, 7), b(4.0, 7), c(4.0, 8);
    EXPECT_EQ(a.add(10.0, 5.0), b.add(10.0, 5.0));
    EXPECT_NE(a.add(10.0, 5.0), c.add(10.0, 5.0));

    // 4 % at 10 KBq/ml in 5 min; a quarter of the time doubles it.
    Noise n(4.0, 11);
    for (double minutes : {5.0, 1.25}) {
        double sum = 0.0, sq = 0.0;
        const int count = 40000;
        for (int i = 0; i < count; ++i) {
            const double v = n.add(10.0, minutes) - 10.0;
            sum += v;
            sq += v * v;
        }
        const double sd = std::sqrt(sq / count - (sum / count) * (sum / count));
        const double want = 0.4 * std::sqrt(5.0 / minutes);
        EXPECT_NEAR(sum / count, 0.0, 4 * want / std::sqrt(count));
        EXPECT_NEAR(sd, want, 0.02 * want);
    }
}

TEST(PhantomIee, OpeningAndImageRecordInTheExportLayout)
{
    const std::string opening = iee_opening("fdg", "2024-03-12 09:30:00");
    // The header block ends at the first empty line; the scan record follows.
    const auto blank = opening.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    std::istringstream scan(opening.substr(blank + 2));
    std::string field;
    for (int i = 1; i <= 8; ++i) std::getline(scan, field, '|');
    EXPECT_EQ(field, "2024-03-12 09:30:00");

    IeeImage im;
    im.plane = 35;
    im.frame_start_ms = 1500000;
    im.duration_s = 300;
    im.thickness_mm = 4.25;
    im.pixel_mm = 2.0;
    im.wid = 3;
    im.hgt = 2;
    im.datetime = "2024-03-12 09:55:00";
    im.kbq = {0.0, 20.0, 40.0, 10.0, -2.0, 40.0 / 32767.0 * 300.0};
    const std::string block = iee_image(im);

    const auto eol = block.find('\n');
    std::vector<std::string> f(1);
    std::istringstream rec(block.substr(0, eol));
    while (std::getline(rec, field, '|')) f.push_back(field);
    ASSERT_GE(f.size(), 40u);
    EXPECT_EQ(f[1], "image");
    EXPECT_EQ(f[10], "2024-03-12 09:55:00");
    EXPECT_EQ(f[12], "1500000");
    EXPECT_EQ(f[15], "2");
    EXPECT_EQ(f[16], "3");
    EXPECT_EQ(f[17], "16");
    EXPECT_NEAR(std::stod(f[21]), 0.040, 1e-12); // MBq/ml
    EXPECT_NEAR(std::stod(f[22]), -0.002, 1e-12);
    EXPECT_EQ(f[33], "35");
    EXPECT_EQ(f[39], "300");
    EXPECT_EQ(block.substr(block.size() - 12 - 21, 21), "12\npixel data\nbinary\n");

    // Big-endian values; the largest is 32767, the rest in proportion.
    const unsigned char* px = reinterpret_cast<const unsigned char*>(block.data()) + block.size() - 12;
    auto value = [&](int i) { return static_cast<int16_t>(px[2 * i] << 8 | px[2 * i + 1]); };
    EXPECT_EQ(value(0), 0);
    EXPECT_EQ(value(1), 16384);
    EXPECT_EQ(value(2), 32767);
    EXPECT_EQ(value(3), 8192);
    EXPECT_EQ(value(4), -1638);
    EXPECT_EQ(value(5), 300);
}

TEST(PhantomIee, ClockTimesCarryIntoTheNextDay)
{
    EXPECT_EQ(clock_after("2024-03-12 09:30:00", 1500), "2024-03-12 09:55:00");
    EXPECT_EQ(clock_after("2024-02-28 23:59:30", 60), "2024-02-29 00:00:30");
}
