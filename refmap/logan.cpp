#include "logan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

#include "linefit.h"
#include "pixbuf.h"
#include "textutil.h"
#include "vectorize.h"

namespace refmap {

Tracer tracer_preset(int opt2)
{
    if (opt2 == 2) return {20.3, 0.163};  // C-11 raclopride
    return {109.7, 0.037};                // F-18 FDOPA / FPCIT, occipital cortex
}

const char* preset_nuclide(int opt2) { return opt2 == 2 ? "C-11" : "F-18"; }

std::string recorded_nuclide(const char* aux_file, std::size_t n)
{
    std::string text(aux_file, std::find(aux_file, aux_file + n, '\0'));
    const std::string key = "nuclide ";
    if (text.compare(0, key.size(), key) != 0) return "";
    std::string name = text.substr(key.size());
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
    return name;
}

namespace {

// Element (upper case) and mass number of a nuclide name; both empty when
// the name is not of that form.
std::pair<std::string, std::string> nuclide_parts(const std::string& name)
{
    std::string element, mass;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) element += static_cast<char>(std::toupper(u));
        else if (std::isdigit(u)) mass += c;
        else if (c != '-' && c != ' ') return {};
    }
    return {element, mass};
}

} // namespace

bool same_nuclide(const std::string& a, const std::string& b)
{
    const auto pa = nuclide_parts(a), pb = nuclide_parts(b);
    if (pa.first.empty() || pa.second.empty()) return a == b;
    return pa == pb;
}

Result<std::string> nuclide_check(const std::string& header, const std::string& recorded, int opt2, bool ignore)
{
    const char* preset = preset_nuclide(opt2);
    if (recorded.empty() || same_nuclide(recorded, preset)) return std::string();
    if (ignore)
        return text_printf("%s records the nuclide %s; the %s preset is used as asked (%s)", header.c_str(),
                       recorded.c_str(), preset, ignore_nuclide_flag);
    return Error{text_printf("%s records the nuclide %s, but Opt2 %d is the %s preset (half-life %.1f min), which would "
                         "correct every frame with the wrong half-life. Most likely Opt2 names another tracer than "
                         "the study's (1 = F-18, 2 = C-11); %s runs the %s preset on these frames anyway",
                         header.c_str(), recorded.c_str(), opt2, preset, tracer_preset(opt2).half_life,
                         ignore_nuclide_flag, preset)};
}

double decay_correction(double t, double half_life)
{
    return std::exp(std::log(2.0) * t / half_life);
}

FrameSchedule frame_schedule(const std::vector<RefRecord>& recs, double tol)
{
    FrameSchedule fs;
    const std::size_t n = recs.size();
    fs.gap.assign(n, 0.0);
    bool mid_contiguous = true, start_contiguous = true;
    int overlap = -1;
    for (std::size_t i = 1; i < n; ++i) {
        const RefRecord &a = recs[i - 1], &b = recs[i];
        const double mid_gap = (b.t - b.dt * 0.5) - (a.t + a.dt * 0.5);
        const double start_gap = b.t - (a.t + a.dt);
        if (std::fabs(mid_gap) > tol) mid_contiguous = false;
        if (std::fabs(start_gap) > tol) start_contiguous = false;
        if (!(mid_gap >= -tol) && overlap < 0) overlap = static_cast<int>(i);
        fs.gap[i] = mid_gap > tol ? mid_gap : 0.0;
    }
    if (mid_contiguous || start_contiguous) {
        fs.gap.assign(n, 0.0);
        fs.starts = !mid_contiguous;
        return fs;
    }
    if (overlap >= 0) {
        fs.reading = FrameSchedule::Reading::unknown;
        fs.frame = overlap;
        fs.gap.assign(n, 0.0);
        return fs;
    }
    fs.reading = FrameSchedule::Reading::gaps;
    for (std::size_t i = 1; i < n; ++i)
        if (fs.gap[i] > 0.0) {
            fs.frame = static_cast<int>(i);
            break;
        }
    return fs;
}

Result<RunGaps> run_gaps(const std::vector<RefRecord>& recs, const std::string& ref_path, const HeaderTimes& header)
{
    const FrameSchedule fs = frame_schedule(recs);
    RunGaps g;
    if (fs.reading == FrameSchedule::Reading::gaps) {
        for (std::size_t i = 1; i < fs.gap.size(); ++i)
            if (fs.gap[i] > 0.0)
                g.lines.push_back(text_printf("Gap of %.4f min before frame %zu: integrals take the trapezoid across it",
                                          fs.gap[i], i + 1));
        g.gap = fs.gap;
        return g;
    }
    if (fs.reading == FrameSchedule::Reading::contiguous) return g;
    double end = 0.0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        Result<HeaderTime> h = header(i);
        if (!h) return h.error();
        if (!h->start) return g; // no record of the frames' times: taken as contiguous, as always
        const double t = *h->start / 60.0;
        // Header times are whole seconds: a second between frames is no gap.
        if (i > 0 && t - end > 1.0 / 60.0)
            return Error{text_printf("Reference file %s: the times of frames %d and %d are neither midpoints nor starts "
                                 "of frames one after another, and the frame headers put a gap of %.4f min before "
                                 "frame %zu: refmap cannot integrate over it (give each frame's midpoint in the "
                                 "reference file)",
                                 ref_path.c_str(), fs.frame, fs.frame + 1, t - end, i + 1)};
        end = t + h->duration / 60.0;
    }
    return g;
}

RefCurve prepare_reference(const std::vector<RefRecord>& recs, const Tracer& tracer, bool ki,
                           const std::vector<double>& gap)
{
    const std::size_t n = recs.size();
    RefCurve c;
    if (std::any_of(gap.begin(), gap.end(), [](double g) { return g > 0.0; })) c.gap = gap;
    c.gap.resize(c.gap.empty() ? 0 : n, 0.0);
    c.dt.resize(n);
    c.decay.resize(n);
    c.cref.resize(n);
    c.iref.resize(n);
    c.y.resize(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        c.dt[i] = recs[i].dt;
        c.decay[i] = decay_correction(recs[i].t, tracer.half_life);
        c.cref[i] = recs[i].cref * c.decay[i];
        if (!c.gap.empty() && i > 0 && c.gap[i] > 0.0) sum = gap_integral(sum, c.cref[i - 1], c.cref[i], c.gap[i]);
        sum = sum + c.cref[i] * c.dt[i];
        c.iref[i] = sum;
        const double logan = c.cref[i] / tracer.k2 + c.iref[i];
        // The Ki abscissa is the Logan one with the k2 term taken off again,
        // kept in this form so that both maps share the same rounding.
        c.y[i] = ki ? logan - c.cref[i] / tracer.k2 : logan;
    }
    return c;
}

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
template <bool Whole>
[[gnu::always_inline]] inline void ki_body(const RefCurve& ref, const FitWindow& win, const int16_t* a0,
                                           std::size_t npix, const double* scales, std::size_t count,
                                           BlockScratch& b)
{
    const std::size_t nb = Whole ? kBlock : count;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    for (std::size_t p = 0; p < nb; ++p) b.slope[p] = 0.0;
    for (int l = 0; l < win.nfit; ++l) {
        const int m = win.first + l;
        const int16_t* a = a0 + static_cast<std::size_t>(m) * npix;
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

// DVR slopes of nb voxels; a voxel whose tissue value is 0 in a window frame
// is not fitted (slope 0) and counts once per such frame.
template <bool Whole>
[[gnu::always_inline]] inline long long dvr_body(const RefCurve& ref, const FitWindow& win, const int16_t* a0,
                                                 std::size_t npix, const double* scales, std::size_t count,
                                                 BlockScratch& b)
{
    const std::size_t nb = Whole ? kBlock : count;
    const bool corrected = win.tv == TissueValue::decay_corrected;
    const int first = win.first, last = win.first + win.nfit;
    for (std::size_t p = 0; p < nb; ++p) b.zeros[p] = 0;
    for (int m = first; m < last; ++m) {
        const int16_t* a = a0 + static_cast<std::size_t>(m) * npix;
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
        const int16_t* a = a0 + static_cast<std::size_t>(i) * npix;
        const double s = scales[i], d = ref.decay[i], dt = ref.dt[i];
        if (!ref.gap.empty() && i > 0 && ref.gap[i] > 0.0) {
            const int16_t* before = a - npix;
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

// The slopes of a block coded, counted and summed (the sum in voxel order).
template <bool Whole>
[[gnu::always_inline]] inline void tally_body(const double* slope, std::size_t count, int16_t* coded,
                                              PlaneTally& t)
{
    const std::size_t nb = Whole ? kBlock : count;
    for (std::size_t p = 0; p < nb; ++p) coded[p] = code_slope(slope[p]);
    long long negatives = 0;
    for (std::size_t p = 0; p < nb; ++p) negatives += slope[p] < 0.0;
    t.negatives += negatives;
    for (std::size_t p = 0; p < nb; ++p) t.sum2 += slope[p];
}

VECTOR_CLONES void tally_block(const double* slope, std::size_t nb, int16_t* coded, PlaneTally& t)
{
    if (nb == kBlock)
        tally_body<true>(slope, nb, coded, t);
    else
        tally_body<false>(slope, nb, coded, t);
}

} // namespace

PlaneTally fit_plane(const RefCurve& ref, const FitWindow& win, const int16_t* frames, const double* scales,
                     std::size_t npix, int16_t* coded, float* slopes)
{
    PlaneTally tally;
    if (!win.valid) {
        // A window outside the reference curve has nothing to fit.
        for (std::size_t p = 0; p < npix; ++p) coded[p] = 0;
        if (slopes) std::fill(slopes, slopes + npix, 0.0f);
        return tally;
    }
    BlockScratch b;
    if (!win.ki) {
        b.x.resize(static_cast<std::size_t>(win.nfit) * kBlock);
        b.y.resize(static_cast<std::size_t>(win.nfit) * kBlock);
    }
    for (std::size_t p0 = 0; p0 < npix; p0 += kBlock) {
        const std::size_t nb = npix - p0 < kBlock ? npix - p0 : kBlock;
        if (win.ki)
            ki_block(ref, win, frames + p0, npix, scales, nb, b);
        else
            tally.zeros += dvr_block(ref, win, frames + p0, npix, scales, nb, b);
        tally_block(b.slope, nb, coded + p0, tally);
        if (slopes)
            for (std::size_t p = 0; p < nb; ++p)
                slopes[p0 + p] = std::isfinite(b.slope[p]) ? static_cast<float>(b.slope[p]) : 0.0f;
    }
    return tally;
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

double span_byte_scale(int gdmin, int gdmax)
{
    return gdmax != 0 ? 255.0 / (static_cast<double>(gdmax) - gdmin) : 0.0;
}

VECTOR_CLONES void byte_values(const int16_t* coded, std::size_t n, int gdmin, double s, int16_t* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        // Within 0..255 whenever gdmin is the run's minimum; kept inside
        // 16 bits for any other input.
        out[i] = to_short(std::trunc((coded[i] - static_cast<double>(gdmin)) * s + 0.5));
    }
}

OutHeader out_header(int gdmin, int gdmax)
{
    const double s = span_byte_scale(gdmin, gdmax);
    OutHeader h;
    h.scale = (static_cast<double>(gdmax) - gdmin) * 0.00392156862745098 / 1000.0;
    h.glmax = static_cast<int>(std::trunc(gdmax * s + 0.5));
    h.glmin = static_cast<int>(std::trunc(gdmin * s + 0.5));
    return h;
}

} // namespace refmap
