#include "patlak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "pixbuf.h"
#include "rcmrg.h"
#include "vectorize.h"
#include "workers.h"

double frame_decay_factor(double lambda, double TP, double DT)
{
    double df = std::exp(lambda * TP);
    if (DT == 0.0) return df; // frames under a minute: the limit of the mean as DT -> 0
    return df * (lambda * DT) / (1.0 - std::exp(-lambda * DT));
}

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
bool within_bound(PatlakRun& run, double P, int frame, int nf)
{
    if (frame == 1) run.bound = 0.0;
    run.bound += std::fabs(P) * 65535.0;
    if (std::isfinite(run.bound)) return true;
    con_printf("kinmap err: Patlak factor %g at frame %d of %d (lumped constant %g): the map would not be finite\n",
               P, frame, nf, run.LumpC);
    return false;
}

} // namespace

int patlak_plane(PatlakRun& run, int16_t* buf, long n, const PatlakPlane& pl, double& out_mult)
{
    double mult = 100.0;
    double taf = 0.887;
    if (run.uptake) {
        mult = 10000.0;
        taf = 1.0;
    }
    out_mult = mult;
    const double RL = decay_lambda();
    const double DT = static_cast<double>(pl.ScnTim / 60);
    const int nf = static_cast<int>(run.plasma.size());
    if (nf < 2 || pl.frame < 1 || pl.frame > nf || static_cast<int>(run.tp.size()) < nf) {
        con_printf("Patlak err: frame %d of %d, plasma values for %d\n", pl.frame, nf, nf);
        return -1;
    }
    const bool multipoint = nf > 2;
    con_printf(multipoint ? "\nMultipoint Patlak Method\n" : "\nTwo Point Patlak Method\n");

    if (pl.frame == 1) {
        if (pl.plane == 0) {
            try {
                run.acc.assign(static_cast<std::size_t>(n), 0.0);
            } catch (const std::bad_alloc&) {
                con_printf("malloc NO FREE SPACE\n");
                return -1;
            }
            if (multipoint) {
                patlak_sums(run.plasma, run.A, run.B);
                con_printf("A = %f B = %f \n", run.A, run.B);
            }
        }
        std::fill(run.acc.begin(), run.acc.end(), 0.0);
    }
    if (static_cast<long>(run.acc.size()) != n) {
        con_printf("Patlak err: plane of %ld values, running sums of %zu\n", n, run.acc.size());
        return -1;
    }

    const int k = pl.frame - 1;
    const double cp = run.plasma[k].cp;
    const double TP = run.tp[k];
    const double base = (mult * taf * run.CPGLU * pl.scale) / (cp * run.LumpC * 1.03 * pl.SEN);
    double* acc = run.acc.data();

    if (multipoint) {
        double x = run.plasma[k].icp / cp;
        double w = (nf * x - run.A) / run.B;
        con_printf(" (NF*CP/CSP - A)/B = %f\n", w);
        double P = base * w;
        double DF = frame_decay_factor(RL, TP, DT);
        con_printf("Decay Factor = %f\n", DF);
        P = P * DF;
        int bk = 0;
        if (run.uptake && k < static_cast<int>(run.bak.size()))
            bk = to_short(static_cast<double>(run.bak[k]) / pl.scale + 0.5);
        if (!within_bound(run, P, pl.frame, nf)) return -1;
        const long spot = (n + pl.Wid) / 3;
        if (spot >= 0 && spot < n) {
            const int o = std::max(buf[spot] - bk, 0);
            con_printf("Spot Check: word(%ld):%d PFactor:%.4f olddword:%.4f newdword:%.2f ", spot, o, P,
                       acc[spot], o * P + acc[spot]);
        }
        fold_frame(buf, acc, n, bk, P, true);
    } else {
        double PF = run.plasma[1].icp / run.plasma[1].cp - run.plasma[0].icp / run.plasma[0].cp;
        con_printf("PFactor = %f\n", PF);
        if (PF != 0.0) PF = 1.0 / PF;
        double P = base * PF;
        con_printf("PFactor = %f SEN:%.4f\n", P, pl.SEN);
        con_printf("RL = %f, DT = %f, TP = %f\n", RL, DT, TP);
        double DF = frame_decay_factor(RL, TP, DT);
        con_printf("Decay Factor = %f\n", DF);
        P = P * DF;
        con_printf("Nf = %d PFactor = %f\n", pl.frame, P);
        if (!within_bound(run, P, pl.frame, nf)) return -1;
        fold_frame(buf, acc, n, 0, P, false);
    }
    if (pl.store) store_result(acc, buf, n);
    return 0;
}
