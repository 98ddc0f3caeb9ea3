// The copy of an IEE set without its colour-map sections (output type 4).
#pragma once

#include <cstdio>

// Copies the IEE set in to out, leaving out colour-map sections (from a
// "colormap|" line up to the next "imageset|" line) and copying every pixel
// block byte for byte. Returns the length of the lines left out, or -1 with
// the exit status in status (-2 a short pixel block, -3 no memory, 1 a
// negative byte count or a line longer than IEE_MAX_LINE).
long long patch_iee(std::FILE* in, std::FILE* out, int& status);
