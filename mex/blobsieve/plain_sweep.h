// The plain sweep of blobsieve: every box size, position and shell element
// tested one by one in the documented order, every clean shell's inside
// written. It is the reference that the counted sweep of sieve.cpp is
// compared with (unit tests, fuzzing) and timed against (bench); the plug-in
// does not use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "sieve.h"

namespace blobsieve {

// Same contract as sieve(), without progress reports and with its own work
// array.
inline void plain_sieve(const double* data, double* out, const Geometry& g, int cldiam,
                        double b)
{
    using idx = std::ptrdiff_t;
    const idx m = idx(g.m), n = idx(g.n), p = idx(g.p);
    const idx wx = m + 2, wy = n + 2, wz = g.volume ? p + 2 : 1, z1 = g.volume ? 1 : 0;
    std::vector<double> w(std::size_t(wx * wy * wz));
    const auto at = [&](idx x, idx y, idx z) -> double& { return w[std::size_t(x + wx * (y + wy * z))]; };
    const auto is_b = [&](idx x, idx y, idx z) { return at(x, y, z) == b; };
    const auto at_least_1 = [](idx v) { return v < 2 ? idx(1) : v; };

    // Shell test and fill of the box at (x0, y0, z0) with extents h, l, e;
    // a 2-D box (z0 = 0) has no z faces and its inside is plane 0.
    const auto clean = [&](idx x0, idx y0, idx z0, idx h, idx l, idx e) {
        e = g.volume ? e : 0;
        for (idx x : {x0, x0 + h})
            for (idx z = z0; z <= z0 + e; ++z)
                for (idx y = y0; y <= y0 + l; ++y)
                    if (!is_b(x, y, z))
                        return false;
        for (idx y : {y0, y0 + l})
            for (idx z = z0; z <= z0 + e; ++z)
                for (idx x = x0; x <= x0 + h; ++x)
                    if (!is_b(x, y, z))
                        return false;
        if (e > 0)
            for (idx z : {z0, z0 + e})
                for (idx y = y0; y <= y0 + l; ++y)
                    for (idx x = x0; x <= x0 + h; ++x)
                        if (!is_b(x, y, z))
                            return false;
        return true;
    };
    const auto fill = [&](idx x0, idx y0, idx z0, idx h, idx l, idx e) {
        const idx zfirst = g.volume ? z0 + 1 : 0, zend = g.volume ? z0 + e : 1;
        for (idx z = zfirst; z < zend; ++z)
            for (idx y = y0 + 1; y < y0 + l; ++y)
                for (idx x = x0 + 1; x < x0 + h; ++x)
                    at(x, y, z) = b;
    };
    // One box size: rows of positions, slabs of rows; x jumps over a clean
    // box, y over a row without a failed box, z over such a slab.
    const auto pass = [&](idx h, idx l, idx e) {
        const idx nx = at_least_1(wx - h), ny = at_least_1(wy - l);
        const idx nz = g.volume ? at_least_1(wz - e) : 1;
        for (idx z0 = 0; z0 < nz; ++z0) {
            bool slab_failed = false;
            for (idx y0 = 0; y0 < ny; ++y0) {
                bool row_failed = false;
                for (idx x0 = 0; x0 < nx; ++x0) {
                    if (clean(x0, y0, z0, h, l, e)) {
                        fill(x0, y0, z0, h, l, e);
                        x0 += h - 1;
                    } else {
                        row_failed = true;
                    }
                }
                if (!row_failed)
                    y0 += l - 1;
                else
                    slab_failed = true;
            }
            if (!slab_failed)
                z0 += e - 1;
        }
    };

    const idx lim = idx(cldiam) + 1;
    const std::size_t per_volume = g.m * g.n * g.p;
    for (std::size_t v = 0; v < g.volumes; ++v) {
        const double* src = data + v * per_volume;
        double* dst = out + v * per_volume;
        std::fill(w.begin(), w.end(), 0.0);
        for (idx z = 0; z < p; ++z)
            for (idx y = 0; y < n; ++y)
                for (idx x = 0; x < m; ++x)
                    at(x + 1, y + 1, z + z1) = src[x + m * (y + n * z)];
        if (g.volume) {
            const idx ex = wx - lim > 1 ? lim : 1, ey = wy - lim > 1 ? lim : 1,
                      ez = wz - lim > 1 ? lim : 1;
            for (idx e = 1; e <= ez; ++e)
                for (idx h = 1; h <= ex; ++h)
                    for (idx l = 1; l <= ey; ++l)
                        pass(h, l, e);
        } else {
            for (idx h = 1; h <= lim; ++h)
                for (idx l = 1; l <= lim; ++l)
                    pass(h, l, 1);
        }
        for (idx z = 0; z < p; ++z)
            for (idx y = 0; y < n; ++y)
                for (idx x = 0; x < m; ++x)
                    dst[x + m * (y + n * z)] = at(x + 1, y + 1, z + z1);
    }
}

} // namespace blobsieve
