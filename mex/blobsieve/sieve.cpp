// Box sweeps of blobsieve. The order of box sizes and positions is part of
// the result: a removal turns voxels into background, which can complete the
// shell of a later box.
//
// Shells are counted rather than read element by element. A table of running
// sums gives, for any box, the number of its elements that are not
// background and the number whose bits differ from the background's (writing
// an inside changes something only where they do: -0 equals 0 but is not the
// same bits); eight entries per box, a shell being its box less its inside.
// A removal leaves the table's counts too high around it, never too low: a
// shell counted clean is clean, and a box that touches a removal made since
// the table was built is read element by element. The table is counted again
// before the next box size.
//
// Most box sizes change nothing, and are passed over: a clean shell holds no
// element that is not background, and any path of neighbours (26 around each
// element) from its inside to its outside crosses it, so a box removes whole
// clusters of such elements, and only clusters whose bounding span fits its
// inside. A size is swept only when one of the boxes of that size around a
// remaining cluster has a clean shell.
#include "sieve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <vector>

namespace blobsieve {

namespace {

using idx = std::ptrdiff_t;

constexpr double kDiamLimit = 1 << 30;

// Multiplies with an overflow check; false when a * b does not fit.
bool mul(std::size_t a, std::size_t b, std::size_t& r)
{
    return !__builtin_mul_overflow(a, b, &r);
}

std::uint64_t bits(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// The work array of one image or volume with its zero border, its count
// table, and the sweeps over them. Element (x, y, z) of the data sits at
// (x+1, y+1, z+1) of the work array. A 2-D image is one plane, swept as a
// single slab of boxes without z faces.
class Work {
public:
    Work(double* w, std::uint64_t* t, const Geometry& g)
        : w_(w), t_(t), wx_(idx(g.m) + 2), wy_(idx(g.n) + 2), wz_(g.volume ? idx(g.p) + 2 : 1),
          tx_(wx_ + 1), txy_(tx_ * (wy_ + 1)), g_(g)
    {}

    void load(const double* vol, double b)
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
        b_ = b;
        b_bits_ = bits(b);
        count();
        find_clusters();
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
    // Extent 1 leaves no inside, so those sizes are passed over.
    void sweep_2d(int cldiam)
    {
        const idx lim = idx(cldiam) + 1;
        for (idx h = 2; h <= lim; ++h)
            for (idx l = 2; l <= lim; ++l) {
                const idx nx = at_least_1(wx_ - h), ny = at_least_1(wy_ - l);
                if (begin_size(h, l, 1, nx, ny, 1))
                    slab_sweep(nx, ny, 1);
            }
    }

    // 3-D: z extents outermost, then x and y extents, slabs of rows of
    // positions; sizes with an extent of 1 only report progress. `done` is
    // the share of the call finished before this volume and `share` this
    // volume's share of it.
    void sweep_3d(int cldiam, Observer& obs, double done, double share)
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
                if (h == 1 || e == 1)
                    continue;
                const idx nx = at_least_1(wx_ - h);
                for (idx l = 2; l <= ey; ++l) {
                    const idx ny = at_least_1(wy_ - l);
                    if (begin_size(h, l, e, nx, ny, nz))
                        slab_sweep(nx, ny, nz);
                }
            }
            obs.completed(100.0 * double(e) / double(ez));
        }
    }

private:
    struct Span {
        idx x1, y1, z1, x2, y2, z2;   // inclusive
    };
    // Removals remembered one by one since the table was counted; beyond
    // that many, every box with a counted failure is read.
    static constexpr int kRemovals = 16;

    static idx at_least_1(idx v) { return v < 2 ? 1 : v; }

    idx at(idx x, idx y, idx z) const { return x + wx_ * (y + wy_ * z); }

    // Element counts: not background in the low 32 bits, bits other than the
    // background's in the high 32 bits.
    std::uint64_t cell(double v) const
    {
        return std::uint64_t(!(v == b_)) | std::uint64_t(bits(v) != b_bits_) << 32;
    }

    // Table entry (x, y, z) holds the counts of the elements below x, y and z
    // together; entries with a coordinate of 0 hold 0.
    void count()
    {
        std::fill(t_, t_ + txy_, 0);
        for (idx z = 0; z < wz_; ++z) {
            std::uint64_t* plane = t_ + txy_ * (z + 1);
            std::fill(plane, plane + tx_, 0);
            for (idx y = 0; y < wy_; ++y) {
                std::uint64_t* row = plane + tx_ * (y + 1);
                const std::uint64_t* before = row - tx_;
                const std::uint64_t* below = row - txy_;
                const std::uint64_t* below_before = below - tx_;
                const double* src = w_ + at(0, y, z);
                std::uint64_t run = 0;
                row[0] = 0;
                for (idx x = 0; x < wx_; ++x) {
                    run += cell(src[x]);
                    row[x + 1] = run + before[x + 1] + below[x + 1] - below_before[x + 1];
                }
            }
        }
        removals_ = 0;
    }

    // Counts of the elements of s; exact in both halves while the span has
    // fewer than 2^32 elements (unsigned wrap-around cancels in between).
    std::uint64_t sum(const Span& s) const
    {
        const idx x1 = s.x1, x2 = s.x2 + 1;
        const idx y1 = tx_ * s.y1, y2 = tx_ * (s.y2 + 1);
        const idx z1 = txy_ * s.z1, z2 = txy_ * (s.z2 + 1);
        const std::uint64_t* t = t_;
        return t[x2 + y2 + z2] - t[x1 + y2 + z2] - t[x2 + y1 + z2] + t[x1 + y1 + z2] -
               (t[x2 + y2 + z1] - t[x1 + y2 + z1] - t[x2 + y1 + z1] + t[x1 + y1 + z1]);
    }

    // The clusters of the freshly loaded work array (the table counted).
    // Without them (elements that equal the background in value but not in
    // bits, which a clean box would rewrite; counts beyond 32 bits; no memory
    // for the list) every box size is swept.
    void find_clusters()
    {
        clusters_.clear();
        clusters_known_ = false;
        const idx total = wx_ * wy_ * wz_;
        const std::uint64_t all = t_[txy_ * (wz_ + 1) - 1];
        if (double(total) >= 0x1p32 || all >> 32 != (all & 0xffffffffu))
            return;
        try {
            std::vector<std::uint8_t> seen(std::size_t(total), 0);
            std::vector<idx> todo;
            for (idx i = 0; i < total; ++i) {
                if (seen[std::size_t(i)] || w_[i] == b_)
                    continue;
                const idx x = i % wx_, y = i / wx_ % wy_, z = i / (wx_ * wy_);
                Span c{x, y, z, x, y, z};
                seen[std::size_t(i)] = 1;
                todo.push_back(i);
                while (!todo.empty()) {
                    const idx j = todo.back();
                    todo.pop_back();
                    const idx jx = j % wx_, jy = j / wx_ % wy_, jz = j / (wx_ * wy_);
                    c = {std::min(c.x1, jx), std::min(c.y1, jy), std::min(c.z1, jz),
                         std::max(c.x2, jx), std::max(c.y2, jy), std::max(c.z2, jz)};
                    for (idx nz = std::max<idx>(jz - 1, 0); nz <= std::min(jz + 1, wz_ - 1); ++nz)
                        for (idx ny = std::max<idx>(jy - 1, 0); ny <= std::min(jy + 1, wy_ - 1); ++ny)
                            for (idx nx = std::max<idx>(jx - 1, 0); nx <= std::min(jx + 1, wx_ - 1);
                                 ++nx) {
                                const idx k = at(nx, ny, nz);
                                if (!seen[std::size_t(k)] && !(w_[k] == b_)) {
                                    seen[std::size_t(k)] = 1;
                                    todo.push_back(k);
                                }
                            }
                }
                clusters_.push_back(c);
            }
            clusters_known_ = true;
        } catch (const std::bad_alloc&) {
            clusters_.clear();
        }
    }

    // The box size of the positions that follow (e = 1 in 2-D), whose corners
    // run over nx x ny x nz; false when no box of that size can change
    // anything.
    bool begin_size(idx h, idx l, idx e, idx nx, idx ny, idx nz)
    {
        h_ = h;
        l_ = l;
        ze_ = g_.volume ? e : 0;
        zi_ = g_.volume ? 1 : 0;
        counted_ = double(h + 1) * double(l + 1) * double(ze_ + 1) < 0x1p32;
        if (removals_ > 0)
            count();
        return !clusters_known_ || !counted_ || may_remove(nx, ny, nz);
    }

    // Whether a box around a remaining cluster has a clean shell and an
    // inside to rewrite. A cluster whose span holds nothing but background
    // has been removed and is dropped.
    bool may_remove(idx nx, idx ny, idx nz)
    {
        for (std::size_t i = 0; i < clusters_.size();) {
            const Span c = clusters_[i];
            if (std::uint32_t(sum(c)) == 0) {
                clusters_[i] = clusters_.back();
                clusters_.pop_back();
                continue;
            }
            ++i;
            // Corners of the boxes whose inside holds the span.
            const idx x1 = std::max<idx>(c.x2 - h_ + 1, 0), x2 = std::min(c.x1 - 1, nx - 1);
            const idx y1 = std::max<idx>(c.y2 - l_ + 1, 0), y2 = std::min(c.y1 - 1, ny - 1);
            const idx z1 = std::max<idx>(c.z2 - ze_ + zi_, 0), z2 = std::min(c.z1 - zi_, nz - 1);
            for (idx z0 = z1; z0 <= z2; ++z0)
                for (idx y0 = y1; y0 <= y2; ++y0)
                    for (idx x0 = x1; x0 <= x2; ++x0) {
                        const std::uint64_t inner = sum(inside(x0, y0, z0));
                        const std::uint64_t shell = sum(box(x0, y0, z0)) - inner;
                        if (std::uint32_t(shell) == 0 && inner >> 32)
                            return true;
                    }
        }
        return false;
    }

    Span box(idx x0, idx y0, idx z0) const { return {x0, y0, z0, x0 + h_, y0 + l_, z0 + ze_}; }

    Span inside(idx x0, idx y0, idx z0) const
    {
        return {x0 + 1, y0 + 1, z0 + zi_, x0 + h_ - 1, y0 + l_ - 1, z0 + ze_ - zi_};
    }

    void slab_sweep(idx nx, idx ny, idx nz)
    {
        const idx e = g_.volume ? ze_ : 1;
        for (idx z0 = 0; z0 < nz; ++z0) {
            bool slab_failed = false;
            for (idx y0 = 0; y0 < ny; ++y0) {
                bool row_failed = false;
                for (idx x0 = 0; x0 < nx; ++x0) {
                    if (remove(x0, y0, z0))
                        x0 += h_ - 1;
                    else
                        row_failed = true;
                }
                if (!row_failed)
                    y0 += l_ - 1;
                else
                    slab_failed = true;
            }
            if (!slab_failed)
                z0 += e - 1;
        }
    }

    // The box at (x0, y0, z0): when its shell is all background its inside
    // becomes background and the result is true.
    bool remove(idx x0, idx y0, idx z0)
    {
        if (!counted_) {
            if (!shell_read(x0, y0, z0))
                return false;
            fill(x0, y0, z0);
            return true;
        }
        const Span in = inside(x0, y0, z0);
        const std::uint64_t inner = sum(in);
        const std::uint64_t shell = sum(box(x0, y0, z0)) - inner;
        if (std::uint32_t(shell) != 0 && !(near_removal(x0, y0, z0) && shell_read(x0, y0, z0)))
            return false;
        if (inner >> 32)
            fill(x0, y0, z0);
        return true;
    }

    // Whether the box overlaps a removal the table does not show.
    bool near_removal(idx x0, idx y0, idx z0) const
    {
        if (removals_ > kRemovals)
            return true;
        const Span b = box(x0, y0, z0);
        for (int i = 0; i < removals_; ++i) {
            const Span& r = removed_[i];
            if (r.x1 <= b.x2 && b.x1 <= r.x2 && r.y1 <= b.y2 && b.y1 <= r.y2 && r.z1 <= b.z2 &&
                b.z1 <= r.z2)
                return true;
        }
        return false;
    }

    // The shell read element by element: x faces, y faces, z faces (3-D).
    // A NaN never equals b, so a shell holding one fails.
    bool shell_read(idx x0, idx y0, idx z0) const
    {
        const idx x1 = x0 + h_, y1 = y0 + l_, z1 = z0 + ze_;
        for (idx x : {x0, x1})
            for (idx z = z0; z <= z1; ++z)
                for (idx y = y0; y <= y1; ++y)
                    if (!(w_[at(x, y, z)] == b_))
                        return false;
        for (idx y : {y0, y1})
            for (idx z = z0; z <= z1; ++z)
                for (idx x = x0; x <= x1; ++x)
                    if (!(w_[at(x, y, z)] == b_))
                        return false;
        if (g_.volume)
            for (idx z : {z0, z1})
                for (idx y = y0; y <= y1; ++y)
                    for (idx x = x0; x <= x1; ++x)
                        if (!(w_[at(x, y, z)] == b_))
                            return false;
        return true;
    }

    // Writes the inside; an inside that changes is remembered as a removal.
    void fill(idx x0, idx y0, idx z0)
    {
        const Span in = inside(x0, y0, z0);
        bool changed = false;
        for (idx z = in.z1; z <= in.z2; ++z)
            for (idx y = in.y1; y <= in.y2; ++y)
                for (idx x = in.x1; x <= in.x2; ++x) {
                    double& v = w_[at(x, y, z)];
                    changed |= bits(v) != b_bits_;
                    v = b_;
                }
        if (!changed)
            return;
        if (removals_ < kRemovals)
            removed_[removals_] = in;
        ++removals_;
    }

    double* w_;
    std::uint64_t* t_;
    idx wx_, wy_, wz_;
    idx tx_, txy_;   // table row and plane strides
    const Geometry& g_;
    double b_ = 0.0;
    std::uint64_t b_bits_ = 0;
    // The current box size: extents, the z extent of its shell (0 in 2-D) and
    // the z offset of its inside (0 in 2-D); counted_ is false for boxes too
    // large for the table's 32-bit counts.
    idx h_ = 1, l_ = 1, ze_ = 0, zi_ = 0;
    bool counted_ = false;
    Span removed_[kRemovals];
    int removals_ = 0;
    std::vector<Span> clusters_;
    bool clusters_known_ = false;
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

std::size_t table_size(const Geometry& g)
{
    std::size_t r = 0;
    if (g.m > SIZE_MAX - 3 || g.n > SIZE_MAX - 3 || g.p > SIZE_MAX - 3)
        return 0;
    if (!mul(g.m + 3, g.n + 3, r) || !mul(r, g.volume ? g.p + 3 : 2, r))
        return 0;
    return r > std::size_t(std::numeric_limits<idx>::max()) / sizeof(std::uint64_t) ? 0 : r;
}

Check check(const Geometry& g, int cldiam)
{
    std::size_t voxels = 0;
    if (!mul(g.m, g.n, voxels) || !mul(voxels, g.p, voxels) || !mul(voxels, g.volumes, voxels))
        return Check::size_overflow;
    if (voxels == 0)
        return Check::empty;
    const auto c = std::size_t(cldiam < 0 ? 0 : cldiam);
    const Check fits = work_size(g) && table_size(g) ? Check::ok : Check::size_overflow;
    if (!g.volume)
        return c > g.m || c > g.n ? Check::too_big : fits;
    if (c > g.m || c > g.n)
        return Check::xy_too_big;
    if (c > g.p)
        return Check::z_too_big;
    return fits;
}

void sieve(const double* data, double* out, double* work, std::uint64_t* table,
           const Geometry& g, int cldiam, double background, Observer& obs)
{
    Work w(work, table, g);
    const std::size_t per_volume = g.m * g.n * g.p;
    const double share = 1.0 / double(g.volumes);
    for (std::size_t v = 0; v < g.volumes; ++v) {
        w.load(data + v * per_volume, background);
        if (g.volume)
            w.sweep_3d(cldiam, obs, double(v) * share, share);
        else
            w.sweep_2d(cldiam);
        w.store(out + v * per_volume);
    }
}

} // namespace blobsieve
