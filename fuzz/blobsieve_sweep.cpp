// blobsieve's sweeps on small arrays: geometry, diameter and background from
// the first bytes, voxel values from a small palette so that clusters and
// shells occur. A sweep only ever turns voxels into background, and its
// result has the same bits as the plain sweep's.
#include "fuzz_util.h"
#include "plain_sweep.h"
#include "sieve.h"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    blobsieve::Geometry g;
    const uint8_t shape = in.byte();
    g.m = in.byte() % 9;
    g.n = in.byte() % 9;
    g.volume = shape & 1;
    g.p = g.volume ? 1 + in.byte() % 6 : 1;
    g.volumes = g.volume ? 1 + (shape >> 1) % 3 : 1;
    const int cldiam = blobsieve::cl_diam((static_cast<int8_t>(in.byte())) / 4.0);
    const double palette[] = {0.0, 1.0, -1.0, NAN, 2.5, INFINITY, -0.0};
    const double background = palette[(shape >> 3) % 7];
    if (blobsieve::check(g, cldiam) != blobsieve::Check::ok) return 0;

    const std::size_t voxels = g.m * g.n * g.p * g.volumes;
    std::vector<double> vol(voxels), out(voxels, -7.0);
    std::vector<std::uint64_t> masks(blobsieve::mask_size(g), 42);
    for (double& v : vol) v = palette[in.byte() % 7];
    blobsieve::Observer quiet;
    blobsieve::sieve(vol.data(), out.data(), masks.data(), g, cldiam, background, quiet);
    for (std::size_t i = 0; i < voxels; ++i) {
        const bool same = out[i] == vol[i] || (std::isnan(out[i]) && std::isnan(vol[i]));
        const bool cleared = out[i] == background || (std::isnan(out[i]) && std::isnan(background));
        if (!same && !cleared) __builtin_trap();
    }
    std::vector<double> plain(voxels, -7.0);
    blobsieve::plain_sieve(vol.data(), plain.data(), g, cldiam, background);
    if (std::memcmp(out.data(), plain.data(), voxels * sizeof(double)) != 0) __builtin_trap();
    return 0;
}
