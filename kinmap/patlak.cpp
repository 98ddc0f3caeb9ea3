#include "patlak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "rcmrg.h"
#include "pixbuf.h"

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

// Rounds half away from zero, as the stored running result is. Values in
// range take the inline path; the rest (and NaN) get the defined conversion.
static inline int16_t round16(double v)
{
    if (v >= 0.0 && v < 32766.5) return static_cast<int16_t>(v + 0.5);
    if (v < 0.0 && v > -32767.5) return static_cast<int16_t>(v - 0.5);
    return v >= 0.0 ? to_short(v + 0.5) : to_short(v - 0.5);
}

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
        std::printf("Patlak err: frame %d of %d, plasma values for %d\n", pl.frame, nf, nf);
        return -1;
    }
    const bool multipoint = nf > 2;
    std::printf(multipoint ? "\nMultipoint Patlak Method\n" : "\nTwo Point Patlak Method\n");

    if (pl.frame == 1) {
        if (pl.plane == 0) {
            try {
                run.acc.assign(static_cast<std::size_t>(n), 0.0);
            } catch (const std::bad_alloc&) {
                std::printf("malloc NO FREE SPACE\n");
                return -1;
            }
            if (multipoint) {
                patlak_sums(run.plasma, run.A, run.B);
                std::printf("A = %f B = %f \n", run.A, run.B);
            }
        }
        std::fill(run.acc.begin(), run.acc.end(), 0.0);
    }
    if (static_cast<long>(run.acc.size()) != n) {
        std::printf("Patlak err: plane of %ld values, running sums of %zu\n", n, run.acc.size());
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
        std::printf(" (NF*CP/CSP - A)/B = %f\n", w);
        double P = base * w;
        double DF = frame_decay_factor(RL, TP, DT);
        std::printf("Decay Factor = %f\n", DF);
        P = P * DF;
        int bk = 0;
        if (run.uptake && k < static_cast<int>(run.bak.size()))
            bk = to_short(static_cast<double>(run.bak[k]) / pl.scale + 0.5);
        const long spot = (n + pl.Wid) / 3;
        auto fold = [&](long from, long to) {
            for (long i = from; i < to; ++i) {
                int o = buf[i] - bk;
                if (o < 0) o = 0;
                double v = o * P + acc[i];
                acc[i] = v;
                if (v > KIN_CUT) v = KIN_CUT;
                buf[i] = round16(v);
            }
        };
        // The spot-check voxel is traced on its own so that the loops stay tight.
        const bool traced = spot >= 0 && spot < n;
        fold(0, traced ? spot : n);
        if (traced) {
            const int o = std::max(buf[spot] - bk, 0);
            std::printf("Spot Check: word(%ld):%d PFactor:%.4f olddword:%.4f newdword:%.2f ",
                        spot, o, P, acc[spot], o * P + acc[spot]);
            fold(spot, n);
        }
    } else {
        double PF = run.plasma[1].icp / run.plasma[1].cp - run.plasma[0].icp / run.plasma[0].cp;
        std::printf("PFactor = %f\n", PF);
        if (PF != 0.0) PF = 1.0 / PF;
        double P = base * PF;
        std::printf("PFactor = %f SEN:%.4f\n", P, pl.SEN);
        std::printf("RL = %f, DT = %f, TP = %f\n", RL, DT, TP);
        double DF = frame_decay_factor(RL, TP, DT);
        std::printf("Decay Factor = %f\n", DF);
        P = P * DF;
        std::printf("Nf = %d PFactor = %f\n", pl.frame, P);
        for (long i = 0; i < n; ++i) {
            int o = buf[i] < 0 ? 0 : buf[i];
            double v = o * P - acc[i];
            acc[i] = v;
            if (v > KIN_CUT) v = KIN_CUT;
            buf[i] = round16(v);
        }
    }
    return 0;
}
