// Pixel buffer operations on planes of signed 16-bit values, the shared data
// range, and the byte-order and padding utilities of the converters.
#pragma once

#include <cstdint>

#include "ondisk.h"

// Range of the plane measured last by show_range.
extern thread_local constinit int Dmin, Dmax;
// Trace switch of the readers; on when a program starts.
extern thread_local constinit bool echo_range;

// Widens count voxels of bytes_per_voxel (1, 2 or 4) bytes in place to 16-bit
// values; buf must hold count x 2 bytes. Returns count (0 when nothing
// changed for 2 bytes), or -1 for any other width.
long widen_buf(void* buf, long count, int& bytes_per_voxel);
// Widens count bytes of src to 16-bit values 0..255 in dst (separate buffers).
void widen_into(const uint8_t* src, int16_t* dst, long count);
// Smallest and largest of count values; returns the largest, or -1 when count <= 0.
int range_buf(const int16_t* buf, long count, int& mn, int& mx);
int range_buf(const uint8_t* buf, long count, int& mn, int& mx);
// range_buf into Dmin/Dmax, echoed as "Min(%d) Max(%d) " when echo_range is on.
int show_range(const int16_t* buf, long count);
int show_range(const uint8_t* buf, long count);
// Clips count 16-bit values into bytes between lower and upper.
int clip_buf(const int16_t* src, uint8_t* dst, long count, int lower, int upper);
// A double stored as a signed 16-bit value: truncated toward zero, NaN gives 0,
// a value beyond the range gives the nearest end of it. Inline and without
// branches: it runs once per voxel in every conversion, and loops that call
// it become vector code.
inline int16_t to_short(double v)
{
    v = v == v ? v : 0.0;
    v = v < 32767.0 ? v : 32767.0;
    v = v > -32768.0 ? v : -32768.0;
    return static_cast<int16_t>(static_cast<int32_t>(v)); // in range: truncated toward zero
}

// A double stored as an int: truncated toward zero, NaN gives 0, a value
// beyond the range gives the nearest end of it.
inline int to_int(double v)
{
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

// Exchanges the bytes of every 16-bit word; an odd count ends the program.
void swap_bytes(const void* src, void* dst, long count);
// Reverses n (at most 4) bytes in place: 0, or -1.
int inv_bytes(void* buf, int n);
// Centres the w x h image src in the pw x ph image dst, border = value: 0, or -1.
int padXY_buf(const int16_t* src, int16_t* dst, int w, int h, int pw, int ph, int16_t value);
