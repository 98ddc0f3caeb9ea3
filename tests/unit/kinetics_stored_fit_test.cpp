// The stored-form plane fit (reciprocals, bounded error, exact refits)
// against the exact plane fit: over many generated studies every 16-bit
// code, float value and counter is the same, and the exact sum of the
// slopes lies within the bounds given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "logan.h"
#include "mapcode.h"

using namespace kinetics;

namespace {

// What a map keeps of a plane's slopes.
struct Kept {
    std::vector<int16_t> codes;
    std::vector<float> floats;
};

Kept keep(std::size_t npix, const std::vector<double>& slopes)
{
    Kept k{std::vector<int16_t>(npix), std::vector<float>(npix)};
    mapcode::code_slopes(slopes.data(), npix, k.codes.data());
    mapcode::float_slopes(slopes.data(), npix, k.floats.data());
    return k;
}

// A generated study: reference records, per-frame scale factors and a plane
// of every frame, with what varies between runs drawn from rng.
struct Study {
    std::vector<RefRecord> recs;
    std::vector<double> gap;
    std::vector<double> scales;
    std::vector<int16_t> frames; // frame i, voxel p at i * npix + p
    std::size_t npix = 0;
};

// How the voxel values and scale factors are drawn.
enum class Values {
    bytes,        // 0..255, zeros scattered, as 8-bit studies read
    words,        // the whole 16-bit range, negatives included
    proportional, // whole multiples of the reference curve: slopes on code boundaries
};

Study make_study(std::mt19937& rng, int nframes, Values values, double scale_exp)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Study st;
    double t = 0.0;
    const bool gaps = unit(rng) < 0.3;
    for (int i = 0; i < nframes; ++i) {
        RefRecord r{};
        r.dt = i < 4 ? 0.5 : (i < 8 ? 1.0 : 5.0);
        r.t = t + r.dt / 2;
        r.cref = std::round(5.0 + 100.0 * unit(rng) * std::exp(-0.02 * t)); // whole: tissue can be a multiple
        const double g = gaps && unit(rng) < 0.2 ? 2.0 * unit(rng) : 0.0;
        st.gap.push_back(g);
        t += r.dt + g;
        st.recs.push_back(r);
    }
    if (!gaps) st.gap.clear();
    st.npix = 64 * 3 + 1 + static_cast<std::size_t>(unit(rng) * 60); // whole blocks and a shorter last one
    for (int i = 0; i < nframes; ++i) {
        // Extreme scales: scale_exp orders of magnitude, either way.
        double s = (0.001 + unit(rng) * 0.02) * std::pow(10.0, scale_exp * (unit(rng) < 0.5 ? 1 : -1));
        if (unit(rng) < 0.03) s = 0.0;
        if (values == Values::proportional) s = 1.0;
        st.scales.push_back(s);
    }
    st.frames.resize(static_cast<std::size_t>(nframes) * st.npix);
    for (std::size_t p = 0; p < st.npix; ++p) {
        const bool outside = p >= 64 && p < 128; // a block of zeros throughout
        const double level = unit(rng);
        const int mult = 1 + static_cast<int>(unit(rng) * 4);
        for (int i = 0; i < nframes; ++i) {
            int v = 0;
            switch (values) {
            case Values::bytes: v = unit(rng) < 0.02 ? 0 : static_cast<int>(255 * level * (0.3 + 0.7 * unit(rng))); break;
            case Values::words: v = static_cast<int>(65535 * unit(rng)) - 32768; break;
            case Values::proportional: v = static_cast<int>(st.recs[i].cref) * mult; break;
            }
            st.frames[static_cast<std::size_t>(i) * st.npix + p] = static_cast<int16_t>(outside ? 0 : v);
        }
    }
    return st;
}

// The stored fit of a study against the exact one, for every window of at
// least two frames, both plots and both tissue values.
void compare_all_windows(const Study& st, int opt2)
{
    const int nframes = static_cast<int>(st.recs.size());
    for (bool ki : {false, true}) {
        const RefCurve ref = prepare_reference(st.recs, tracer_preset(opt2), ki, st.gap);
        for (TissueValue tv : {TissueValue::stored, TissueValue::decay_corrected}) {
            for (int first = 0; first + 2 <= nframes; ++first) {
                for (int nfit = 2; first + nfit <= nframes; ++nfit) {
                    const FitWindow win = fit_window(ref, first, nfit, ki, tv);
                    std::vector<double> exact(st.npix), fast(st.npix);
                    const PlaneTally te = fit_plane(ref, win, st.frames.data(), st.scales.data(), st.npix,
                                                    exact.data());
                    const StoredTally ts = fit_plane_stored(
                        ref, win, st.frames.data(), st.scales.data(), st.npix,
                        [&fast](std::size_t p0, const double* s, std::size_t n) {
                            std::copy(s, s + n, fast.begin() + static_cast<std::ptrdiff_t>(p0));
                        });
                    SCOPED_TRACE(testing::Message() << (ki ? "Ki" : "DVR") << " window " << first << "+" << nfit
                                                    << (tv == TissueValue::stored ? " stored" : " corrected"));
                    const Kept ke = keep(st.npix, exact), kf = keep(st.npix, fast);
                    ASSERT_EQ(kf.codes, ke.codes);
                    ASSERT_EQ(0, std::memcmp(kf.floats.data(), ke.floats.data(), st.npix * sizeof(float)));
                    ASSERT_EQ(ts.tally.negatives, te.negatives);
                    ASSERT_EQ(ts.tally.zeros, te.zeros);
                    if (std::isnan(te.sum2)) {
                        ASSERT_TRUE(std::isnan(ts.tally.sum2));
                    } else {
                        ASSERT_LE(ts.tally.sum2, te.sum2);
                        ASSERT_GE(ts.sum2_hi, te.sum2);
                    }
                    if (ts.tally.sum2 == ts.sum2_hi && !std::isnan(te.sum2)) {
                        ASSERT_EQ(ts.tally.sum2, te.sum2);
                    }
                }
            }
        }
    }
}

} // namespace

TEST(ReferenceStoredFit, KeepsWhatTheExactFitKeeps)
{
    // Studies of 2 to 24 frames; bytes at ordinary scales, 16-bit values,
    // scales out to 10^40 either way (where the fast arithmetic gives way
    // to the exact one), and voxels whose slopes fall on code boundaries.
    struct Case {
        Values values;
        double scale_exp;
        int studies;
    };
    const Case cases[] = {
        {Values::bytes, 0.0, 10}, {Values::bytes, 3.0, 4},  {Values::bytes, 40.0, 3},
        {Values::words, 0.0, 4},  {Values::words, 30.0, 2}, {Values::words, 300.0, 3}, {Values::proportional, 0.0, 4},
    };
    std::mt19937 rng(20260517);
    for (const Case& c : cases) {
        for (int k = 0; k < c.studies; ++k) {
            const int nframes = 2 + static_cast<int>(rng() % 23);
            const Study st = make_study(rng, nframes, c.values, c.scale_exp);
            SCOPED_TRACE(testing::Message() << "values " << static_cast<int>(c.values) << ", scale 1e" << c.scale_exp
                                            << ", study " << k << " of " << nframes << " frames");
            compare_all_windows(st, 1 + k % 2);
            if (HasFatalFailure()) return;
        }
    }
}
