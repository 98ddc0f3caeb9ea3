// Slice transforms of slicestack and the series values gathered while
// stacking: extremes, plane spacing, and the scaling of 8-bit output.
#pragma once

#include <cstdint>

namespace slicestack {

// Halves a wid x hgt slice in place, keeping the values of the even rows and
// columns (from 0). The halved dimensions are wid / 2 and hgt / 2: of an odd
// size the last row or column is dropped, so the slice matches them.
void compress_buf(int16_t* buf, int& wid, int& hgt);
// Mirrors every row: column c takes column wid - 1 - c.
void flip_lr(int16_t* buf, int wid, int hgt);
// Mirrors the rows: row r takes row hgt - 1 - r.
void flip_tb(int16_t* buf, int wid, int hgt);

// Extremes and plane spacing of the slices stacked so far.
struct Series {
    int slices = 0;
    int glmax = 0, glmin = 0;
    double spacing_cm = 0.0; // first slice: its position; then the distance of the first two
    void add(int dmin, int dmax, double position_cm);
};

// 8-bit output of count values: v x scale + 0.5 truncated toward zero, limited
// to 0..255. mn and mx receive the extremes before the limit.
void scale_bytes(const int16_t* src, long count, double scale, uint8_t* dst, int& mn, int& mx);

} // namespace slicestack
