// The graphical analyses of today's data: model names, integrals, the
// plasma input, the set-up's refusals, the four plots on lines known in
// closed form, and the voxel fits against the plot of each voxel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graphical.h"

using namespace kinetics::graphical;
// GoogleTest's fixtures have a Setup of their own.
using Plan = kinetics::graphical::Setup;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The integral of frame values by trapezoids from (0, 0), written out here
// apart from the library's.
std::vector<double> trapezoids(const std::vector<double>& t, const std::vector<double>& v)
{
    std::vector<double> s(t.size());
    for (std::size_t k = 0; k < t.size(); ++k)
        s[k] = (k == 0 ? 0.5 * t[0] * v[0] : s[k - 1] + 0.5 * (t[k] - t[k - 1]) * (v[k] + v[k - 1]));
    return s;
}

Setup must_setup(Model m, std::vector<double> t, Input in, double tstar, double k2 = 0.0)
{
    Result<Plan> s = setup(m, std::move(t), std::move(in), tstar, k2);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return s.ok() ? s.value() : Setup{};
}

void expect_fit(const Fit& f, double slope, double icpt, double r2, double se, double tol, const std::string& what)
{
    EXPECT_NEAR(f.slope, slope, tol) << what;
    EXPECT_NEAR(f.intercept, icpt, tol) << what;
    EXPECT_NEAR(f.r2, r2, tol) << what;
    EXPECT_NEAR(f.se, se, tol) << what;
}

void expect_unfitted(const Fit& f, const std::string& what)
{
    EXPECT_TRUE(std::isnan(f.slope) && std::isnan(f.intercept) && std::isnan(f.r2) && std::isnan(f.se))
        << what << ": " << f.slope << " " << f.intercept << " " << f.r2 << " " << f.se;
}

} // namespace

TEST(GraphicalModel, NamesRoundTripAndInputKind)
{
    const struct {
        Model m;
        const char* name;
        bool plasma;
    } cases[] = {{Model::patlak, "patlak", true},
                 {Model::logan, "logan", true},
                 {Model::logan_ref, "logan-ref", false},
                 {Model::ki_ref, "ki-ref", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(model_name(c.m), c.name);
        EXPECT_EQ(model_from_name(c.name), c.m) << c.name;
        EXPECT_EQ(plasma_input(c.m), c.plasma) << c.name;
    }
    for (const char* bad : {"", "Patlak", "logan_ref", "kiref", "patlak "})
        EXPECT_FALSE(model_from_name(bad).has_value()) << bad;
}

TEST(GraphicalCurves, MidpointsAndRunningIntegral)
{
    EXPECT_EQ(frame_midpoints({0.0, 1.0, 3.0}, {1.0, 2.0, 4.0}), (std::vector<double>{0.5, 2.0, 5.0}));
    // From (0, 0): 0.5·1·2 = 1, then + 0.5·2·(4 + 2) = 7, then + 0.5·3·(1 + 4) = 14.5.
    EXPECT_EQ(running_integral({1.0, 3.0, 6.0}, {2.0, 4.0, 1.0}), (std::vector<double>{1.0, 7.0, 14.5}));
    // A gap between frames is bridged by the trapezoid between their midpoints.
    EXPECT_EQ(running_integral({0.5, 1.5, 11.5}, {2.0, 2.0, 2.0}), (std::vector<double>{0.5, 2.5, 22.5}));
    EXPECT_TRUE(running_integral({}, {}).empty());

    const Input ref = reference_curve({1.0, 3.0, 6.0}, {2.0, 4.0, 1.0});
    EXPECT_EQ(ref.value, (std::vector<double>{2.0, 4.0, 1.0}));
    EXPECT_EQ(ref.integral, (std::vector<double>{1.0, 7.0, 14.5}));
}

TEST(GraphicalPlasma, InterpolationAndIntegralByHand)
{
    struct Case {
        const char* what;
        std::vector<double> st, sv, mid, value, integral;
    };
    const Case cases[] = {
        // The first sample after the injection: the curve rises from (0, 0).
        // Corners (0,0) (0.5,10) (2,6) (4,2); areas 2.5, 12, 8.
        {"first sample after the injection",
         {0.5, 2.0, 4.0},
         {10.0, 6.0, 2.0},
         {-0.5, 0.25, 1.0, 3.0, 4.0},
         {0.0, 5.0, 26.0 / 3.0, 4.0, 2.0},
         {0.0, 0.625, 2.5 + 0.25 * (10.0 + 26.0 / 3.0), 19.5, 22.5}},
        // A sample before the injection: the integral still starts at the
        // injection, where the interpolated curve is 4.
        {"sample before the injection", {-1.0, 1.0, 3.0}, {0.0, 8.0, 4.0}, {0.5, 2.0}, {6.0, 6.0}, {2.5, 6.0 + 7.0}},
        {"first sample at the injection", {0.0, 2.0}, {3.0, 1.0}, {1.0, 2.0}, {2.0, 1.0}, {2.5, 4.0}},
    };
    for (const Case& c : cases) {
        Result<Input> in = plasma_curve(c.st, c.sv, c.mid);
        ASSERT_TRUE(in.ok()) << c.what << ": " << in.error().message;
        ASSERT_EQ(in->value.size(), c.mid.size()) << c.what;
        for (std::size_t k = 0; k < c.mid.size(); ++k) {
            EXPECT_NEAR(in->value[k], c.value[k], 1e-12) << c.what << " at " << c.mid[k];
            EXPECT_NEAR(in->integral[k], c.integral[k], 1e-12) << c.what << " at " << c.mid[k];
        }
    }
}

TEST(GraphicalPlasma, Refusals)
{
    const struct {
        const char* what;
        std::vector<double> st, sv, mid;
        const char* says;
    } cases[] = {
        {"no samples", {}, {}, {1.0}, "no samples"},
        {"sizes differ", {1.0, 2.0}, {1.0}, {1.0}, "2 sample times for 1 values"},
        {"time not finite", {1.0, kNaN}, {1.0, 1.0}, {1.0}, "sample 2"},
        {"value not finite", {1.0, 2.0}, {kInf, 1.0}, {1.0}, "sample 1"},
        {"times decreasing", {1.0, 3.0, 2.0}, {1.0, 1.0, 1.0}, {1.0}, "not increasing"},
        {"times repeated", {1.0, 1.0}, {1.0, 1.0}, {1.0}, "not increasing"},
        {"midpoint after the last sample", {1.0, 5.0}, {1.0, 1.0}, {2.0, 5.5}, "frame 2's midpoint (5.5 min) is after"},
        {"midpoint not finite", {1.0, 5.0}, {1.0, 1.0}, {kNaN}, "frame 1's midpoint"},
        {"midpoint before a sample before the injection", {-1.0, 5.0}, {1.0, 1.0}, {-2.0}, "before the first sample"},
        {"every sample before the injection", {-2.0, -1.0}, {1.0, 1.0}, {-1.5}, "not after the injection"},
    };
    for (const auto& c : cases) {
        Result<Input> in = plasma_curve(c.st, c.sv, c.mid);
        ASSERT_FALSE(in.ok()) << c.what;
        EXPECT_NE(in.error().message.find(c.says), std::string::npos) << c.what << ": " << in.error().message;
    }
}

TEST(GraphicalSetup, FitFramesFromTStar)
{
    const std::vector<double> t = {1.0, 2.0, 3.0, 4.0, 5.0};
    const Input in{{1.0, 1.0, 1.0, 1.0, 1.0}, {1.0, 2.0, 3.0, 4.0, 5.0}};
    const struct {
        double tstar;
        std::size_t first;
    } cases[] = {{0.0, 0}, {-3.0, 0}, {1.5, 1}, {2.0, 1}, {3.0, 2}};
    for (const auto& c : cases) {
        const Plan s = must_setup(Model::patlak, t, in, c.tstar);
        EXPECT_EQ(s.first, c.first) << c.tstar;
        EXPECT_EQ(s.count, 5 - c.first) << c.tstar;
    }
    // k2' is kept for the reference Logan form only.
    EXPECT_EQ(must_setup(Model::logan_ref, t, in, 0.0, 0.2).k2prime, 0.2);
    EXPECT_EQ(must_setup(Model::logan, t, in, 0.0, 0.2).k2prime, 0.0);
    // The input divides in the Patlak forms only in the fit frames; a Logan
    // form never divides by it.
    EXPECT_TRUE(setup(Model::ki_ref, t, Input{{0.0, -1.0, 1.0, 1.0, 1.0}, in.integral}, 2.5).ok());
    EXPECT_TRUE(setup(Model::logan, t, Input{{0.0, 0.0, 0.0, -1.0, 0.0}, in.integral}, 0.0).ok());
}

TEST(GraphicalSetup, Refusals)
{
    const std::vector<double> t = {1.0, 2.0, 3.0, 4.0, 5.0};
    const std::vector<double> one(5, 1.0), ramp = {1.0, 2.0, 3.0, 4.0, 5.0};
    const struct {
        const char* what;
        Model m;
        std::vector<double> t, value, integral;
        double tstar, k2;
        const char* says;
    } cases[] = {
        {"t* not finite", Model::patlak, t, one, ramp, kNaN, 0.0, "t* is not"},
        {"t* after the last midpoint", Model::patlak, t, one, ramp, 5.5, 0.0, "after the last"},
        {"two fit frames", Model::logan, t, one, ramp, 3.5, 0.0, "2 frames from t*"},
        {"no frames", Model::logan, {}, {}, {}, 0.0, 0.0, "after the last"},
        {"input 0 in a fit frame", Model::patlak, t, {1, 1, 1, 0, 1}, ramp, 2.0, 0.0, "frame 4"},
        {"input below 0 in a fit frame", Model::ki_ref, t, {1, 1, 1, 1, -2}, ramp, 2.0, 0.0, "frame 5"},
        {"input not finite", Model::logan, t, {1, 1, kNaN, 1, 1}, ramp, 2.0, 0.0, "frame 3"},
        {"integral not finite", Model::logan_ref, t, one, {1, 2, 3, kInf, 5}, 2.0, 0.0, "frame 4"},
        {"k2' below 0", Model::logan_ref, t, one, ramp, 2.0, -0.1, "k2'"},
        {"k2' not finite", Model::logan_ref, t, one, ramp, 2.0, kInf, "k2'"},
        {"input sizes differ", Model::patlak, t, {1, 1, 1, 1}, ramp, 2.0, 0.0, "5 frames"},
        {"midpoints not increasing", Model::patlak, {1, 2, 2, 4, 5}, one, ramp, 2.0, 0.0, "frame 3's midpoint"},
        {"midpoint not finite", Model::patlak, {1, 2, kNaN, 4, 5}, one, ramp, 2.0, 0.0, "frame 3's midpoint"},
    };
    for (const auto& c : cases) {
        Result<Plan> s = setup(c.m, c.t, Input{c.value, c.integral}, c.tstar, c.k2);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_NE(s.error().message.find(c.says), std::string::npos) << c.what << ": " << s.error().message;
    }
}

TEST(GraphicalPlot, PatlakByHand)
{
    const std::vector<double> t = {1.0, 2.0, 3.0, 4.0};
    const struct {
        const char* what;
        std::vector<double> value, integral, tissue;
        Fit fit; // NaN: not fitted
    } cases[] = {
        // Fit frames 2..4: x = 0, 1, 2; y = 0, 2, 1. Slope 0.5, intercept
        // 0.5; residuals -0.5, 1, -0.5: SSres 1.5, SStot 2, R² 0.25,
        // SE sqrt(1.5 / 1 / 2).
        {"three points with a known residual", {9, 2, 2, 2}, {9, 0, 2, 4}, {5, 0, 4, 2}, {0.5, 0.5, 0.25, std::sqrt(0.75)}},
        // On the line y = 0.03 x + 0.5 at x = 1.5, 2, 7.
        {"points on a line", {7, 2, 4, 2}, {1, 3, 8, 14}, {1, 2 * 0.545, 4 * 0.56, 2 * 0.71}, {0.03, 0.5, 1.0, 0.0}},
        // y does not vary and the line meets it: R² 1.
        {"flat", {1, 2, 4, 5}, {1, 3, 8, 20}, {1, 6, 12, 15}, {0.0, 3.0, 1.0, 0.0}},
        {"all abscissae equal", {1, 2, 4, 5}, {1, 2, 4, 5}, {1, 2, 3, 4}, {kNaN, kNaN, kNaN, kNaN}},
        {"tissue not finite in a fit frame", {1, 2, 4, 5}, {1, 3, 8, 20}, {1, 6, kNaN, 15}, {kNaN, kNaN, kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        const Plan s = must_setup(Model::patlak, t, Input{c.value, c.integral}, 2.0);
        const Plot p = plot(s, c.tissue.data());
        ASSERT_EQ(p.x.size(), t.size());
        for (std::size_t k = 0; k < t.size(); ++k) {
            EXPECT_DOUBLE_EQ(p.x[k], c.integral[k] / c.value[k]) << c.what;
            if (std::isfinite(c.tissue[k])) {
                EXPECT_DOUBLE_EQ(p.y[k], c.tissue[k] / c.value[k]) << c.what;
            }
        }
        if (std::isnan(c.fit.slope))
            expect_unfitted(p.fit, c.what);
        else
            expect_fit(p.fit, c.fit.slope, c.fit.intercept, c.fit.r2, c.fit.se, 1e-12, c.what);
    }
}

TEST(GraphicalPlot, LoganFormsOnConstructedLines)
{
    // Tissue values at the midpoints, a gap between frames 4 and 5; the
    // input integrals are made so that the plot's points lie on
    // y = slope x + intercept from the frame at 3 min on.
    const std::vector<double> t = {0.5, 1.5, 3.0, 5.0, 12.0, 20.0};
    const std::vector<double> ct = {2.0, 6.0, 9.0, 10.0, 9.5, 8.0};
    const std::vector<double> cref = {3.0, 5.0, 5.5, 5.0, 4.0, 3.0};
    const std::vector<double> T = trapezoids(t, ct);
    const struct {
        Model m;
        double k2, slope, icpt;
    } cases[] = {{Model::logan, 0.0, 0.8, -4.0}, {Model::logan_ref, 0.0, 1.7, -2.0}, {Model::logan_ref, 0.15, 1.3, -6.0}};
    for (const auto& c : cases) {
        const std::string what = std::string(model_name(c.m)) + " k2' " + std::to_string(c.k2);
        // y = T/C = slope (I + Cref/k2')/C + icpt  =>  I = (T - icpt C)/slope - Cref/k2'.
        Input in{cref, std::vector<double>(t.size())};
        for (std::size_t k = 0; k < t.size(); ++k)
            in.integral[k] = (T[k] - c.icpt * ct[k]) / c.slope - (c.k2 > 0.0 ? cref[k] / c.k2 : 0.0);
        const Plan s = must_setup(c.m, t, in, 2.0, c.k2);
        const Plot p = plot(s, ct.data());
        expect_fit(p.fit, c.slope, c.icpt, 1.0, 0.0, 1e-9, what);
        for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(p.y[k], T[k] / ct[k], 1e-12) << what;
    }
}

TEST(GraphicalPlot, LoganTissueNotAboveZeroInAFitFrame)
{
    const std::vector<double> t = {1.0, 2.0, 3.0, 4.0, 5.0};
    const Input in{{5, 4, 3, 2, 1}, {3, 7, 10, 12, 13}};
    const struct {
        const char* what;
        std::vector<double> tissue;
        bool fitted;
    } cases[] = {
        {"0 before the fit frames", {0, -1, 3, 4, 5}, true},
        {"0 in a fit frame", {1, 2, 0, 4, 5}, false},
        {"below 0 in a fit frame", {1, 2, 3, -4, 5}, false},
        {"not finite before the fit frames", {kNaN, 2, 3, 4, 5}, false}, // its integral is not
    };
    for (Model m : {Model::logan, Model::logan_ref})
        for (const auto& c : cases) {
            const Plot p = plot(must_setup(m, t, in, 2.5), c.tissue.data());
            if (c.fitted)
                EXPECT_TRUE(std::isfinite(p.fit.slope) && std::isfinite(p.fit.se)) << c.what;
            else
                expect_unfitted(p.fit, c.what);
        }
}

TEST(GraphicalPlot, ReferencePatlakOnAConstructedLine)
{
    // C_T = Cref (Ki ∫Cref/Cref + V) from 2 min on.
    const std::vector<double> t = {0.5, 1.5, 3.0, 6.0, 10.0};
    const std::vector<double> cref = {4.0, 6.0, 5.0, 3.5, 3.0};
    const std::vector<double> I = trapezoids(t, cref);
    std::vector<double> ct(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) ct[k] = cref[k] * (0.012 * I[k] / cref[k] + 0.7);
    ct[0] = 100.0; // not a fit frame
    const Plot p = plot(must_setup(Model::ki_ref, t, reference_curve(t, cref), 2.0), ct.data());
    expect_fit(p.fit, 0.012, 0.7, 1.0, 0.0, 1e-12, "ki-ref");
}

TEST(GraphicalPlot, LoganRecoversTheDistributionVolumeOfOneTissue)
{
    // One tissue compartment, Cp = A e^{-a t}: C_T = K1 A (e^{-a t} - e^{-k2 t}) / (k2 - a),
    // VT = K1 / k2. Plasma sampled every 3 s, one-minute frames: the
    // trapezoids leave VT within 0.5%.
    const double A = 50.0, a = 0.3, K1 = 0.2, k2 = 0.1;
    std::vector<double> st, sv;
    for (int i = 0; i <= 1300; ++i) {
        st.push_back(0.05 * i);
        sv.push_back(A * std::exp(-a * st.back()));
    }
    std::vector<double> start, dur;
    for (int f = 0; f < 60; ++f) {
        start.push_back(f);
        dur.push_back(1.0);
    }
    const std::vector<double> t = frame_midpoints(start, dur);
    std::vector<double> ct;
    for (double tm : t) ct.push_back(K1 * A * (std::exp(-a * tm) - std::exp(-k2 * tm)) / (k2 - a));
    Result<Input> in = plasma_curve(st, sv, t);
    ASSERT_TRUE(in.ok()) << in.error().message;
    const Plot p = plot(must_setup(Model::logan, t, in.value(), 20.0), ct.data());
    EXPECT_NEAR(p.fit.slope, K1 / k2, 0.005 * K1 / k2);
    EXPECT_NEAR(p.fit.intercept, -1.0 / k2, 0.05 / k2);
    EXPECT_GT(p.fit.r2, 0.9999);
}

TEST(GraphicalVoxels, EqualThePlotOfEachVoxel)
{
    // Two whole blocks of voxels and a part, the frames spaced wider than
    // the voxels, curves in noise; some voxels not fittable.
    const std::size_t nvox = 165, stride = 170;
    const std::vector<double> t = {0.25, 0.75, 1.5, 3.0, 5.0, 8.0, 12.5, 17.5, 25.0, 35.0, 45.0, 55.0};
    const std::size_t nf = t.size();
    std::vector<double> cp, cref;
    for (double tm : t) {
        cp.push_back(40.0 * std::exp(-0.4 * tm) + 6.0 * std::exp(-0.01 * tm) + 0.5);
        cref.push_back(8.0 * (1.0 - std::exp(-0.8 * tm)) * std::exp(-0.02 * tm) + 0.2);
    }
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::uniform_real_distribution<double> gain(0.5, 3.0);
    std::vector<float> frames(nf * stride, 99.0f);
    for (std::size_t v = 0; v < nvox; ++v) {
        const double g = gain(rng);
        for (std::size_t k = 0; k < nf; ++k)
            frames[k * stride + v] = static_cast<float>(g * (1.0 - std::exp(-0.3 * t[k])) * 5.0 + noise(rng));
    }
    frames[7 * stride + 3] = 0.0f;            // Logan: 0 in a fit frame
    frames[9 * stride + 70] = -0.5f;          // Logan: below 0 in a fit frame
    frames[0 * stride + 71] = -0.5f;          // below 0 before the fit frames: fitted
    frames[10 * stride + 140] = kNaN;         // no model fits it
    for (std::size_t k = 0; k < nf; ++k) frames[k * stride + 160] = 4.0f; // flat

    Input plasma{cp, trapezoids(t, cp)};
    const struct {
        Model m;
        Input in;
        double k2;
    } cases[] = {{Model::patlak, plasma, 0.0},
                 {Model::logan, plasma, 0.0},
                 {Model::logan_ref, reference_curve(t, cref), 0.0},
                 {Model::logan_ref, reference_curve(t, cref), 0.15},
                 {Model::ki_ref, reference_curve(t, cref), 0.0}};
    for (const auto& c : cases) {
        const Plan s = must_setup(c.m, t, c.in, 6.0, c.k2);
        std::vector<float> out[4];
        for (auto& o : out) o.assign(nvox + 3, -7.0f);
        fit_voxels(s, frames.data(), stride, nvox, out[0].data(), out[1].data(), out[2].data(), out[3].data());
        int unfitted = 0;
        for (std::size_t v = 0; v < nvox; ++v) {
            std::vector<double> curve(nf);
            for (std::size_t k = 0; k < nf; ++k) curve[k] = frames[k * stride + v];
            const Fit f = plot(s, curve.data()).fit;
            const double want[4] = {f.slope, f.intercept, f.r2, f.se};
            for (int q = 0; q < 4; ++q) {
                const float w = static_cast<float>(want[q]);
                if (std::isnan(w))
                    EXPECT_TRUE(std::isnan(out[q][v])) << model_name(c.m) << " voxel " << v << " output " << q;
                else
                    EXPECT_EQ(out[q][v], w) << model_name(c.m) << " voxel " << v << " output " << q;
            }
            unfitted += std::isnan(f.slope);
        }
        const bool logan = c.m == Model::logan || c.m == Model::logan_ref;
        EXPECT_EQ(unfitted, logan ? 3 : 1) << model_name(c.m);
        for (const auto& o : out)
            for (std::size_t v = nvox; v < o.size(); ++v) EXPECT_EQ(o[v], -7.0f) << "written past the voxels";
    }
}

TEST(GraphicalTStar, EarliestLinearStartOfCurvesLinearFromAKnownFrame)
{
    // Each model's points made to lie on y = 0.02 x + 0.5 from frame k on;
    // before it the points are far off the line.
    const std::vector<double> t = {0.5, 1.5, 3.0, 5.0, 8.0, 12.0, 17.0, 25.0, 35.0, 45.0};
    const std::size_t n = t.size();
    const double slope = 0.02, icpt = 0.5;
    const std::vector<double> cin = {9.0, 14.0, 10.0, 7.0, 5.0, 4.0, 3.5, 3.0, 2.7, 2.5};
    const std::vector<double> ct = {1.0, 3.0, 5.0, 6.0, 6.5, 6.4, 6.0, 5.5, 5.0, 4.6};
    const std::vector<double> T = trapezoids(t, ct);
    const struct {
        Model m;
        double k2;
    } models[] = {{Model::patlak, 0.0}, {Model::ki_ref, 0.0}, {Model::logan, 0.0}, {Model::logan_ref, 0.2}};
    for (const auto& c : models)
        for (std::size_t k : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
            const std::string what = std::string(model_name(c.m)) + " linear from frame " + std::to_string(k);
            Input in{cin, trapezoids(t, cin)};
            std::vector<double> tissue(n);
            if (c.m == Model::patlak || c.m == Model::ki_ref) {
                // y = C_T / Cin on the line, three times it before frame k.
                for (std::size_t j = 0; j < n; ++j)
                    tissue[j] = (j < k ? 3.0 : 1.0) * (slope * in.integral[j] / cin[j] + icpt) * cin[j];
            } else {
                // x = (I + Cin / k2') / C_T made so that y = T / C_T is on the
                // line; before frame k, x is moved on by half the largest y
                // over the slope.
                tissue = ct;
                const double shift = 0.5 * (T[n - 1] / ct[n - 1]) / slope;
                for (std::size_t j = 0; j < n; ++j)
                    in.integral[j] = (T[j] - icpt * ct[j]) / slope + (j < k ? shift * ct[j] : 0.0) -
                                     (c.k2 > 0.0 ? cin[j] / c.k2 : 0.0);
            }
            const TStarCheck chk = check_tstar(must_setup(c.m, t, in, 17.0, c.k2), tissue.data());
            EXPECT_EQ(chk.tolerance, 0.1) << what;
            ASSERT_EQ(chk.starts.size(), n - 2) << what;
            for (std::size_t j = 0; j < chk.starts.size(); ++j) {
                EXPECT_EQ(chk.starts[j].frame, j) << what;
                EXPECT_EQ(chk.starts[j].t_min, t[j]) << what;
            }
            ASSERT_TRUE(chk.earliest.has_value()) << what;
            EXPECT_EQ(*chk.earliest, k) << what;
            if (k > 0) {
                EXPECT_GT(chk.starts[k - 1].residual, 0.1) << what;
            }
            for (std::size_t j = k; j < chk.starts.size(); ++j) {
                EXPECT_LT(chk.starts[j].residual, 1e-9) << what << " from frame " << j;
                EXPECT_NEAR(chk.starts[j].fit.slope, slope, 1e-9) << what << " from frame " << j;
            }
        }
}

TEST(GraphicalTStar, ResidualByHandAndTheToleranceEdge)
{
    // One start of 3 points: x = 0, 1, 2; y = 0, 2, 1; the line 0.5 x + 0.5
    // misses the middle point by 1, and max |y| is 2: 0.5.
    const Plan s = must_setup(Model::patlak, {1.0, 2.0, 3.0}, Input{{2, 2, 2}, {0, 2, 4}}, 0.0);
    const std::vector<double> tissue = {0.0, 4.0, 2.0}, zero = {0.0, 0.0, 0.0};
    const struct {
        const std::vector<double>* tissue;
        double tolerance, residual;
        bool linear;
    } cases[] = {
        {&tissue, 0.5, 0.5, true},
        {&tissue, std::nextafter(0.5, 0.0), 0.5, false},
        {&tissue, 0.1, 0.5, false},
        {&zero, 0.0, 0.0, true}, // y = 0 throughout: the line itself
    };
    for (const auto& c : cases) {
        const TStarCheck chk = check_tstar(s, c.tissue->data(), c.tolerance);
        ASSERT_EQ(chk.starts.size(), 1u);
        EXPECT_DOUBLE_EQ(chk.starts[0].residual, c.residual) << c.tolerance;
        EXPECT_EQ(chk.earliest.has_value(), c.linear) << c.tolerance;
    }
    // Scale-free: the curve times 1000 keeps its residual.
    const std::vector<double> big = {0.0, 4000.0, 2000.0};
    EXPECT_DOUBLE_EQ(check_tstar(s, big.data()).starts[0].residual, 0.5);
}

TEST(GraphicalTStar, StartsThatAreNotLinearOrNotFitted)
{
    const std::vector<double> t = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const Input ramp{{1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}};
    // A zigzag is a line from no start.
    const std::vector<double> zigzag = {1, 3, 1, 3, 1, 3};
    TStarCheck chk = check_tstar(must_setup(Model::patlak, t, ramp, 0.0), zigzag.data());
    EXPECT_EQ(chk.starts.size(), 4u);
    EXPECT_FALSE(chk.earliest.has_value());
    for (const TStarStart& st : chk.starts) EXPECT_GT(st.residual, 0.1);

    // The input 0 in the first two frames: a Patlak plot cannot start there.
    const Input late{{0, 0, 1, 1, 1, 1}, {0, 0, 3, 4, 5, 6}};
    const std::vector<double> line = {0, 0, 3, 4, 5, 6};
    chk = check_tstar(must_setup(Model::patlak, t, late, 3.0), line.data());
    for (std::size_t j : {0, 1}) {
        EXPECT_TRUE(std::isnan(chk.starts[j].residual)) << j;
        expect_unfitted(chk.starts[j].fit, "input 0");
    }
    ASSERT_TRUE(chk.earliest.has_value());
    EXPECT_EQ(*chk.earliest, 2u);

    // A Logan curve with 0 in its last frame is fitted from no start.
    const std::vector<double> ends_at_zero = {1, 2, 3, 4, 5, 0};
    chk = check_tstar(must_setup(Model::logan, t, ramp, 0.0), ends_at_zero.data());
    EXPECT_FALSE(chk.earliest.has_value());
    for (const TStarStart& st : chk.starts) EXPECT_TRUE(std::isnan(st.residual));
}

TEST(GraphicalTStar, PatlakOfTwoTissuesBecomesLinearAsTheFreeTracerSettles)
{
    // Irreversible two tissues, Cp = A e^{-a t} + B e^{-b t}:
    // C_T = K1/κ (k3 ∫Cp + k2 Cp ⊗ e^{-κ t}), κ = k2 + k3; the plot tends to
    // the line of slope Ki = K1 k3 / κ as e^{-κ t} dies out. Against the
    // plot's largest y the early points are close to that line: the
    // tolerances here are tight.
    const double A = 60.0, a = 1.5, B = 6.0, b = 0.02, K1 = 0.1, k2 = 0.15, k3 = 0.08, kappa = k2 + k3;
    auto cp = [&](double t) { return A * std::exp(-a * t) + B * std::exp(-b * t); };
    auto conv = [&](double amp, double rate, double t) {
        return amp * (std::exp(-rate * t) - std::exp(-kappa * t)) / (kappa - rate);
    };
    auto icp = [&](double t) { return A / a * (1 - std::exp(-a * t)) + B / b * (1 - std::exp(-b * t)); };
    std::vector<double> st, sv;
    for (int i = 0; i <= 3000; ++i) {
        st.push_back(0.02 * i);
        sv.push_back(cp(st.back()));
    }
    std::vector<double> start, dur;
    for (double s0 = 0.0; s0 < 60.0 - 1e-9; s0 += s0 < 2.0 ? 0.5 : (s0 < 10.0 ? 2.0 : 5.0)) start.push_back(s0);
    for (std::size_t k = 0; k < start.size(); ++k)
        dur.push_back((k + 1 < start.size() ? start[k + 1] : 60.0) - start[k]);
    const std::vector<double> t = frame_midpoints(start, dur);
    std::vector<double> ct;
    for (double tm : t) ct.push_back(K1 / kappa * (k3 * icp(tm) + k2 * (conv(A, a, tm) + conv(B, b, tm))));
    Result<Input> in = plasma_curve(st, sv, t);
    ASSERT_TRUE(in.ok()) << in.error().message;
    const Plan s = must_setup(Model::patlak, t, in.value(), 0.0);
    const double ki = K1 * k3 / kappa;

    std::size_t before = 0;
    for (double tol : {0.01, 0.005, 0.001}) {
        const TStarCheck chk = check_tstar(s, ct.data(), tol);
        ASSERT_TRUE(chk.earliest.has_value()) << tol;
        const std::size_t e = *chk.earliest;
        // Not from the first frames, where the free tracer is still rising.
        EXPECT_GT(e, 2u) << tol;
        EXPECT_LE(chk.starts[e].residual, tol);
        for (std::size_t j = 0; j < e; ++j) EXPECT_GT(chk.starts[j].residual, tol) << tol << " from frame " << j;
        // A tighter tolerance starts later, and its line comes nearer Ki.
        EXPECT_GT(e, before) << tol;
        EXPECT_NEAR(chk.starts[e].fit.slope, ki, 4.0 * tol * ki) << tol;
        before = e;
    }
}
