#include "logan.h"

#include <cmath>

namespace refmap {

Tracer tracer_preset(int opt2)
{
    if (opt2 == 2) return {20.3, 0.163};  // C-11 raclopride
    return {109.7, 0.037};                // F-18 FDOPA / FPCIT, occipital cortex
}

double decay_correction(double t, double half_life)
{
    return std::exp(std::log(2.0) * t / half_life);
}

RefCurve prepare_reference(const std::vector<RefRecord>& recs, const Tracer& tracer, bool ki)
{
    const std::size_t n = recs.size();
    RefCurve c;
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
    double sx = 0.0, sxx = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sxx += x[i] * x[i];
    }
    const double dn = n * sxx - sx * sx;
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += ((n * x[i] - sx) / dn) * y[i];
    return slope;
}

int16_t code_slope(double slope)
{
    const double v = 1000.0 * slope;
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0; // NaN, infinities, beyond 32 bits
    const auto whole = static_cast<int32_t>(v);               // toward zero
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu));
}

PlaneTally fit_plane(const RefCurve& ref, const int16_t* frames, const double* scales,
                     std::size_t npix, int first, int nfit, bool ki, int16_t* coded, TissueValue tv)
{
    const bool corrected = tv == TissueValue::decay_corrected;
    PlaneTally tally;
    const int last = first + nfit; // one past the window
    if (first < 0 || nfit < 1 || static_cast<std::size_t>(last) > ref.decay.size()) {
        // A window outside the reference curve has nothing to fit.
        for (std::size_t p = 0; p < npix; ++p) coded[p] = 0;
        return tally;
    }
    std::vector<double> tissue(static_cast<std::size_t>(last));
    std::vector<double> integral(static_cast<std::size_t>(last));
    std::vector<double> x(static_cast<std::size_t>(nfit));
    std::vector<double> y(static_cast<std::size_t>(nfit));

    for (std::size_t p = 0; p < npix; ++p) {
        // Decay-corrected tissue curve and its running integral; frames after
        // the window do not enter the fit.
        double sum = 0.0;
        for (int i = 0; i < last; ++i) {
            const double a = frames[static_cast<std::size_t>(i) * npix + p];
            tissue[i] = a * scales[i] * ref.decay[i];
            sum = sum + tissue[i] * ref.dt[i];
            integral[i] = sum;
        }
        bool fitted = true;
        for (int l = 0; l < nfit; ++l) {
            const int m = first + l;
            if (ki) {
                x[l] = ref.y[m] / ref.cref[m];
                y[l] = corrected ? tissue[m] / ref.cref[m] : tissue[m] / ref.cref[m] / ref.decay[m];
            } else {
                const double u = corrected ? tissue[m] : frames[static_cast<std::size_t>(m) * npix + p] * scales[m];
                if (u == 0.0) {
                    ++tally.zeros;
                    fitted = false;
                    continue;
                }
                x[l] = ref.y[m] / u;
                y[l] = integral[m] / u;
            }
        }
        const double slope = fitted ? fit_slope(x.data(), y.data(), nfit) : 0.0;
        if (slope < 0) ++tally.negatives;
        coded[p] = code_slope(slope);
        tally.sum2 += slope;
    }
    return tally;
}

double span_byte_scale(int gdmin, int gdmax)
{
    return gdmax != 0 ? 255.0 / (static_cast<double>(gdmax) - gdmin) : 0.0;
}

void byte_values(const int16_t* coded, std::size_t n, int gdmin, double s, int16_t* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        const double b = std::trunc((coded[i] - static_cast<double>(gdmin)) * s + 0.5);
        // Within 0..255 whenever gdmin is the run's minimum; kept inside
        // 16 bits for any other input.
        out[i] = b >= 32767.0 ? 32767 : b <= -32768.0 ? -32768 : b == b ? static_cast<int16_t>(b) : 0;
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
