// The Patlak transform: weights, decay factors, background, rounding.
#include <gtest/gtest.h>

#include <cmath>

#include "patlak.h"

using namespace kinetics;

namespace {

const double lambda = 0.693 / 109.7;

// A run over frames with the given plasma values, frame start times 0.
PatlakRun make_run(std::vector<PlasmaPt> plasma, bool uptake = false)
{
    PatlakRun run;
    run.uptake = uptake;
    run.plasma = std::move(plasma);
    run.tp.assign(run.plasma.size() + 1, 0.0);
    return run;
}

// Feeds one plane per frame (frames 1..n); returns the stored result.
std::vector<int16_t> feed(PatlakRun& run, const std::vector<std::vector<int16_t>>& frames, double scale,
                          int ScnTim = 30)
{
    std::vector<int16_t> buf;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        buf = frames[f];
        PatlakPlane pl;
        pl.frame = static_cast<int>(f) + 1;
        pl.Wid = static_cast<int>(buf.size());
        pl.scale = scale;
        pl.ScnTim = ScnTim;
        double mult = 0;
        EXPECT_EQ(patlak_plane(run, buf.data(), static_cast<long>(buf.size()), pl, mult), 0);
        EXPECT_EQ(mult, run.uptake ? 10000.0 : 100.0);
    }
    return buf;
}

TEST(KineticsPatlak, LeastSquaresWeights)
{
    double A = 0, B = 0;
    patlak_sums({{1, 1}, {1, 2}, {1, 3}}, A, B);
    EXPECT_DOUBLE_EQ(A, 6.0);
    EXPECT_DOUBLE_EQ(B, 6.0);

    // With x = 1, 2, 3 the result is (y_2 - y_0) / 2, y = o * 100 * 0.887 / 1.03.
    PatlakRun run = make_run({{1, 1}, {1, 2}, {1, 3}});
    auto out = feed(run, {{100, 7, 0}, {5000, 3, 9}, {300, 1000, 40}}, 1.0);
    const double y = 100 * 0.887 / 1.03;
    EXPECT_EQ(out[0], static_cast<int16_t>((300 - 100) * y / 2 + 0.5));
    EXPECT_EQ(out[1], 32760); // (1000 - 7) * y / 2 is cut
    EXPECT_EQ(out[2], static_cast<int16_t>((40 - 0) * y / 2 + 0.5));
}

TEST(KineticsPatlak, MetabolismScalesByGlucoseOverLumpedConstant)
{
    PatlakRun run = make_run({{2, 2}, {2, 4}, {2, 6}});
    run.CPGLU = 90.0;
    run.LumpC = 0.6;
    auto out = feed(run, {{10}, {20}, {40}}, 0.01);
    const double y0 = 10 * 0.01 * 0.887 / (1.03 * 2), y2 = 40 * 0.01 * 0.887 / (1.03 * 2);
    const double slope = (y2 - y0) / 2; // x = 1, 2, 3
    EXPECT_EQ(out[0], static_cast<int16_t>(slope * 90.0 / 0.6 * 100 + 0.5));
}

TEST(KineticsPatlak, UptakeSubtractsTheBackgroundInStoredUnits)
{
    PatlakRun run = make_run({{1, 1}, {1, 2}, {1, 3}}, true);
    run.bak = {10.0f, 10.0f, 10.0f}; // 20 stored units at scale 0.5
    auto out = feed(run, {{15, 120}, {0, 0}, {19, 1020}}, 0.5);
    const double y = 0.5 * 10000 / 1.03; // per stored unit
    EXPECT_EQ(out[0], 0);             // both below the background
    EXPECT_GT((1000 - 100) * y / 2, 32760.0);
    EXPECT_EQ(out[1], 32760);

    PatlakRun small = make_run({{1, 1}, {1, 2}, {1, 3}}, true);
    small.bak = {10.0f, 10.0f, 10.0f};
    auto o2 = feed(small, {{21}, {0}, {25}}, 0.5);
    // (5 - 1) / 2 stored units above the background, x 0.5 / 1.03 x 10000
    EXPECT_EQ(o2[0], static_cast<int16_t>((25 - 20 - (21 - 20)) * 0.5 * 10000 / 1.03 / 2 + 0.5));
}

TEST(KineticsPatlak, TwoPointSlopeWithoutBackground)
{
    PatlakRun run = make_run({{1, 1}, {1, 3}}, true);
    run.bak = {100.0f, 100.0f};
    auto out = feed(run, {{4, 10}, {6, 30}}, 1e-4);
    // (y1 - y0) / (x1 - x0), y = o * 1e-4 / 1.03, times 10000; nothing subtracted
    EXPECT_EQ(out[0], static_cast<int16_t>((6 - 4) / 1.03 / 2 + 0.5));
    EXPECT_EQ(out[1], static_cast<int16_t>((30 - 10) / 1.03 / 2 + 0.5));
}

TEST(KineticsPatlak, NegativeResultsRoundAwayFromZero)
{
    // Two points with x1 - x0 = 1; the second frame empty: v = -o0 * P.
    const double base = 100 * 0.887 / 1.03;
    for (auto [target, stored] : {std::pair{-3.4, -3}, {-3.6, -4}}) {
        PatlakRun run = make_run({{1, 1}, {1, 2}});
        auto out = feed(run, {{10}, {0}}, -target / 10 / base);
        EXPECT_EQ(out[0], stored) << target;
    }
}

TEST(KineticsPatlak, RunningSumsRestartOnEveryPlane)
{
    PatlakRun run = make_run({{1, 1}, {1, 2}, {1, 3}});
    std::vector<int16_t> first, second;
    for (int plane = 0; plane < 2; ++plane) {
        for (int f = 1; f <= 3; ++f) {
            std::vector<int16_t> buf{static_cast<int16_t>(100 * f)};
            PatlakPlane pl;
            pl.frame = f;
            pl.plane = plane;
            double mult = 0;
            ASSERT_EQ(patlak_plane(run, buf.data(), 1, pl, mult), 0);
            (plane == 0 ? first : second) = buf;
        }
    }
    EXPECT_EQ(first, second);
    // Frame times count: frame 3 starting at 60 min decays by exp(lambda 60).
    PatlakRun late = make_run({{1, 1}, {1, 2}, {1, 3}});
    late.tp = {0.0, 0.0, 60.0};
    auto out = feed(late, {{0}, {0}, {100}}, 1.0, 59);
    EXPECT_EQ(out[0], static_cast<int16_t>(100 * 0.5 * 100 * 0.887 / 1.03 * std::exp(lambda * 60) + 0.5));
}

TEST(KineticsPatlak, SumsOnlyFramesLeaveThePlaneAndGiveTheSameResult)
{
    // The engine stores the running result only at the last frame; the
    // frames before it fold into the sums alone, for both methods, and the
    // last frame's stored values are those of a run that stored every frame.
    const std::vector<PlasmaPt> multipoint = {{1, 1}, {1, 2}, {1, 3}, {2, 9}}, two_point = {{1, 1}, {1, 3}};
    for (const auto& plasma : {multipoint, two_point}) {
        const std::size_t nf = plasma.size();
        std::vector<std::vector<int16_t>> frames;
        for (std::size_t f = 0; f < nf; ++f)
            frames.push_back({static_cast<int16_t>(40 * f + 7), -3, 32000, static_cast<int16_t>(900 - 100 * f)});
        PatlakRun every = make_run(plasma), last_only = make_run(plasma);
        const std::vector<int16_t> want = feed(every, frames, 0.25);
        std::vector<int16_t> buf;
        for (std::size_t f = 0; f < nf; ++f) {
            buf = frames[f];
            PatlakPlane pl;
            pl.frame = static_cast<int>(f) + 1;
            pl.Wid = 2;
            pl.scale = 0.25;
            pl.ScnTim = 30;
            pl.store = f + 1 == nf;
            double mult = 0;
            ASSERT_EQ(patlak_plane(last_only, buf.data(), static_cast<long>(buf.size()), pl, mult), 0);
            if (!pl.store) {
                EXPECT_EQ(buf, frames[f]) << "frame " << f + 1;
            }
        }
        EXPECT_EQ(buf, want);
        EXPECT_EQ(last_only.acc, every.acc);
    }
}

} // namespace

// The plot of one tissue curve against the voxel loop: a plane whose every
// voxel holds the curve ends with the plot's result, to the last bit, for
// metabolism (multipoint and two-point) and uptake with a background.
TEST(KineticsPatlakPlot, PlaneOfTheCurveGivesThePlotsResult)
{
    struct Case {
        const char* name;
        bool uptake;
        std::vector<PlasmaPt> plasma;
        std::vector<double> tissue;
        std::vector<float> bak;
    };
    const Case cases[] = {
        {"7a multipoint", false, {{9.0, 20.0}, {7.5, 31.0}, {6.0, 42.5}, {5.2, 50.0}}, {120, 180, 260, 300}, {}},
        {"7a two-point", false, {{8.0, 25.0}, {6.5, 36.0}}, {150, 210}, {}},
        {"7b with background", true, {{3.0, 4.0}, {2.5, 7.0}, {2.0, 9.5}}, {40, 75, 110}, {12.0f, 15.0f, 90.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatlakRun run = make_run(c.plasma, c.uptake);
        run.CPGLU = c.uptake ? 1.0 : 95.0;
        run.LumpC = c.uptake ? 1.0 : 0.52;
        run.bak = c.bak;
        run.tp = {10.0, 15.0, 22.0, 30.0, 40.0};
        const std::vector<int> durations = {300, 420, 480, 600};
        std::vector<std::vector<int16_t>> frames;
        for (double v : c.tissue) frames.push_back(std::vector<int16_t>(37, static_cast<int16_t>(v)));
        std::vector<int16_t> buf;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            buf = frames[f];
            PatlakPlane pl;
            pl.frame = static_cast<int>(f) + 1;
            pl.Wid = 37;
            pl.ScnTim = durations[f];
            double mult = 0;
            ASSERT_EQ(patlak_plane(run, buf.data(), 37, pl, mult), 0);
        }
        const PatlakPlot plot = patlak_plot(run, c.tissue, durations);
        ASSERT_EQ(plot.x.size(), c.plasma.size());
        for (double acc : run.acc) EXPECT_EQ(acc, plot.result);
        // The result is the slope scaled to the map's stored units.
        const double gain = (c.uptake ? 10000.0 : 100.0 * 0.887 * 95.0 / 0.52) / 1.03;
        EXPECT_NEAR(plot.result, gain * plot.slope, 1e-9 * std::fabs(plot.result));
        for (std::size_t k = 0; k < c.plasma.size(); ++k)
            EXPECT_DOUBLE_EQ(plot.x[k], c.plasma[k].icp / c.plasma[k].cp);
    }
}

// Worked by hand: Cp 1, its integral 1, 2, 3, frames starting at 0 and
// shorter than a minute (decay factor 1); tissue 100, 300, 500 lie on
// y = 200 x - 100.
TEST(KineticsPatlakPlot, HandWorkedLine)
{
    PatlakRun run = make_run({{1, 1}, {1, 2}, {1, 3}});
    run.A = 6.0;
    run.B = 6.0;
    const PatlakPlot plot = patlak_plot(run, {100, 300, 500}, {30, 30, 30});
    EXPECT_EQ(plot.y, (std::vector<double>{100, 300, 500}));
    EXPECT_DOUBLE_EQ(plot.slope, 200.0);
    EXPECT_DOUBLE_EQ(plot.intercept, -100.0);
    EXPECT_DOUBLE_EQ(plot.r2, 1.0);
    EXPECT_NEAR(plot.result, 200.0 * 100 * 0.887 / 1.03, 1e-9);
}

// Points off the line: x = 1..4 (Cp 2, its integral 2..8), y = tissue / Cp
// = 3.5, 4.1, 4.4, 5.0, frames under a minute from time 0 (decay factor 1).
// By hand: mean x 2.5, mean y 4.25, Sxx 5, Sxy 2.4, Syy 1.17; slope 0.48,
// intercept 4.25 - 0.48 x 2.5 = 3.05, R^2 = 2.4^2 / (5 x 1.17); the map's
// value is the slope x 100 x 0.887 / 1.03 (glucose and lumped constant 1).
TEST(KineticsPatlakPlot, HandWorkedLineThroughScatteredPoints)
{
    PatlakRun run = make_run({{2, 2}, {2, 4}, {2, 6}, {2, 8}});
    patlak_sums(run.plasma, run.A, run.B);
    EXPECT_DOUBLE_EQ(run.A, 10.0);
    EXPECT_DOUBLE_EQ(run.B, 20.0);
    const PatlakPlot plot = patlak_plot(run, {7.0, 8.2, 8.8, 10.0}, {30, 30, 30, 30});
    EXPECT_EQ(plot.x, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_NEAR(plot.slope, 0.48, 1e-12);
    EXPECT_NEAR(plot.intercept, 3.05, 1e-12);
    EXPECT_NEAR(plot.r2, 5.76 / 5.85, 1e-12);
    EXPECT_NEAR(plot.result, 0.48 * 100 * 0.887 / 1.03, 1e-9);
}
