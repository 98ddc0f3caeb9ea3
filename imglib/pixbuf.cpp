// Pixel buffer operations on planes of signed 16-bit values and the shared
// data range that the readers leave behind.
#include "pixbuf.h"

#include "carry.h"
#include "console_out.h"
#include "vectorize.h"

#include <cmath>
#include <cstdio>
#include <cstring>

thread_local constinit int Dmin = 0, Dmax = 0;
thread_local constinit bool echo_range = true;
[[maybe_unused]] const bool dmin_carried = carry_per_thread([]() -> int& { return Dmin; });
[[maybe_unused]] const bool dmax_carried = carry_per_thread([]() -> int& { return Dmax; });
[[maybe_unused]] const bool echo_carried = carry_per_thread([]() -> bool& { return echo_range; });

namespace {

// Voxels converted at a time where a buffer is converted in place: each
// block is copied aside first, so that the conversion loop reads and writes
// separate arrays and becomes vector code.
constexpr long kBlock = 512;

// Bytes to 16-bit values in place, block by block from the last, so that no
// result lands on a byte not yet read.
VECTOR_CLONES void widen_bytes_in_place(unsigned char* p, long count)
{
    uint8_t in[kBlock];
    int16_t out[kBlock];
    for (long end = count; end > 0; end -= kBlock) {
        const long from = end > kBlock ? end - kBlock : 0;
        const long nb = end - from;
        std::memcpy(in, p + from, static_cast<std::size_t>(nb));
        for (long i = 0; i < nb; ++i) out[i] = in[i];
        std::memcpy(p + 2 * from, out, static_cast<std::size_t>(nb) * 2);
    }
}

// Low 16 bits of 32-bit little-endian voxels in place, block by block from the
// first: result i (bytes 2i, 2i+1) never reaches voxel i+1 (from byte 4i+4).
VECTOR_CLONES void low_words_in_place(unsigned char* p, long count)
{
    uint32_t in[kBlock];
    int16_t out[kBlock];
    for (long from = 0; from < count; from += kBlock) {
        const long nb = count - from < kBlock ? count - from : kBlock;
        std::memcpy(in, p + 4 * from, static_cast<std::size_t>(nb) * 4);
        for (long i = 0; i < nb; ++i) out[i] = static_cast<int16_t>(static_cast<uint16_t>(in[i] & 0xFFFFu));
        std::memcpy(p + 2 * from, out, static_cast<std::size_t>(nb) * 2);
    }
}

} // namespace

long widen_buf(void* buf, long count, int& bytes_per_voxel)
{
    auto* p = static_cast<unsigned char*>(buf);
    const int b = bytes_per_voxel;
    if (b == 2) return 0;
    if (b < 2)
        widen_bytes_in_place(p, count);
    else if (b == 4)
        low_words_in_place(p, count);
    else
        return -1;
    bytes_per_voxel = 2;
    return count;
}

VECTOR_CLONES void widen_into(const uint8_t* src, int16_t* dst, long count)
{
    for (long i = 0; i < count; ++i) dst[i] = src[i];
}

// The range loop of either voxel type, inlined into each run-time form.
template <class V>
[[gnu::always_inline]] inline int range_of(const V* buf, long count, int& mn, int& mx)
{
    if (count <= 0) return -1;
    int lo = buf[0], hi = buf[0];
    for (long i = 1; i < count; ++i) {
        const int v = buf[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    mn = lo;
    mx = hi;
    return hi;
}

VECTOR_CLONES int range_buf(const int16_t* buf, long count, int& mn, int& mx) { return range_of(buf, count, mn, mx); }

VECTOR_CLONES int range_buf(const uint8_t* buf, long count, int& mn, int& mx) { return range_of(buf, count, mn, mx); }

int show_range(const int16_t* buf, long count)
{
    range_buf(buf, count, Dmin, Dmax);
    if (echo_range) con_printf("Min(%d) Max(%d) ", Dmin, Dmax);
    return 0;
}

int show_range(const uint8_t* buf, long count)
{
    range_buf(buf, count, Dmin, Dmax);
    if (echo_range) con_printf("Min(%d) Max(%d) ", Dmin, Dmax);
    return 0;
}

VECTOR_CLONES int clip_buf(const int16_t* src, uint8_t* dst, long count, int lower, int upper)
{
    for (long i = 0; i < count; ++i) {
        const int v = src[i];
        dst[i] = static_cast<uint8_t>(v >= upper ? upper : v <= lower ? lower : v);
    }
    return 0;
}
