// Box sweeps of blobsieve. The order of box sizes and positions is part of
// the result: a removal turns voxels into background, which can complete the
// shell of a later box.
//
// Shells are tested a row of positions at a time on bit masks, one bit per
// element, 64 positions to a word: a box's shell holds foreground exactly
// where its faces do, and each face is an OR of rows over the box's y and z
// extents (kept per box size and mended after each removal) and of bits over
// its x extent (shifts). A row's walk then steps from failure to failure and
// from possible removal to possible removal instead of position by position.
// A removal at x0 changes only elements below x0 + h, which no later box of
// the same row reaches, so a row's masks, made when the walk enters it, hold
// for the whole row.
//
// Most box sizes change nothing, and are passed over: a clean shell holds no
// foreground, and any path of neighbours (26 around each element) from its
// inside to its outside crosses it, so a box removes whole clusters, and only
// clusters whose bounding span fits its inside. A size is swept only when a
// remaining cluster fits it.
#include "sieve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace blobsieve {

namespace {

using idx = std::ptrdiff_t;
using word = std::uint64_t;

constexpr double kDiamLimit = 1 << 30;
constexpr int kWordBits = 64;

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

// Padded extents of one image or volume: the data with a border of one
// element on each side (none in z for an image), and the words of a mask row.
struct Padded {
    std::size_t wx, wy, wz, words;

    explicit Padded(const Geometry& g)
        : wx(g.m + 2), wy(g.n + 2), wz(g.volume ? g.p + 2 : 1),
          words((g.m + 2 + kWordBits - 1) / kWordBits)
    {}
};

// Masks: not background and bits other than the background's; per box size
// the z windows of the shell and of the inside, the y windows of those, the
// y window of the z faces; and three row buffers for a walk.
constexpr std::size_t kMasks = 7;
constexpr std::size_t kRowBuffers = 3;

// An OR of rows of `src`: row (y0, z0) of the mask covers the rows y0 + oy ..
// y0 + oy + ly - 1 and z0 + oz .. z0 + oz + lz - 1 of src. Only rows with
// y0 < ny and z0 < nz are kept.
struct Window {
    word* dst = nullptr;
    const word* src = nullptr;
    idx oy = 0, ly = 1, oz = 0, lz = 1;
    idx ny = 0, nz = 0;
};

class Work {
public:
    Work(double* out, word* mem, const Geometry& g) : out_(out), g_(g), pad_(g)
    {
        wx_ = idx(pad_.wx);
        wy_ = idx(pad_.wy);
        wz_ = idx(pad_.wz);
        words_ = idx(pad_.words);
        const idx plane = words_ * wy_ * wz_;
        a_ = mem;
        d_ = a_ + plane;
        az_.dst = d_ + plane;
        dz_.dst = az_.dst + plane;
        ay_.dst = dz_.dst + plane;
        ayz_.dst = ay_.dst + plane;
        dyz_.dst = ayz_.dst + plane;
        faces_ = dyz_.dst + plane;
        fail_ = faces_ + words_;
        inner_ = fail_ + words_;
    }

    // Builds the masks of the volume now in out.
    void load(double b)
    {
        b_ = b;
        b_bits_ = bits(b);
        const bool border_a = !(0.0 == b), border_d = bits(0.0) != b_bits_;
        const idx z1 = g_.volume ? 1 : 0;
        bool same = true;   // not background exactly where the bits differ
        for (idx z = 0; z < wz_; ++z)
            for (idx y = 0; y < wy_; ++y) {
                word* ra = row(a_, y, z);
                word* rd = row(d_, y, z);
                std::fill(ra, ra + words_, 0);
                std::fill(rd, rd + words_, 0);
                const bool border = y == 0 || y == wy_ - 1 || (g_.volume && (z == 0 || z == wz_ - 1));
                for (idx x = 0; x < wx_; ++x) {
                    bool a = border_a, d = border_d;
                    if (!border && x > 0 && x < wx_ - 1) {
                        const double v = out_[element(x, y, z - z1)];
                        a = !(v == b);
                        d = bits(v) != b_bits_;
                        same &= a == d;
                    }
                    ra[x / kWordBits] |= word(a) << (x % kWordBits);
                    rd[x / kWordBits] |= word(d) << (x % kWordBits);
                }
            }
        find_clusters(same);
        e_ = 0;
    }

    // 2-D: every box extent h x l up to cldiam + 1, rows of positions.
    // Extent 1 leaves no inside, so those sizes are passed over.
    void sweep_2d(int cldiam)
    {
        const idx lim = idx(cldiam) + 1;
        for (idx h = 2; h <= lim; ++h)
            for (idx l = 2; l <= lim; ++l)
                if (begin_size(h, l, 1))
                    slab_sweep();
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
            obs.progress(done + share * double(float(e - 1) / float(ez)));
            for (idx h = 1; h <= ex; ++h) {
                obs.progress(done + share * double((float(e - 1) + float(h - 1) / float(ex)) /
                                                   float(ez)));
                if (h == 1 || e == 1)
                    continue;
                for (idx l = 2; l <= ey; ++l)
                    if (begin_size(h, l, e))
                        slab_sweep();
            }
            obs.completed(100.0 * double(e) / double(ez));
        }
    }

private:
    struct Span {
        idx x1, y1, z1, x2, y2, z2;   // inclusive, padded coordinates
    };
    struct Run {
        idx x1, x2, y, z;   // x1 .. x2 of row (y, z)
    };

    static idx at_least_1(idx v) { return v < 2 ? 1 : v; }

    word* row(word* mask, idx y, idx z) const { return mask + words_ * (y + wy_ * z); }
    const word* row(const word* mask, idx y, idx z) const
    {
        return mask + words_ * (y + wy_ * z);
    }

    // Index into out of data element (x, y, z) at padded x, y and data z.
    std::size_t element(idx x, idx y, idx z) const
    {
        return std::size_t((x - 1) + idx(g_.m) * ((y - 1) + idx(g_.n) * z));
    }

    static bool bit(const word* r, idx x) { return r[x / kWordBits] >> (x % kWordBits) & 1; }

    // The first x in [x, end) whose bit is `value`, or end.
    static idx next(const word* r, idx x, idx end, bool value)
    {
        const word flip = value ? 0 : ~word(0);
        while (x < end) {
            const word w = (r[x / kWordBits] ^ flip) >> (x % kWordBits);
            if (w)
                return std::min(end, x + idx(__builtin_ctzll(w)));
            x = (x / kWordBits + 1) * kWordBits;
        }
        return end;
    }

    // Clears bits x1 .. x2 of r (x1 <= x2).
    static void clear_bits(word* r, idx x1, idx x2)
    {
        for (idx i = x1 / kWordBits; i <= x2 / kWordBits; ++i) {
            const idx lo = std::max(x1 - i * kWordBits, idx(0));
            const idx hi = std::min(x2 - i * kWordBits, idx(kWordBits - 1));
            r[i] &= ~((~word(0) >> (kWordBits - 1 - (hi - lo))) << lo);
        }
    }

    // dst |= src shifted toward lower x by s bits.
    void or_shifted(word* dst, const word* src, idx s) const
    {
        const idx q = s / kWordBits, r = s % kWordBits;
        for (idx i = 0; i + q < words_; ++i) {
            word w = src[i + q] >> r;
            if (r && i + q + 1 < words_)
                w |= src[i + q + 1] << (kWordBits - r);
            dst[i] |= w;
        }
    }

    // r becomes the OR of bits x .. x + len - 1 at each x (len >= 1), by doubling.
    void x_window(word* r, idx len) const
    {
        idx have = 1;
        while (have * 2 <= len) {
            or_shifted(r, r, have);
            have *= 2;
        }
        if (have < len)
            or_shifted(r, r, len - have);
    }

    // Recomputes the rows of w with y0 in [y_lo, y_hi] and z0 in [z_lo, z_hi]
    // (clipped), words w_lo .. w_hi.
    void compute(const Window& w, idx y_lo, idx y_hi, idx z_lo, idx z_hi, idx w_lo, idx w_hi) const
    {
        y_lo = std::max<idx>(y_lo, 0);
        z_lo = std::max<idx>(z_lo, 0);
        y_hi = std::min(y_hi, w.ny - 1);
        z_hi = std::min(z_hi, w.nz - 1);
        for (idx z0 = z_lo; z0 <= z_hi; ++z0)
            for (idx y0 = y_lo; y0 <= y_hi; ++y0) {
                word* d = row(w.dst, y0, z0);
                for (idx i = w_lo; i <= w_hi; ++i)
                    d[i] = 0;
                for (idx z = z0 + w.oz; z < z0 + w.oz + w.lz; ++z)
                    for (idx y = y0 + w.oy; y < y0 + w.oy + w.ly; ++y) {
                        const word* s = row(w.src, y, z);
                        for (idx i = w_lo; i <= w_hi; ++i)
                            d[i] |= s[i];
                    }
            }
    }

    void compute_all(const Window& w) const { compute(w, 0, w.ny - 1, 0, w.nz - 1, 0, words_ - 1); }

    // Widens the y window of w to ly rows, keeping its rows below ny.
    void widen(Window& w, idx ly, idx ny) const
    {
        for (idx z0 = 0; z0 < w.nz; ++z0)
            for (idx y0 = 0; y0 < ny; ++y0) {
                word* d = row(w.dst, y0, z0);
                for (idx z = z0 + w.oz; z < z0 + w.oz + w.lz; ++z)
                    for (idx y = y0 + w.oy + w.ly; y < y0 + w.oy + ly; ++y) {
                        const word* s = row(w.src, y, z);
                        for (idx i = 0; i < words_; ++i)
                            d[i] |= s[i];
                    }
            }
        w.ly = ly;
        w.ny = ny;
    }

    // After src of w changed in rows [y1, y2] x [z1, z2], words w_lo .. w_hi:
    // mends the rows of w that cover them and returns their range.
    Span mend(const Window& w, const Span& c, idx w_lo, idx w_hi) const
    {
        const Span r{0, c.y1 - w.oy - w.ly + 1, c.z1 - w.oz - w.lz + 1, 0, c.y2 - w.oy, c.z2 - w.oz};
        compute(w, r.y1, r.y2, r.z1, r.z2, w_lo, w_hi);
        return r;
    }

    // The clusters of the freshly loaded masks. Without them (elements that
    // equal the background in value but not in bits, which a clean box would
    // rewrite; no memory for the list) every box size is swept.
    void find_clusters(bool same)
    {
        clusters_.clear();
        clusters_known_ = false;
        if (!same)
            return;
        // The elements not yet reached, in the memory of a window that is
        // made afresh before the first sweep. The search goes by runs of
        // elements along x.
        word* left = ayz_.dst;
        std::copy(a_, a_ + words_ * wy_ * wz_, left);
        try {
            std::vector<Run> todo;
            // Takes the run through element x of row (y, z); returns its end.
            const auto take = [&](idx x, idx y, idx z) {
                word* r = row(left, y, z);
                idx x1 = x;
                while (x1 > 0 && bit(r, x1 - 1))
                    --x1;
                const idx x2 = next(r, x, wx_, false) - 1;
                clear_bits(r, x1, x2);
                todo.push_back({x1, x2, y, z});
                return x2;
            };
            for (idx z = 0; z < wz_; ++z)
                for (idx y = 0; y < wy_; ++y) {
                    const word* r = row(left, y, z);
                    for (idx x = next(r, 0, wx_, true); x < wx_; x = next(r, x + 1, wx_, true)) {
                        Span c{x, y, z, x, y, z};
                        take(x, y, z);
                        while (!todo.empty()) {
                            const Run j = todo.back();
                            todo.pop_back();
                            c = {std::min(c.x1, j.x1), std::min(c.y1, j.y), std::min(c.z1, j.z),
                                 std::max(c.x2, j.x2), std::max(c.y2, j.y), std::max(c.z2, j.z)};
                            const idx lo = std::max<idx>(j.x1 - 1, 0), end = std::min(j.x2 + 2, wx_);
                            for (idx nz = std::max<idx>(j.z - 1, 0); nz <= std::min(j.z + 1, wz_ - 1);
                                 ++nz)
                                for (idx ny = std::max<idx>(j.y - 1, 0);
                                     ny <= std::min(j.y + 1, wy_ - 1); ++ny) {
                                    const word* nr = row(left, ny, nz);
                                    idx p = next(nr, lo, end, true);
                                    while (p < end)
                                        p = next(nr, take(p, ny, nz) + 1, end, true);
                                }
                        }
                        clusters_.push_back(c);
                    }
                }
            clusters_known_ = true;
        } catch (const std::bad_alloc&) {
            clusters_.clear();
        }
    }

    // The box size of the positions that follow (e = 1 in 2-D); false when
    // no box of that size can change anything. Otherwise its masks are made.
    bool begin_size(idx h, idx l, idx e)
    {
        h_ = h;
        l_ = l;
        ze_ = g_.volume ? e : 0;
        zi_ = g_.volume ? 1 : 0;
        nx_ = at_least_1(wx_ - h);
        ny_ = at_least_1(wy_ - l);
        nz_ = g_.volume ? at_least_1(wz_ - e) : 1;
        if (clusters_known_ && !any_cluster_fits())
            return false;
        if (e != e_) {
            // z windows: the shell's z0 .. z0 + e, the inside's z0 + 1 .. z0 + e - 1.
            e_ = e;
            az_ = {az_.dst, a_, 0, 1, 0, ze_ + 1, wy_, nz_};
            dz_ = {dz_.dst, d_, 0, 1, zi_, ze_ - 2 * zi_ + 1, wy_, nz_};
            compute_all(az_);
            compute_all(dz_);
            windows_l_ = 0;
        }
        // y windows: the x faces' y0 .. y0 + l, the inside's y0 + 1 .. y0 + l - 1,
        // the z faces' y0 .. y0 + l (3-D). Within an x extent l only grows, and
        // the windows of the last size swept (mended since) grow with it.
        if (windows_l_ && l >= windows_l_) {
            widen(ayz_, l + 1, ny_);
            widen(dyz_, l - 1, ny_);
            if (g_.volume)
                widen(ay_, l + 1, ny_);
        } else {
            ayz_ = {ayz_.dst, az_.dst, 0, l + 1, 0, 1, ny_, nz_};
            dyz_ = {dyz_.dst, dz_.dst, 1, l - 1, 0, 1, ny_, nz_};
            compute_all(ayz_);
            compute_all(dyz_);
            if (g_.volume) {
                ay_ = {ay_.dst, a_, 0, l + 1, 0, 1, ny_, wz_};
                compute_all(ay_);
            }
        }
        windows_l_ = l;
        return true;
    }

    // Whether a remaining cluster fits the inside of a box of the current
    // size; clusters removed by earlier sizes are dropped first.
    bool any_cluster_fits()
    {
        if (removed_) {
            removed_ = false;
            std::erase_if(clusters_, [&](const Span& c) { return gone(c); });
        }
        for (const Span& c : clusters_) {
            // Corners of the boxes whose inside holds the span.
            const idx x1 = std::max<idx>(c.x2 - h_ + 1, 0), x2 = std::min(c.x1 - 1, nx_ - 1);
            const idx y1 = std::max<idx>(c.y2 - l_ + 1, 0), y2 = std::min(c.y1 - 1, ny_ - 1);
            const idx z1 = std::max<idx>(c.z2 - ze_ + zi_, 0), z2 = std::min(c.z1 - zi_, nz_ - 1);
            if (x1 <= x2 && y1 <= y2 && z1 <= z2)
                return true;
        }
        return false;
    }

    // Whether the span holds no foreground any more.
    bool gone(const Span& c) const
    {
        for (idx z = c.z1; z <= c.z2; ++z)
            for (idx y = c.y1; y <= c.y2; ++y)
                if (next(row(a_, y, z), c.x1, c.x2 + 1, true) <= c.x2)
                    return false;
        return true;
    }

    void slab_sweep()
    {
        const idx e = g_.volume ? ze_ : 1;
        for (idx z0 = 0; z0 < nz_; ++z0) {
            bool slab_failed = false;
            for (idx y0 = 0; y0 < ny_; ++y0) {
                if (!walk_row(y0, z0))
                    y0 += l_ - 1;
                else
                    slab_failed = true;
            }
            if (!slab_failed)
                z0 += e - 1;
        }
    }

    // The boxes of row (y0, z0) in order: a clean one is removed and the walk
    // jumps past it. True when a box tested failed.
    bool walk_row(idx y0, idx z0)
    {
        // Failures: the x faces at x0 and x0 + h; the y and z faces over x0 .. x0 + h.
        const word* ayz = row(ayz_.dst, y0, z0);
        const word* sides[] = {row(az_.dst, y0, z0), row(az_.dst, y0 + l_, z0),
                               g_.volume ? row(ay_.dst, y0, z0) : nullptr,
                               g_.volume ? row(ay_.dst, y0, z0 + ze_) : nullptr};
        for (idx i = 0; i < words_; ++i)
            faces_[i] = sides[0][i] | sides[1][i] | (sides[2] ? sides[2][i] | sides[3][i] : 0);
        x_window(faces_, h_ + 1);
        for (idx i = 0; i < words_; ++i)
            fail_[i] = faces_[i] | ayz[i];
        or_shifted(fail_, ayz, h_);
        // Insides x0 + 1 .. x0 + h - 1 that hold bits other than the background's.
        const word* dyz = row(dyz_.dst, y0, z0);
        std::fill(inner_, inner_ + words_, 0);
        or_shifted(inner_, dyz, 1);
        x_window(inner_, h_ - 1);

        bool failed = false;
        idx x0 = 0;
        while (x0 < nx_) {
            if (bit(fail_, x0)) {
                // Every position up to the next clean one is tested and fails.
                failed = true;
                x0 = next(fail_, x0, nx_, false);
                continue;
            }
            // A run of clean positions, tested every h from x0.
            const idx end = next(fail_, x0, nx_, true);
            for (idx p = next(inner_, x0, end, true); p < end; p = next(inner_, p + 1, end, true))
                if ((p - x0) % h_ == 0)
                    fill(p, y0, z0);
            x0 += (end - x0 + h_ - 1) / h_ * h_;
        }
        return failed;
    }

    // Writes the inside of the box at (x0, y0, z0) and mends the masks.
    void fill(idx x0, idx y0, idx z0)
    {
        const Span in{x0 + 1, y0 + 1, z0 + zi_, x0 + h_ - 1, y0 + l_ - 1, z0 + ze_ - zi_};
        const idx z1 = g_.volume ? 1 : 0;
        const idx w_lo = in.x1 / kWordBits, w_hi = in.x2 / kWordBits;
        for (idx z = in.z1; z <= in.z2; ++z)
            for (idx y = in.y1; y <= in.y2; ++y) {
                double* dst = out_ + element(in.x1, y, z - z1);
                for (idx x = 0; x <= in.x2 - in.x1; ++x)
                    dst[x] = b_;
                clear_bits(row(a_, y, z), in.x1, in.x2);
                clear_bits(row(d_, y, z), in.x1, in.x2);
            }
        const Span z_rows = mend(az_, in, w_lo, w_hi);
        const Span dz_rows = mend(dz_, in, w_lo, w_hi);
        mend(ayz_, z_rows, w_lo, w_hi);
        mend(dyz_, dz_rows, w_lo, w_hi);
        if (g_.volume)
            mend(ay_, in, w_lo, w_hi);
        removed_ = true;
    }

    double* out_;
    const Geometry& g_;
    Padded pad_;
    idx wx_ = 0, wy_ = 0, wz_ = 0, words_ = 0;
    word* a_;   // not background
    word* d_;   // bits other than the background's
    Window az_, dz_, ay_, ayz_, dyz_;
    word* faces_;
    word* fail_;
    word* inner_;
    double b_ = 0.0;
    std::uint64_t b_bits_ = 0;
    // The current box size: extents, the z extent of its shell (0 in 2-D),
    // the z offset of its inside (0 in 2-D), the corners' ranges, and the z
    // extent and y extent the windows were made for (0: none).
    idx h_ = 1, l_ = 1, ze_ = 0, zi_ = 0, nx_ = 1, ny_ = 1, nz_ = 1, e_ = 0, windows_l_ = 0;
    bool removed_ = false;   // a removal since the clusters were last checked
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

std::size_t mask_size(const Geometry& g)
{
    if (g.m > SIZE_MAX - 2 * kWordBits || g.n > SIZE_MAX - 2 || g.p > SIZE_MAX - 2)
        return 0;
    const Padded pad(g);
    std::size_t elements = 0, rows = 0, r = 0;
    // Elements are indexed as signed numbers by the cluster search.
    if (!mul(pad.wx, pad.wy, elements) || !mul(elements, pad.wz, elements) ||
        elements > std::size_t(std::numeric_limits<idx>::max()))
        return 0;
    if (!mul(pad.wy, pad.wz, rows) || !mul(rows, kMasks, r) || r > SIZE_MAX - kRowBuffers ||
        !mul(r + kRowBuffers, pad.words, r))
        return 0;
    return r > std::size_t(std::numeric_limits<idx>::max()) / sizeof(word) ? 0 : r;
}

Check check(const Geometry& g, int cldiam)
{
    std::size_t voxels = 0;
    if (!mul(g.m, g.n, voxels) || !mul(voxels, g.p, voxels) || !mul(voxels, g.volumes, voxels))
        return Check::size_overflow;
    if (voxels == 0)
        return Check::empty;
    const auto c = std::size_t(cldiam < 0 ? 0 : cldiam);
    const Check fits = mask_size(g) ? Check::ok : Check::size_overflow;
    if (!g.volume)
        return c > g.m || c > g.n ? Check::too_big : fits;
    if (c > g.m || c > g.n)
        return Check::xy_too_big;
    if (c > g.p)
        return Check::z_too_big;
    return fits;
}

void sieve(const double* data, double* out, std::uint64_t* masks, const Geometry& g, int cldiam,
           double background, Observer& obs)
{
    const std::size_t per_volume = g.m * g.n * g.p;
    const double share = 1.0 / double(g.volumes);
    std::copy(data, data + per_volume * g.volumes, out);
    for (std::size_t v = 0; v < g.volumes; ++v) {
        Work vol(out + v * per_volume, masks, g);
        vol.load(background);
        if (g.volume)
            vol.sweep_3d(cldiam, obs, double(v) * share, share);
        else
            vol.sweep_2d(cldiam);
    }
}

} // namespace blobsieve
