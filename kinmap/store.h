// Conversion of kinmap's real results to stored 16-bit values.
#pragma once

#include <cmath>
#include <cstdint>

// Results are cut at this value before rounding.
constexpr double KIN_CUT = 32760.0;

// Integer part (toward zero) of v as a 16-bit value: NaN gives 0, a value
// beyond the range the nearest end of it.
inline int16_t trunc16(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v);
}
