// Box sweeps of blobsieve. The order of box sizes and positions is part of
// the result: a removal turns voxels into background, which can complete the
// shell of a later box.
#include "sieve.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace blobsieve {

namespace {

using idx = std::ptrdiff_t;

constexpr double kDiamLimit = 1 << 30;

// Multiplies with an overflow check; false when a * b does not fit.
bool mul(std::size_t a, std::size_t b, std::size_t& r)
{
    return !__builtin_mul_overflow(a, b, &r);
}

// The work array of one image or volume with its zero border, and the sweeps
// over it. Element (x, y, z) of the data sits at (x+1, y+1, z+1).
class Work {
public:
    Work(double* w, const Geometry& g)
        : w_(w), wx_(idx(g.m) + 2), wy_(idx(g.n) + 2), wz_(g.volume ? idx(g.p) + 2 : 1),
          g_(g)
    {}

    void load(const double* vol)
    {
        const idx total = wx_ * wy_ * wz_;
        for (idx i = 0; i < total; ++i)
            w_[i] = 0.0;
        const idx z1 = g_.volume ? 1 : 0;
        for (idx z = 0; z < idx(g_.p); ++z)
            for (idx y = 0; y < idx(g_.n); ++y) {
                const double* src = vol + idx(g_.m) * (y + idx(g_.n) * z);
                double* dst = w_ + at(1, y + 1, z + z1);
                for (idx x = 0; x < idx(g_.m); ++x)
                    dst[x] = src[x];
            }
    }

    void store(double* vol) const
    {
        const idx z1 = g_.volume ? 1 : 0;
        for (idx z = 0; z < idx(g_.p); ++z)
            for (idx y = 0; y < idx(g_.n); ++y) {
                const double* src = w_ + at(1, y + 1, z + z1);
                double* dst = vol + idx(g_.m) * (y + idx(g_.n) * z);
                for (idx x = 0; x < idx(g_.m); ++x)
                    dst[x] = src[x];
            }
    }

    // 2-D: every box extent h x l up to cldiam + 1, rows of positions.
    void sweep_2d(int cldiam, double b)
    {
        const idx lim = idx(cldiam) + 1;
        for (idx h = 1; h <= lim; ++h)
            for (idx l = 1; l <= lim; ++l) {
                const idx nx = at_least_1(wx_ - h);
                const idx ny = at_least_1(wy_ - l);
                for (idx y0 = 0; y0 < ny; ++y0) {
                    bool row_failed = false;
                    for (idx x0 = 0; x0 < nx; ++x0) {
                        if (shell_2d(x0, y0, h, l, b)) {
                            fill(x0, y0, h, l, 0, 1, b);
                            x0 += h - 1;
                        } else {
                            row_failed = true;
                        }
                    }
                    if (!row_failed)
                        y0 += l - 1;
                }
            }
    }

    // 3-D: z extents outermost, then x and y extents, slabs of rows of
    // positions. `done` is the share of the call finished before this volume
    // and `share` this volume's share of it.
    void sweep_3d(int cldiam, double b, Observer& obs, double done, double share)
    {
        const idx lim = idx(cldiam) + 1;
        const idx ex = wx_ - lim > 1 ? lim : 1;
        const idx ey = wy_ - lim > 1 ? lim : 1;
        const idx ez = wz_ - lim > 1 ? lim : 1;
        for (idx e = 1; e <= ez; ++e) {
            const idx nz = at_least_1(wz_ - e);
            obs.progress(done + share * double(float(e - 1) / float(ez)));
            for (idx h = 1; h <= ex; ++h) {
                obs.progress(done + share * double((float(e - 1) + float(h - 1) / float(ex)) /
                                                   float(ez)));
                const idx nx = at_least_1(wx_ - h);
                for (idx l = 1; l <= ey; ++l) {
                    const idx ny = at_least_1(wy_ - l);
                    slab_sweep(nx, ny, nz, h, l, e, b);
                }
            }
            obs.completed(100.0 * double(e) / double(ez));
        }
    }

private:
    static idx at_least_1(idx v) { return v < 2 ? 1 : v; }

    idx at(idx x, idx y, idx z) const { return x + wx_ * (y + wy_ * z); }

    void slab_sweep(idx nx, idx ny, idx nz, idx h, idx l, idx e, double b)
    {
        for (idx z0 = 0; z0 < nz; ++z0) {
            bool slab_failed = false;
            for (idx y0 = 0; y0 < ny; ++y0) {
                bool row_failed = false;
                for (idx x0 = 0; x0 < nx; ++x0) {
                    if (shell_3d(x0, y0, z0, h, l, e, b)) {
                        fill(x0, y0, h, l, z0 + 1, z0 + e, b);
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
    }

    // A NaN never equals b, so a shell holding one fails.
    bool is_b(idx x, idx y, idx z, double b) const { return w_[at(x, y, z)] == b; }

    bool shell_2d(idx x0, idx y0, idx h, idx l, double b) const
    {
        for (idx x : {x0, x0 + h})
            for (idx y = y0; y <= y0 + l; ++y)
                if (!is_b(x, y, 0, b))
                    return false;
        for (idx y : {y0, y0 + l})
            for (idx x = x0; x <= x0 + h; ++x)
                if (!is_b(x, y, 0, b))
                    return false;
        return true;
    }

    bool shell_3d(idx x0, idx y0, idx z0, idx h, idx l, idx e, double b) const
    {
        for (idx x : {x0, x0 + h})
            for (idx z = z0; z <= z0 + e; ++z)
                for (idx y = y0; y <= y0 + l; ++y)
                    if (!is_b(x, y, z, b))
                        return false;
        for (idx y : {y0, y0 + l})
            for (idx z = z0; z <= z0 + e; ++z)
                for (idx x = x0; x <= x0 + h; ++x)
                    if (!is_b(x, y, z, b))
                        return false;
        for (idx z : {z0, z0 + e})
            for (idx y = y0; y <= y0 + l; ++y)
                for (idx x = x0; x <= x0 + h; ++x)
                    if (!is_b(x, y, z, b))
                        return false;
        return true;
    }

    // The inside of a box over the planes zfirst..zend-1 (plane 0 in 2-D).
    void fill(idx x0, idx y0, idx h, idx l, idx zfirst, idx zend, double b)
    {
        for (idx z = zfirst; z < zend; ++z)
            for (idx y = y0 + 1; y < y0 + l; ++y)
                for (idx x = x0 + 1; x < x0 + h; ++x)
                    w_[at(x, y, z)] = b;
    }

    double* w_;
    idx wx_, wy_, wz_;
    const Geometry& g_;
};

} // namespace

int cl_diam(double diameter)
{
    const double c = std::trunc(diameter + 0.5);
    if (std::isnan(c))
        return 0;
    if (c > kDiamLimit)
        return int(kDiamLimit);
    if (c < -kDiamLimit)
        return -int(kDiamLimit);
    return int(c);
}

std::size_t work_size(const Geometry& g)
{
    std::size_t r = 0;
    if (g.m > SIZE_MAX - 2 || g.n > SIZE_MAX - 2 || g.p > SIZE_MAX - 2)
        return 0;
    if (!mul(g.m + 2, g.n + 2, r))
        return 0;
    if (g.volume && !mul(r, g.p + 2, r))
        return 0;
    // Indexes are signed.
    return r > std::size_t(std::numeric_limits<idx>::max()) ? 0 : r;
}

Check check(const Geometry& g, int cldiam)
{
    std::size_t voxels = 0;
    if (!mul(g.m, g.n, voxels) || !mul(voxels, g.p, voxels) || !mul(voxels, g.volumes, voxels))
        return Check::size_overflow;
    if (voxels == 0)
        return Check::empty;
    const auto c = std::size_t(cldiam < 0 ? 0 : cldiam);
    if (!g.volume)
        return c > g.m || c > g.n ? Check::too_big : work_size(g) ? Check::ok : Check::size_overflow;
    if (c > g.m || c > g.n)
        return Check::xy_too_big;
    if (c > g.p)
        return Check::z_too_big;
    return work_size(g) ? Check::ok : Check::size_overflow;
}

void sieve(const double* data, double* out, double* work, const Geometry& g, int cldiam,
           double background, Observer& obs)
{
    Work w(work, g);
    const std::size_t per_volume = g.m * g.n * g.p;
    const double share = 1.0 / double(g.volumes);
    for (std::size_t v = 0; v < g.volumes; ++v) {
        w.load(data + v * per_volume);
        if (g.volume)
            w.sweep_3d(cldiam, background, obs, double(v) * share, share);
        else
            w.sweep_2d(cldiam, background);
        w.store(out + v * per_volume);
    }
}

} // namespace blobsieve
