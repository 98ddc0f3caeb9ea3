#include "patlak.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "constants.h"
#include "decay.h"
#include "linefit.h"
#include "mapcode.h"
#include "pixbuf.h"
#include "rcmrg.h"
#include "vectorize.h"

namespace kinetics {

void patlak_sums(const std::vector<PlasmaPt>& plasma, double& A, double& B)
{
    double sx = 0.0, sxx = 0.0;
    for (const PlasmaPt& p : plasma) {
        double x = p.icp / p.cp;
        sx += x;
        sxx += x * x;
    }
    A = sx;
    B = static_cast<double>(plasma.size()) * sxx - sx * sx;
}

namespace {

// One frame folded into the running sums: acc = o x P + acc (multipoint) or
// o x P - acc (two-point, add false), o the stored value less the background,
// 0 when negative.
VECTOR_CLONES void fold_frame(const int16_t* buf, double* acc, long n, int bk, double P, bool add)
{
    if (add) {
        for (long i = 0; i < n; ++i) {
            const int o = buf[i] - bk;
            acc[i] = (o < 0 ? 0 : o) * P + acc[i];
        }
    } else {
        for (long i = 0; i < n; ++i) {
            const int o = buf[i] - bk;
            acc[i] = (o < 0 ? 0 : o) * P - acc[i];
        }
    }
}

// The running result as stored values: cut at KIN_CUT, rounded half away
// from zero.
VECTOR_CLONES void store_result(const double* acc, int16_t* buf, long n)
{
    for (long i = 0; i < n; ++i) {
        const double v = acc[i] > KIN_CUT ? KIN_CUT : acc[i];
        buf[i] = to_short(v >= 0.0 ? v + 0.5 : v - 0.5);
    }
}

// A stored value less the background lies within 0..65535, so no voxel's
// running result exceeds the sum of 65535 x |P| over the frames so far. A
// factor that takes that sum beyond the doubles' range (a tiny lumped
// constant, a huge scale factor) or makes it NaN would give a map that is
// not finite: refused.
// The running result in the map's units: result / multiplier, x 1000 for
// uptake (as the header's scale factor of a 16-bit map).
VECTOR_CLONES void phys_result(const double* acc, float* phys, long n, double unit)
{
    for (long i = 0; i < n; ++i) phys[i] = static_cast<float>(acc[i] * unit);
}

bool within_bound(PatlakRun& run, double P, int frame)
{
    if (frame == 1) run.bound = 0.0;
    run.bound += std::fabs(P) * 65535.0;
    return std::isfinite(run.bound);
}

} // namespace

namespace {

// The output multiplier and tissue activity factor of the run's option.
double out_multiplier(const PatlakRun& run)
{
    return run.uptake ? mapcode::patlak_uptake_mult : mapcode::patlak_metabolism_mult;
}
double tissue_factor(const PatlakRun& run)
{
    return run.taf.value_or(
        tissue_activity_factor(run.uptake ? KinOption::patlak_uptake : KinOption::patlak_metabolism, false));
}

// Tissue value less background, 0 when negative, as the voxel loop takes it.
double net_tissue(double v, double bk) { return v - bk < 0.0 ? 0.0 : v - bk; }

} // namespace

void set_patlak_form(PatlakRun& run, bool textbook)
{
    run.seconds = textbook;
    run.taf = tissue_activity_factor(run.uptake ? KinOption::patlak_uptake : KinOption::patlak_metabolism, textbook);
}

PatlakFactor patlak_factor(const PatlakRun& run, int k, double scale, double SEN, int ScnTim)
{
    PatlakFactor f;
    const int nf = static_cast<int>(run.plasma.size());
    f.multipoint = nf > 2;
    const double cp = run.plasma[k].cp;
    const double base = (out_multiplier(run) * tissue_factor(run) * run.CPGLU * scale) / (cp * run.LumpC * tissue_density_g_per_ml * SEN);
    f.DF = lab_frame_decay_factor_min(lab_f18_decay_per_min(), run.tp[k], frame_minutes(ScnTim, run.seconds));
    if (f.multipoint) {
        const double x = run.plasma[k].icp / cp;
        f.w = (nf * x - run.A) / run.B;
        f.P0 = base * f.w;
    } else {
        f.PF = run.plasma[1].icp / run.plasma[1].cp - run.plasma[0].icp / run.plasma[0].cp;
        const double inv = f.PF != 0.0 ? 1.0 / f.PF : f.PF;
        f.P0 = base * inv;
    }
    f.P = f.P0 * f.DF;
    return f;
}

PatlakPlot patlak_plot(const PatlakRun& run, const std::vector<double>& phys, const std::vector<int>& ScnTim,
                       double SEN)
{
    PatlakPlot pp;
    const std::size_t n = run.plasma.size();
    if (phys.size() < n || ScnTim.size() < n || run.tp.size() < n || n < 2) return pp;
    pp.x.resize(n);
    pp.y.resize(n);
    double acc = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const int kk = static_cast<int>(k);
        const double bk = run.uptake && k < run.bak.size() ? static_cast<double>(run.bak[k]) : 0.0;
        const double o = net_tissue(phys[k], bk);
        const PatlakFactor f = patlak_factor(run, kk, 1.0, SEN, ScnTim[k]);
        acc = f.multipoint ? o * f.P + acc : o * f.P - acc;
        pp.x[k] = run.plasma[k].icp / run.plasma[k].cp;
        pp.y[k] = o * f.DF / run.plasma[k].cp;
    }
    pp.result = acc;
    const int ni = static_cast<int>(n);
    const double slope = linefit::slope(pp.x.data(), pp.y.data(), ni);
    const linefit::Line line = linefit::line(pp.x.data(), pp.y.data(), ni, slope);
    pp.slope = line.slope;
    pp.intercept = line.intercept;
    pp.r2 = line.r2;
    return pp;
}

int patlak_plane(PatlakRun& run, int16_t* buf, long n, const PatlakPlane& pl, double& out_mult, PatlakStep& st)
{
    st = PatlakStep{};
    out_mult = out_multiplier(run);
    const int nf = static_cast<int>(run.plasma.size());
    st.nf = nf;
    st.n = n;
    if (nf < 2 || pl.frame < 1 || pl.frame > nf || static_cast<int>(run.tp.size()) < nf) {
        st.fault = PatlakStep::Fault::frame;
        return -1;
    }
    st.multipoint = nf > 2;

    if (pl.frame == 1) {
        if (pl.plane == 0) {
            try {
                run.acc.assign(static_cast<std::size_t>(n), 0.0);
            } catch (const std::bad_alloc&) {
                st.fault = PatlakStep::Fault::memory;
                return -1;
            }
            if (st.multipoint) {
                patlak_sums(run.plasma, run.A, run.B);
                st.sums = true;
            }
        }
        std::fill(run.acc.begin(), run.acc.end(), 0.0);
    }
    st.acc_size = run.acc.size();
    if (static_cast<long>(run.acc.size()) != n) {
        st.fault = PatlakStep::Fault::plane_size;
        return -1;
    }

    const int k = pl.frame - 1;
    st.f = patlak_factor(run, k, pl.scale, pl.SEN, pl.ScnTim);
    const double P = st.f.P;
    double* acc = run.acc.data();
    if (!within_bound(run, P, pl.frame)) {
        st.fault = PatlakStep::Fault::bound;
        return -1;
    }
    if (st.multipoint) {
        int bk = 0;
        if (run.uptake && k < static_cast<int>(run.bak.size()))
            bk = to_short(static_cast<double>(run.bak[k]) / pl.scale + 0.5);
        const long spot = (n + pl.Wid) / 3;
        if (spot >= 0 && spot < n) {
            st.spot_shown = true;
            st.spot = spot;
            st.spot_value = std::max(buf[spot] - bk, 0);
            st.spot_old = acc[spot];
            st.spot_new = st.spot_value * P + acc[spot];
        }
        fold_frame(buf, acc, n, bk, P, true);
    } else {
        fold_frame(buf, acc, n, 0, P, false);
    }
    if (pl.store) {
        store_result(acc, buf, n);
        if (run.phys) phys_result(acc, run.phys, n, (run.uptake ? 1000.0 : 1.0) / out_mult);
    }
    return 0;
}

} // namespace kinetics
