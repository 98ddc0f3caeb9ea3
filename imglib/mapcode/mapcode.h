// The byte coding of refmap's maps. A slope (DVR, or Ki in 1/min) is coded
// as 1000 x slope in 16 bits; a run's coded slopes are stored as bytes over
// the run's coded range GDmin..GDmax, with the header's scale factor
// (funused1) and range (glmin, glmax) saying how to read them back:
// slope = byte x funused1 + GDmin / 1000. A float map keeps its slopes as
// they are. Plain functions on values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapcode {

// 1000 x slope truncated to a 32-bit integer, kept as its low 16 bits read
// signed; a non-finite product or one beyond the 32-bit range codes as 0.
// Without branches, so that a plane of slopes is coded as vector code.
inline int16_t code_slope(double slope)
{
    const double v = 1000.0 * slope;
    const double whole = v > -2147483649.0 && v < 2147483648.0 ? v : 0.0; // NaN, infinities: 0
    return static_cast<int16_t>(static_cast<int32_t>(whole)); // toward zero, then the low 16 bits
}

// code_slope of n slopes.
void code_slopes(const double* slopes, std::size_t n, int16_t* coded);

// n slopes as a float map's values: 0 where a slope is no number.
void float_slopes(const double* slopes, std::size_t n, float* out);

// Byte scale of the run's coded range: 255 / (gdmax - gdmin), or 0 when gdmax is 0.
double span_byte_scale(int gdmin, int gdmax);

// trunc((v - gdmin) * s + 0.5) for each coded value, ready for clipping to bytes.
void byte_values(const int16_t* coded, std::size_t n, int gdmin, double s, int16_t* out);

// Scale factor and range of the output header.
struct OutHeader {
    double scale; // (gdmax - gdmin) / 255 / 1000: slope = byte * scale + gdmin / 1000
    int glmax;    // trunc(gdmax * s + 0.5)
    int glmin;    // trunc(gdmin * s + 0.5)
};
OutHeader out_header(int gdmin, int gdmax);

// Back from a byte map: its header keeps GDmin only through
// glmin = trunc(GDmin x 255 / (GDmax - GDmin) + 0.5). The span GDmax - GDmin
// comes back whole from the scale factor; every GDmin (a whole number, at
// most 0, with GDmax at least 0) that gives the header's three values is a
// candidate.
struct ByteHeader {
    float scale; // funused1
    int glmax;
    int glmin;
};

// The span GDmax - GDmin that the scale factor gives, or -1 for one refmap cannot write.
int coded_span(const ByteHeader& h);

// Whether GDmin g gives the header's three values.
bool gdmin_fits(const ByteHeader& h, int g);

// The candidates for GDmin, from the lowest (lo) to the highest (hi).
struct GdminCandidates {
    int count = 0;
    int lo = 0, hi = 0;
};
GdminCandidates gdmin_candidates(const ByteHeader& h);

} // namespace mapcode
