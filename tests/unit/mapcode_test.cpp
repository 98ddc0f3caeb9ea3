// The byte coding of maps: refmap's slopes to 16-bit codes, codes to bytes
// with the header's scaling, and the header's offset back; kinmap's results
// to bytes over their peak and its header's scale factor.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "mapcode.h"

using namespace mapcode;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

} // namespace

TEST(MapcodeCodeSlope, ThousandfoldTruncatedToLow16Bits)
{
    struct Case {
        double slope;
        int16_t code;
    };
    const Case cases[] = {
        {-0.5, -500}, {0.5, 500}, {2.0, 2000}, {0.0, 0},
        {0.0009, 0}, {-0.0019, -1},                 // toward zero
        {40.0, -25536},                             // 40000 kept as its low 16 bits
        {32.767, 32767}, {65.536, 0},
        {2147483.647, -1},                          // 0x7fffffff
        {-2147483.648, 0},                          // 0x80000000
        {3.0e6, 0}, {-3.0e6, 0},                    // beyond 32 bits
        {kNaN, 0}, {kInf, 0}, {-kInf, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(code_slope(c.slope), c.code) << c.slope;
}

TEST(MapcodeScaling, MixedSlopesToBytesAndHeader)
{
    // Slopes -0.5, 0.5 and 2.0 as coded results.
    const int16_t coded[] = {-500, 500, 2000};
    const int gdmin = -500, gdmax = 2000;
    const double s = span_byte_scale(gdmin, gdmax);
    EXPECT_DOUBLE_EQ(s, 0.102);
    int16_t bytes[3];
    byte_values(coded, 3, gdmin, s, bytes);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 102);
    EXPECT_EQ(bytes[2], 255);

    const OutHeader h = out_header(gdmin, gdmax);
    EXPECT_EQ(h.glmax, 204);
    EXPECT_EQ(h.glmin, -50);
    EXPECT_EQ(static_cast<float>(h.scale), static_cast<float>(2500.0 / 255.0 / 1000.0));
}

TEST(MapcodeScaling, NoPositiveSlopeGivesZeroBytes)
{
    const int16_t coded[] = {-300, 0, -120};
    EXPECT_EQ(span_byte_scale(-300, 0), 0.0);
    int16_t bytes[3];
    byte_values(coded, 3, -300, span_byte_scale(-300, 0), bytes);
    for (int16_t b : bytes) EXPECT_EQ(b, 0);
    const OutHeader h = out_header(-300, 0);
    EXPECT_EQ(h.glmax, 0);
    EXPECT_EQ(h.glmin, 0);
    EXPECT_EQ(static_cast<float>(h.scale), static_cast<float>(300.0 / 255.0 / 1000.0));
}

TEST(MapcodeSlopes, PlaneCodedAndAsFloats)
{
    const double slopes[] = {1.5, -0.25, kNaN, kInf, 0.0};
    int16_t coded[5];
    float floats[5];
    code_slopes(slopes, 5, coded);
    float_slopes(slopes, 5, floats);
    const int16_t want_coded[] = {1500, -250, 0, 0, 0};
    const float want_floats[] = {1.5f, -0.25f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(coded[i], want_coded[i]) << i;
        EXPECT_EQ(floats[i], want_floats[i]) << i;
    }
}

TEST(MapcodeOffset, GdminBackFromTheHeader)
{
    // Each run's header gives its GDmin back among the candidates.
    struct Case {
        int gdmin, gdmax;
    } cases[] = {{-500, 2000}, {0, 1850}, {-1, 300}, {-300, 0}, {-32768, 32767}};
    for (const Case& c : cases) {
        const OutHeader oh = out_header(c.gdmin, c.gdmax);
        const ByteHeader h{static_cast<float>(oh.scale), oh.glmax, oh.glmin};
        EXPECT_EQ(coded_span(h), c.gdmax - c.gdmin) << c.gdmin;
        EXPECT_TRUE(gdmin_fits(h, c.gdmin)) << c.gdmin;
        const GdminCandidates g = gdmin_candidates(h);
        EXPECT_GE(g.count, 1) << c.gdmin;
        EXPECT_LE(g.lo, c.gdmin);
        EXPECT_GE(g.hi, c.gdmin);
        EXPECT_FALSE(gdmin_fits(h, 1)) << "GDmin above 0";
    }
    // Header values refmap cannot write have none.
    EXPECT_EQ(coded_span({-0.001f, 0, 0}), -1);
    EXPECT_EQ(gdmin_candidates({-0.001f, 0, 0}).count, 0);
    EXPECT_EQ(gdmin_candidates({static_cast<float>(out_header(-500, 2000).scale), 204, -49}).count, 0);
}

TEST(MapcodeKinmap, ResultsToBytesOverThePeak)
{
    struct Case {
        int gdmax;
        bool eight_bit;
        double scale;
    };
    const Case cases[] = {{100, true, 2.55}, {255, true, 1.0}, {100, false, 1.0}, {0, true, 0.0}, {-5, true, 0.0},
                          {-5, false, 0.0}};
    for (const Case& c : cases) EXPECT_EQ(peak_byte_scale(c.gdmax, c.eight_bit), c.scale) << c.gdmax;

    // Peak 102: scale 2.5 exactly. Rounded half up, then cut to 0..255.
    const int16_t src[] = {0, 102, 1, 3, 2, -3, 32767};
    const uint8_t want[] = {0, 255, 3, 8, 5, 0, 255};
    int16_t tmp[7];
    uint8_t bytes[7];
    peak_bytes(src, tmp, bytes, 7, peak_byte_scale(102, true));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[i], want[i]) << src[i];
    // No positive peak: every byte 0.
    peak_bytes(src, tmp, bytes, 7, peak_byte_scale(0, true));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[i], 0) << src[i];
}

TEST(MapcodeKinmap, HeaderScaleFactor)
{
    // The 16-bit factors as the header stores them (float): one per method.
    EXPECT_EQ(static_cast<float>(out_funused1(rcmrg_mult, false, false, 0)), 0.001f);
    EXPECT_EQ(static_cast<float>(out_funused1(patlak_metabolism_mult, false, false, 0)), 0.01f);
    EXPECT_EQ(static_cast<float>(out_funused1(patlak_uptake_mult, true, false, 0)), 0.1f);
    // 8-bit: the factor scaled by the peak over 255; none without a peak or a multiplier.
    EXPECT_NEAR(out_funused1(patlak_metabolism_mult, false, true, 510), 0.02, 1e-15);
    EXPECT_EQ(out_funused1(patlak_metabolism_mult, false, true, 0), 0.0);
    EXPECT_EQ(out_funused1(patlak_metabolism_mult, false, true, -4), 0.0);
    EXPECT_EQ(out_funused1(0.0, true, false, 0), 0.0);
}
