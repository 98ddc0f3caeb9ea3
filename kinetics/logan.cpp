#include "logan.h"

#include <algorithm>
#include <cmath>

#include "linefit.h"
#include "textutil.h"
#include "vectorize.h"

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

// Of 16-bit or 8-bit stored values (each type its own clones).
template <class V>
VECTOR_CLONES void ki_block(const RefCurve& ref, const FitWindow& win, const V* a0, std::size_t npix,
                            const double* scales, std::size_t nb, BlockScratch& b)
{
    if (nb == kBlock)
        ki_body<true>(ref, win, a0, npix, scales, nb, b);
    else
        ki_body<false>(ref, win, a0, npix, scales, nb, b);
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
    for (std::size_t p = 0; p < nb; ++p) b.zeros[p] = 0;
    for (int m = first; m < last; ++m) {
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
    std::size_t unfitted = 0;
    for (std::size_t p = 0; p < nb; ++p) {
        zeros += b.zeros[p];
        unfitted += b.zeros[p] != 0;
    }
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

template <class V>
VECTOR_CLONES long long dvr_block(const RefCurve& ref, const FitWindow& win, const V* a0,
                                  std::size_t npix, const double* scales, std::size_t nb, BlockScratch& b)
{
    return nb == kBlock ? dvr_body<true>(ref, win, a0, npix, scales, nb, b)
                        : dvr_body<false>(ref, win, a0, npix, scales, nb, b);
}

// The slopes of a block handed out, counted and summed (the sum in voxel order).
template <bool Whole>
[[gnu::always_inline]] inline void tally_body(const double* slope, std::size_t count, double* out, PlaneTally& t)
{
    const std::size_t nb = Whole ? kBlock : count;
    for (std::size_t p = 0; p < nb; ++p) out[p] = slope[p];
    long long negatives = 0;
    for (std::size_t p = 0; p < nb; ++p) negatives += slope[p] < 0.0;
    t.negatives += negatives;
    for (std::size_t p = 0; p < nb; ++p) t.sum2 += slope[p];
}

VECTOR_CLONES void tally_block(const double* slope, std::size_t nb, double* out, PlaneTally& t)
{
    if (nb == kBlock)
        tally_body<true>(slope, nb, out, t);
    else
        tally_body<false>(slope, nb, out, t);
}

} // namespace

namespace {

template <class V>
PlaneTally fit_blocks(const RefCurve& ref, const FitWindow& win, const V* frames, const double* scales,
                      std::size_t npix, const SlopeSink& take)
{
    PlaneTally tally;
    if (!win.valid) {
        // A window outside the reference curve has nothing to fit.
        const double zeros[kBlock] = {};
        for (std::size_t p0 = 0; p0 < npix; p0 += kBlock) take(p0, zeros, npix - p0 < kBlock ? npix - p0 : kBlock);
        return tally;
    }
    BlockScratch b;
    if (!win.ki) {
        b.x.resize(static_cast<std::size_t>(win.nfit) * kBlock);
        b.y.resize(static_cast<std::size_t>(win.nfit) * kBlock);
    }
    double out[kBlock];
    for (std::size_t p0 = 0; p0 < npix; p0 += kBlock) {
        const std::size_t nb = npix - p0 < kBlock ? npix - p0 : kBlock;
        if (win.ki)
            ki_block(ref, win, frames + p0, npix, scales, nb, b);
        else
            tally.zeros += dvr_block(ref, win, frames + p0, npix, scales, nb, b);
        tally_block(b.slope, nb, out, tally);
        take(p0, out, nb);
    }
    return tally;
}

} // namespace

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take);
}

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const uint8_t* frames, const double* scales,
                     std::size_t npix, const SlopeSink& take)
{
    return fit_blocks(ref, win, frames, scales, npix, take);
}

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, double* slopes)
{
    return fit_plane(ref, win, frames, scales, npix, [slopes](std::size_t p0, const double* block, std::size_t nb) {
        std::copy(block, block + nb, slopes + p0);
    });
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
