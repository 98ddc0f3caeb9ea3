// Volumes of the kind blobsieve meets, for timing and for comparing sweeps:
// boxes of foreground, each its own value, scattered until a share of the
// array is foreground, with holes of background punched into them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sieve.h"

namespace blobsieve {

struct Scene {
    Geometry g;
    double foreground = 0.09;   // share of the voxels, 0..1
    int side_min = 1, side_max = 4;   // box sides, voxels
    double holes = 0.05;   // share of box voxels set back to background
    double background = 0.0;
    // Some boxes hold NaN, infinities, the background or its negation (-0
    // for 0) instead of a value of their own.
    bool specials = false;
};

// The data of all volumes of s, drawn from rng.
inline std::vector<double> scene_data(const Scene& s, std::mt19937& rng)
{
    const Geometry& g = s.g;
    const std::size_t per_volume = g.m * g.n * g.p;
    std::vector<double> v(per_volume * g.volumes, s.background);
    const auto below = [&](std::size_t n) { return std::size_t(rng() % n); };
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, s.background,
                               -s.background};
    double next_value = 1.0;
    for (std::size_t vol = 0; vol < g.volumes; ++vol) {
        double* d = v.data() + vol * per_volume;
        const auto target = std::size_t(s.foreground * double(per_volume));
        std::size_t filled = 0;
        // The bound stops arrays whose boxes cannot reach the share.
        for (std::size_t tries = 0; filled < target && tries < 4 * per_volume + 16; ++tries) {
            const auto side = std::size_t(s.side_min) + below(std::size_t(s.side_max - s.side_min + 1));
            const std::size_t sx = std::min(side, g.m), sy = std::min(side, g.n),
                              sz = std::min(g.volume ? side : 1, g.p);
            const std::size_t x0 = below(g.m - sx + 1), y0 = below(g.n - sy + 1),
                              z0 = below(g.p - sz + 1);
            double value = next_value;
            next_value = next_value == 1e6 ? 1.0 : next_value + 1.0;
            if (s.specials && below(4) == 0)
                value = specials[below(5)];
            for (std::size_t z = z0; z < z0 + sz; ++z)
                for (std::size_t y = y0; y < y0 + sy; ++y)
                    for (std::size_t x = x0; x < x0 + sx; ++x) {
                        double& e = d[x + g.m * (y + g.n * z)];
                        const bool hole = s.holes > 0 && double(rng()) < s.holes * 4294967296.0;
                        filled -= !(e == s.background);
                        e = hole ? s.background : value;
                        filled += !(e == s.background);
                    }
        }
    }
    return v;
}

} // namespace blobsieve
