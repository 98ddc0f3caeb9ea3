// kinmap's rCMRG blood file: the parameter line and the plasma samples read
// as option 3 does, then the coefficients computed from them and applied to
// a small plane.
#include "blood.h"
#include "fuzz_util.h"
#include "rcmrg.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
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
    const double rates[4] = {0.1112, 0.1649, 0.1122, 0.0068};
    for (RampRule rule : {RampRule::floored, RampRule::exact}) {
        CmrgCoef coef;
        if (cmrg(rates, 0.42, curve, par.T1, par.T2, coef, rule) < 0) continue;
        int16_t plane[8] = {0, 1, -1, 100, -100, 32767, -32768, 2000};
        rcmrg_plane(plane, 8, coef, par.CPGLU, par.T1, par.T2, CmrgPlane{});
    }
    return 0;
}
