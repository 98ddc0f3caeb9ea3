// The reference-tissue methods on plain data: presets, reference file,
// reference preparation, least-squares slope, per-voxel plane fits, the
// plot of one curve, frame schedule, nuclide check and the set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "constants.h"
#include "decay.h"
#include "logan.h"
#include "mapcode.h"
#include "scratch_dir.h"

using namespace kinetics;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

RefRecord rec(double dt, double t, double cref)
{
    RefRecord r{};
    r.dt = dt;
    r.t = t;
    r.cref = cref;
    return r;
}

} // namespace

TEST(ReferenceTracer, PresetsByOpt2)
{
    const Tracer c11 = tracer_preset(2);
    EXPECT_DOUBLE_EQ(c11.half_life, 20.3);
    EXPECT_DOUBLE_EQ(c11.k2, 0.163);
    for (int opt2 : {1, 0, 7, -2}) {
        const Tracer f18 = tracer_preset(opt2);
        EXPECT_DOUBLE_EQ(f18.half_life, 109.7) << opt2;
        EXPECT_DOUBLE_EQ(f18.k2, 0.037) << opt2;
    }
}

TEST(ReferenceReference, DecayCorrectionIntegralAndAbscissa)
{
    // Frame times of 0, one and two half-lives give decay factors 1, 2, 4.
    const Tracer tr = tracer_preset(1);
    const std::vector<RefRecord> recs = {rec(2.0, 0.0, 10.0), rec(3.0, 109.7, 5.0), rec(1.0, 219.4, 4.0)};
    const RefCurve dvr = prepare_reference(recs, tr, false);
    const RefCurve ki = prepare_reference(recs, tr, true);

    const double d[] = {1.0, 2.0, 4.0};
    const double c[] = {10.0, 10.0, 16.0};    // cref x D
    const double i[] = {20.0, 50.0, 66.0};    // rectangle rule, current frame included
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(dvr.decay[k], d[k], 1e-12) << k;
        EXPECT_NEAR(dvr.cref[k], c[k], 1e-10) << k;
        EXPECT_NEAR(dvr.iref[k], i[k], 1e-10) << k;
        EXPECT_NEAR(dvr.y[k], c[k] / 0.037 + i[k], 1e-8) << k;
        EXPECT_NEAR(ki.y[k], i[k], 1e-9) << k;
        EXPECT_DOUBLE_EQ(ki.dt[k], recs[k].dt);
    }
}

TEST(ReferenceFitSlope, LeastSquaresCases)
{
    struct Case {
        std::vector<double> x, y;
        double slope; // NaN: not finite
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {2, 4, 5, 4}, 0.7},        // scattered points
        {{0, 1, 2}, {-1, 2, 5}, 3.0},             // exact line y = 3x - 1
        {{2, 6}, {1, -1}, -0.5},                  // two points
        {{5}, {7}, kNaN},                         // one point: Dn = 0
        {{3, 3, 3}, {1, 2, 3}, kNaN},             // all x equal
    };
    for (const Case& c : cases) {
        const double s = fit_slope(c.x.data(), c.y.data(), static_cast<int>(c.x.size()));
        if (std::isnan(c.slope))
            EXPECT_FALSE(std::isfinite(s)) << c.x.size();
        else
            EXPECT_NEAR(s, c.slope, 1e-12) << c.x.size();
    }
}

namespace {

// A study plane of `npix` voxels over the frames of `values` (frame-major).
struct Plane {
    std::vector<int16_t> frames;
    std::vector<double> scales;
    std::vector<int16_t> coded;
};

// The plane fit coded as refmap codes it: a map's 16-bit values, and where
// slopes is given the float map's.
PlaneTally fit_and_code(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                        std::size_t npix, int16_t* coded, float* slopes = nullptr)
{
    std::vector<double> fitted(npix);
    const PlaneTally t = fit_plane(ref, win, frames, scales, npix, fitted.data());
    mapcode::code_slopes(fitted.data(), npix, coded);
    if (slopes) mapcode::float_slopes(fitted.data(), npix, slopes);
    return t;
}

Plane make_plane(const std::vector<std::vector<int16_t>>& by_frame, std::vector<double> scales)
{
    Plane p;
    for (const auto& f : by_frame) p.frames.insert(p.frames.end(), f.begin(), f.end());
    p.scales = std::move(scales);
    p.coded.assign(by_frame.front().size(), 7777);
    return p;
}

} // namespace

TEST(ReferenceFitPlane, TissueProportionalToReferenceGivesRatioAsDvr)
{
    // Tissue = 2 x reference in every frame, so with one decay factor for
    // all frames the Logan points lie exactly on a line of slope 2. Frame
    // scale factors differ and the stored values compensate them: every
    // frame counts with its own factor.
    const std::vector<RefRecord> recs = {rec(1, 30, 10), rec(1, 30, 20), rec(2, 30, 30), rec(2, 30, 25)};
    const RefCurve ref = prepare_reference(recs, tracer_preset(1), false);
    Plane pl = make_plane({{20, 0}, {80, 0}, {30, 0}, {100, 0}}, {1.0, 0.5, 2.0, 0.5});
    const PlaneTally t = fit_and_code(ref, fit_window(ref, 0, 4, false),
        pl.frames.data(), pl.scales.data(), 2, pl.coded.data());
    EXPECT_NEAR(t.sum2, 2.0, 1e-9);
    EXPECT_NEAR(pl.coded[0], 2000, 1);
    EXPECT_EQ(pl.coded[1], 0);     // zero in all four window frames
    EXPECT_EQ(t.zeros, 4);
    EXPECT_EQ(t.negatives, 0);
}

TEST(ReferenceFitPlane, DvrZerosCountPerZeroFrameInWindowOnly)
{
    const std::vector<RefRecord> recs(12, rec(1, 1, 10));
    const RefCurve ref = prepare_reference(recs, tracer_preset(2), false);
    // Voxel 0: zero in every frame; voxel 1: zero only before the window;
    // voxel 2: zero in one window frame.
    std::vector<std::vector<int16_t>> f(12, std::vector<int16_t>{0, 5, 5});
    f[0][1] = 0;
    f[6][2] = 0;
    Plane pl = make_plane(f, std::vector<double>(12, 1.0));
    const PlaneTally t = fit_and_code(ref, fit_window(ref, 2, 10, false),
        pl.frames.data(), pl.scales.data(), 3, pl.coded.data());
    EXPECT_EQ(t.zeros, 10 + 1);
    EXPECT_EQ(pl.coded[0], 0);
    EXPECT_EQ(pl.coded[2], 0);
    EXPECT_NE(pl.coded[1], 0);
}

TEST(ReferenceFitPlane, KiSlopeOfRatioAgainstNormalisedIntegral)
{
    // No decay (t = 0), constant reference 10 and unit frames: x = frame
    // number from 1, y = stored / 10. Voxel 0 rises 3 per frame from 8
    // (slope 0.3), voxel 1 falls (negative), voxel 2 is flat zero (Ki has no
    // zero test: slope 0).
    const std::vector<RefRecord> recs(5, rec(1, 0, 10));
    const RefCurve ref = prepare_reference(recs, tracer_preset(1), true);
    std::vector<std::vector<int16_t>> f;
    for (int m = 0; m < 5; ++m) f.push_back({static_cast<int16_t>(5 + 3 * (m + 1)), static_cast<int16_t>(50 - 4 * m), 0});
    Plane pl = make_plane(f, std::vector<double>(5, 1.0));
    const PlaneTally t = fit_and_code(ref, fit_window(ref, 1, 4, true),
        pl.frames.data(), pl.scales.data(), 3, pl.coded.data());
    EXPECT_NEAR(pl.coded[0], 300, 1);
    EXPECT_NEAR(pl.coded[1], -400, 1);
    EXPECT_EQ(pl.coded[2], 0);
    EXPECT_NEAR(t.sum2, 0.3 - 0.4, 1e-9);
    EXPECT_EQ(t.negatives, 1);
    EXPECT_EQ(t.zeros, 0);
}

TEST(ReferenceFitPlane, DegenerateWindowsCodeZeroWithoutNegatives)
{
    const std::vector<RefRecord> recs = {rec(1, 1, 10), rec(1, 2, 12), rec(1, 3, 0)};
    struct Case {
        bool ki;
        int first, nfit;
    };
    // One-frame windows (Dn = 0) for both maps, a Ki window over a zero
    // reference value, and windows beyond the curve.
    const Case cases[] = {{false, 1, 1}, {true, 0, 1}, {true, 1, 2}, {false, 2, 2}, {true, -1, 2}};
    for (const Case& c : cases) {
        const RefCurve ref = prepare_reference(recs, tracer_preset(1), c.ki);
        Plane pl = make_plane({{9, 4}, {7, 3}, {8, 2}}, {1.0, 1.0, 1.0});
        const PlaneTally t = fit_and_code(ref, fit_window(ref, c.first, c.nfit, c.ki),
            pl.frames.data(), pl.scales.data(), 2, pl.coded.data());
        EXPECT_EQ(pl.coded[0], 0) << c.first << "," << c.nfit;
        EXPECT_EQ(pl.coded[1], 0) << c.first << "," << c.nfit;
        EXPECT_EQ(t.negatives, 0) << c.first << "," << c.nfit;
    }
}

TEST(ReferenceFitPlane, TwoPointWindowIsTheLineThroughBothPoints)
{
    const std::vector<RefRecord> recs = {rec(1, 0, 10), rec(1, 0, 10)};
    const RefCurve ref = prepare_reference(recs, tracer_preset(1), true);
    // x = 1, 2; y = 0.4, 0.9: slope 0.5.
    Plane pl = make_plane({{4}, {9}}, {1.0, 1.0});
    const PlaneTally t = fit_and_code(ref, fit_window(ref, 0, 2, true),
        pl.frames.data(), pl.scales.data(), 1, pl.coded.data());
    EXPECT_NEAR(t.sum2, 0.5, 1e-12);
    EXPECT_NEAR(pl.coded[0], 500, 1);
}

namespace {

// The fit voxel by voxel, straight from the formulas: each voxel's curve,
// its points and fit_slope. The plane fit works on many voxels side by side
// and must give every voxel exactly this.
PlaneTally fit_voxels(const RefCurve& ref, const int16_t* frames, const double* scales, std::size_t npix,
                      int first, int nfit, bool ki, TissueValue tv, int16_t* coded)
{
    const bool corrected = tv == TissueValue::decay_corrected;
    PlaneTally t;
    const int last = first + nfit;
    std::vector<double> tissue(last), integral(last), x(nfit), y(nfit);
    for (std::size_t p = 0; p < npix; ++p) {
        double sum = 0.0;
        for (int i = 0; i < last; ++i) {
            tissue[i] = frames[i * npix + p] * scales[i] * ref.decay[i];
            sum = sum + tissue[i] * ref.dt[i];
            integral[i] = sum;
        }
        bool fitted = true;
        for (int l = 0; l < nfit; ++l) {
            const int m = first + l;
            if (ki) {
                x[l] = ref.y[m] / ref.cref[m];
                y[l] = corrected ? tissue[m] / ref.cref[m] : tissue[m] / ref.cref[m] / ref.decay[m];
                continue;
            }
            const double u = corrected ? tissue[m] : frames[m * npix + p] * scales[m];
            if (u == 0.0) {
                ++t.zeros;
                fitted = false;
                continue;
            }
            x[l] = ref.y[m] / u;
            y[l] = integral[m] / u;
        }
        const double slope = fitted ? fit_slope(x.data(), y.data(), nfit) : 0.0;
        if (slope < 0) ++t.negatives;
        coded[p] = mapcode::code_slope(slope);
        t.sum2 += slope;
    }
    return t;
}

} // namespace

TEST(ReferenceFitPlane, EveryVoxelAsItsOwnFitGivesIt)
{
    // A plane of 300 voxels (blocks of the plane fit and a remainder): a run
    // of voxels zero throughout, long enough to hold whole blocks, zeros
    // scattered in the window, noisy rising and falling curves, frames with
    // their own scale factors; then a window frame whose scale factor is 0.
    uint32_t seed = 7;
    auto unit = [&seed] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0; };
    const int frames = 14;
    const std::size_t npix = 300;
    std::vector<RefRecord> recs;
    for (int i = 0; i < frames; ++i) recs.push_back(rec(0.5 + 0.3 * i, 1.0 + 2.0 * i, 20.0 + 30.0 * unit()));
    std::vector<int16_t> stored(frames * npix);
    std::vector<double> scales(frames);
    for (int i = 0; i < frames; ++i) {
        scales[i] = 0.2 + unit();
        for (std::size_t p = 0; p < npix; ++p) {
            const double level = p < 40 || p > 200 ? 30.0 + 200.0 * unit() : 0.0;
            stored[i * npix + p] = static_cast<int16_t>(unit() < 0.05 ? 0 : level * (0.5 + i / 14.0));
        }
    }
    struct Case {
        bool ki;
        TissueValue tv;
        int first, nfit;
    };
    const Case cases[] = {
        {false, TissueValue::stored, 4, 10},       {false, TissueValue::decay_corrected, 0, 14},
        {true, TissueValue::stored, 2, 12},        {true, TissueValue::decay_corrected, 5, 9},
        {false, TissueValue::stored, 13, 1},       {true, TissueValue::stored, 12, 2},
    };
    std::vector<double> zero_scale = scales;
    zero_scale[6] = 0.0;
    for (const auto& [c, sc] : {std::pair{cases[0], &scales}, {cases[1], &scales}, {cases[2], &scales},
                                {cases[3], &scales}, {cases[4], &scales}, {cases[5], &scales},
                                {cases[0], &zero_scale}, {cases[1], &zero_scale}}) {
        const std::vector<double>& scales = *sc;
        SCOPED_TRACE(testing::Message() << (c.ki ? "Ki" : "DVR") << " window " << c.first << "+" << c.nfit
                                        << (sc == &zero_scale ? ", a zero scale factor" : ""));
        const RefCurve ref = prepare_reference(recs, tracer_preset(1), c.ki);
        std::vector<int16_t> want(npix), got(npix);
        const PlaneTally tw = fit_voxels(ref, stored.data(), scales.data(), npix, c.first, c.nfit, c.ki, c.tv,
                                         want.data());
        const FitWindow win = fit_window(ref, c.first, c.nfit, c.ki, c.tv);
        const PlaneTally tg = fit_and_code(ref, win, stored.data(), scales.data(), npix, got.data());
        EXPECT_EQ(got, want);
        // The same sum, added in voxel order: the same bits (NaN included).
        EXPECT_EQ(0, std::memcmp(&tg.sum2, &tw.sum2, sizeof tg.sum2)) << tg.sum2 << " " << tw.sum2;
        EXPECT_EQ(tg.negatives, tw.negatives);
        EXPECT_EQ(tg.zeros, tw.zeros);
    }
}

namespace {

// A noise-free study of one voxel: one-tissue target and reference regions
// on the plasma input 100 (exp(-0.05 t) - exp(-2 t)), decayed with the F-18
// half-life and sampled at the middle of 24 frames of 5 min.
struct NoiseFree {
    static constexpr double a = 0.05, b = 2.0, A = 100.0;
    static double region(double K1, double k2, double t)
    {
        return K1 * A * ((std::exp(-a * t) - std::exp(-k2 * t)) / (k2 - a) - (std::exp(-b * t) - std::exp(-k2 * t)) / (k2 - b));
    }
    // Its integral from 0 to t.
    static double region_integral(double K1, double k2, double t)
    {
        auto e = [t](double r) { return (1 - std::exp(-r * t)) / r; };
        return K1 * A * ((e(a) - e(k2)) / (k2 - a) - (e(b) - e(k2)) / (k2 - b));
    }
    static constexpr int frames = 24;
    static constexpr double dt = 5.0;
    std::vector<RefRecord> recs;
    std::vector<double> target, reference; // true (decay-free) values
    std::vector<int16_t> stored;
    std::vector<double> scales;

    // Target K1/k2 against the reference 0.1/0.037; with trap > 0 the target
    // also takes up trap x the reference's integral, irreversibly.
    NoiseFree(double K1, double k2, double trap = 0.0)
    {
        const Tracer tr = tracer_preset(1);
        for (int i = 0; i < frames; ++i) {
            const double t = (i + 0.5) * dt, fall = std::exp(-std::log(2.0) * t / tr.half_life);
            target.push_back(region(K1, k2, t) + trap * region_integral(0.1, tr.k2, t));
            reference.push_back(region(0.1, tr.k2, t));
            recs.push_back(rec(dt, t, reference.back() * fall));
            stored.push_back(1000);
            scales.push_back(target.back() * fall / 1000.0);
        }
    }

    // Least-squares slope of the textbook plot over frames first..23, from
    // the true curves: DVR (Logan) or Ki.
    double plot_slope(int first, bool ki) const
    {
        const double k2ref = tracer_preset(1).k2;
        double it = 0, iref = 0;
        std::vector<double> xs, ys;
        for (int i = 0; i < frames; ++i) {
            it += target[i] * dt;
            iref += reference[i] * dt;
            if (i < first) continue;
            xs.push_back(ki ? iref / reference[i] : (iref + reference[i] / k2ref) / target[i]);
            ys.push_back(ki ? target[i] / reference[i] : it / target[i]);
        }
        double mx = 0, my = 0;
        for (std::size_t l = 0; l < xs.size(); ++l) {
            mx += xs[l] / xs.size();
            my += ys[l] / ys.size();
        }
        double sxy = 0, sxx = 0;
        for (std::size_t l = 0; l < xs.size(); ++l) {
            sxy += (xs[l] - mx) * (ys[l] - my);
            sxx += (xs[l] - mx) * (xs[l] - mx);
        }
        return sxy / sxx;
    }
};

} // namespace

TEST(ReferenceTextbook, LoganOfANoiseFreeCurve)
{
    // Target distribution volumes 0.2/0.04, 0.1/0.02 and 0.18/0.06 against
    // the reference's 0.1/0.037: DVR 1.85, 1.85 and 1.11.
    const int first = 10, nfit = NoiseFree::frames - first;
    for (auto [K1, k2] : {std::pair{0.2, 0.04}, std::pair{0.1, 0.02}, std::pair{0.18, 0.06}}) {
        const NoiseFree s(K1, k2);
        const double dvr = (K1 / k2) / (0.1 / 0.037);
        const RefCurve ref = prepare_reference(s.recs, tracer_preset(1), false);
        int16_t textbook = 0, lab = 0;
        fit_and_code(ref, fit_window(ref, first, nfit, false, TissueValue::decay_corrected),
            s.stored.data(), s.scales.data(), 1, &textbook);
        fit_and_code(ref, fit_window(ref, first, nfit, false), s.stored.data(), s.scales.data(), 1, &lab);
        EXPECT_NEAR(textbook, 1000.0 * s.plot_slope(first, false), 1.0) << K1;
        // The Logan plot of the true curves finds the DVR; the lab's
        // undecayed divisor gives another slope.
        EXPECT_NEAR(textbook / 1000.0, dvr, 0.02 * dvr) << K1;
        EXPECT_NE(lab, textbook) << K1;
    }
}

TEST(ReferenceTextbook, KiOfANoiseFreeCurve)
{
    // A target that traps 0.01/min of the reference's integral: Ki 0.01.
    const int first = 10, nfit = NoiseFree::frames - first;
    const NoiseFree s(0.1, 0.037, 0.01);
    const RefCurve ref = prepare_reference(s.recs, tracer_preset(1), true);
    int16_t textbook = 0, lab = 0;
    fit_and_code(ref, fit_window(ref, first, nfit, true, TissueValue::decay_corrected),
        s.stored.data(), s.scales.data(), 1, &textbook);
    fit_and_code(ref, fit_window(ref, first, nfit, true), s.stored.data(), s.scales.data(), 1, &lab);
    // Coded as 1000 x slope: the slope to 0.001.
    EXPECT_NEAR(textbook, 1000.0 * s.plot_slope(first, true), 1.0);
    EXPECT_NEAR(textbook, 10, 1);
    EXPECT_LT(lab, textbook);
}

TEST(ReferenceTextbook, ZeroTissueCountedAsInTheLabsFit)
{
    const NoiseFree s(0.2, 0.04);
    std::vector<int16_t> stored = s.stored;
    stored[12] = 0;
    const RefCurve ref = prepare_reference(s.recs, tracer_preset(1), false);
    int16_t coded = 1;
    const PlaneTally t =
        fit_and_code(ref, fit_window(ref, 10, 14, false, TissueValue::decay_corrected),
            stored.data(), s.scales.data(), 1, &coded);
    EXPECT_EQ(coded, 0);
    EXPECT_EQ(t.zeros, 1);
}

// The plot of one tissue curve against the plane fit: a plane whose every
// voxel holds the curve gives the plot's slope, to the last bit, for DVR and
// Ki in the lab's and the textbook form.
TEST(ReferencePlotCurve, PlaneOfTheCurveGivesThePlotsSlope)
{
    const int frames = 9;
    std::vector<RefRecord> recs;
    for (int i = 0; i < frames; ++i) recs.push_back(rec(1.0 + 0.5 * i, 2.0 + 3.0 * i, 40.0 - 3.0 * i));
    const int16_t stored[frames] = {12, 30, 52, 70, 81, 88, 92, 95, 96};
    const double scales[frames] = {0.5, 0.5, 0.75, 0.75, 1.0, 1.0, 1.25, 1.5, 1.5};
    struct Case {
        bool ki;
        TissueValue tv;
        int first, nfit;
    };
    const Case cases[] = {
        {false, TissueValue::stored, 3, 6}, {false, TissueValue::decay_corrected, 2, 7},
        {true, TissueValue::stored, 4, 5},  {true, TissueValue::decay_corrected, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ki ? "Ki" : "DVR") << " window " << c.first << "+" << c.nfit);
        const RefCurve ref = prepare_reference(recs, tracer_preset(1), c.ki);
        const FitWindow win = fit_window(ref, c.first, c.nfit, c.ki, c.tv);
        std::vector<double> phys(frames);
        for (int i = 0; i < frames; ++i) phys[i] = stored[i] * scales[i];
        const CurvePlot plot = plot_curve(ref, win, phys);
        ASSERT_TRUE(plot.fitted);
        ASSERT_EQ(plot.x.size(), static_cast<std::size_t>(frames));
        // One voxel: the tally's sum is the voxel's slope itself.
        std::vector<int16_t> coded(1);
        EXPECT_EQ(fit_and_code(ref, win, stored, scales, 1, coded.data()).sum2, plot.slope);
        // 40 voxels, more than a block: every one codes the same.
        const std::size_t npix = 40;
        std::vector<int16_t> plane(frames * npix);
        for (int i = 0; i < frames; ++i)
            for (std::size_t p = 0; p < npix; ++p) plane[i * npix + p] = stored[i];
        std::vector<int16_t> many(npix);
        fit_and_code(ref, win, plane.data(), scales, npix, many.data());
        for (int16_t v : many) EXPECT_EQ(v, mapcode::code_slope(plot.slope));
        EXPECT_GT(plot.r2, 0.0);
        EXPECT_LE(plot.r2, 1.0);
    }
}

// A DVR window frame with no tissue value: not fitted, as in the plane.
TEST(ReferencePlotCurve, EmptyWindowFrameIsNotFitted)
{
    std::vector<RefRecord> recs;
    for (int i = 0; i < 4; ++i) recs.push_back(rec(1.0, 1.0 + i, 10.0));
    const RefCurve ref = prepare_reference(recs, tracer_preset(1), false);
    const CurvePlot plot = plot_curve(ref, fit_window(ref, 1, 3, false), {5.0, 6.0, 0.0, 7.0});
    EXPECT_FALSE(plot.fitted);
    EXPECT_EQ(plot.zeros, 1);
    EXPECT_EQ(plot.slope, 0.0);
}

// Closed form: a textbook Ki curve u = 2 Iref + 3 Cref lies on y = 2 x + 3.
TEST(ReferencePlotCurve, KiLineOfAKnownCurve)
{
    std::vector<RefRecord> recs;
    for (int i = 0; i < 6; ++i) recs.push_back(rec(2.0, 1.0 + 2.0 * i, 30.0 / (1.0 + i)));
    const RefCurve ref = prepare_reference(recs, tracer_preset(2), true);
    std::vector<double> phys(6);
    for (int i = 0; i < 6; ++i) phys[i] = (2.0 * ref.iref[i] + 3.0 * ref.cref[i]) / ref.decay[i];
    const FitWindow win = fit_window(ref, 1, 5, true, TissueValue::decay_corrected);
    const CurvePlot plot = plot_curve(ref, win, phys);
    ASSERT_TRUE(plot.fitted);
    EXPECT_NEAR(plot.slope, 2.0, 1e-9);
    EXPECT_NEAR(plot.intercept, 3.0, 1e-9);
    EXPECT_NEAR(plot.r2, 1.0, 1e-12);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(plot.y[i], 2.0 * plot.x[i] + 3.0, 1e-9);
}

// Frame schedules from the reference file's times: midpoints of contiguous
// frames, starts of contiguous frames, midpoints with a gap, and times that
// place no frames.
TEST(ReferenceSchedule, ReadingsOfTheTimes)
{
    using R = FrameSchedule::Reading;
    struct Case {
        std::vector<RefRecord> recs;
        R reading;
        std::vector<double> gap;
        int frame;
    };
    const std::vector<Case> cases = {
        {{rec(1, 0.5, 1), rec(2, 2, 1), rec(5, 5.5, 1)}, R::contiguous, {0, 0, 0}, 0},
        {{rec(1, 0, 1), rec(2, 1, 1), rec(5, 3, 1)}, R::contiguous, {0, 0, 0}, 0},
        {{rec(5, 2.5, 1), rec(5, 7.5, 1), rec(5, 22.5, 1), rec(5, 27.5, 1)}, R::gaps, {0, 0, 10, 0}, 2},
        {{rec(5, 2.5, 1), rec(5, 7.5005, 1)}, R::contiguous, {0, 0}, 0}, // within the files' rounding
        {{rec(1, 1, 1), rec(1, 1, 1), rec(1, 1, 1)}, R::unknown, {0, 0, 0}, 1},
        {{rec(1, 0.5, 1), rec(2, 2, 1), rec(1, 2.5, 1)}, R::unknown, {0, 0, 0}, 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FrameSchedule fs = frame_schedule(cases[i].recs);
        EXPECT_EQ(fs.reading, cases[i].reading) << i;
        ASSERT_EQ(fs.gap.size(), cases[i].gap.size()) << i;
        for (std::size_t k = 0; k < fs.gap.size(); ++k) EXPECT_NEAR(fs.gap[k], cases[i].gap[k], 1e-9) << i;
        if (fs.reading != R::contiguous) {
            EXPECT_EQ(fs.frame, cases[i].frame) << i;
        }
        EXPECT_EQ(fs.starts, i == 1) << i;
    }
}

// A gap adds the trapezoid between the frames on either side to the
// reference integral and to a voxel's tissue integral; without gaps the
// curve is the rectangle rule, bit for bit.
TEST(ReferenceSchedule, GapsInTheIntegrals)
{
    const Tracer tr{1e9, 0.1}; // no decay to speak of
    const std::vector<RefRecord> recs = {rec(1, 0.5, 2), rec(1, 1.5, 4), rec(1, 4.5, 6), rec(1, 5.5, 8)};
    const RefCurve plain = prepare_reference(recs, tr, false);
    const RefCurve none = prepare_reference(recs, tr, false, {0, 0, 0, 0});
    EXPECT_TRUE(none.gap.empty());
    EXPECT_EQ(plain.iref, none.iref);
    const FrameSchedule fs = frame_schedule(recs);
    ASSERT_EQ(fs.reading, FrameSchedule::Reading::gaps);
    const RefCurve gapped = prepare_reference(recs, tr, false, fs.gap);
    EXPECT_NEAR(gapped.iref[1], 6.0, 1e-6);
    EXPECT_NEAR(gapped.iref[2], 6.0 + 2 * (4 + 6) / 2.0 + 6, 1e-6);
    EXPECT_NEAR(gapped.iref[3], 22.0 + 8, 1e-6);
    // One voxel of value 1 in every frame: its integral is the elapsed time.
    const std::vector<double> phys = {1, 1, 1, 1};
    const FitWindow win = fit_window(gapped, 1, 3, false);
    const CurvePlot cp = plot_curve(gapped, win, phys);
    const double d3 = gapped.decay[3];
    EXPECT_NEAR(cp.y[3] * d3, 6.0, 1e-6); // y = IT / u, u the value as read
    const int16_t frames[4] = {1, 1, 1, 1};
    const double scales[4] = {1, 1, 1, 1};
    int16_t coded = 0;
    float slope = 0;
    fit_and_code(gapped, win, frames, scales, 1, &coded, &slope);
    EXPECT_NEAR(slope, cp.slope, 1e-6 * std::fabs(cp.slope));
}

TEST(ReferenceNuclide, RecordsAndNames)
{
    const char c11[24] = "nuclide C-11";
    char full[24];
    std::memcpy(full, "nuclide F-18            ", 24); // no NUL in the field
    EXPECT_EQ(recorded_nuclide(c11, sizeof c11), "C-11");
    EXPECT_EQ(recorded_nuclide(full, sizeof full), "F-18");
    EXPECT_EQ(recorded_nuclide("none", 5), "");
    EXPECT_EQ(recorded_nuclide("", 1), "");
    EXPECT_EQ(recorded_nuclide("nuclides", 9), "");
    EXPECT_STREQ(preset_nuclide(1), "F-18");
    EXPECT_STREQ(preset_nuclide(2), "C-11");
    for (const char* same : {"C-11", "C11", "11C", "c-11", "11-C"}) EXPECT_TRUE(same_nuclide(same, "C-11")) << same;
    for (const char* other : {"F-18", "C-14", "O-15", "Ga-68", "X"}) EXPECT_FALSE(same_nuclide(other, "C-11")) << other;
}

// The frames' times a run integrates over: the reference file's when they
// place the frames (gaps named, headers never read), else the headers'
// until one gives no start; a gap only the headers show is refused, and a
// header that cannot be read ends the search with its own error.
TEST(ReferenceRunGaps, FileTimesThenHeaders)
{
    struct Case {
        const char* name;
        std::vector<RefRecord> recs;
        std::vector<Result<HeaderTime>> headers; // per frame; fewer: the test fails if more are read
        std::vector<double> gap;
        std::vector<std::string> lines;
        std::string refusal;
    };
    const std::vector<RefRecord> overlap = {rec(1, 1, 1), rec(1, 1, 1), rec(1, 1, 1)};
    const auto at = [](double start, double duration) { return Result<HeaderTime>(HeaderTime{start, duration}); };
    const std::vector<Case> cases = {
        {"contiguous midpoints", {rec(1, 0.5, 1), rec(2, 2, 1)}, {}, {}, {}, ""},
        {"a gap in the file",
         {rec(5, 2.5, 1), rec(5, 7.5, 1), rec(5, 22.5, 1), rec(5, 27.5, 1), rec(5, 38.75, 1)},
         {},
         {0, 0, 10, 0, 6.25},
         {"Gap of 10.0000 min before frame 3: integrals take the trapezoid across it",
          "Gap of 6.2500 min before frame 5: integrals take the trapezoid across it"},
         ""},
        {"headers without starts", overlap, {Result<HeaderTime>(HeaderTime{std::nullopt, 60})}, {}, {}, ""},
        {"headers of contiguous frames", overlap, {at(0, 60), at(60, 60), at(120, 60)}, {}, {}, ""},
        {"a gap in the headers", overlap, {at(0, 60), at(60, 60), at(720, 60)}, {}, {},
         "Reference file s01.txt: the times of frames 1 and 2 are neither midpoints nor starts of frames one after "
         "another, and the frame headers put a gap of 10.0000 min before frame 3: refmap cannot integrate over it "
         "(give each frame's midpoint in the reference file)"},
        {"an unreadable header", overlap, {at(0, 60), Result<HeaderTime>(Error{"s012.hdr: unreadable"})}, {}, {},
         "s012.hdr: unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t read = 0;
        const HeaderTimes header = [&](std::size_t i) -> Result<HeaderTime> {
            EXPECT_EQ(i, read);
            ++read;
            if (i >= c.headers.size()) {
                ADD_FAILURE() << "header " << i << " read";
                return Error{"no such header"};
            }
            return c.headers[i];
        };
        const Result<RunGaps> g = run_gaps(c.recs, "s01.txt", header);
        EXPECT_EQ(read, c.headers.size());
        if (!c.refusal.empty()) {
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().message, c.refusal);
            continue;
        }
        ASSERT_TRUE(g) << g.error().message;
        ASSERT_EQ(g->gap.size(), c.gap.size());
        for (std::size_t k = 0; k < c.gap.size(); ++k) EXPECT_NEAR(g->gap[k], c.gap[k], 1e-9) << k;
        EXPECT_EQ(g->lines, c.lines);
    }
}

// A preset against the nuclide the frames record: nothing to say, a note
// when overridden, or the refusal naming the header, the nuclides and the switch.
TEST(ReferenceNuclide, CheckAgainstThePreset)
{
    const std::string refused_c11 =
        "s011.hdr records the nuclide C-11, but Opt2 1 is the F-18 preset (half-life 109.7 min), which would correct "
        "every frame with the wrong half-life. Most likely Opt2 names another tracer than the study's (1 = F-18, "
        "2 = C-11); --ignore-nuclide runs the F-18 preset on these frames anyway";
    const std::string refused_f18 =
        "s011.hdr records the nuclide F-18, but Opt2 2 is the C-11 preset (half-life 20.3 min), which would correct "
        "every frame with the wrong half-life. Most likely Opt2 names another tracer than the study's (1 = F-18, "
        "2 = C-11); --ignore-nuclide runs the C-11 preset on these frames anyway";
    struct Case {
        std::string recorded;
        int opt2;
        bool ignore;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"", 1, false, true, ""},
        {"", 2, false, true, ""},
        {"C-11", 2, false, true, ""},
        {"11C", 2, false, true, ""},
        {"F-18", 1, true, true, ""},
        {"C-11", 1, false, false, refused_c11},
        {"F-18", 2, false, false, refused_f18},
        {"C-11", 1, true, true, "s011.hdr records the nuclide C-11; the F-18 preset is used as asked (--ignore-nuclide)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.recorded << "' Opt2 " << c.opt2 << (c.ignore ? " ignored" : ""));
        const Result<std::string> r = nuclide_check("s011.hdr", c.recorded, c.opt2, c.ignore);
        ASSERT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.ok() ? r.value() : r.error().message, c.text);
    }
}

TEST(ReferenceFile, SeparatorsCommaBlankTab)
{
    const char* lines[] = {
        "3 occ 2.0,5.0,0,0,0,0,1234.5\n",
        "3 occ 2.0 5.0 0 0 0 0 1234.5\n",
        "3\tocc\t2.0\t5.0\t0\t0\t0\t0\t1234.5\n",
        "  3 occ 2.0;5.0;0;0;0;0;1234.5",   // any separator, no line end
    };
    for (const char* text : lines) {
        const auto recs = scan_reference(text, 1);
        ASSERT_EQ(recs.size(), 1u) << text;
        EXPECT_EQ(recs[0].frame, 3);
        EXPECT_DOUBLE_EQ(recs[0].dt, 2.0);
        EXPECT_DOUBLE_EQ(recs[0].t, 5.0);
        EXPECT_DOUBLE_EQ(recs[0].cref, 1234.5);
    }
}

TEST(ReferenceFile, ColumnsInOrderAndLinesBeyondFramesUnread)
{
    const std::string text(
        "1 ref 1.5,0.75,11,12,13,14,100\n"
        "\n"
        "2 ref 2.5, 2.75, 21, 22, 23, 24, 200\n"
        "3 ref 9,9,9,9,9,9,9\n");
    const auto recs = scan_reference(text, 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_DOUBLE_EQ(recs[0].dt, 1.5);
    EXPECT_DOUBLE_EQ(recs[0].t, 0.75);
    EXPECT_DOUBLE_EQ(recs[0].region[0], 11);
    EXPECT_DOUBLE_EQ(recs[0].region[3], 14);
    EXPECT_DOUBLE_EQ(recs[0].cref, 100);
    EXPECT_EQ(recs[1].frame, 2);
    EXPECT_DOUBLE_EQ(recs[1].t, 2.75);
    EXPECT_DOUBLE_EQ(recs[1].region[1], 22);
    EXPECT_DOUBLE_EQ(recs[1].cref, 200);
}

TEST(ReferenceFile, IncompleteOrMalformedRecordsStopReading)
{
    struct Case {
        const char* text;
        std::size_t complete;
    };
    const Case cases[] = {
        {"", 0},
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n", 2},        // two of three
        {"1 a 1,abc,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n", 0},      // text in a number column
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,x\n", 1},
        {"1 a 1,,1,0,0,0,0,5\n", 0},                          // two separators
        {"1 a 1,1,0,0,0,0\n", 0},                              // a column short
        {"x a 1,1,0,0,0,0,5\n", 0},                            // no frame number
        {"1 a 1,1,0,0,0,0,5\n2 a 1,2,0,0,0,0,6\n3 a 1,3,0,0,0,0,7\n", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan_reference(c.text, 3).size(), c.complete) << c.text;
    }
}

TEST(ReferenceFile, LongFileAcrossReadChunks)
{
    std::string text;
    for (int i = 1; i <= 500; ++i)
        text += std::to_string(i) + " cerebellum_region " + std::to_string(i) + ".25,1,0,0,0,0," +
                std::to_string(i * 3) + "\n";
    const auto recs = scan_reference(text, 500);
    ASSERT_EQ(recs.size(), 500u);
    EXPECT_DOUBLE_EQ(recs[499].dt, 500.25);
    EXPECT_DOUBLE_EQ(recs[499].cref, 1500);
    EXPECT_EQ(recs[377].frame, 378);
}

class ReferenceFileTest : public ScratchDirTest {};

TEST_F(ReferenceFileTest, ReadAcrossChunksOrRefused)
{
    // Longer than the reader's chunks, and lines beyond the frames asked for.
    std::ofstream out(path("r.txt"));
    for (int i = 1; i <= 600; ++i) out << i << " cerebellum_region " << i << ".25,1,0,0,0,0," << i * 3 << "\n";
    out.close();
    const ReferenceFile file = read_reference(path("r.txt"), 500);
    ASSERT_FALSE(file.error);
    ASSERT_EQ(file.recs.size(), 500u);
    EXPECT_DOUBLE_EQ(file.recs[499].dt, 500.25);
    EXPECT_DOUBLE_EQ(file.recs[499].cref, 1500);

    const ReferenceFile missing = read_reference(path("none.txt"), 3);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->errnum, ENOENT);
    EXPECT_EQ(missing.error->refusal, "");
    EXPECT_TRUE(missing.recs.empty());
    // Not a regular file: refused by the input check, its text handed back, not printed.
    testing::internal::CaptureStdout();
    const ReferenceFile dir = read_reference(dir_.string(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(dir.error);
    EXPECT_EQ(dir.error->errnum, EINVAL);
    EXPECT_EQ(dir.error->refusal, dir_.string() + ": not a regular file");
}

TEST(ReferenceLogan, ClosedFormLine)
{
    // Without decay (every frame at t = 0), unit frames, Cref = 1, 2, 4, 8
    // and k2 = 0.5: Iref = 1, 3, 7, 15 and Y = Iref + Cref/k2 = 3, 7, 15, 31.
    // A tissue of twice the reference, CT = 2, 4, 8, 16 with IT = 2, 6, 14,
    // 30, gives the points x = Y/CT = 1.5, 1.75, 1.875, 1.9375 and
    // y = IT/CT = 1, 1.5, 1.75, 1.875: exactly y = 2x - 2, DVR 2 with the
    // intercept -1/k2. All of it is exact in binary.
    const Tracer tr{lab::f18_half_life_min, 0.5};
    const std::vector<RefRecord> recs = {rec(1, 0, 1), rec(1, 0, 2), rec(1, 0, 4), rec(1, 0, 8)};
    const RefCurve ref = prepare_reference(recs, tr, false);
    EXPECT_EQ(ref.y, (std::vector<double>{3, 7, 15, 31}));
    for (TissueValue tv : {TissueValue::stored, TissueValue::decay_corrected}) {
        const FitWindow win = fit_window(ref, 0, 4, false, tv);
        const CurvePlot cp = plot_curve(ref, win, {2, 4, 8, 16});
        ASSERT_TRUE(cp.fitted);
        EXPECT_EQ(cp.x, (std::vector<double>{1.5, 1.75, 1.875, 1.9375}));
        EXPECT_EQ(cp.y, (std::vector<double>{1, 1.5, 1.75, 1.875}));
        EXPECT_DOUBLE_EQ(cp.slope, 2.0);
        EXPECT_DOUBLE_EQ(cp.intercept, -2.0);
        EXPECT_DOUBLE_EQ(cp.r2, 1.0);
        // A plane of the curve stored at half scale: every voxel's slope is 2.
        const int16_t frames[] = {4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32};
        const double scales[] = {0.5, 0.5, 0.5, 0.5};
        double slopes[3];
        const PlaneTally t = fit_plane(ref, win, frames, scales, 3, slopes);
        for (double v : slopes) EXPECT_DOUBLE_EQ(v, 2.0);
        EXPECT_DOUBLE_EQ(t.sum2, 6.0);
        EXPECT_EQ(t.negatives, 0);
    }
    // The same line with decay: frames at their midpoints, recorded as
    // decayed; the textbook form divides by the decay-corrected tissue.
    std::vector<RefRecord> decayed = recs;
    std::vector<double> tissue;
    for (std::size_t i = 0; i < decayed.size(); ++i) {
        decayed[i].t = 20.0 * i + 0.5;
        const double d = decay_undo_factor_min(decayed[i].t, tr.half_life);
        decayed[i].cref /= d;
        tissue.push_back(2 * recs[i].cref / d);
    }
    const RefCurve dref = prepare_reference(decayed, tr, false);
    const CurvePlot dcp = plot_curve(dref, fit_window(dref, 0, 4, false, TissueValue::decay_corrected), tissue);
    ASSERT_TRUE(dcp.fitted);
    EXPECT_NEAR(dcp.slope, 2.0, 1e-12);
    EXPECT_NEAR(dcp.intercept, -2.0, 1e-12);
}

TEST(ReferenceSetup, CurveAndWindowOrRefusal)
{
    const auto none = [](std::size_t) { return Result<HeaderTime>(HeaderTime{std::nullopt, 60}); };
    // Contiguous midpoints of unit frames.
    auto recs_of = [](const std::vector<double>& cref) {
        std::vector<RefRecord> recs;
        for (std::size_t i = 0; i < cref.size(); ++i) recs.push_back(rec(1, i + 0.5, cref[i]));
        return recs;
    };
    struct Case {
        const char* name;
        std::vector<RefRecord> recs;
        int frames, first, nfit;
        bool ki;
        std::string refusal; // "": set up
    };
    std::vector<RefRecord> nan_dt = recs_of({1, 2, 3});
    nan_dt[1].dt = kNaN;
    std::vector<RefRecord> huge = recs_of({1, 2, 3});
    huge[2].cref = 1e308;
    std::vector<RefRecord> gapped = recs_of({1, 2, 0});
    gapped[2].t = 4.5;
    // Iref/Cref = 2 in every window frame, t = 0: no decay, and the times
    // overlap, so the headers are asked (none gives a start).
    const std::vector<RefRecord> flat = {rec(1, 0, 1), rec(1, 0, 1), rec(1, 0, 2), rec(1, 0, 4)};
    const std::vector<Case> cases = {
        {"a record short", recs_of({1, 2}), 3, 0, 2, false, "Reference file r.txt: 2 complete records for 3 frames"},
        {"a duration not a number", nan_dt, 3, 0, 2, false, "Reference file r.txt, frame 2: duration nan"},
        {"out of range once integrated", huge, 3, 0, 3, false,
         "Reference file r.txt, frame 3: reference value 1e+308, out of range once decay-corrected and integrated"},
        {"a Ki window over a reference of 0", recs_of({1, 2, 0}), 3, 1, 2, true,
         "Reference file r.txt, frame 3: reference value 0 in the Ki fit window"},
        {"the gap line comes first", gapped, 3, 1, 2, true,
         "Gap of 2.0000 min before frame 3: integrals take the trapezoid across it\n"
         "Reference file r.txt, frame 3: reference value 0 in the Ki fit window"},
        {"Ki abscissae all equal", flat, 4, 1, 3, true,
         "Reference file r.txt, frame 2: Ki abscissa 2, the same for every frame of the fit window"},
        {"a window beyond the curve", recs_of({1, 2, 3}), 3, 2, 2, false,
         "frames 3 to 4: no fit within the reference curve"},
        {"DVR", recs_of({1, 2, 3}), 3, 0, 3, false, ""},
        {"Ki", flat, 4, 0, 4, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceAsk ask;
        ask.path = "r.txt";
        ask.frames = c.frames;
        ask.ki = c.ki;
        ask.first = c.first;
        ask.nfit = c.nfit;
        const Result<ReferenceRun> run = reference_setup(c.recs, ask, none);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(run.ok());
            EXPECT_EQ(run.error().message, c.refusal);
            continue;
        }
        ASSERT_TRUE(run.ok()) << run.error().message;
        EXPECT_TRUE(run->window.valid);
        EXPECT_EQ(run->window.first, c.first);
        EXPECT_EQ(run->curve.cref.size(), c.recs.size());
        EXPECT_TRUE(run->lines.empty());
    }
    // A run across a gap names it and integrates across it.
    ReferenceAsk ask;
    ask.path = "r.txt";
    ask.frames = 3;
    ask.nfit = 3;
    std::vector<RefRecord> across = recs_of({1, 2, 3});
    across[2].t = 4.5;
    const Result<ReferenceRun> run = reference_setup(across, ask, none);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->lines, (std::vector<std::string>{
                              "Gap of 2.0000 min before frame 3: integrals take the trapezoid across it"}));
    EXPECT_EQ(run->curve.gap, (std::vector<double>{0, 0, 2}));
}

TEST(ReferenceFault, NumbersThatGiveNoCurve)
{
    struct Case {
        std::vector<double> cref;
        bool ki;
        const char* fault; // "" when the curve can be fitted
        std::size_t frame;
    } cases[] = {
        {{1, 2, 3, 2, 1}, false, "", 0},
        {{1, 2, 3, 2, 1}, true, "", 0},
        {{1, 2, kNaN, 2, 1}, false, "reference value nan", 2},
        {{1, 2, kInf, 2, 1}, true, "reference value inf", 2},
        {{1, 2, 3, 0, 1}, true, "reference value 0 in the Ki fit window", 3},
        {{1, 2, 3, 0, 1}, false, "", 0},   // DVR divides by the tissue, not the reference
        {{0, 0, 0, 0, 0}, false, "", 0},   // a constant map, but refmap's to make
    };
    for (const Case& c : cases) {
        std::vector<RefRecord> recs;
        for (std::size_t i = 0; i < c.cref.size(); ++i) recs.push_back(rec(1.0, i + 0.5, c.cref[i]));
        const RefCurve ref = prepare_reference(recs, tracer_preset(1), c.ki);
        const FitWindow win = fit_window(ref, 2, 3, c.ki);
        const std::optional<CurveFault> f = reference_fault(recs, ref, win);
        if (*c.fault == '\0') {
            EXPECT_FALSE(f) << c.cref[2] << " " << f->text;
            continue;
        }
        ASSERT_TRUE(f) << c.fault;
        EXPECT_EQ(f->text, c.fault);
        EXPECT_EQ(f->frame, c.frame);
    }
}

TEST(ReferenceFitPlane, BytesFitAsTheirValues)
{
    // 8-bit frames fitted from their bytes give the slopes, bit for bit, and
    // the counters of the same values held in 16 bits: whole blocks and a
    // shorter last one, zeros scattered, both plots, both tissue values, a
    // gap between frames.
    uint32_t seed = 11;
    auto unit = [&seed] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0; };
    const int frames = 12;
    const std::size_t npix = 64 * 2 + 37;
    std::vector<RefRecord> recs;
    for (int i = 0; i < frames; ++i) recs.push_back(rec(1.0 + 0.5 * i, 1.0 + 2.5 * i, 10.0 + 40.0 * unit()));
    std::vector<double> gap(frames, 0.0);
    gap[7] = 1.5;
    std::vector<uint8_t> bytes(frames * npix);
    std::vector<double> scales(frames);
    for (int i = 0; i < frames; ++i) {
        scales[i] = 0.005 + 0.01 * unit();
        for (std::size_t p = 0; p < npix; ++p) bytes[i * npix + p] = static_cast<uint8_t>(unit() < 0.03 ? 0 : 255 * unit());
    }
    const std::vector<int16_t> words(bytes.begin(), bytes.end());
    struct Case {
        bool ki;
        TissueValue tv;
        int first, nfit;
    };
    const Case cases[] = {{false, TissueValue::stored, 3, 9},  {false, TissueValue::decay_corrected, 0, 12},
                          {true, TissueValue::stored, 4, 6},   {true, TissueValue::decay_corrected, 2, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ki ? "Ki" : "DVR") << " window " << c.first << "+" << c.nfit);
        const RefCurve ref = prepare_reference(recs, tracer_preset(1), c.ki, gap);
        const FitWindow win = fit_window(ref, c.first, c.nfit, c.ki, c.tv);
        std::vector<double> from_bytes(npix), from_words(npix);
        auto into = [](std::vector<double>& v) {
            return [&v](std::size_t p0, const double* s, std::size_t n) { std::copy(s, s + n, v.begin() + p0); };
        };
        const PlaneTally tb = fit_plane(ref, win, bytes.data(), scales.data(), npix, into(from_bytes));
        const PlaneTally tw = fit_plane(ref, win, words.data(), scales.data(), npix, into(from_words));
        EXPECT_EQ(0, std::memcmp(from_bytes.data(), from_words.data(), npix * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(&tb.sum2, &tw.sum2, sizeof tb.sum2));
        EXPECT_EQ(tb.negatives, tw.negatives);
        EXPECT_EQ(tb.zeros, tw.zeros);
        EXPECT_NE(tb.sum2, 0.0); // the plane was fitted
    }
}
