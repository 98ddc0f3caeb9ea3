#include "mapcode.h"

#include <cmath>

#include "pixbuf.h"
#include "vectorize.h"

namespace mapcode {

double peak_byte_scale(int GDmax, bool eight_bit)
{
    // Results that are all zero or below have no positive peak to map on 255:
    // every byte becomes 0 (a negative scale would turn them all into 255).
    if (GDmax <= 0) return 0.0;
    return eight_bit ? 255.0 / GDmax : 1.0;
}

VECTOR_CLONES void peak_bytes(const int16_t* src, int16_t* tmp, uint8_t* dst, long n, double bscale)
{
    for (long i = 0; i < n; ++i) tmp[i] = to_short(src[i] * bscale + 0.5);
    clip_buf(tmp, dst, n, 0, 255);
}

VECTOR_CLONES void code_slopes(const double* slopes, std::size_t n, int16_t* coded)
{
    for (std::size_t i = 0; i < n; ++i) coded[i] = code_slope(slopes[i]);
}

void float_slopes(const double* slopes, std::size_t n, float* out)
{
    for (std::size_t i = 0; i < n; ++i) out[i] = std::isfinite(slopes[i]) ? static_cast<float>(slopes[i]) : 0.0f;
}

double span_byte_scale(int gdmin, int gdmax)
{
    return gdmax != 0 ? 255.0 / (static_cast<double>(gdmax) - gdmin) : 0.0;
}

VECTOR_CLONES void byte_values(const int16_t* coded, std::size_t n, int gdmin, double s, int16_t* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        // Within 0..255 whenever gdmin is the run's minimum; kept inside
        // 16 bits for any other input.
        out[i] = to_short(std::trunc((coded[i] - static_cast<double>(gdmin)) * s + 0.5));
    }
}

OutHeader out_header(int gdmin, int gdmax)
{
    const double s = span_byte_scale(gdmin, gdmax);
    OutHeader h;
    h.scale = (static_cast<double>(gdmax) - gdmin) * 0.00392156862745098 / 1000.0;
    h.glmax = static_cast<int>(std::trunc(gdmax * s + 0.5));
    h.glmin = static_cast<int>(std::trunc(gdmin * s + 0.5));
    return h;
}

int coded_span(const ByteHeader& h)
{
    const double span = std::round(static_cast<double>(h.scale) * 255000.0);
    return span >= 0.0 && span <= 131070.0 ? static_cast<int>(span) : -1;
}

bool gdmin_fits(const ByteHeader& h, int g)
{
    const int d = coded_span(h);
    if (d < 0 || g > 0 || g < -d) return false;
    const OutHeader oh = out_header(g, g + d);
    return oh.glmax == h.glmax && oh.glmin == h.glmin && static_cast<float>(oh.scale) == h.scale;
}

GdminCandidates gdmin_candidates(const ByteHeader& h)
{
    GdminCandidates c;
    for (int g = -coded_span(h); g <= 0; ++g)
        if (gdmin_fits(h, g)) {
            if (c.count++ == 0) c.lo = g;
            c.hi = g;
        }
    return c;
}

} // namespace mapcode
