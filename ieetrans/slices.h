// ieetrans output slices: names, the slice writer and its 8-bit conversion.
#pragma once

#include <cstdint>
#include <string>

// Slice name table size: one entry per base-62 plane digit.
constexpr int SLICE_TABLE = 62;

// Slice of a plane and frame: "<dir><base><p><f>.sav" for types '1' and '3',
// "<base><p><f>.img" for type '2'. Empty when plane or frame has no digit.
std::string slice_name(char type, const std::string& dir, const std::string& base, int plane, int frame);

// 8-bit conversion of n values with the slice extremes dmin and dmax: a value
// above 0 becomes v x 255 / dmax + 0.5 truncated (at most 255), others 0.
// dmin and dmax are changed to the extremes of the result as ieetrans
// records them.
void to_8bit(const int16_t* v, uint8_t* out, long n, int& dmin, int& dmax);

// Writes the current image (img_buf, imhdr, Dmin/Dmax) as the slice file name
// of output type '1', '2' or '3'; thick_mm gives the plane position. 0; -1
// when the file cannot be created or its header not written; -3 when the
// pixel data cannot be written.
int imgsav(const std::string& name, char type, bool bits8, float thick_mm);
