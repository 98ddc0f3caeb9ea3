#include "logan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "linefit.h"
#include "mapcode.h"
#include "textutil.h"
#include "vectorize.h"

// Vectors of 64 bytes (the fast DVR fit's) are passed only to functions that
// are inlined: the ABI of such a call, which GCC warns of, never arises.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kinetics {

double fit_slope(const double* x, const double* y, int n)
{
    return linefit::slope(x, y, n);
}

FitWindow fit_window(const RefCurve& ref, int first, int nfit, bool ki, TissueValue tv)
{
    FitWindow win;
    win.first = first;
    win.nfit = nfit;
    win.ki = ki;
    win.tv = tv;
    win.valid = first >= 0 && nfit >= 1 && static_cast<std::size_t>(first) + nfit <= ref.decay.size();
    if (!win.valid || !ki) return win;
    // fit_slope's sums over the window's abscissae, as it forms them.
    std::vector<double> x(static_cast<std::size_t>(nfit));
    for (int l = 0; l < nfit; ++l) x[l] = ref.y[first + l] / ref.cref[first + l];
    double sx = 0.0, sxx = 0.0;
    for (int l = 0; l < nfit; ++l) {
        sx += x[l];
        sxx += x[l] * x[l];
    }
    const double dn = nfit * sxx - sx * sx;
    win.weight.resize(static_cast<std::size_t>(nfit));
    for (int l = 0; l < nfit; ++l) win.weight[l] = (nfit * x[l] - sx) / dn;
    return win;
}

std::optional<CurveFault> reference_fault(const std::vector<RefRecord>& recs, const RefCurve& ref,
                                          const FitWindow& win)
{
    auto fault = [](std::size_t i, const char* what, double v, const char* why) {
        return CurveFault{i, text_printf("%s %g%s", what, v, why)};
    };
    for (std::size_t i = 0; i < recs.size(); ++i) {
        if (!std::isfinite(recs[i].dt)) return fault(i, "duration", recs[i].dt, "");
        if (!std::isfinite(recs[i].t)) return fault(i, "time", recs[i].t, "");
        if (!std::isfinite(recs[i].cref)) return fault(i, "reference value", recs[i].cref, "");
        if (i < ref.cref.size() && (!std::isfinite(ref.decay[i]) || !std::isfinite(ref.cref[i]) ||
                                    !std::isfinite(ref.iref[i]) || !std::isfinite(ref.y[i])))
            return fault(i, "reference value", recs[i].cref, ", out of range once decay-corrected and integrated");
    }
    if (!win.valid || !win.ki) return std::nullopt;
    for (int l = 0; l < win.nfit; ++l) {
        const auto m = static_cast<std::size_t>(win.first + l);
        if (recs[m].cref == 0.0) return fault(m, "reference value", 0.0, " in the Ki fit window");
    }
    for (double w : win.weight)
        if (!std::isfinite(w))
            return fault(static_cast<std::size_t>(win.first), "Ki abscissa", ref.y[win.first] / ref.cref[win.first],
                         ", the same for every frame of the fit window");
    return std::nullopt;
}

Result<ReferenceRun> reference_setup(const std::vector<RefRecord>& recs, const ReferenceAsk& ask,
                                     const HeaderTimes& header)
{
    const char* path = ask.path.c_str();
    if (static_cast<long>(recs.size()) < ask.frames)
        return Error{text_printf("Reference file %s: %d complete records for %d frames", path,
                                 static_cast<int>(recs.size()), ask.frames)};
    // A refusal after the report lines made so far.
    auto refusal = [](const std::vector<std::string>& lines, const std::string& why) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return Error{text + why};
    };
    auto fault_text = [&](const CurveFault& f) {
        return text_printf("Reference file %s, frame %zu: %s", path, f.frame + 1, f.text.c_str());
    };
    // Numbers that are not finite are refused before the frames are placed.
    if (const auto f = reference_fault(recs, RefCurve{}, FitWindow{})) return refusal({}, fault_text(*f));
    Result<RunGaps> gaps = run_gaps(recs, ask.path, header);
    if (!gaps) return gaps.error();
    ReferenceRun run;
    run.lines = std::move(gaps->lines);
    run.curve = prepare_reference(recs, tracer_preset(ask.opt2), ask.ki, gaps->gap);
    run.window = fit_window(run.curve, ask.first, ask.nfit, ask.ki, ask.tv);
    if (!run.window.valid)
        return refusal(run.lines, text_printf("frames %d to %d: no fit within the reference curve", ask.first + 1,
                                              ask.first + ask.nfit));
    if (const auto f = reference_fault(recs, run.curve, run.window)) return refusal(run.lines, fault_text(*f));
    return run;
}

namespace {

// Voxels fitted side by side: the per-voxel sums of a block stay in
// registers and cache, and blocks outside the tissue are passed over quickly.
constexpr std::size_t kBlock = 64;

// Scratch of one block: per voxel sums, and per window frame the fit points.
struct BlockScratch {
    double sum[kBlock], sx[kBlock], sxx[kBlock], dn[kBlock], slope[kBlock];
    double half[kBlock]; // fast DVR: each slope's error bound, 0 where exact
    int zeros[kBlock]; // window frames where the tissue value is 0
    std::vector<double> x, y; // window frame l, voxel p at l * kBlock + p
};

// The block loops below are written once and made twice in each processor
// form: for a whole block, where every loop has a known count and becomes
// straight vector code, and for the shorter last block of a plane. Both
// compute each voxel with the same operations in the same order.

// Ki slopes of nb voxels: Σ weight_l x y_l, y_l = u/Cref as fit_slope forms it.
template <bool Whole, class V>
[[gnu::always_inline]] inline void ki_body(const RefCurve& ref, const FitWindow& win, const V* a0,
                                           std::size_t npix, const double* scales, std::size_t count,
                                           BlockScratch& b)
{
    const std::size_t nb = Whole ? kBlock : count;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = 0.0;
    for (int l = 0; l < win.nfit; ++l) {
        const int m = win.first + l;
        const V* a = a0 + static_cast<std::size_t>(m) * npix;
        const double s = scales[m], d = ref.decay[m], c = ref.cref[m], w = win.weight[l];
        for (std::size_t p = 0; p < nb; ++p) {
            b.slope[p] += w * ki_ordinate(a[p] * s, d, c, corrected);
        }
    }
}

VECTOR_CLONES void ki_block(const RefCurve& ref, const FitWindow& win, const int16_t* a0, std::size_t npix,
                            const double* scales, std::size_t nb, BlockScratch& b)
{
    if (nb == kBlock)
        ki_body<true>(ref, win, a0, npix, scales, nb, b);
    else
        ki_body<false>(ref, win, a0, npix, scales, nb, b);
}

VECTOR_CLONES void ki_block(const RefCurve& ref, const FitWindow& win, const uint8_t* a0, std::size_t npix,
                            const double* scales, std::size_t nb, BlockScratch& b)
{
    if (nb == kBlock)
        ki_body<true>(ref, win, a0, npix, scales, nb, b);
    else
        ki_body<false>(ref, win, a0, npix, scales, nb, b);
}

// Window frames where each voxel's tissue value is 0, into b.zeros; returns
// their count, and in unfitted the voxels with any.
template <bool Whole, class V>
[[gnu::always_inline]] inline long long window_zeros(const RefCurve& ref, const FitWindow& win, const V* a0,
                                                     std::size_t npix, const double* scales, std::size_t count,
                                                     BlockScratch& b, std::size_t& unfitted)
{
    const std::size_t nb = Whole ? kBlock : count;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    for (std::size_t p = 0; p < nb; ++p) b.zeros[p] = 0;
    for (int m = win.first; m < win.first + win.nfit; ++m) {
        const V* a = a0 + static_cast<std::size_t>(m) * npix;
        const double s = scales[m], d = ref.decay[m];
        if (corrected) {
            for (std::size_t p = 0; p < nb; ++p) b.zeros[p] += fit_tissue(a[p] * s, d, corrected) == 0.0;
        } else {
            // a x s is 0 exactly when a or s is: the product of a nonzero
            // whole number and a nonzero double is at least the double's
            // magnitude, so it never rounds to 0.
            const int s_zero = s == 0.0;
            for (std::size_t p = 0; p < nb; ++p) b.zeros[p] += (a[p] == 0) | s_zero;
        }
    }
    long long zeros = 0;
    unfitted = 0;
    for (std::size_t p = 0; p < nb; ++p) {
        zeros += b.zeros[p];
        unfitted += b.zeros[p] != 0;
    }
    return zeros;
}

// DVR slopes of nb voxels; a voxel whose tissue value is 0 in a window frame
// is not fitted (slope 0) and counts once per such frame.
template <bool Whole, class V>
[[gnu::always_inline]] inline long long dvr_body(const RefCurve& ref, const FitWindow& win, const V* a0,
                                                 std::size_t npix, const double* scales, std::size_t count,
                                                 BlockScratch& b)
{
    const std::size_t nb = Whole ? kBlock : count;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    const int first = win.first, last = win.first + win.nfit;
    std::size_t unfitted = 0;
    const long long zeros = window_zeros<Whole>(ref, win, a0, npix, scales, count, b, unfitted);
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = 0.0;
    if (unfitted == nb) return zeros;

    // Tissue curve and its running integral, frame by frame; at the window's
    // frames the fit points and their sums.
    for (std::size_t p = 0; p < nb; ++p) b.sum[p] = b.sx[p] = b.sxx[p] = 0.0;
    for (int i = 0; i < last; ++i) {
        const V* a = a0 + static_cast<std::size_t>(i) * npix;
        const double s = scales[i], d = ref.decay[i], dt = ref.dt[i];
        if (!ref.gap.empty() && i > 0 && ref.gap[i] > 0.0) {
            const V* before = a - npix;
            const double sb = scales[i - 1];
            for (std::size_t p = 0; p < nb; ++p)
                b.sum[p] = tissue_gap_integral(ref, static_cast<std::size_t>(i), b.sum[p], before[p] * sb, a[p] * s);
        }
        for (std::size_t p = 0; p < nb; ++p) b.sum[p] = tissue_integral(b.sum[p], a[p] * s, d, dt);
        if (i < first) continue;
        const double Y = ref.y[i];
        double* x = b.x.data() + static_cast<std::size_t>(i - first) * kBlock;
        double* y = b.y.data() + static_cast<std::size_t>(i - first) * kBlock;
        for (std::size_t p = 0; p < nb; ++p) {
            const double u = fit_tissue(a[p] * s, d, corrected);
            x[p] = Y / u;
            y[p] = b.sum[p] / u;
            b.sx[p] += x[p];
            b.sxx[p] += x[p] * x[p];
        }
    }
    const double n = win.nfit;
    for (std::size_t p = 0; p < nb; ++p) b.dn[p] = n * b.sxx[p] - b.sx[p] * b.sx[p];
    for (int l = 0; l < win.nfit; ++l) {
        const double* x = b.x.data() + static_cast<std::size_t>(l) * kBlock;
        const double* y = b.y.data() + static_cast<std::size_t>(l) * kBlock;
        for (std::size_t p = 0; p < nb; ++p) b.slope[p] += ((n * x[p] - b.sx[p]) / b.dn[p]) * y[p];
    }
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = b.zeros[p] != 0 ? 0.0 : b.slope[p];
    return zeros;
}

VECTOR_CLONES long long dvr_block(const RefCurve& ref, const FitWindow& win, const int16_t* a0,
                                  std::size_t npix, const double* scales, std::size_t nb, BlockScratch& b)
{
    return nb == kBlock ? dvr_body<true>(ref, win, a0, npix, scales, nb, b)
                        : dvr_body<false>(ref, win, a0, npix, scales, nb, b);
}

VECTOR_CLONES long long dvr_block(const RefCurve& ref, const FitWindow& win, const uint8_t* a0,
                                  std::size_t npix, const double* scales, std::size_t nb, BlockScratch& b)
{
    return nb == kBlock ? dvr_body<true>(ref, win, a0, npix, scales, nb, b)
                        : dvr_body<false>(ref, win, a0, npix, scales, nb, b);
}

// The unit roundoff of doubles.
constexpr double kRound = 0x1p-53;

// A bound on how far the fast DVR slope of a voxel lies from the exact one.
// The exact slope is dvr_body's: x = Y/u, y = IT/u, then the sum of
// ((n x - sx) / dn) y over the window. The fast one takes the reciprocal of
// u in place of the two divisions and the one-pass form (n Sxy - sx Sy) / dn,
// dn's reciprocal in place of the division. Both are bounded against the
// slope the formulas give in exact arithmetic, by first-order running error
// analysis from the fast sums: n window frames, X the largest |x|, sxx and
// sx, dn = n sxx - sx^2, Ysum the sum of |y|, Sy the sum of y, num the
// fast numerator (x and y within two roundings in either form). Valid while
// dn's error is a small part of dn, otherwise NaN so that the voxel is
// fitted exactly; the factor 1.25 on each covers the neglected higher
// orders, and the terms in the slope and the smallest normal number the
// rounding of the slope's ends.
template <class T>
[[gnu::always_inline]] inline T dvr_error_bound(double n, const T& X, const T& sxx, const T& sx, const T& dn, const T& Ysum, const T& Sy,
                                             const T& num, const T& slope)
{
    auto abs = [](const T& v) -> T { return v < 0.0 ? -v : v; };
    const double u = kRound;
    const T asx = abs(sx), adn = abs(dn), aslope = abs(slope);
    const T inv = 1.0 / adn;                // within 2u: the factor 1.25 covers it
    const T e_sx = n * (n + 2.0) * u * X;   // n x's within 2u, n - 1 additions
    const T e_sxx = (n + 5.0) * u * sxx;    // squares within 5u, n - 1 additions
    const T e_dn = n * e_sxx + u * n * sxx + 2.0 * asx * e_sx + u * asx * asx + u * adn;
    // Two-pass form: weights (n x - sx) / dn, at most w, times y.
    const T nmax = n * X + asx;
    const T e_num = 3.0 * n * u * X + e_sx + u * nmax;
    const T w = nmax * inv;
    const T e_w = (e_num + w * e_dn) * inv + 2.0 * u * w;
    const T two_pass = e_w * Ysum + (n + 2.0) * u * w * Ysum;
    // One-pass form: Sxy, its terms at most X Ysum in all, and Sy.
    const T pxy = X * Ysum;
    const T e_sxy = (n + 4.0) * u * pxy;
    const T e_sy = (n + 1.0) * u * Ysum;
    const T e_num1 = n * e_sxy + u * n * pxy + asx * e_sy + e_sx * abs(Sy) + u * asx * Ysum + u * abs(num);
    const T one_pass = e_num1 * inv + aslope * e_dn * inv + 2.0 * u * aslope;
    const T h = 1.25 * (two_pass + one_pass) + 4.0 * u * aslope + (2.0 * n + 8.0) * 0x1p-1000;
    return e_dn <= 0x1p-20 * adn ? h : std::numeric_limits<double>::quiet_NaN();
}

// Voxels side by side in the fast DVR fit, as one vector: their sums stay in
// registers across the frames.
constexpr std::size_t kLanes = 8;
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using LaneWords = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));
// The stored values of a vector's voxels, 16- or 8-bit.
template <class V>
struct LaneValues;
template <>
struct LaneValues<int16_t> {
    using type = int16_t __attribute__((vector_size(kLanes * sizeof(int16_t))));
};
template <>
struct LaneValues<uint8_t> {
    using type = uint8_t __attribute__((vector_size(kLanes * sizeof(uint8_t))));
};

// The values of `count` voxels from a (kLanes when Full), 0 beyond.
template <bool Full, class V>
[[gnu::always_inline]] inline Lanes load_lanes(const V* a, std::size_t count)
{
    using Values = typename LaneValues<V>::type;
    Values v;
    if constexpr (Full) {
        std::memcpy(&v, a, sizeof v);
    } else {
        v = Values{};
        for (std::size_t p = 0; p < count; ++p) v[p] = a[p];
    }
    // Through 32 bits: each step is one vector instruction.
    return __builtin_convertvector(__builtin_convertvector(v, LaneWords), Lanes);
}

[[gnu::always_inline]] inline Lanes abs_lanes(const Lanes& v) { return v < 0.0 ? -v : v; }

// Fast DVR slopes of `count` voxels from a0 (kLanes when Full), each with its
// error bound in half; the slopes of voxels with zeros are set by the caller.
template <bool Full, class V>
[[gnu::always_inline]] inline void dvr_fast_lanes(const RefCurve& ref, const FitWindow& win, const V* a0, std::size_t npix,
                           const double* scales, std::size_t count, double* slope, double* half)
{
    const bool corrected = win.tv == TissueValue::decay_corrected;
    const int first = win.first, last = win.first + win.nfit;
    const double *decay = ref.decay.data(), *dt = ref.dt.data(), *Y = ref.y.data();
    const double* gap = ref.gap.empty() ? nullptr : ref.gap.data();
    Lanes sum = {}, before = {};
    // The running integral to frame i, as tissue_integral and tissue_gap_integral form it.
    auto integrate = [&](int i) {
        const Lanes phys = load_lanes<Full>(a0 + static_cast<std::size_t>(i) * npix, count) * scales[i];
        if (gap && i > 0 && gap[i] > 0.0) sum = gap_integral(sum, before * decay[i - 1], phys * decay[i], gap[i]);
        sum = tissue_integral(sum, phys, decay[i], dt[i]);
        before = phys;
        return phys;
    };
    for (int i = 0; i < first; ++i) integrate(i);
    Lanes sx = {}, sxx = {}, sxy = {}, sy = {}, xmax = {}, ysum = {};
    for (int i = first; i < last; ++i) {
        const Lanes r = 1.0 / fit_tissue(integrate(i), decay[i], corrected);
        const Lanes x = Y[i] * r, y = sum * r, ax = abs_lanes(x);
        sx += x;
        sxx += x * x;
        sxy += x * y;
        sy += y;
        xmax = ax > xmax ? ax : xmax;
        ysum += abs_lanes(y);
    }
    const double n = win.nfit;
    const Lanes dn = n * sxx - sx * sx;
    const Lanes num = n * sxy - sx * sy;
    const Lanes fit = num * (1.0 / dn);
    const Lanes bound = dvr_error_bound(n, xmax, sxx, sx, dn, ysum, sy, num, fit);
    if constexpr (Full) {
        std::memcpy(slope, &fit, sizeof fit);
        std::memcpy(half, &bound, sizeof bound);
    } else {
        for (std::size_t p = 0; p < count; ++p) {
            slope[p] = fit[p];
            half[p] = bound[p];
        }
    }
}

// Fast DVR slopes of a block with their error bounds (0 where exact).
template <bool Whole, class V>
[[gnu::always_inline]] inline long long dvr_fast_body(const RefCurve& ref, const FitWindow& win, const V* a0,
                                                      std::size_t npix, const double* scales, std::size_t count,
                                                      BlockScratch& b)
{
    const std::size_t nb = Whole ? kBlock : count;
    std::size_t unfitted = 0;
    const long long zeros = window_zeros<Whole>(ref, win, a0, npix, scales, count, b, unfitted);
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = b.half[p] = 0.0;
    if (unfitted == nb) return zeros;
    std::size_t q = 0;
    for (; q + kLanes <= nb; q += kLanes)
        dvr_fast_lanes<true>(ref, win, a0 + q, npix, scales, kLanes, b.slope + q, b.half + q);
    if (q < nb) dvr_fast_lanes<false>(ref, win, a0 + q, npix, scales, nb - q, b.slope + q, b.half + q);
    for (std::size_t p = 0; p < nb; ++p) {
        b.slope[p] = b.zeros[p] != 0 ? 0.0 : b.slope[p];
        b.half[p] = b.zeros[p] != 0 ? 0.0 : b.half[p];
    }
    return zeros;
}

VECTOR_CLONES long long dvr_block_fast(const RefCurve& ref, const FitWindow& win, const int16_t* a0,
                                       std::size_t npix, const double* scales, std::size_t nb, BlockScratch& b)
{
    return nb == kBlock ? dvr_fast_body<true>(ref, win, a0, npix, scales, nb, b)
                        : dvr_fast_body<false>(ref, win, a0, npix, scales, nb, b);
}

VECTOR_CLONES long long dvr_block_fast(const RefCurve& ref, const FitWindow& win, const uint8_t* a0,
                                       std::size_t npix, const double* scales, std::size_t nb, BlockScratch& b)
{
    return nb == kBlock ? dvr_fast_body<true>(ref, win, a0, npix, scales, nb, b)
                        : dvr_fast_body<false>(ref, win, a0, npix, scales, nb, b);
}

// Whether the fast DVR arithmetic's error bound holds for a plane: every
// number of the fit that does not come from the voxels (scale factors,
// decay factors, durations, gaps, the window's Y) is 0 or well inside the
// normal range, so that no value of a fit, fast or exact, overflows or
// loses precision below the normal numbers.
bool fast_dvr_holds(const RefCurve& ref, const FitWindow& win, const double* scales)
{
    auto moderate = [](double v) {
        const double a = std::fabs(v);
        return a == 0.0 || (a >= 0x1p-100 && a <= 0x1p100);
    };
    const int last = win.first + win.nfit;
    for (int i = 0; i < last; ++i) {
        const double gap = ref.gap.empty() ? 0.0 : ref.gap[i];
        if (!moderate(scales[i]) || !moderate(ref.decay[i]) || !moderate(ref.dt[i]) || !moderate(gap) ||
            !moderate(scales[i] * ref.decay[i]))
            return false;
        if (i >= win.first && !moderate(ref.y[i])) return false;
    }
    return true;
}

// Whether every fast slope of a block keeps what its exact slope would.
VECTOR_CLONES bool block_alike(const double* slope, const double* half, std::size_t nb)
{
    int unlike = 0;
    for (std::size_t p = 0; p < nb; ++p) unlike |= !mapcode::slopes_alike(slope[p] - half[p], slope[p] + half[p]);
    return unlike == 0;
}

// The slopes of a block handed out, counted and summed (the sums in voxel
// order): sum2 of the slopes less their error bounds, hi of them plus.
template <bool Whole>
[[gnu::always_inline]] inline void tally_body(const double* slope, const double* half, std::size_t count,
                                              double* out, PlaneTally& t, double& hi)
{
    const std::size_t nb = Whole ? kBlock : count;
    for (std::size_t p = 0; p < nb; ++p) out[p] = slope[p];
    long long negatives = 0;
    for (std::size_t p = 0; p < nb; ++p) negatives += slope[p] < 0.0;
    t.negatives += negatives;
    for (std::size_t p = 0; p < nb; ++p) t.sum2 += slope[p] - half[p];
    for (std::size_t p = 0; p < nb; ++p) hi += slope[p] + half[p];
}

VECTOR_CLONES void tally_block(const double* slope, const double* half, std::size_t nb, double* out, PlaneTally& t,
                               double& hi)
{
    if (nb == kBlock)
        tally_body<true>(slope, half, nb, out, t, hi);
    else
        tally_body<false>(slope, half, nb, out, t, hi);
}

// The plane loop of both fits; fast: DVR blocks with reciprocals where the
// plane allows it (fast_dvr_holds), a block with a slope not alike at both
// ends of its bound fitted again exactly.
template <class V>
StoredTally fit_blocks(const RefCurve& ref, const FitWindow& win, const V* frames, const double* scales,
                       std::size_t npix, const SlopeSink& take, bool fast)
{
    StoredTally st;
    if (!win.valid) {
        // A window outside the reference curve has nothing to fit.
        const double zeros[kBlock] = {};
        for (std::size_t p0 = 0; p0 < npix; p0 += kBlock) take(p0, zeros, npix - p0 < kBlock ? npix - p0 : kBlock);
        return st;
    }
    BlockScratch b;
    if (!win.ki) {
        b.x.resize(static_cast<std::size_t>(win.nfit) * kBlock);
        b.y.resize(static_cast<std::size_t>(win.nfit) * kBlock);
    }
    fast = fast && !win.ki && fast_dvr_holds(ref, win, scales);
    std::fill(b.half, b.half + kBlock, 0.0);
    double out[kBlock];
    for (std::size_t p0 = 0; p0 < npix; p0 += kBlock) {
        const std::size_t nb = npix - p0 < kBlock ? npix - p0 : kBlock;
        if (win.ki) {
            ki_block(ref, win, frames + p0, npix, scales, nb, b);
        } else if (!fast) {
            st.tally.zeros += dvr_block(ref, win, frames + p0, npix, scales, nb, b);
        } else {
            long long zeros = dvr_block_fast(ref, win, frames + p0, npix, scales, nb, b);
            if (!block_alike(b.slope, b.half, nb)) {
                zeros = dvr_block(ref, win, frames + p0, npix, scales, nb, b);
                std::fill(b.half, b.half + nb, 0.0);
            }
            st.tally.zeros += zeros;
        }
        tally_block(b.slope, b.half, nb, out, st.tally, st.sum2_hi);
        take(p0, out, nb);
    }
    return st;
}

} // namespace

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take, false).tally;
}

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, double* slopes)
{
    return fit_plane(ref, win, frames, scales, npix, [slopes](std::size_t p0, const double* block, std::size_t nb) {
        std::copy(block, block + nb, slopes + p0);
    });
}

StoredTally fit_plane_stored(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                             std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take, true);
}

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const uint8_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take, false).tally;
}

StoredTally fit_plane_stored(const RefCurve& ref, const FitWindow& win, const uint8_t* frames, const double* scales,
                             std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take, true);
}

CurvePlot plot_curve(const RefCurve& ref, const FitWindow& win, const std::vector<double>& phys)
{
    CurvePlot cp;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    const std::size_t n = std::min(ref.decay.size(), phys.size());
    cp.x.resize(n);
    cp.y.resize(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = ref.decay[i];
        if (win.ki) {
            cp.x[i] = ref.y[i] / ref.cref[i];
            cp.y[i] = ki_ordinate(phys[i], d, ref.cref[i], corrected);
        } else {
            if (i > 0) sum = tissue_gap_integral(ref, i, sum, phys[i - 1], phys[i]);
            sum = tissue_integral(sum, phys[i], d, ref.dt[i]);
            const double u = fit_tissue(phys[i], d, corrected);
            cp.x[i] = ref.y[i] / u;
            cp.y[i] = sum / u;
        }
    }
    if (!win.valid || static_cast<std::size_t>(win.first) + win.nfit > n) return cp;
    const double* x = cp.x.data() + win.first;
    const double* y = cp.y.data() + win.first;
    if (!win.ki) {
        for (int m = win.first; m < win.first + win.nfit; ++m)
            cp.zeros += fit_tissue(phys[m], ref.decay[m], corrected) == 0.0;
        if (cp.zeros != 0) return cp;
    }
    // Ki: the window's weights are fit_slope's over these abscissae, so the
    // slope is the one ki_block sums.
    const linefit::Line line = linefit::line(x, y, win.nfit, fit_slope(x, y, win.nfit));
    cp.fitted = true;
    cp.slope = line.slope;
    cp.intercept = line.intercept;
    cp.r2 = line.r2;
    return cp;
}

} // namespace kinetics
