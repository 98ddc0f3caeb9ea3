// The byte coding of maps: slopes to 16-bit codes, codes to bytes with the
// header's scaling, and the header's offset back.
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
