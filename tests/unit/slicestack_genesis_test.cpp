/*
 * Tests the Genesis slice reader. decode_genesis fills a GenesisHdr from a raw byte buffer and
 * prints what it read. check_genesis then judges whether that header locates a whole slice in a
 * file of the given size, and genesis_pixels converts pixel bytes to host order. GenesisFile
 * builds buffers by writing big-endian fields at fixed offsets and appending zeroed pixel data,
 * and each test edits or cuts its buffer before decoding.
 */
#include "genesis.h"
#include "imgspec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

using namespace slicestack;

namespace {

// A Genesis file built field by field, big-endian.
struct GenesisFile {
    // The header bytes and then the pixel data; any field not written stays zero.
    std::vector<uint8_t> b;
    // exam and image are the offsets of the two sub-headers, which the constructor records at 132
    // and 148; hdr_len is where the pixels start.
    static constexpr int exam = 200, image = 600, hdr_len = 1024;

    GenesisFile(int wid, int hgt, int bits) : b(hdr_len)
    {
        i32(4, hdr_len);
        i32(8, wid);
        i32(12, hgt);
        i32(16, bits);
        i32(132, exam);
        i32(148, image);
        // 25 bytes of the longer name are copied, and the decoder keeps the first 16 characters.
        std::memcpy(&b[exam + 97], "A PATIENT NAME LONGER THAN 16", 25);
        f32(exam + 310, 3.6e10f);
        i16(image + 10, 7);
        i16(image + 12, 3);
        i32(image + 14, 1244012345);
        f32(image + 22, 2.6e6f);
        f32(image + 26, 5.0f);
        f32(image + 50, 0.9375f);
        f32(image + 54, 0.9375f);
        f32(image + 116, 1.0f);
        // Pixel data take width × height × bits / 8 bytes, zero-filled.
        b.resize(hdr_len + static_cast<std::size_t>(wid) * hgt * bits / 8);
    }
    // Writes the low n bytes of v, most significant first.
    void put(std::size_t off, uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
    void i32(std::size_t off, int32_t v) { put(off, static_cast<uint32_t>(v), 4); }
    // Casting through uint16_t keeps a negative value's two-byte pattern.
    void i16(std::size_t off, int16_t v) { put(off, static_cast<uint16_t>(v), 2); }
    void f32(std::size_t off, float v)
    {
        uint32_t u;
        // The float's bit pattern is copied and then written like an integer.
        std::memcpy(&u, &v, 4);
        put(off, u, 4);
    }
};

// decode_genesis prints what it reads, and capturing stdout keeps that out of the test log.
GenesisHdr decode(const std::vector<uint8_t>& b, int plane)
{
    GenesisHdr g;
    testing::internal::CaptureStdout();
    decode_genesis(b.data(), b.size(), plane, g);
    testing::internal::GetCapturedStdout();
    return g;
}

} // namespace

TEST(Genesis, FieldsAndDerivedValues)
{
    GenesisFile f(256, 256, 16);
    const GenesisHdr g = decode(f.b, 5);
    EXPECT_EQ(g.wid, 256);
    EXPECT_EQ(g.hgt, 256);
    EXPECT_EQ(g.hdr_len, 1024);
    EXPECT_EQ(g.datsiz, 2);
    // A pixel width of 0.9375 mm becomes 0.09375 cm.
    EXPECT_FLOAT_EQ(g.cm_pix, 0.09375f);
    EXPECT_EQ(g.scn_tim, 3); // 2.6 s rounded
    EXPECT_EQ(g.scan_name, "A PATIENT NAME L");
    EXPECT_EQ(g.start_text, "10:00:00");
    EXPECT_EQ(g.date_text, "124401");
    EXPECT_EQ(g.series, 7);
    EXPECT_EQ(g.image_no, 3);
    EXPECT_EQ(g.plane, 5); // the caller's plane number wins
    EXPECT_NEAR(g.plane_cm, 2.4, 1e-6);
    EXPECT_FALSE(g.short_layout);
    EXPECT_EQ(check_genesis(g, f.b.size(), "s"), 0);

    // With no_plane, the decoder takes the plane from the image header, here the 3 written at
    // image + 12.
    EXPECT_EQ(decode(f.b, no_plane).plane, 3); // no plane in the name: the header's
}

// The height is taken from the file only when it is positive and finite, and otherwise equals the
// width. A finite height that differs from the width, larger or smaller, is kept.
TEST(Genesis, PixelHeightOrTheWidth)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x, y;   // pixel width and height in the file, mm
        float hgt_cm; // height taken
    } cases[] = {
        {0.9375f, 0.9375f, 0.09375f}, {0.8125f, 0.9375f, 0.09375f}, {0.9375f, 0.8125f, 0.08125f},
        // A height that would flatten the volume: the pixels count as square.
        {0.8125f, 0.0f, 0.08125f},    {0.8125f, -0.9375f, 0.08125f}, {0.8125f, nan, 0.08125f},
        {0.8125f, inf, 0.08125f},
    };
    for (const auto& c : cases) {
        GenesisFile f(4, 4, 16);
        f.f32(GenesisFile::image + 50, c.x);
        f.f32(GenesisFile::image + 54, c.y);
        const GenesisHdr g = decode(f.b, 1);
        EXPECT_FLOAT_EQ(g.cm_pix, c.x * 0.1f) << c.x << " x " << c.y;
        EXPECT_FLOAT_EQ(g.cm_pix_hgt, c.hgt_cm) << c.x << " x " << c.y;
    }
}

TEST(Genesis, DerivedTexts)
{
    // The argument counts microseconds: 3.6e10 / 1e6 = 36000 s = 10 h.
    EXPECT_EQ(start_time_text(3.6e10f), "10:00:00");
    // 45296.4e6 µs is 45296 s, which is 12 h 34 min 56 s; the fraction is dropped.
    EXPECT_EQ(start_time_text(45296.4e6f), "12:34:56");
    EXPECT_EQ(start_time_text(0.0f), "00:00:00");
    EXPECT_EQ(date_text(1244012345), "124401");
    EXPECT_EQ(date_text(1000000), "1000000");
    EXPECT_EQ(date_text(10000001), "1000000");
    EXPECT_EQ(date_text(991231), "991231");
    EXPECT_NEAR(plane_position(1, 5.0f, 1.0f), 0.0, 1e-9);
    EXPECT_NEAR(plane_position(5, 5.0f, 1.0f), 2.4, 1e-6);
}

// A field the file holds only in part keeps the bytes present, in their
// places; the missing bytes read as 0.
TEST(Genesis, ShortFieldsAreReportedWithTheBytesPresent)
{
    GenesisFile f(4, 4, 16);
    // A cut at 624 keeps the first two bytes of the four-byte field at image + 22 (bytes 622 to
    // 625) and none of the field at image + 116.
    f.b.resize(624); // the image header ends inside the scan duration
    testing::internal::CaptureStdout();
    GenesisHdr g;
    decode_genesis(f.b.data(), f.b.size(), 1, g);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("2 bytes read for scantime\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0 bytes read for scan spacing\n"), std::string::npos);
    uint32_t bits;
    std::memcpy(&bits, &g.scan_us, 4);
    // Only the high two bytes survive, so the float's low half reads as zero.
    EXPECT_EQ(bits, 0x4a1e0000u); // 2.6e6 is 0x4a1eb100
    EXPECT_EQ(g.spacing, 0.0f);
    EXPECT_FALSE(g.short_layout); // the fields locating the pixels are whole ...
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_genesis(g, f.b.size(), "s"), -1); // ... but point past the end
    testing::internal::GetCapturedStdout();

    // Ten bytes end inside the width field, so the fields locating the pixels are incomplete.
    f.b.resize(10);
    EXPECT_TRUE(decode(f.b, 1).short_layout);
}

TEST(Genesis, TruncatedPixelDataAreRefused)
{
    GenesisFile f(4, 4, 16);
    // 4 × 4 pixels of 16 bits need 32 bytes, and dropping one leaves 31.
    f.b.pop_back();
    const GenesisHdr g = decode(f.b, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_genesis(g, f.b.size(), "s"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pixel data truncated: 31 of 32 bytes"), std::string::npos);
}

// Each case overwrites one main-header field of a valid 8 × 8 file, and check_genesis must refuse
// every one of them.
TEST(Genesis, HeadersThatDoNotLocateAWholeSliceAreRefused)
{
    struct Bad {
        const char* what;
        std::size_t off;
        int32_t value;
    } cases[] = {
        {"exam header past the end", 132, 1 << 30},
        {"negative image header", 148, -8},
        {"zero width", 8, 0},
        {"absurd height", 12, 1 << 30},
        {"12 bits", 16, 12},
        {"data position past the end", 4, 4096},
        {"negative data position", 4, -1},
    };
    for (const Bad& c : cases) {
        GenesisFile f(8, 8, 16);
        f.i32(c.off, c.value);
        const GenesisHdr g = decode(f.b, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_genesis(g, f.b.size(), "s"), -1) << c.what;
        testing::internal::GetCapturedStdout();
    }
    // Width, height and bits at their largest: the block count they give is
    // printed at the end of its range instead of overflowing.
    GenesisFile huge(8, 8, 16);
    for (std::size_t off : {8, 12, 16}) huge.i32(off, INT32_MAX);
    testing::internal::CaptureStdout();
    GenesisHdr g;
    decode_genesis(huge.b.data(), huge.b.size(), 1, g);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NDatBlks <9223372036854775807> \n"), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_genesis(g, huge.b.size(), "s"), -1);
    testing::internal::GetCapturedStdout();

    // Pixel data need not fill whole 512-byte blocks: 3 x 3 x 2 bytes are whole.
    GenesisFile odd(3, 3, 16);
    EXPECT_EQ(check_genesis(decode(odd.b, 1), odd.b.size(), "s"), 0);
}

// Two-byte pixels are read big-endian as signed values and one-byte pixels as unsigned, both into
// int16_t.
TEST(Genesis, PixelsInHostOrder)
{
    const uint8_t be16[] = {0x01, 0x2C, 0xFF, 0xFE, 0x7F, 0xFF};
    int16_t out[3];
    genesis_pixels(be16, 3, 2, out);
    EXPECT_EQ(out[0], 300);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 32767);

    const uint8_t bytes[] = {0x00, 0xFF, 0x80};
    genesis_pixels(bytes, 3, 1, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 128);
}
