// The byte coding of the suite's maps, kinmap's and refmap's.
//
// kinmap stores a method's results as physical value x the method's
// multiplier in 16 bits; an 8-bit map holds them as bytes over the volume's
// peak. The header's scale factor (funused1) reads either back: physical
// value = stored value x funused1.
//
// refmap codes a slope (DVR, or Ki in 1/min) as 1000 x slope in 16 bits; a
// run's coded slopes are stored as bytes over the run's coded range
// GDmin..GDmax, with the header's scale factor (funused1) and range (glmin,
// glmax) saying how to read them back: slope = byte x funused1 + GDmin /
// 1000. A float map keeps its slopes as they are.
//
// Plain functions on values. The multipliers and out_funused1 are
// compile-time, so imglib's map identity (quantity.cpp) uses them without
// linking mapcode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapcode {

// kinmap's output multipliers: rCMRG and Patlak 7a are stored in
// 1/1000 and 1/100 mg/100g/min, the Patlak 7b slope in 1/10000 (its map
// reads in uL/g/min, 1000 x the slope).
inline constexpr double rcmrg_mult = 1000.0;
inline constexpr double patlak_metabolism_mult = 100.0;
inline constexpr double patlak_uptake_mult = 10000.0;

// The scale from kinmap's stored results to output values, which maps the
// volume's peak GDmax on 255 for 8-bit output: 0 when GDmax is 0 or below,
// 1 for 16-bit output, else 255 / GDmax.
double peak_byte_scale(int GDmax, bool eight_bit);
// Stored results as output bytes: v x bscale rounded half up, cut to 0..255.
// tmp holds n values of scratch.
void peak_bytes(const int16_t* src, int16_t* tmp, uint8_t* dst, long n, double bscale);
// The header's scale factor of a kinmap map whose results were stored with
// multiplier mult, so that physical value = stored value x funused1 (x 1000
// for the uptake constant); 0 for 8-bit output whose results are all zero
// or below. The 16-bit factors are also how a map tells its method.
constexpr double out_funused1(double mult, bool uptake, bool eight_bit, int GDmax)
{
    double f = mult == 0.0 ? 0.0 : 1.0 / mult;
    if (uptake) f *= 1000.0;
    if (eight_bit) f *= GDmax > 0 ? GDmax * 0.00392156862745098 : 0.0; // all bytes 0: no scale
    return f;
}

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
