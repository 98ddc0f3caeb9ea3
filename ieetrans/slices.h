// ieetrans output slices: names, the slice writer with its 8-bit conversion,
// and the copy of an IEE set without its colour-map sections.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio.h"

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

// Remembers the identity of the open input, so that no output replaces it.
void keep_input_id(std::FILE* in);
// True, after a message, when path names the input file.
bool replaces_input(const std::string& path);
// Opens out for target unless it names the input file. False after a
// message; errno then holds the system's reason, or 0 when the target was
// refused for what it is (the input, a directory, ...).
bool open_output(OutFile& out, const std::string& target);

// Copies the IEE set in to out, leaving out colour-map sections (from a
// "colormap|" line up to the next "imageset|" line) and copying every pixel
// block byte for byte. Returns the length of the lines left out, or -1 with
// the exit status in status (-2 a short pixel block, -3 no memory, 1 a
// negative byte count or a line longer than IEE_MAX_LINE).
long long patch_iee(std::FILE* in, std::FILE* out, int& status);
