#include "rcmrg.h"

#include <cmath>

#include "decay.h"
#include "pixbuf.h"
#include "vectorize.h"

namespace kinetics {

namespace {

// Tissue values per mL become values per gram.
constexpr double per_tissue_gram = 1.0 / tissue_density_g_per_ml;

// Integral of exp(alpha t) from a to e.
double exp_int(double alpha, double a, double e)
{
    if (alpha == 0.0) return e - a;
    return (std::exp(alpha * e) - std::exp(alpha * a)) / alpha;
}

// Closed form of the integral of t exp(al t) from a to e, al not 0.
double ramp_closed(double al, double a, double e)
{
    return (std::exp(al * e) * (al * e - 1.0) - std::exp(al * a) * (al * a - 1.0)) / (al * al);
}

// (exp(x) (x - 1) + 1) / x^2, the integral from 0 to 1 of u exp(x u) du.
// Near 0 the closed form cancels to nothing, so there its series
// sum x^n / (n! (n + 2)) is summed instead; it is 1/2 at 0.
double ramp_unit(double x)
{
    if (std::fabs(x) >= 0.5) return (std::exp(x) * (x - 1.0) + 1.0) / (x * x);
    double term = 1.0, sum = 0.5;
    for (int n = 1; n <= 24; ++n) {
        term *= x / n;
        sum += term / (n + 2);
    }
    return sum;
}

} // namespace

double tissue_activity_factor(KinOption opt, bool textbook)
{
    if (textbook || opt == KinOption::patlak_uptake) return 1.0;
    return lab::fdg_tissue_activity;
}

double ramp_int(double alpha, double a, double e, RampRule rule)
{
    if (alpha == 0.0) return (e * e - a * a) * 0.5;
    if (alpha > 0.01) return ramp_closed(alpha, a, e);
    // The lab's method floors small rates here only, where the closed form
    // loses its digits; the exact rule keeps the rate, summed without loss.
    if (rule == RampRule::floored) return ramp_closed(0.01, a, e);
    return e * e * ramp_unit(alpha * e) - a * a * ramp_unit(alpha * a);
}

bool plasma_conv(double alpha, const std::vector<Sample>& curve, double E, double& result, RampRule rule)
{
    double xp = 0.0, yp = 0.0, sum = 0.0;
    for (const Sample& s : curve) {
        double dx = s.t - xp;
        if (dx != 0.0) {
            double m = (s.c - yp) / dx;
            double b = (s.t * yp - xp * s.c) / dx;
            if (s.t >= E) {
                result = (ramp_int(alpha, xp, E, rule) * m + sum + b * exp_int(alpha, xp, E)) * std::exp(-alpha * E);
                return true;
            }
            sum = ramp_int(alpha, xp, s.t, rule) * m + b * exp_int(alpha, xp, s.t) + sum;
        }
        xp = s.t;
        yp = s.c;
    }
    return false;
}

CmrgFault cmrg(const double rates[4], double LumpC, const std::vector<Sample>& curve,
         double T1, double T2, CmrgCoef& coef, RampRule rule)
{
    const double k1 = rates[0], k2 = rates[1], k3 = rates[2], k4 = rates[3];
    double S = k2 + k3 + k4;
    double D = S * S - k2 * 4.0 * k4;
    if (!(D > 0.0)) {
        return CmrgFault::equal_roots;
    }
    double r = std::sqrt(D);
    coef.Alpha1 = (S - r) * 0.5;
    coef.Alpha2 = (S + r) * 0.5;
    double Tm = (T2 + T1) * 0.5;
    double I1 = 0.0, I2 = 0.0;
    if (!plasma_conv(coef.Alpha1, curve, Tm, I1, rule)) {
        return CmrgFault::time_range;
    }
    plasma_conv(coef.Alpha2, curve, Tm, I2, rule);
    double da = coef.Alpha2 - coef.Alpha1;
    coef.C1 = k1 / da * ((k4 - coef.Alpha1) * I1 + (coef.Alpha2 - k4) * I2);
    coef.C2 = (k2 + k3) * LumpC * (I1 - I2) / da;
    // Every voxel is divided by C2: a C2 of 0 (a lumped constant of 0 or one
    // lost below the doubles' range) or a coefficient that is not a number
    // would make the map constant.
    if (!std::isfinite(coef.C1) || !std::isfinite(coef.C2) || coef.C2 == 0.0) {
        return CmrgFault::coefficients;
    }
    return CmrgFault::none;
}

VECTOR_CLONES bool rcmrg_plane(int16_t* buf, long n, const CmrgCoef& coef, double CPGLU, double T1,
                               double T2, const CmrgPlane& pl, float* phys)
{
    const double lambda = lab_f18_decay_per_min();
    const double delta = T2 - T1;
    // Mean decay over the scan, times the plane's sensitivity.
    double e1 = std::exp(-lambda * delta);
    double senp = std::exp(-lambda * T1) * (1.0 - e1) / (lambda * delta) * pl.SEN;
    const double scale = pl.scale, taf = pl.taf, gain = pl.mult * CPGLU, C1 = coef.C1, C2 = coef.C2;
    int odd = 0;
    for (long i = 0; i < n; ++i) {
        const double w = buf[i] < 0 ? 0.0 : buf[i];
        const double x = w * scale * per_tissue_gram * taf;
        double v = (x / senp - C1) * gain / C2;
        odd |= !(v - v == 0.0); // NaN or infinite
        if (phys) phys[i] = static_cast<float>(v < 0.0 ? 0.0 : v / pl.mult);
        v = v > KIN_CUT ? KIN_CUT : v;
        const int16_t r = to_short(v + 0.5);
        buf[i] = r < 0 ? 0 : r;
    }
    return odd == 0;
}

} // namespace kinetics
