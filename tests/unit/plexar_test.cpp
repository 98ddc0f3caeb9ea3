// Plexar slices: naming, header text, packed data and the slice reader.
#include "plexar.h"

#include "console.h"
#include "pixbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Naming

TEST(Digits, BothWays)
{
    // Base-62 digits: 0-9 for 0..9, lower case for 10..35, upper case for 36..61. The loop below
    // checks that each value comes back unchanged through dig62 and then val62.
    const struct {
        int v;
        char d;
    } cases[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {12, 'c'}, {35, 'z'}, {36, 'A'}, {61, 'Z'}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.d, dig62(c.v)) << c.v;
        EXPECT_EQ(c.v, val62(c.d)) << c.d;
    }
    for (int v = 0; v < 62; ++v) EXPECT_EQ(v, val62(dig62(v))) << v;
}

TEST(Digits, OutsideTheSet)
{
    // Values outside 0..61 give the nul character. The characters just outside each digit range
    // ('/', ':', '@', '[', '`', '{') give -1, as do blank, nul and 200.
    for (int v : {-1, 62, 1000}) EXPECT_EQ('\0', dig62(v)) << v;
    for (int c : {int('/'), int(':'), int('@'), int('['), int('`'), int('{'), int(' '), 0, 200}) EXPECT_EQ(-1, val62(c)) << c;
}

TEST(SliceName, BuildAndRecode)
{
    // sav_name appends the plane digit (12 gives 'c') and the frame digit (3 gives '3') to the
    // base, then ".sav".
    std::string name = sav_name("scan1", 12, 3);
    EXPECT_EQ("scan1c3.sav", name);
    // set_frm_dig rewrites the character just before ".sav" and set_pln_dig the one before that,
    // in place; each returns 0 on success.
    ASSERT_EQ(0, set_frm_dig(name, 7));
    EXPECT_EQ("scan1c7.sav", name);
    ASSERT_EQ(0, set_pln_dig(name, 36));
    EXPECT_EQ("scan1A7.sav", name);

    int p = -1, f = -1;
    // sav_code reads the two digits before ".sav" back: 'z' is plane 35 and '1' is frame 1. A
    // directory before the name makes no difference.
    ASSERT_EQ(0, sav_code("namez1.sav", p, f));
    EXPECT_EQ(35, p);
    EXPECT_EQ(1, f);
    ASSERT_EQ(0, sav_code("dir/nameA1.sav", p, f));
    EXPECT_EQ(36, p);
    EXPECT_EQ(1, f);
}

TEST(SliceName, Refusals)
{
    // A plane of 62 or a negative frame does not fit one digit, so the name is empty.
    EXPECT_EQ("", sav_name("scan1", 62, 1));
    EXPECT_EQ("", sav_name("scan1", 1, -1));
    std::string shortname = "1.sav";
    // "1.sav" has no character for a plane digit before the frame digit, so the call returns -1
    // and leaves the name as it was.
    EXPECT_EQ(-1, set_pln_dig(shortname, 1));
    EXPECT_EQ("1.sav", shortname);
    std::string name = "scan1c3.sav";
    EXPECT_EQ(-1, set_frm_dig(name, 62));
    EXPECT_EQ("scan1c3.sav", name);
    int p = 0, f = 0;
    // '-' is not a digit, and "c3.sa" lacks the ".sav" ending; both are refused with -1.
    EXPECT_EQ(-1, sav_code("scan1c-.sav", p, f));
    EXPECT_EQ(-1, sav_code("c3.sa", p, f));
}

// ---------------------------------------------------------------------------
// Scratch files

class Scratch : public testing::Test {
protected:
    // Each test gets a fresh directory from mkdtemp. echo_range is turned off so that header reads
    // print nothing unless a test turns it on.
    void SetUp() override
    {
        char tmpl[] = "/tmp/plexar-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        saved_echo_ = echo_range;
        echo_range = false;
    }
    void TearDown() override
    {
        // Restores the shared flag and removes the directory with every file the test made.
        echo_range = saved_echo_;
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Creates or truncates the file; an empty vector gives an empty file without calling fwrite.
    void write_file(const std::string& name, const Bytes& data) const
    {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        if (!data.empty()) {
            EXPECT_EQ(data.size(), std::fwrite(data.data(), 1, data.size(), f));
        }
        std::fclose(f);
    }
    Bytes read_file(const std::string& name) const
    {
        // The vector is sized from the file's length, then filled by one fread.
        Bytes out(fs::file_size(path(name)));
        FILE* f = std::fopen(path(name).c_str(), "rb");
        if (!out.empty()) {
            EXPECT_EQ(out.size(), std::fread(out.data(), 1, out.size(), f));
        }
        std::fclose(f);
        return out;
    }
    fs::path dir_;
    bool saved_echo_ = true;
};

// ---------------------------------------------------------------------------
// Header text

// A descriptor for a 128 x 128 slice of 2 bytes, plane 5 of frame 3, data
// at block 4 in 64 blocks.
static ImHdr sample_hdr()
{
    ImHdr h{};
    set_text(h.Asn, "090602");
    set_text(h.Tim, "12:30:05");
    set_text(h.File, "scan1c3.sav");
    set_text(h.Typ, "pet");
    h.DatSiz = 2;
    h.Wid = h.Hgt = 128;
    h.Pln = 5;
    h.Frm = 3;
    h.Blk0 = 4;
    h.NBlk = 64;
    h.FMin = -3.25f;
    h.FMax = 1234.5678f;
    h.CmPix = 0.2f;
    h.CmPln = 4.25f;
    set_text(h.Orien, "TR");
    h.ScnTim = 300;
    return h;
}

// The header text of sample_hdr, column by column.
static const std::string sample_text = std::string("090602 ") // Asn
                                       + "12:30:05 "           // Tim
                                       + "scan1c3.sav      "   // File
                                       + "pet  "               // Typ
                                       + "    2 "              // Dat Siz
                                       + "  128   128 "        // Wid, Hgt
                                       + "    5     3 "        // Pln, Frm
                                       + "    4    64 "        // Blk0, NBlk
                                       + "-3.25000  1234.57 "  // FMin, FMax
                                       + " 0.20000  4.25000 "  // CmPix, CmPln
                                       + "TR     "             // Orien, four blanks
                                       + "  300 "              // ScnTim
                                       + "RAW "                // ColorCoded
                                       + "NOPACK  0 ";         // FilePacked

static Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Header : public Scratch {
protected:
    // Writes imhdr to a new file; its bytes.
    Bytes write_hdr(const ImHdr& h, int want = 0)
    {
        // w_imhdr formats the global imhdr, so it is set first; want is the expected return, -1
        // where a value is to be refused.
        imhdr = h;
        const int fd = ::open(path("h.sav").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(want, w_imhdr(fd));
        ::close(fd);
        return read_file("h.sav");
    }
    // Reads the header of a file holding text into imhdr.
    void read_hdr(const Bytes& text)
    {
        write_file("r.sav", text);
        // Clearing imhdr means any field the text does not supply reads as zero in the checks that
        // follow.
        imhdr = ImHdr{};
        imhdr.Wid = 777; // must be overwritten
        const int fd = ::open(path("r.sav").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, r_imhdr(fd));
        ::close(fd);
    }
};

TEST_F(Header, WrittenColumnByColumn)
{
    // The column widths sum to 143: 7+9+17+5+6+12+12+12+18+18+7+6+4+10. This puts Typ at offset
    // 33, DatSiz at 38, Wid at 44, FMin at 80, ColorCoded at 129 and FilePacked at 133; later
    // tests edit the text at these offsets.
    ASSERT_EQ(143u, sample_text.size());
    EXPECT_EQ(text_bytes(sample_text), write_hdr(sample_hdr()));
}

TEST_F(Header, RoundTrip)
{
    // FMax comes back as 1234.57 because its column keeps six significant digits; File keeps the
    // blanks of its 16-character field.
    read_hdr(write_hdr(sample_hdr()));
    const ImHdr& h = imhdr;
    EXPECT_EQ(2, h.DatSiz);
    EXPECT_EQ(128, h.Wid);
    EXPECT_EQ(128, h.Hgt);
    EXPECT_EQ(5, h.Pln);
    EXPECT_EQ(3, h.Frm);
    EXPECT_EQ(4, h.Blk0);
    EXPECT_EQ(64, h.NBlk);
    EXPECT_FLOAT_EQ(-3.25f, h.FMin);
    EXPECT_FLOAT_EQ(1234.57f, h.FMax);
    EXPECT_FLOAT_EQ(0.2f, h.CmPix);
    EXPECT_FLOAT_EQ(4.25f, h.CmPln);
    EXPECT_EQ(300, h.ScnTim);
    EXPECT_STREQ("090602", h.Asn);
    EXPECT_STREQ("12:30:05", h.Tim);
    EXPECT_STREQ("scan1c3.sav     ", h.File); // all 16 characters, blanks too
    EXPECT_STREQ("pet", h.Typ);
    EXPECT_STREQ("TR", h.Orien);
    EXPECT_EQ(0, h.ColorCoded);
    EXPECT_EQ(0, h.FilePacked);
}

TEST_F(Header, LongTextsAreCutToTheirColumns)
{
    ImHdr h = sample_hdr();
    // Asn's column holds six characters, so "ABCDEFG" is cut to "ABCDEF"; File is cut to its 16
    // characters, and every later column keeps its place.
    std::memcpy(h.Asn, "ABCDEFG", 7); // no terminator inside the field
    set_text(h.File, "a_very_long_file_name.sav");
    const Bytes out = write_hdr(h);
    EXPECT_EQ("ABCDEF 12:30:05 a_very_long_file pet  ", std::string(out.begin(), out.begin() + 38));
}

TEST_F(Header, PackedAndLutColumns)
{
    ImHdr h = sample_hdr();
    h.FilePacked = 3;
    h.ColorCoded = 1;
    const Bytes out = write_hdr(h);
    // The last 14 characters, from offset 129, are "LUT " for ColorCoded 1 and "PACKED  3 " for
    // FilePacked 3.
    EXPECT_EQ("LUT PACKED  3 ", std::string(out.begin() + 129, out.end()));
    read_hdr(out);
    EXPECT_EQ(3, imhdr.FilePacked);
    EXPECT_EQ(1, imhdr.ColorCoded);

    std::string text = sample_text;
    // Offset 133 is the 10-character FilePacked column.
    text.replace(133, 10, "NOPACK  7 "); // the number counts only after PACKED
    read_hdr(text_bytes(text));
    EXPECT_EQ(0, imhdr.FilePacked);
}

TEST_F(Header, IncompletePairsReadAsZero)
{
    std::string text = sample_text;
    // Fields are read in pairs: a blank second number makes both Wid and Hgt 0, and likewise FMin
    // and FMax; a DatSiz column that is not a number reads as 0.
    text.replace(44, 12, "  128       ");
    text.replace(80, 18, " 12.5            ");
    text.replace(38, 6, "  x   ");
    read_hdr(text_bytes(text));
    EXPECT_EQ(0, imhdr.Wid);
    EXPECT_EQ(0, imhdr.Hgt);
    EXPECT_EQ(0.0f, imhdr.FMin);
    EXPECT_EQ(0.0f, imhdr.FMax);
    EXPECT_EQ(0, imhdr.DatSiz);
    EXPECT_EQ(5, imhdr.Pln); // the other fields are untouched
    EXPECT_EQ(64, imhdr.NBlk);
}

TEST_F(Header, ShortFileLeavesTheMissingFieldsAtZero)
{
    // Only fields whose columns lie wholly in the first 60 characters are read; Typ ends at 38 and
    // the Wid/Hgt pair at 56, so Pln/Frm and everything after stay zero.
    read_hdr(text_bytes(sample_text.substr(0, 60)));
    EXPECT_STREQ("pet", imhdr.Typ);
    EXPECT_EQ(128, imhdr.Wid);
    EXPECT_EQ(0, imhdr.Pln); // "    5 " and half of the Frm column: a pair with one number
    EXPECT_EQ(0, imhdr.NBlk);
    EXPECT_EQ(0.0f, imhdr.FMax);
    EXPECT_STREQ("", imhdr.Orien);
    EXPECT_EQ(0, imhdr.FilePacked);
}

TEST_F(Header, UnreadableFileReportsEveryFieldTag)
{
    // imhdr starts full so the test can show that a failed read clears it. Descriptor -1 makes
    // every field's read fail and report its tag on stderr, yet r_imhdr still returns 0.
    imhdr = sample_hdr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, r_imhdr(-1));
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* tag : {"r_imhdr Asn", "r_imhdr Tim", "r_imhdr File", "r_imhdr Typ", "r_imhdr Dat Siz",
                            "r_imhdr Wid", "r_imhdr Pln", "r_imhdr Blks", "r_imhdr Rng", "r_imhdr CmPix,Pln",
                            "r_imhdr Orien", "r_imhdr ScnTim", "r_imhdr ColorCoded", "r_imhdr FilePacked"})
        EXPECT_NE(std::string::npos, err.find(std::string(tag) + ": ")) << tag;
    EXPECT_EQ(0, imhdr.Wid);
    EXPECT_EQ(0, imhdr.NBlk);
    EXPECT_STREQ("", imhdr.Asn);
}

TEST_F(Header, TraceLines)
{
    std::string text = sample_text;
    // With echo_range on, the reader prints Typ, Asn, Tim and ScnTim on one line, then the range
    // and the LUT and packing columns on the next.
    text.replace(33, 3, "ras");
    text.replace(129, 14, "LUT PACKED  2 ");
    echo_range = true;
    testing::internal::CaptureStdout();
    read_hdr(text_bytes(text));
    EXPECT_EQ("Typ(ras) Asn(090602) Tim(12:30:05) Dur(300)\nFMin(-3.25) FMax(1234.57) LUT PACK Type: 2 ",
              testing::internal::GetCapturedStdout());
}

TEST_F(Header, NumbersBeyondTheirColumnsAreRefused)
{
    // A number must fit the five characters before its column's separating blank. 99999 and -9999
    // fit; 100000 and -10000 do not. A refused value makes w_imhdr return -1 and leaves the file
    // empty.
    for (int wid : {100000, -10000}) {
        ImHdr h = sample_hdr();
        h.Wid = wid;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(write_hdr(h, -1).empty()) << wid;
        EXPECT_EQ("w_imhdr Wid " + std::to_string(wid) + " does not fit its column\n",
                  testing::internal::GetCapturedStdout());
    }
    ImHdr h = sample_hdr();
    h.Wid = 99999;
    h.Hgt = -9999;
    read_hdr(write_hdr(h));
    EXPECT_EQ(99999, imhdr.Wid);
    EXPECT_EQ(-9999, imhdr.Hgt);
}

TEST_F(Header, WriteFailureIsReported)
{
    // Descriptor -1 makes the write fail: w_imhdr returns -1 and reports on stderr.
    imhdr = sample_hdr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, w_imhdr(-1));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("w_imhdr structure: "));
}

// fmt_rng writes the value in eight characters plus a blank, 9 in all. The number of decimals
// follows the magnitude: 1234.5678 gives " 1234.57". When rounding would need a ninth character it
// takes the next layout, so -9.999999 gives "-10.0000". Whole numbers are used while they fit,
// then exponent forms with as many mantissa digits as fit.
TEST(RangeFormat, MagnitudeDecidesTheDecimals)
{
    const struct {
        float v;
        const char* text;
    } cases[] = {
        {0.0f, " 0.00000 "},       {-3.25f, "-3.25000 "},     {9.5f, " 9.50000 "},
        {12.5f, " 12.5000 "},      {-99.25f, "-99.2500 "},    {999.5f, " 999.500 "},
        {1234.5678f, " 1234.57 "}, {-9999.5f, "-9999.50 "},   {12345.6f, " 12345.6 "},
        {99999.0f, " 99999.0 "},   {123456.0f, "  123456 "},  {-999999.0f, " -999999 "},
        // decade edges whose rounding would take a ninth character
        {-9.999999f, "-10.0000 "}, {-99999.96f, " -100000 "},
        // from one million on: whole numbers while they fit, then exponents
        {1000000.0f, " 1000000 "}, {12345678.0f, "12345678 "}, {-1234567.0f, "-1234567 "},
        {123456789.0f, "1.2346e8 "}, {-12345678.0f, "-1.235e7 "}, {3.0e38f, "3.000e38 "},
        {-1.5e10f, "-1.50e10 "}, {1.0e-3f, " 0.00100 "},
    };
    for (const auto& c : cases) {
        char buf[10];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(9, fmt_rng(buf, c.v)) << c.text;
        EXPECT_STREQ(c.text, buf);
        // Read back as the header reader reads it: within the rounding of the text.
        const double back = std::strtod(buf, nullptr);
        // The tolerance is 0.6% of the value plus 1e-5, enough for the shortest mantissas such as
        // "-1.235e7".
        EXPECT_NEAR(c.v, back, 0.006 * std::fabs(c.v) + 1e-5) << c.text;
    }
}

TEST_F(Header, LargeRangeValuesRoundTrip)
{
    ImHdr h = sample_hdr();
    // Both values need exponent forms; CmPix still reads right because each range column stays
    // nine characters wide.
    h.FMin = -2.5e9f;
    h.FMax = 7.25e12f;
    read_hdr(write_hdr(h));
    EXPECT_FLOAT_EQ(-2.5e9f, imhdr.FMin);
    EXPECT_FLOAT_EQ(7.25e12f, imhdr.FMax);
    EXPECT_FLOAT_EQ(0.2f, imhdr.CmPix); // the columns after them are in place
}

// ---------------------------------------------------------------------------
// Packed data

TEST(Unrun, PacketKinds)
{
    const struct {
        const char* what;
        Bytes src;
        Bytes out;
        long used;
    } cases[] = {
        {"literal then run", {0x03, 0x0A, 0x14, 0x1E, 0xFD, 0x07}, {10, 20, 30, 7, 7, 7}, 6},
        {"run of 128", {0x80, 0x55, 0xEE}, Bytes(128, 0x55), 2},
        {"empty literal", {0x00, 0x02, 0x01, 0x02}, {1, 2}, 4},
        {"stops at the plane's end", {0x01, 0x09, 0xFF, 0xFF}, {9}, 2},
    };
    // A packet byte of 0..127 is a literal of that many following bytes; a negative byte -n is a
    // run of n copies of the next byte, so 0xFD gives 3 and 0x80 gives 128. unrun_bytes returns
    // the stream bytes used and stops once the plane is full, so it never reads the trailing 0xFF
    // 0xFF.
    for (const auto& c : cases) {
        Bytes dst(c.out.size(), 0xCC);
        EXPECT_EQ(c.used, unrun_bytes(c.src.data(), c.src.size(), dst.data(), dst.size())) << c.what;
        EXPECT_EQ(c.out, dst) << c.what;
    }
}

// The buffer for unpack_buf: the stream, room for the unpacked size.
static Bytes stream_buf(const Bytes& stream, long size)
{
    // unpack_buf decodes in the same buffer, so the stream sits at the start and the buffer grows
    // to the unpacked size.
    Bytes b = stream;
    if (b.size() < static_cast<std::size_t>(size)) b.resize(size, 0);
    return b;
}

static std::vector<int16_t> words(const Bytes& b, std::size_t n)
{
    std::vector<int16_t> w(n);
    std::memcpy(w.data(), b.data(), 2 * n);
    return w;
}

TEST(Unpack, Type3ByteVoxels)
{
    // Type 3 is one byte plane in the packet format of unrun_bytes, so the result equals that of
    // the first PacketKinds case.
    const Bytes stream = {0x03, 0x0A, 0x14, 0x1E, 0xFD, 0x07};
    Bytes b = stream_buf(stream, 6);
    ASSERT_EQ(0, unpack_buf(b.data(), b.size(), stream.size(), 6, 3));
    EXPECT_EQ((Bytes{10, 20, 30, 7, 7, 7}), b);
}

TEST(Unpack, Type1Differences)
{
    // Type 1 decodes a low-byte plane and then a high-byte plane, pairs them into words and turns
    // the words into values: here 1000, 1005 and 990.
    const Bytes stream = {0x03, 0xE8, 0x05, 0x8F, 0x01, 0x43, 0xFE, 0x00};
    Bytes b = stream_buf(stream, 6);
    ASSERT_EQ(0, unpack_buf(b.data(), b.size(), stream.size(), 6, 1));
    EXPECT_EQ((std::vector<int16_t>{1000, 1005, 990}), words(b, 3));
}

TEST(Unpack, Type1EveryFlagAndWrap)
{
    // Words 412C (+300), FF00 (-256), 0085 (-5), 007F (+127), 7FFF (+16383 with
    // bit 14), wrapping past 32767.
    const Bytes lo = {0x2C, 0x00, 0x85, 0x7F, 0xFF};
    const Bytes hi = {0x41, 0xFF, 0x00, 0x00, 0x7F};
    // Each plane is a single literal packet of five bytes.
    Bytes stream = {0x05};
    stream.insert(stream.end(), lo.begin(), lo.end()); // 6 bytes: even, no padding
    stream.push_back(0x05);
    stream.insert(stream.end(), hi.begin(), hi.end());
    Bytes b = stream_buf(stream, 10);
    ASSERT_EQ(0, unpack_buf(b.data(), b.size(), stream.size(), 10, 1));
    EXPECT_EQ((std::vector<int16_t>{300, 44, 39, 166, static_cast<int16_t>(166 + 16383)}), words(b, 5));
}

TEST(Unpack, Type2OddPlaneOneIsPadded)
{
    // Plane 1 (low bytes 01 03 03 03) takes 5 bytes, so the padding byte EE
    // follows and plane 2 (high bytes 06 06 06 06) starts at offset 6.
    const Bytes stream = {0x02, 0x01, 0x03, 0xFE, 0x03, 0xEE, 0xFC, 0x06};
    Bytes b = stream_buf(stream, 8);
    ASSERT_EQ(0, unpack_buf(b.data(), b.size(), stream.size(), 8, 2));
    // Type 2 pairs the planes directly: high byte 0x06 with low byte 0x01 gives 0x0601.
    EXPECT_EQ((std::vector<int16_t>{0x0601, 0x0603, 0x0603, 0x0603}), words(b, 4));
}

TEST(Unpack, InvalidTypeLeavesTheBufferAlone)
{
    // Only types 1 to 3 are accepted; the others print "INVALID OPTION" and return -1 with the
    // buffer unchanged.
    for (int type : {0, 4, -1}) {
        const Bytes stream = {0x03, 0x0A, 0x14, 0x1E, 0xFD, 0x07};
        Bytes b = stream;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, unpack_buf(b.data(), b.size(), b.size(), 6, type)) << type;
        EXPECT_EQ("INVALID OPTION \n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(stream, b);
    }
}

TEST(Unpack, EmptyPlaneLeavesTheBufferAlone)
{
    for (int type : {1, 2, 3}) {
        const Bytes stream = {0x03, 0x0A, 0x14, 0x1E};
        Bytes b = stream;
        // A plane size of 0 returns 0 for each type and leaves the buffer unchanged.
        EXPECT_EQ(0, unpack_buf(b.data(), b.size(), b.size(), 0, type)) << type;
        EXPECT_EQ(stream, b) << type;
    }
}

TEST(Unpack, MalformedStreamsFailWithinBounds)
{
    // Buffers are exactly as large as needed, so the sanitizer build catches
    // any access beyond them; bytes past the stream are set so that reading
    // them would make the decoding succeed.
    const struct {
        const char* what;
        Bytes stream;
        long size;
        int type;
        const char* msg;
    } cases[] = {
        {"run overruns the plane", {0xFD, 0x07}, 2, 3, "overruns"},
        {"literal overruns the plane", {0x03, 0x01, 0x02, 0x03}, 2, 3, "overruns"},
        {"literal past the data", {0x05, 0x01, 0x02}, 5, 3, "end before"},
        {"run without its value", {0xFD}, 3, 3, "end before"},
        {"data end mid plane", {0x02, 0x01, 0x02}, 4, 3, "end before"},
        {"empty stream", {}, 4, 1, "end before plane 1"},
        {"no plane 2", {0x02, 0x01, 0x03}, 4, 2, "end before plane 2"},
        {"padding byte only", {0x01, 0x01, 0x00}, 2, 2, "end before plane 2"},
        {"plane 2 short", {0x02, 0x01, 0x03, 0x00, 0x02, 0x02}, 4, 2, "end before plane 2"},
        {"plane 2 overruns", {0x02, 0x01, 0x03, 0x00, 0xFC, 0x02}, 4, 2, "overruns"},
    };
    for (const auto& c : cases) {
        Bytes b = c.stream;
        b.resize(std::max<std::size_t>(b.size(), c.size), 0x01); // literal 1s would fill anything
        const Bytes before = b;
        testing::internal::CaptureStdout();
        // Each malformed stream returns -1 with the case's text on stdout, and the buffer must
        // equal its state before the call.
        EXPECT_EQ(-1, unpack_buf(b.data(), b.size(), c.stream.size(), c.size, c.type)) << c.what;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(c.msg)) << c.what;
        EXPECT_EQ(before, b) << c.what;
    }
}

TEST(Unpack, EmptyPlaneIsNothingToUnpack)
{
    // No buffer at all: nothing may be read or copied.
    for (int type : {1, 2, 3}) EXPECT_EQ(0, unpack_buf(nullptr, 0, 0, 0, type)) << type;
}

TEST(Unpack, SizeBeyondTheBufferIsRefused)
{
    Bytes b = {0xFD, 0x07};
    testing::internal::CaptureStdout();
    // A plane size of 3 is more than the 2-byte buffer can hold, so the call is refused with a
    // message naming unpack_buf.
    EXPECT_EQ(-1, unpack_buf(b.data(), b.size(), b.size(), 3, 3));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("unpack_buf"));
}

// ---------------------------------------------------------------------------
// Pixel-data writer

TEST_F(Scratch, WimdatBlockCounts)
{
    // These sizes are below, at and just past one 512-byte block, plus zero. The count rounds up:
    // 1000 gives 2, 1024 gives 2, 1025 gives 3 and 0 gives 0.
    for (long size : {1000L, 1024L, 1025L, 0L}) {
        Bytes data(size);
        for (long i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
        const int fd = ::open(path("d.sav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, ::write(fd, "12345", 5)); // the data follow at the current position
        int nblk = -9;
        // The data must follow the five bytes already written, and nblk is overwritten with the
        // block count.
        EXPECT_EQ(0, w_imdat(fd, data.data(), size, 1, nblk)) << size;
        ::close(fd);
        EXPECT_EQ((size + 511) / 512, nblk) << size;
        const Bytes got = read_file("d.sav");
        ASSERT_EQ(static_cast<std::size_t>(size + 5), got.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 5)) << size;
    }
}

TEST(Wimdat, WriteFailureLeavesTheBlockCount)
{
    const uint8_t data[4] = {};
    int nblk = -9;
    testing::internal::CaptureStderr();
    // Descriptor -1 makes the write fail: the call returns -1, reports "invalid write" on stderr
    // and leaves nblk at -9.
    EXPECT_EQ(-1, w_imdat(-1, data, 4, 2, nblk));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("invalid write: "));
    EXPECT_EQ(-9, nblk);
}

// ---------------------------------------------------------------------------
// Slice reader

// Run-length codes a byte plane: runs of three or more as run packets,
// the rest as literal packets.
static Bytes pack_plane(const Bytes& in)
{
    // At each position a run of up to 128 equal bytes is counted. Three or more become a run
    // packet; otherwise up to 127 bytes are gathered as a literal, stopping where a run of three
    // begins. For example, {5,5,5,5,1,2} becomes FC 05 02 01 02.
    Bytes out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 3) {
            // The negated count as a byte: a run of 4 gives 0xFC and a run of 128 gives 0x80.
            out.push_back(static_cast<uint8_t>(-static_cast<int>(run)));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        std::size_t lit = 0;
        while (i + lit < in.size() && lit < 127 &&
               !(i + lit + 2 < in.size() && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2]))
            ++lit;
        out.push_back(static_cast<uint8_t>(lit));
        out.insert(out.end(), in.begin() + i, in.begin() + i + lit);
        i += lit;
    }
    return out;
}

class Slice : public Scratch {
protected:
    // A slice file: header of h at 0, blanks up to block Blk0, then data.
    void make(const std::string& name, const ImHdr& h, const Bytes& data)
    {
        // fmt_imhdr formats the global imhdr, so it is set first. The data start at block Blk0 of
        // 512 bytes (2048 for Blk0 4), or right after the header if that block lies inside it, and
        // the gap is filled with blanks.
        imhdr = h;
        char text[IMHDR_LEN + 1];
        ASSERT_EQ(0, fmt_imhdr(text));
        const std::size_t data_at = std::max<std::size_t>(IMHDR_LEN, h.Blk0 * 512);
        Bytes file(data_at + data.size(), ' ');
        std::copy(text, text + IMHDR_LEN, file.begin());
        std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(data_at));
        write_file(name, file);
    }
    static ImHdr hdr(int datsiz, int wid, int hgt, int nblk, int packed = 0)
    {
        // The sample header with voxel size, image size, block count and packing replaced; the
        // data always start at block 4.
        ImHdr h = sample_hdr();
        h.DatSiz = datsiz;
        h.Wid = wid;
        h.Hgt = hgt;
        h.Blk0 = 4;
        h.NBlk = nblk;
        h.FilePacked = packed;
        return h;
    }
    // g_image on a file, its descriptor closed; the result.
    int load(const std::string& name)
    {
        // g_image reads the slice into img_buf, imhdr, Dmin and Dmax and returns its descriptor,
        // or -1. Closing it here keeps descriptors from piling up across cases.
        const int fd = g_image(path(name).c_str());
        if (fd >= 0) ::close(fd);
        return fd;
    }
};

TEST_F(Slice, Plain8Bit)
{
    Bytes data(128 * 128);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    make("p8.sav", hdr(1, 128, 128, 32), data);
    grow_img_buf(2);
    testing::internal::CaptureStdout();
    ASSERT_GE(load("p8.sav"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first values are shown as read, two bytes to a value.
    EXPECT_NE(std::string::npos, out.find("g_image: ImgBufSz 16384  Read 16384  WidXHgt*2 32768\n"
                                          " 3328  10010 "));
    EXPECT_NE(std::string::npos, out.find(" ............\n"));
    // The 8-bit voxels are widened, so DatSiz reads 2 after loading.
    EXPECT_EQ(2, imhdr.DatSiz);
    EXPECT_EQ(32, imhdr.NBlk);
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], img_buf[i]) << i;
    // i * 13 modulo 256 reaches every byte value because 13 is odd, so the range is 0 to 255.
    EXPECT_EQ(0, Dmin);
    EXPECT_EQ(255, Dmax);
}

TEST_F(Slice, Plain16BitCountsEveryValueRead)
{
    // 100 x 100 in 40 blocks: 240 values after the image, the last of them
    // beyond the image's range.
    std::vector<int16_t> vals(10240, 0);
    // 40 blocks of 512 bytes hold 10240 values. The image holds values from -1000 to 999, and the
    // zeros after it lead to 30000 as the last value read. Dmax of 30000 shows that the range
    // covers all values read, not just the 10000 of the image.
    for (int i = 0; i < 10000; ++i) vals[i] = static_cast<int16_t>(i % 2000 - 1000);
    vals[10239] = 30000;
    Bytes data(vals.size() * 2);
    std::memcpy(data.data(), vals.data(), data.size());
    make("p16.sav", hdr(2, 100, 100, 40), data);
    ASSERT_GE(load("p16.sav"), 0);
    EXPECT_EQ(-1000, Dmin);
    EXPECT_EQ(30000, Dmax);
    EXPECT_EQ(2, imhdr.DatSiz);
    EXPECT_TRUE(std::equal(vals.begin(), vals.end(), img_buf.begin()));
}

TEST_F(Slice, ShortLastBlockCountsTheBytesThatArrived)
{
    Bytes data(100);
    for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(200 - i);
    make("s.sav", hdr(1, 10, 10, 1), data); // the block ends after 100 bytes
    ASSERT_GE(load("s.sav"), 0);
    // Only the 100 bytes present count, running from 200 down to 101; a minimum of 0 would mean
    // bytes never read entered the range.
    EXPECT_EQ(101, Dmin);
    EXPECT_EQ(200, Dmax);
}

TEST_F(Slice, Packed16Bit)
{
    std::vector<int16_t> vals(128 * 128);
    for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<int16_t>(i < 5000 ? 0 : i * 3 - 30000);
    Bytes lo(vals.size()), hi(vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) {
        lo[i] = static_cast<uint8_t>(vals[i] & 0xFF);
        hi[i] = static_cast<uint8_t>((vals[i] >> 8) & 0xFF);
    }
    Bytes stream = pack_plane(lo);
    // The low plane is padded to an even length before the high plane follows: the type-2 layout
    // of Unpack.Type2OddPlaneOneIsPadded.
    if (stream.size() % 2) stream.push_back(0);
    const Bytes p2 = pack_plane(hi);
    stream.insert(stream.end(), p2.begin(), p2.end());
    // Blocks for the packed stream, rounded up; below 64 so that NBlk's later value can only come
    // from the unpacked size.
    const int nblk = static_cast<int>((stream.size() + 511) / 512);
    ASSERT_LT(nblk, 64);
    make("pk.sav", hdr(2, 128, 128, nblk, 2), stream);
    testing::internal::CaptureStdout();
    ASSERT_GE(load("pk.sav"), 0);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Pack Type = 2 g_image: ImgBufSz"));
    // NBlk now counts the unpacked image: 128 * 128 * 2 bytes = 32768 = 64 blocks.
    EXPECT_EQ(64, imhdr.NBlk);
    EXPECT_EQ(2, imhdr.FilePacked);
    EXPECT_EQ(2, imhdr.DatSiz);
    EXPECT_TRUE(std::equal(vals.begin(), vals.end(), img_buf.begin()));
    EXPECT_EQ(*std::min_element(vals.begin(), vals.end()), Dmin);
    EXPECT_EQ(*std::max_element(vals.begin(), vals.end()), Dmax);
}

TEST_F(Slice, Packed8Bit)
{
    Bytes vals(64 * 64, 9);
    for (std::size_t i = 1000; i < 2000; ++i) vals[i] = static_cast<uint8_t>(i);
    make("p3.sav", hdr(1, 64, 64, 3, 3), pack_plane(vals));
    ASSERT_GE(load("p3.sav"), 0);
    for (std::size_t i = 0; i < vals.size(); ++i) ASSERT_EQ(vals[i], img_buf[i]) << i;
    // 64 * 64 voxels widened to 2 bytes are 8192 bytes, or 16 blocks; bytes 1000..1999 cast to
    // uint8 reach 255.
    EXPECT_EQ(16, imhdr.NBlk);
    EXPECT_EQ(255, Dmax);
}

TEST_F(Slice, BadFilesFailCleanly)
{
    // Descriptor the next open gets: unchanged after every failure, so none leaks.
    const int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);

    // Only 100 of the header's 143 characters.
    write_file("short.sav", text_bytes(sample_text.substr(0, 100)));
    fs::create_directory(path("dir.sav"));
    Bytes data(1024, 1);
    make("wid0.sav", hdr(2, 0, 128, 2), data);
    make("huge.sav", hdr(2, 99999, 99999, 2), data);
    make("negwid.sav", hdr(2, -5, 10, 2), data);
    make("datsiz3.sav", hdr(3, 16, 16, 2), data);
    make("datsiz0.sav", hdr(0, 16, 16, 2), data);
    ImHdr far = hdr(1, 16, 16, 1);
    // Block 99 starts at byte 50688, but the file is cut to 600 bytes below.
    far.Blk0 = 99;
    make("far.sav", far, {});
    Bytes head = read_file("far.sav");
    head.resize(600);
    write_file("far.sav", head);
    // 9999 blocks from block 4 reach far past the file's end, and -3 blocks are no size at all.
    make("nblk.sav", hdr(1, 16, 16, 9999), data);
    make("negblk.sav", hdr(1, 16, 16, -3), data);
    make("type4.sav", hdr(2, 16, 16, 2, 4), data);
    // The low bytes complete (two runs of 128), the high bytes cut inside a literal packet.
    make("trunc.sav", hdr(2, 16, 16, 1, 2), {0x80, 1, 0x80, 1, 0x7F, 1, 2, 3, 4, 5});
    // Declared images the file's data cannot hold: refused before any room is taken.
    make("plainbig.sav", hdr(2, 16384, 16384, 1), data);
    make("plainshort.sav", hdr(2, 32, 32, 2), data);
    make("packedbig.sav", hdr(2, 16384, 16384, 1, 2), data);
    // 0x80 is a run of 128 into a plane of 16 voxels.
    make("overrun.sav", hdr(1, 4, 4, 1, 3), {0x80, 1});

    const struct {
        const char* file;
        const char* msg;
    } cases[] = {
        {"missing.sav", nullptr},
        {"short.sav", "shorter than its header"},
        {"dir.sav", "not a regular file"},
        {"wid0.sav", "invalid image size 0 x 128"},
        {"negwid.sav", "invalid image size -5 x 10"},
        {"huge.sav", "too large"},
        {"datsiz3.sav", "3 bytes per voxel"},
        {"datsiz0.sav", "0 bytes per voxel"},
        {"far.sav", "outside the file"},
        {"nblk.sav", "outside the file"},
        {"negblk.sav", "outside the file"},
        {"type4.sav", "INVALID OPTION"},
        {"trunc.sav", "cannot be unpacked"},
        {"plainbig.sav", "image of 16384 x 16384 voxels of 2 bytes larger than the data in the file"},
        {"plainshort.sav", "image of 32 x 32 voxels of 2 bytes larger than the data in the file"},
        {"packedbig.sav", "image of 16384 x 16384 voxels of 2 bytes larger than its packed data can yield"},
        {"overrun.sav", "overruns"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Each bad file returns -1 with its message on stdout; the missing file reports on stderr
        // instead.
        EXPECT_EQ(-1, load(c.file)) << c.file;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.msg)
            EXPECT_NE(std::string::npos, out.find(c.msg)) << c.file << ": " << out;
        else
            EXPECT_NE(std::string::npos, err.find("g_image Cant open image file: ")) << err;
        // open returns the lowest free descriptor, so getting the probe's number again shows that
        // the failed load left no descriptor open.
        const int next = ::open("/dev/null", O_RDONLY);
        EXPECT_EQ(probe, next) << c.file;
        ::close(next);
    }
}

// Reading a slice takes memory in proportion to the file, whatever its header
// declares: under an address-space limit far below the declared images, the
// absurd ones are refused and a real slice of 512 x 512 is still read.
TEST_F(Slice, MemoryFollowsTheFileNotTheHeader)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves address space of its own";
#else
    // 512 * 512 voxels of 2 bytes fill 1024 blocks. The two large headers declare 16384 * 16384 *
    // 2 bytes = 512 MiB, twice the 256 MiB limit.
    Bytes big(512 * 512 * 2, 7);
    make("real.sav", hdr(2, 512, 512, 1024), big);
    Bytes data(1024, 1);
    make("plainbig.sav", hdr(2, 16384, 16384, 1), data);
    make("packedbig.sav", hdr(2, 16384, 16384, 1, 2), data);
    // EXPECT_EXIT runs the block in a child process, so the address-space limit never reaches the
    // test process. The child exits with 2 if the limit cannot be set, 1 if a result is wrong and
    // 0 otherwise.
    EXPECT_EXIT(
        {
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 256L << 20;
            if (::setrlimit(RLIMIT_AS, &lim) != 0) std::exit(2);
            const int refused = load("plainbig.sav") == -1 && load("packedbig.sav") == -1;
            std::exit(refused && load("real.sav") >= 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
#endif
}
