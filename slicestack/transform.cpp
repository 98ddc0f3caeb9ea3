/*
 * Works in place on row-major 16-bit slices, halving or mirroring them, gathers series extremes
 * and plane spacing one slice at a time, and scales 16-bit values into bytes for 8-bit output.
 */
#include "transform.h"

#include <algorithm>
#include <cmath>

#include "pixbuf.h"

namespace slicestack {

void compress_buf(int16_t* buf, int& wid, int& hgt)
{
    // Example: 5 x 3 becomes 2 x 1, keeping pixels 0 and 2 of row 0; the last row and column drop.
    const int w = wid / 2, h = hgt / 2;
    long o = 0;
    // Output index o never passes input index 2r * wid + 2c, so in place is safe.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) buf[o++] = buf[static_cast<long>(2 * r) * wid + 2 * c];
    wid = w;
    hgt = h;
}

void flip_lr(int16_t* buf, int wid, int hgt)
{
    for (int r = 0; r < hgt; ++r) std::reverse(buf + static_cast<long>(r) * wid, buf + static_cast<long>(r + 1) * wid);
}

void flip_tb(int16_t* buf, int wid, int hgt)
{
    for (int top = 0, bottom = hgt - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(buf + static_cast<long>(top) * wid, buf + static_cast<long>(top + 1) * wid,
                         buf + static_cast<long>(bottom) * wid);
}

void Series::add(int dmin, int dmax, double position_cm)
{
    if (slices == 0) {
        glmax = dmax;
        glmin = dmin;
        spacing_cm = position_cm;
    } else {
        glmax = std::max(glmax, dmax);
        glmin = std::min(glmin, dmin);
        // The second slice turns the stored position into a distance: positions 2.5 and 2.0 give
        // 0.5; later slices leave it.
        if (slices == 1) spacing_cm = std::fabs(position_cm - spacing_cm);
    }
    ++slices;
}

void scale_bytes(const int16_t* src, long count, double scale, uint8_t* dst, int& mn, int& mx)
{
    for (long i = 0; i < count; ++i) {
        // Example with scale 0.5: 300 gives trunc(150.5) = 150; -3 gives -1, stored as 0 while mn
        // records -1.
        const int v = to_int(src[i] * scale + 0.5);
        if (i == 0 || v < mn) mn = v;
        if (i == 0 || v > mx) mx = v;
        dst[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

} // namespace slicestack
