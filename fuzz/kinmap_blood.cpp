// kinmap's rCMRG blood file and constants: the parameter line and the plasma
// samples read as option 3 does, the coefficients computed from them with
// the rate constants and lumped constant of the input, and applied to a
// plane of the whole 16-bit range. Property: a finite map or a refusal.
//
// Input: five little-endian doubles (k1, k2, k3, k4, lumped constant), then
// the blood file's text.
#include "decay.h"
#include "fuzz_util.h"
#include "plasma.h"
#include "rcmrg.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kinetics;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    double k[5];
    if (size < sizeof k) return 0;
    std::memcpy(k, data, sizeof k);
    data += sizeof k;
    size -= sizeof k;
    const double rates[4] = {k[0], k[1], k[2], k[3]};
    const double lumpc = k[4];
    // The command line refuses these (kinmap's own rule).
    for (double r : rates)
        if (!std::isfinite(r) || r < 0.0) return 0;
    if (!std::isfinite(lumpc) || !(lumpc > 0.0)) return 0;

    BloodPar par;
    {
        fuzz::MemStream f(data, size);
        if (read_par(f.get(), 3, par) < 0) return 0;
    }
    std::vector<Sample> curve;
    {
        fuzz::MemStream f(data, size);
        if (read_blf(f.get(), curve) < 0) return 0;
    }
    apply_plasma_density(curve);
    for (RampRule rule : {RampRule::floored, RampRule::exact}) {
        CmrgCoef coef;
        if (cmrg(rates, lumpc, curve, par.T1, par.T2, coef, rule) != CmrgFault::none) continue; // refused
        for (double scale : {1.0, 1e-3, 7.5e4}) {
            CmrgPlane pl;
            pl.scale = scale;
            int16_t plane[8] = {0, 1, -1, 100, -100, 32767, -32768, 2000};
            int16_t in[8];
            std::memcpy(in, plane, sizeof in);
            const bool finite = rcmrg_plane(plane, 8, coef, par.CPGLU, par.T1, par.T2, pl);
            // The voxel values as the operational equation gives them: the
            // plane is accepted exactly when every one is finite.
            const double lambda = lab_f18_decay_per_min(), delta = par.T2 - par.T1;
            const double senp = std::exp(-lambda * par.T1) * (1.0 - std::exp(-lambda * delta)) / (lambda * delta);
            bool all = true;
            for (int16_t w : in) {
                const double x = (w < 0 ? 0.0 : w) * scale * 0.970873786407767 * pl.taf;
                all = all && std::isfinite((x / senp - coef.C1) * (pl.mult * par.CPGLU) / coef.C2);
            }
            if (finite != all) std::abort();
            if (!finite) continue; // refused by the engine
            for (int16_t v : plane)
                if (v < 0 || v > 32760) std::abort();
        }
    }
    return 0;
}
