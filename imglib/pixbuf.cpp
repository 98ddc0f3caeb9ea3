// Pixel buffer operations on planes of signed 16-bit values and the shared
// data range that the readers leave behind.
#include "pixbuf.h"

#include <cmath>
#include <cstdio>
#include <cstring>

int Dmin = 0, Dmax = 0;
bool echo_range = true;

long widen_buf(void* buf, long count, int& bytes_per_voxel)
{
    auto* p = static_cast<unsigned char*>(buf);
    const int b = bytes_per_voxel;
    if (b == 2) return 0;
    if (b < 2) {
        // Backwards, so that each 2-byte result lands on bytes already read.
        for (long i = count - 1; i >= 0; --i) {
            const int16_t v = p[i];
            std::memcpy(p + 2 * i, &v, sizeof v);
        }
    } else if (b == 4) {
        // Forwards: result i (bytes 2i, 2i+1) never reaches voxel i+1 (from 4i+4).
        for (long i = 0; i < count; ++i) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, sizeof w);
            const auto v = static_cast<int16_t>(static_cast<uint16_t>(w & 0xFFFFu));
            std::memcpy(p + 2 * i, &v, sizeof v);
        }
    } else {
        return -1;
    }
    bytes_per_voxel = 2;
    return count;
}

int range_buf(const int16_t* buf, long count, int& mn, int& mx)
{
    if (count <= 0) return -1;
    int lo = buf[0], hi = buf[0];
    for (long i = 1; i < count; ++i) {
        if (buf[i] < lo) lo = buf[i];
        if (buf[i] > hi) hi = buf[i];
    }
    mn = lo;
    mx = hi;
    return hi;
}

int show_range(const int16_t* buf, long count)
{
    range_buf(buf, count, Dmin, Dmax);
    if (echo_range) std::printf("Min(%d) Max(%d) ", Dmin, Dmax);
    return 0;
}

int clip_buf(const int16_t* src, uint8_t* dst, long count, int lower, int upper)
{
    for (long i = 0; i < count; ++i) {
        int v = src[i];
        if (v >= upper)
            v = upper;
        else if (v <= lower)
            v = lower;
        dst[i] = static_cast<uint8_t>(v);
    }
    return 0;
}

int16_t to_short(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v); // in range: truncation toward zero
}
