// kinmap's Patlak blood file: the parameter line as option 7 reads it, then
// either layout of the data lines; the raw curve is sampled at the midpoints
// of a fixed frame table, and the plasma values drive the transform of a
// small plane over every frame.
#include "fuzz_util.h"
#include "patlak.h"
#include "plasma.h"
#include "textutil.h"

#include <cstdint>

using namespace kinetics;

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
        if (read_par(f.get(), 7, par) < 0) return 0;
    }
    PatlakRun run;
    run.CPGLU = par.CPGLU;
    run.LumpC = 0.42;
    run.uptake = size % 2 == 0;
    std::vector<Sample> curve;
    fuzz::MemStream f(data, size);
    if (skip_to(f.get(), "\n") < 0) return 0;
    const int layout = read_opt7(f.get(), run.tp, run.plasma, curve);
    if (layout < 0) return 0;
    apply_plasma_density(run.plasma);
    apply_plasma_density(curve);
    if (layout == 2) {
        // Six frames of 5 minutes from T1, as the frame headers would give them.
        run.tp.assign(1, par.T1);
        for (int k = 0; k < 6; ++k) run.tp.push_back(next_frame_time(run.tp.back(), 300));
        if (mid_plasma(curve, run.tp, run.plasma) < 0) return 0;
    }
    // A run processes as many frames as there are plasma values (at most 16 here).
    if (run.plasma.size() > 16) run.plasma.resize(16);
    const int frames = static_cast<int>(run.plasma.size());
    if (run.tp.size() < static_cast<std::size_t>(frames) + 1) run.tp.resize(frames + 1, 0.0);
    run.bak.assign(frames, 1.5f);
    patlak_sums(run.plasma, run.A, run.B);
    for (int k = 1; k <= frames; ++k) {
        int16_t plane[6] = {0, 1, -1, 1000, 32767, -32768};
        PatlakPlane pl;
        pl.frame = k;
        pl.Wid = 3;
        pl.ScnTim = 300;
        double mult = 0;
        patlak_plane(run, plane, 6, pl, mult);
    }
    return 0;
}
