/*
 * Graphical Patlak and Logan analysis runs in this order: name the model, take frame midpoints,
 * build the input (plasma_curve interpolating samples, or reference_curve integrating a region),
 * check it and pick the fit frames in setup, then fit lines. share turns a Setup into the
 * quantities every voxel reuses. The block bodies fit up to kBlock voxels at once, and finish
 * turns each voxel's sums into slope, intercept, R² and standard error, or four NaN. plot runs one
 * curve through the same body, so a single curve and a voxel map get the same arithmetic.
 * check_tstar repeats setup and plot from each start frame.
 */
#include "graphical.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "textutil.h"
#include "vectorize.h"

namespace kinetics::graphical {

const char* model_name(Model m)
{
    switch (m) {
    case Model::patlak: return "patlak";
    case Model::logan: return "logan";
    case Model::logan_ref: return "logan-ref";
    case Model::ki_ref: return "ki-ref";
    }
    return "";
}

std::optional<Model> model_from_name(const std::string& name)
{
    // Exact, case-sensitive comparison with each of the four names; the first match wins.
    for (Model m : {Model::patlak, Model::logan, Model::logan_ref, Model::ki_ref})
        if (name == model_name(m)) return m;
    return std::nullopt;
}

const char* model_label(Model m)
{
    switch (m) {
    case Model::patlak: return "patlak";
    case Model::logan: return "logan";
    case Model::logan_ref: return "loganref";
    case Model::ki_ref: return "kiref";
    }
    return "";
}

std::optional<Model> model_from_label(const std::string& label)
{
    for (Model m : {Model::patlak, Model::logan, Model::logan_ref, Model::ki_ref})
        if (label == model_label(m)) return m;
    return std::nullopt;
}

bool plasma_input(Model m) { return m == Model::patlak || m == Model::logan; }

std::vector<double> frame_midpoints(const std::vector<double>& start_min, const std::vector<double>& duration_min)
{
    // Only as many midpoints as the shorter vector gives; e.g. start 2 min, duration 1 min gives
    // 2.5.
    const std::size_t n = std::min(start_min.size(), duration_min.size());
    std::vector<double> mid(n);
    for (std::size_t k = 0; k < n; ++k) mid[k] = start_min[k] + duration_min[k] / 2.0;
    return mid;
}

namespace {

// Half the width of each trapezoid of running_integral: frame k's from the
// midpoint before it (the injection for the first).
std::vector<double> half_widths(const std::vector<double>& t_mid)
{
    std::vector<double> h(t_mid.size());
    // E.g. midpoints 0.5, 1.5, 3 give half-widths 0.25, 0.5, 0.75.
    for (std::size_t k = 0; k < t_mid.size(); ++k) h[k] = 0.5 * (t_mid[k] - (k == 0 ? 0.0 : t_mid[k - 1]));
    return h;
}

} // namespace

std::vector<double> running_integral(const std::vector<double>& t_mid, const std::vector<double>& values)
{
    // The voxel fits integrate with the same half-widths in the same order.
    const std::vector<double> h = half_widths(t_mid);
    // h has one entry per midpoint, so taking the shorter size keeps both indexings in range.
    const std::size_t n = std::min(t_mid.size(), values.size());
    std::vector<double> sum(n);
    double s = 0.0, before = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Trapezoid from the previous midpoint, where before is 0 for the first so it starts at
        // the injection. With the half-widths above and values 2, 4, 4: 0.25·2 = 0.5, then +0.5·6
        // = 3.5, then +0.75·8 = 9.5.
        s += h[k] * (values[k] + before);
        before = values[k];
        sum[k] = s;
    }
    return sum;
}

Result<Input> plasma_curve(const std::vector<double>& sample_min, const std::vector<double>& sample_kbq_ml,
                           const std::vector<double>& t_mid)
{
    if (sample_min.empty()) return Error{"plasma: no samples"};
    if (sample_min.size() != sample_kbq_ml.size())
        return Error{text_printf("plasma: %zu sample times for %zu values", sample_min.size(), sample_kbq_ml.size())};
    for (std::size_t i = 0; i < sample_min.size(); ++i) {
        if (!std::isfinite(sample_min[i]) || !std::isfinite(sample_kbq_ml[i]))
            return Error{text_printf("plasma: sample %zu (time %g min, value %g kBq/mL) is not a finite number", i + 1,
                                     sample_min[i], sample_kbq_ml[i])};
        // Written as !(>) so that equal times are refused as well: interpolation divides by the
        // gap between corners.
        if (i > 0 && !(sample_min[i] > sample_min[i - 1]))
            return Error{text_printf("plasma: sample times not increasing (%g min after %g min)", sample_min[i],
                                     sample_min[i - 1])};
    }
    // The curve's corners: the samples, after the injection's 0 when the
    // first is taken after it.
    std::vector<double> ct, cv;
    // A first sample at or before 0 adds no corner, so ct.front() is never above 0; samples before
    // the injection stay as given.
    if (sample_min.front() > 0.0) {
        ct.push_back(0.0);
        cv.push_back(0.0);
    }
    ct.insert(ct.end(), sample_min.begin(), sample_min.end());
    cv.insert(cv.end(), sample_kbq_ml.begin(), sample_kbq_ml.end());
    // at(0.0) below needs 0 within the corners; with ct.front() ≤ 0 this requires the last corner
    // to be above 0.
    if (!(ct.back() > 0.0)) return Error{text_printf("plasma: the last sample (%g min) is not after the injection", ct.back())};
    // The integral from the first corner to each corner.
    std::vector<double> area(ct.size(), 0.0);
    // E.g. corners 0, 1, 3 min with values 0, 10, 4 give areas 0, 5, 19.
    for (std::size_t j = 1; j < ct.size(); ++j) area[j] = area[j - 1] + 0.5 * (ct[j] - ct[j - 1]) * (cv[j] + cv[j - 1]);
    // The curve and its integral from the first corner at time t, t within the corners.
    auto at = [&](double t, double& value, double& integral) {
        // upper_bound finds the first corner strictly after t; callers keep t ≥ ct.front(), so j ≥
        // 1. With the corners above, t = 2 gives j = 2, f = 0.5, value 7 and integral 5 +
        // 0.5·1·(10 + 7) = 13.5.
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(ct.begin(), ct.end(), t) - ct.begin());
        // Only t equal to the last corner gets past every corner, and there ct[j] does not exist.
        if (j == ct.size()) { // t is the last corner
            value = cv.back();
            integral = area.back();
            return;
        }
        const std::size_t i = j - 1;
        const double f = (t - ct[i]) / (ct[j] - ct[i]);
        value = cv[i] + f * (cv[j] - cv[i]);
        integral = area[i] + 0.5 * (t - ct[i]) * (cv[i] + value);
    };
    double v0, area0;
    // area0 is the integral from the first corner to the injection; subtracting it makes each
    // integral count from t = 0. It is 0 when the first corner is 0.
    at(0.0, v0, area0);
    Input in;
    in.value.resize(t_mid.size());
    in.integral.resize(t_mid.size());
    for (std::size_t k = 0; k < t_mid.size(); ++k) {
        const double t = t_mid[k];
        if (!std::isfinite(t)) return Error{text_printf("plasma: frame %zu's midpoint is not a finite number", k + 1)};
        if (t > ct.back())
            return Error{text_printf("plasma: frame %zu's midpoint (%g min) is after the last sample (%g min)", k + 1, t,
                                     ct.back())};
        if (t < ct.front()) {
            // Before the injection, when no sample is: no tracer yet.
            if (ct.front() >= 0.0) {
                in.value[k] = in.integral[k] = 0.0;
                continue;
            }
            return Error{text_printf("plasma: frame %zu's midpoint (%g min) is before the first sample (%g min)", k + 1,
                                     t, ct.front())};
        }
        double v, a;
        at(t, v, a);
        in.value[k] = v;
        in.integral[k] = a - area0;
    }
    return in;
}

Input reference_curve(const std::vector<double>& t_mid, const std::vector<double>& ref)
{
    // The reference's integral uses the same midpoint trapezoids as the Logan tissue integral.
    return Input{ref, running_integral(t_mid, ref)};
}

Result<Setup> setup(Model model, std::vector<double> t_mid, Input input, double tstar_min, double k2prime)
{
    const std::size_t n = t_mid.size();
    if (input.value.size() != n || input.integral.size() != n)
        return Error{text_printf("%zu frames, but the input has %zu values and %zu integrals", n, input.value.size(),
                                 input.integral.size())};
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(t_mid[k])) return Error{text_printf("frame %zu's midpoint is not a finite number", k + 1)};
        // Equal midpoints are refused too; lower_bound below and the trapezoids need strictly
        // increasing times.
        if (k > 0 && !(t_mid[k] > t_mid[k - 1]))
            return Error{text_printf("frame %zu's midpoint (%g min) is not after frame %zu's (%g min)", k + 1, t_mid[k],
                                     k, t_mid[k - 1])};
    }
    if (!std::isfinite(tstar_min)) return Error{"t* is not a finite number"};
    // The n == 0 test comes first, so back() is never called on an empty vector.
    if (n == 0 || tstar_min > t_mid.back())
        return Error{text_printf("t* (%g min) is after the last frame's midpoint (%g min)", tstar_min,
                                 n == 0 ? 0.0 : t_mid.back())};
    // First midpoint at or after t*; e.g. midpoints 1, 3, 5, 7 with t* = 3 give first 1 and count
    // 3.
    const std::size_t first =
        static_cast<std::size_t>(std::lower_bound(t_mid.begin(), t_mid.end(), tstar_min) - t_mid.begin());
    // Three points at least, which also keeps n - 2 above 0 in the standard error.
    if (n - first < 3)
        return Error{text_printf("%zu frames from t* (%g min) on; a line is fitted to at least 3", n - first, tstar_min)};
    if (!std::isfinite(k2prime) || k2prime < 0.0)
        return Error{text_printf("k2' (%g/min) is not a finite number of at least 0", k2prime)};
    // Patlak forms divide by the input, Logan forms by the tissue, so Logan inputs only have to be
    // finite.
    const bool divides = model == Model::patlak || model == Model::ki_ref;
    for (std::size_t k = first; k < n; ++k) {
        const double v = input.value[k], a = input.integral[k];
        if (!std::isfinite(v) || !std::isfinite(a) || (divides && !(v > 0.0)))
            return Error{text_printf("the input at frame %zu (%g min) is %g, its integral %g: %s", k + 1, t_mid[k], v,
                                     a, divides ? "the plot divides by it, so it must be above 0" : "not finite")};
    }
    Setup s;
    s.model = model;
    s.t_mid = std::move(t_mid);
    s.input = std::move(input);
    // Other models carry 0, so the k2prime > 0 tests in share and plot add no reference term for
    // them.
    s.k2prime = model == Model::logan_ref ? k2prime : 0.0;
    s.first = first;
    s.count = n - first;
    return s;
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Voxels fitted side by side, one per vector lane: a block's frames stay in
// cache while every frame is passed over.
constexpr std::size_t kBlock = 64;

// What every voxel of a scan shares, worked out once from the setup.
struct Shared {
    bool logan = false;
    std::size_t first = 0, count = 0;
    double n = 0.0; // count, for the sums
    // Logan: the trapezoids' half-widths (every frame up to the last fit
    // frame) and the abscissa's numerator at each fit frame.
    std::vector<double> h, num;
    // Patlak forms: per fit frame the abscissa, the slope's weight of the
    // ordinate and the input's reciprocal; the abscissae's sum and their
    // squared deviations about their mean. Degenerate: no line can be fitted.
    std::vector<double> x, w, recip;
    double sx = 0.0, sxxc = 0.0;
    bool degenerate = false;
};

Shared share(const Setup& s)
{
    Shared sh;
    // Logan forms are logan and logan_ref.
    sh.logan = !(s.model == Model::patlak || s.model == Model::ki_ref);
    sh.first = s.first;
    sh.count = s.count;
    sh.n = static_cast<double>(s.count);
    const std::size_t last = s.first + s.count;
    if (sh.logan) {
        // Half-widths from frame 0, not from first: the tissue integral runs from the injection,
        // but frames after the last fit frame are not needed.
        sh.h = half_widths(std::vector<double>(s.t_mid.begin(), s.t_mid.begin() + last));
        for (std::size_t k = s.first; k < last; ++k) {
            // C_ref / k2' only for logan_ref with k2' above 0. The numerator is divided by each
            // voxel's tissue value later.
            const double ref_term = s.model == Model::logan_ref && s.k2prime > 0.0 ? s.input.value[k] / s.k2prime : 0.0;
            sh.num.push_back(s.input.integral[k] + ref_term);
        }
        return sh;
    }
    double sxx = 0.0;
    for (std::size_t k = s.first; k < last; ++k) {
        // setup has checked that the input is above 0 in every fit frame.
        sh.x.push_back(s.input.integral[k] / s.input.value[k]);
        sh.recip.push_back(1.0 / s.input.value[k]);
        sh.sx += sh.x.back();
        sxx += sh.x.back() * sh.x.back();
    }
    // linefit::slope's weights.
    const double dn = sh.n * sxx - sh.sx * sh.sx;
    for (double x : sh.x) sh.w.push_back((sh.n * x - sh.sx) / dn);
    const double mx = sh.sx / sh.n;
    for (double x : sh.x) sh.sxxc += (x - mx) * (x - mx);
    // Either test leaves every voxel's four numbers NaN through finish's fitted flag.
    sh.degenerate = std::all_of(sh.x.begin(), sh.x.end(), [&](double x) { return x == sh.x.front(); }) ||
                    !(dn > 0.0) || !std::isfinite(dn);
    return sh;
}

// Per-voxel scratch of one block; the Logan points of fit frame l, voxel p
// at l * kBlock + p.
struct Scratch {
    double slope[kBlock], sy[kBlock], sx[kBlock], sxx[kBlock], sum[kBlock], before[kBlock];
    double icpt[kBlock], mx[kBlock], my[kBlock], dn[kBlock], res[kBlock], tot[kBlock], sxxc[kBlock];
    int bad[kBlock], varies[kBlock];
    // Used only by Logan forms; scratch_for sizes them count·kBlock.
    std::vector<double> x, y;
};

// The numbers of one voxel from its sums; NaN in all four when the line is
// not defined.
template <class Out>
[[gnu::always_inline]] inline void finish(double n, double slope, double icpt, double res, double tot, double sxxc,
                                          bool fitted, Out& o_slope, Out& o_icpt, Out& o_r2, Out& o_se)
{
    // With constant y (tot 0), R² is 1 if the line passes through every point, else 0.
    const double r2 = tot > 0.0 ? 1.0 - res / tot : (res == 0.0 ? 1.0 : 0.0);
    // sxxc of 0 makes this non-finite, which ok then rejects.
    const double se = std::sqrt(res / (n - 2.0) / sxxc);
    // One non-finite number sends all four outputs to NaN.
    const bool ok = fitted && std::isfinite(slope) && std::isfinite(icpt) && std::isfinite(r2) && std::isfinite(se);
    o_slope = static_cast<Out>(ok ? slope : kNaN);
    o_icpt = static_cast<Out>(ok ? icpt : kNaN);
    o_r2 = static_cast<Out>(ok ? r2 : kNaN);
    o_se = static_cast<Out>(ok ? se : kNaN);
}

// The block loops are made twice: for a whole block, where every loop has a
// known count and becomes straight vector code, and for a shorter block;
// both compute each voxel with the same operations in the same order, and
// so does plot() through them.

// Patlak forms: the abscissae are shared, the slope is Σ w_l y_l.
template <bool Whole, class In, class Out>
[[gnu::always_inline]] inline void patlak_body(const Shared& sh, const In* frames, std::size_t stride,
                                               std::size_t count, Scratch& b, Out* slope, Out* icpt, Out* r2, Out* se)
{
    // A whole block gives the loops the constant count kBlock; a shorter block runs only its count
    // lanes.
    const std::size_t nb = Whole ? kBlock : count;
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = b.sy[p] = b.res[p] = b.tot[p] = 0.0;
    // First pass over the fit frames: slope and Σy together from y = C_T / Cp.
    for (std::size_t l = 0; l < sh.count; ++l) {
        const In* c = frames + (sh.first + l) * stride;
        const double w = sh.w[l], r = sh.recip[l];
        for (std::size_t p = 0; p < nb; ++p) {
            const double y = c[p] * r;
            b.slope[p] += w * y;
            b.sy[p] += y;
        }
    }
    const double n = sh.n, sx = sh.sx;
    for (std::size_t p = 0; p < nb; ++p) {
        // The line passes through the means: intercept = (Σy − slope·Σx) / n.
        b.icpt[p] = (b.sy[p] - b.slope[p] * sx) / n;
        b.my[p] = b.sy[p] / n;
    }
    // The residuals need slope and intercept, so this second pass recomputes y from the frames
    // instead of storing it.
    for (std::size_t l = 0; l < sh.count; ++l) {
        const In* c = frames + (sh.first + l) * stride;
        const double r = sh.recip[l], x = sh.x[l];
        for (std::size_t p = 0; p < nb; ++p) {
            const double y = c[p] * r;
            const double e = y - (b.icpt[p] + b.slope[p] * x);
            const double d = y - b.my[p];
            b.res[p] += e * e;
            b.tot[p] += d * d;
        }
    }
    for (std::size_t p = 0; p < nb; ++p)
        finish(n, b.slope[p], b.icpt[p], b.res[p], b.tot[p], sh.sxxc, !sh.degenerate, slope[p], icpt[p], r2[p], se[p]);
}

// Logan forms: each voxel's abscissae are its own.
template <bool Whole, class In, class Out>
[[gnu::always_inline]] inline void logan_body(const Shared& sh, const In* frames, std::size_t stride,
                                              std::size_t count, Scratch& b, Out* slope, Out* icpt, Out* r2, Out* se)
{
    const std::size_t nb = Whole ? kBlock : count;
    for (std::size_t p = 0; p < nb; ++p) {
        // Every lane is reset because fit_voxels reuses one Scratch for all blocks.
        b.sum[p] = b.before[p] = b.sx[p] = b.sxx[p] = b.sy[p] = b.slope[p] = 0.0;
        b.res[p] = b.tot[p] = b.sxxc[p] = 0.0;
        b.bad[p] = b.varies[p] = 0;
    }
    // The tissue's running integral, frame by frame; at the fit frames the
    // plot's points and their sums.
    const std::size_t last = sh.first + sh.count;
    // Runs from frame 0 so the sum is the integral from the injection. before starts at 0, as in
    // running_integral.
    for (std::size_t k = 0; k < last; ++k) {
        const In* c = frames + k * stride;
        const double h = sh.h[k];
        for (std::size_t p = 0; p < nb; ++p) {
            const double v = c[p];
            b.sum[p] += h * (v + b.before[p]);
            b.before[p] = v;
        }
        // Frames before the first fit frame only add to the integral.
        if (k < sh.first) continue;
        const std::size_t l = k - sh.first;
        const double num = sh.num[l];
        // Points are kept, since the slope's sum needs Σx first.
        double* x = b.x.data() + l * kBlock;
        double* y = b.y.data() + l * kBlock;
        const double* x0 = b.x.data();
        for (std::size_t p = 0; p < nb; ++p) {
            const double v = c[p];
            // A value of 0 gives infinite x and y; bad records it, and !(v > 0.0) also catches
            // NaN.
            const double r = 1.0 / v;
            x[p] = num * r;
            y[p] = b.sum[p] * r;
            b.sx[p] += x[p];
            b.sxx[p] += x[p] * x[p];
            b.sy[p] += y[p];
            b.bad[p] |= !(v > 0.0);
            // Compared with the same voxel's first fit-frame abscissa; varies stays 0 when every x
            // equals it.
            b.varies[p] |= x[p] != x0[p];
        }
    }
    const double n = sh.n;
    for (std::size_t l = 0; l < sh.count; ++l) {
        const double* x = b.x.data() + l * kBlock;
        const double* y = b.y.data() + l * kBlock;
        // Σ(n x − Σx) y = n Σxy − Σx Σy, the slope's numerator, divided by dn below.
        for (std::size_t p = 0; p < nb; ++p) b.slope[p] += (n * x[p] - b.sx[p]) * y[p];
    }
    for (std::size_t p = 0; p < nb; ++p) {
        b.dn[p] = n * b.sxx[p] - b.sx[p] * b.sx[p];
        b.slope[p] /= b.dn[p];
        b.icpt[p] = (b.sy[p] - b.slope[p] * b.sx[p]) / n;
        b.my[p] = b.sy[p] / n;
        b.mx[p] = b.sx[p] / n;
    }
    // Unlike the Patlak forms, the squared deviations of x are per voxel, because each voxel's
    // abscissae differ.
    for (std::size_t l = 0; l < sh.count; ++l) {
        const double* x = b.x.data() + l * kBlock;
        const double* y = b.y.data() + l * kBlock;
        for (std::size_t p = 0; p < nb; ++p) {
            const double e = y[p] - (b.icpt[p] + b.slope[p] * x[p]);
            const double d = y[p] - b.my[p];
            const double dx = x[p] - b.mx[p];
            b.res[p] += e * e;
            b.tot[p] += d * d;
            b.sxxc[p] += dx * dx;
        }
    }
    for (std::size_t p = 0; p < nb; ++p)
        finish(n, b.slope[p], b.icpt[p], b.res[p], b.tot[p], b.sxxc[p], !b.bad[p] && b.varies[p] && b.dn[p] > 0.0,
               slope[p], icpt[p], r2[p], se[p]);
}

VECTOR_CLONES void patlak_block(const Shared& sh, const float* frames, std::size_t stride, std::size_t nb,
                                Scratch& b, float* slope, float* icpt, float* r2, float* se)
{
    // A full block takes the fixed-count body; the last, shorter block of a scan takes the other.
    if (nb == kBlock)
        patlak_body<true>(sh, frames, stride, nb, b, slope, icpt, r2, se);
    else
        patlak_body<false>(sh, frames, stride, nb, b, slope, icpt, r2, se);
}

VECTOR_CLONES void logan_block(const Shared& sh, const float* frames, std::size_t stride, std::size_t nb,
                               Scratch& b, float* slope, float* icpt, float* r2, float* se)
{
    if (nb == kBlock)
        logan_body<true>(sh, frames, stride, nb, b, slope, icpt, r2, se);
    else
        logan_body<false>(sh, frames, stride, nb, b, slope, icpt, r2, se);
}

// Patlak forms need no stored points, so their x and y stay empty.
Scratch scratch_for(const Shared& sh)
{
    Scratch b;
    if (sh.logan) {
        b.x.resize(sh.count * kBlock);
        b.y.resize(sh.count * kBlock);
    }
    return b;
}

} // namespace

Plot plot(const Setup& s, const double* tissue)
{
    const Shared sh = share(s);
    const std::size_t n = s.t_mid.size();
    Plot pl;
    pl.x.resize(n);
    pl.y.resize(n);
    if (sh.logan) {
        // Points at every frame, not only the fit frames. The integral has the same half-widths
        // and order as logan_body's, so the plotted points are those fitted.
        const std::vector<double> sum = running_integral(s.t_mid, std::vector<double>(tissue, tissue + n));
        for (std::size_t k = 0; k < n; ++k) {
            const double ref_term = s.model == Model::logan_ref && s.k2prime > 0.0 ? s.input.value[k] / s.k2prime : 0.0;
            // A tissue value of 0 gives non-finite points, as the header allows.
            const double r = 1.0 / tissue[k];
            pl.x[k] = (s.input.integral[k] + ref_term) * r;
            pl.y[k] = sum[k] * r;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            pl.x[k] = s.input.integral[k] / s.input.value[k];
            // Multiplied by the reciprocal, as patlak_body does, to get the same rounding.
            pl.y[k] = tissue[k] * (1.0 / s.input.value[k]);
        }
    }
    // The fit through the voxel loops, one voxel.
    Scratch b = scratch_for(sh);
    Fit& f = pl.fit;
    if (sh.logan)
        logan_body<false>(sh, tissue, 1, 1, b, &f.slope, &f.intercept, &f.r2, &f.se);
    else
        patlak_body<false>(sh, tissue, 1, 1, b, &f.slope, &f.intercept, &f.r2, &f.se);
    return pl;
}

TStarCheck check_tstar(const Setup& s, const double* tissue, double tolerance)
{
    TStarCheck c;
    c.tolerance = tolerance;
    const std::size_t n = s.t_mid.size();
    // Every frame that leaves at least 3 frames gets an entry; setup may still refuse it.
    for (std::size_t k = 0; k + 3 <= n; ++k) {
        TStarStart start{k, s.t_mid[k], {kNaN, kNaN, kNaN, kNaN}, kNaN};
        // The set-up's own checks tell whether the model is fitted from this frame.
        const Result<Setup> from = setup(s.model, s.t_mid, s.input, s.t_mid[k], s.k2prime);
        if (from.ok()) {
            const Plot p = plot(from.value(), tissue);
            start.fit = p.fit;
            // finish sets all four numbers NaN together, so a finite slope means the whole fit is
            // defined.
            if (std::isfinite(p.fit.slope)) {
                double worst = 0.0, top = 0.0;
                // Frames k to n − 1 are exactly this start's fit frames.
                for (std::size_t j = k; j < n; ++j) {
                    worst = std::max(worst, std::fabs(p.y[j] - (p.fit.intercept + p.fit.slope * p.x[j])));
                    top = std::max(top, std::fabs(p.y[j]));
                }
                // Every y 0: the fitted line is y = 0 itself.
                start.residual = top > 0.0 ? worst / top : 0.0;
            }
        }
        // A NaN residual fails <=, so an unfitted start is never earliest. Each k pushes one
        // entry, so the index equals the frame.
        if (!c.earliest && start.residual <= tolerance) c.earliest = c.starts.size();
        c.starts.push_back(start);
    }
    return c;
}

void fit_voxels(const Setup& s, const float* frames, std::size_t stride, std::size_t nvox, float* slope,
                float* intercept, float* r2, float* se)
{
    const Shared sh = share(s);
    Scratch b = scratch_for(sh);
    for (std::size_t v0 = 0; v0 < nvox; v0 += kBlock) {
        // E.g. 130 voxels run as blocks of 64, 64 and 2.
        const std::size_t nb = std::min(kBlock, nvox - v0);
        if (sh.logan)
            logan_block(sh, frames + v0, stride, nb, b, slope + v0, intercept + v0, r2 + v0, se + v0);
        else
            patlak_block(sh, frames + v0, stride, nb, b, slope + v0, intercept + v0, r2 + v0, se + v0);
    }
}

} // namespace kinetics::graphical
