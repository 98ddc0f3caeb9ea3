/*
 * Checks cnv_short, which converts stored voxel types in place to int16 and updates the scale
 * factor, and r_anazn, which reads one plane of an ANALYZE study. Conversion cases compare stored
 * values, captured stdout and the scale left behind, and a cross-check runs the same values stored
 * as float32 and as float64. The StudyDir fixture writes a header and image into a fresh
 * directory, has r_headinfo read the header, then reads planes in the full, values and byte forms.
 * The globals img_buf, imhdr, plane_scale, Dmin, Dmax and echo_range carry results between calls,
 * so the fixture saves and restores echo_range.
 */
#include "analyze.h"
#include "console.h"
#include "pixbuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Raw host-order bytes of values of any type, as an image file or a buffer would hold them.
template <class T>
Bytes bytes_of(std::initializer_list<T> values)
{
    Bytes b(values.size() * sizeof(T));
    std::size_t i = 0;
    for (T v : values) std::memcpy(b.data() + sizeof(T) * i++, &v, sizeof v);
    return b;
}

// cnv_short converts in place, so the first count int16 values of the same bytes are its result.
std::vector<int16_t> shorts_of(const Bytes& b, std::size_t count)
{
    std::vector<int16_t> out(count);
    std::memcpy(out.data(), b.data(), count * sizeof(int16_t));
    return out;
}

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// One conversion: datsiz and type as stored, scale_in the factor passed in, want the int16 values
// and scale_want the factor expected back, such that stored value times factor gives the physical
// value.
struct CnvCase {
    const char* what;
    int datsiz, type;
    Bytes in;
    double scale_in;
    std::vector<int16_t> want;
    double scale_want;
};

} // namespace

TEST(CnvShort, ConvertsEveryTypeKeepingPhysicalValues)
{
    // Scaled cases store trunc(v x f + 0.5) with f = 32766 / peak. Example, int32 -50000..40000: f
    // is 0.65532, so -50000 gives trunc(-32765.5) = -32765 and 40000 gives trunc(26213.3) = 26213,
    // and the scale becomes 50000 / 32766. The halved case uses f = 0.5, so 65532 gives 32766 and
    // the scale doubles.
    const CnvCase cases[] = {
        {"int16 untouched", 2, 4, bytes_of<int16_t>({-7, 32767}), 0.5, {-7, 32767}, 0.5},
        {"uint8 widened", 1, 2, bytes_of<uint8_t>({0, 255, 128}), 3.0, {0, 255, 128}, 3.0},
        {"int32 in range keeps low 16 bits", 4, 8, bytes_of<int32_t>({-20000, 0, 30000, 12345}), 1.5,
         {-20000, 0, 30000, 12345}, 1.5},
        {"int32 up to 65532 halved", 4, 8, bytes_of<int32_t>({65532, 2, 0}), 1.0, {32766, 1, 0}, 2.0},
        {"int32 -50000..40000", 4, 8, bytes_of<int32_t>({-50000, 40000, 0}), 1.0, {-32765, 26213, 0},
         50000.0 / 32766.0},
        {"int32 all below the range", 4, 8, bytes_of<int32_t>({-40000, -40000}), 1.0, {-32765, -32765},
         40000.0 / 32766.0},
        {"float32 with scale 2", 4, 16, bytes_of<float>({100.0f, 0.0f, -50.0f, 0.5f}), 2.0,
         {32766, 0, -16382, 164}, 200.0 / 32766.0},
        {"float32 all zero", 4, 16, bytes_of<float>({0.0f, 0.0f}), 2.0, {0, 0}, 0.0},
        {"float32 all negative", 4, 16, bytes_of<float>({-5.1f, -5.3f}), 1.0, {-31529, -32765},
         static_cast<double>(5.3f) / 32766.0},
        {"float32 whole part of the smallest sets the peak", 4, 16, bytes_of<float>({30.0f, -200.004f}),
         1.0, {4915, -32766}, 200.0 / 32766.0},
        {"float32 non-finite", 4, 16,
         bytes_of<float>({float(nan_v), float(inf_v), float(-inf_v), 10.0f, -5.0f}), 1.0,
         {0, 32767, -32768, 32766, -16382}, 10.0 / 32766.0},
        {"float64", 8, 64, bytes_of<double>({1.0, -4.0}), 1.0, {8192, -32765}, 4.0 / 32766.0},
        // The documented peak is kept wherever every value fits after the
        // conversion's rounding, trunc(v x f + 0.5), the smallest included.
        {"float32 smallest rounds to -32767 under the documented peak", 4, 16,
         bytes_of<float>({1000.0f, -1000.05f, 777.7f}), 1.0, {32766, -32767, 25482}, 1000.0 / 32766.0},
        {"float64 smallest rounds to -32768, the last value that fits", 8, 64,
         bytes_of<double>({1000.0, -1000.1, 0.0}), 1.0, {32766, -32768, 0}, 1000.0 / 32766.0},
        {"float64 smallest beyond -32768: the largest magnitude is the peak", 8, 64,
         bytes_of<double>({1000.0, -1000.11, 0.0}), 1.0, {32762, -32765, 0}, 1000.11 / 32766.0},
        {"int32 all -32768 keeps its low 16 bits", 4, 8, bytes_of<int32_t>({-32768, -32768}), 1.0,
         {-32768, -32768}, 1.0},
        // A peak so small that 32766 / peak is infinite: every value is
        // stored through the defined conversion, physical values 0.
        {"float64 subnormal peak", 8, 64, bytes_of<double>({1e-310, 0.0, -1e-310}), 1.0, {32767, 0, -32768}, 0.0},
        {"float32 peak below 32766 / largest double", 4, 16, bytes_of<float>({1e-30f, 0.0f}), 1e-280,
         {32767, 0}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = c.in;
        // Room for two bytes per wanted value, since uint8 input widens in place to twice its
        // stored size.
        buf.resize(std::max(buf.size(), 2 * c.want.size()));
        int datsiz = c.datsiz;
        double scale = c.scale_in;
        const long n = static_cast<long>(c.want.size());
        testing::internal::CaptureStdout();
        EXPECT_EQ(cnv_short(buf.data(), n, datsiz, c.type, scale), n);
        // A successful conversion prints nothing and leaves datsiz at 2 in every case.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(datsiz, 2);
        EXPECT_EQ(shorts_of(buf, c.want.size()), c.want);
        EXPECT_NEAR(scale, c.scale_want, 1e-12);
    }
}

TEST(CnvShort, RefusesOtherPairsUntouched)
{
    // Pairs of size and type that cnv_short does not handle: it returns -1 and prints the pair,
    // leaving buffer, datsiz and scale as they were.
    const struct { int datsiz, type; const char* msg; } cases[] = {
        {2, 2, "Unsuported Type: 2, Bytes: 2 \n"},
        {4, 4, "Unsuported Type: 4, Bytes: 4 \n"},
        {3, 8, "Unsuported Type: 8, Bytes: 3 \n"},
        {8, 16, "Unsuported Type: 16, Bytes: 8 \n"},
    };
    for (const auto& c : cases) {
        Bytes buf = bytes_of<int32_t>({1, 2, 3, 4});
        const Bytes before = buf;
        int datsiz = c.datsiz;
        double scale = 2.0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cnv_short(buf.data(), 2, datsiz, c.type, scale), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.msg);
        EXPECT_EQ(datsiz, c.datsiz);
        EXPECT_EQ(scale, 2.0);
        EXPECT_EQ(buf, before);
    }
}

TEST(CnvShort, FloatPlanesMatchTheSameValuesStoredAsDoubles)
{
    // float32 planes take a range pass over the stored bits; the same values
    // stored as float64 take the general pass. Both must store every voxel
    // alike and leave the same scale factor, for any plane size (the passes
    // work in blocks), sign of the scale and mix of values.
    uint32_t seed = 99;
    // A fixed-seed linear congruential generator giving values in [0, 1), so every run builds the
    // same planes.
    auto unit = [&seed] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0; };
    struct Plane {
        const char* what;
        long n;
        double scale;
        float lo, hi;
        double zeros; // share of voxels set to +0 or -0
    };
    const Plane planes[] = {
        {"positive", 4099, 1.0, 0.5f, 4.0f, 0.0},   {"mixed signs", 513, 0.37, -300.0f, 120.0f, 0.2},
        {"negative scale", 1024, -2.5, -1.0f, 9.0f, 0.1}, {"all negative", 511, 1.0, -9.0f, -8.9f, 0.0},
        {"tiny", 77, 1e-30, 1e-20f, 2e-20f, 0.0},    {"only zeros", 600, 3.0, 0.0f, 0.0f, 1.0},
        {"huge scale", 300, 1e250, -1e30f, 1e38f, 0.0}, {"one voxel", 1, 0.5, 7.0f, 7.0f, 0.0},
    };
    for (const Plane& pl : planes) {
        for (int odd = 0; odd < 2; ++odd) {
            SCOPED_TRACE(std::string(pl.what) + (odd ? " with NaN and infinities" : ""));
            std::vector<float> f(static_cast<std::size_t>(pl.n));
            for (long i = 0; i < pl.n; ++i) {
                f[i] = static_cast<float>(pl.lo + (pl.hi - pl.lo) * unit());
                // A share of voxels becomes +0 or -0 at random, so both signs of zero reach both
                // passes.
                if (unit() < pl.zeros) f[i] = unit() < 0.5 ? 0.0f : -0.0f;
            }
            if (odd) {
                // The second round puts NaN first, +infinity in the middle and -infinity last.
                f[0] = std::numeric_limits<float>::quiet_NaN();
                f[pl.n / 2] = std::numeric_limits<float>::infinity();
                f[pl.n - 1] = -std::numeric_limits<float>::infinity();
            }
            Bytes as_float(f.size() * sizeof(float)), as_double(f.size() * sizeof(double));
            for (std::size_t i = 0; i < f.size(); ++i) {
                // Widening a float to double is exact, so both buffers hold the same values.
                const double d = f[i];
                std::memcpy(as_float.data() + 4 * i, &f[i], 4);
                std::memcpy(as_double.data() + 8 * i, &d, 8);
            }
            int ds4 = 4, ds8 = 8;
            double sc4 = pl.scale, sc8 = pl.scale;
            ASSERT_EQ(cnv_short(as_float.data(), pl.n, ds4, 16, sc4), pl.n);
            ASSERT_EQ(cnv_short(as_double.data(), pl.n, ds8, 64, sc8), pl.n);
            EXPECT_EQ(shorts_of(as_float, f.size()), shorts_of(as_double, f.size()));
            // The factors must match exactly, not just closely.
            EXPECT_EQ(sc4, sc8);
        }
    }
}

namespace {

// A one-frame study in a scratch directory; r_headinfo has read its header.
class StudyDir : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the Xs and creates a fresh directory, so tests never share files.
        std::string templ = (fs::temp_directory_path() / "anadata-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        base = (dir / "st").string();
        run_frames = 1;
        // echo_range is switched off so each read prints a known text; TearDown restores the saved
        // value even where a test turns it on.
        saved_echo = echo_range;
        echo_range = false;
    }
    void TearDown() override
    {
        echo_range = saved_echo;
        fs::remove_all(dir);
    }

    void write_study(int wid, int hgt, int planes, int bitpix, int datatype, float funused1, const Bytes& data)
    {
        // The header is zeroed and then given only what these reads need: size 348, four
        // dimensions with one frame, bit depth, type and funused1, which the reads report as
        // plane_scale. It is written in host byte order, and the image holds the data exactly as
        // given, so a test can store fewer bytes than it declares.
        dsr h;
        std::memset(&h, 0, sizeof h);
        h.hk.sizeof_hdr = 348;
        h.dime.dim[0] = 4;
        h.dime.dim[1] = static_cast<int16_t>(wid);
        h.dime.dim[2] = static_cast<int16_t>(hgt);
        h.dime.dim[3] = static_cast<int16_t>(planes);
        h.dime.dim[4] = 1;
        h.dime.bitpix = static_cast<int16_t>(bitpix);
        h.dime.datatype = static_cast<int16_t>(datatype);
        h.dime.funused1 = funused1;
        unsigned char raw[sizeof h];
        std::memcpy(raw, &h, sizeof h);
        std::ofstream(base + ".hdr", std::ios::binary).write(reinterpret_cast<const char*>(raw), sizeof raw);
        std::ofstream(base + ".img", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Every test depends on the header being accepted.
        ASSERT_EQ(r_headinfo(base, 1, false), 0);
    }

    // Reads a plane with stdout captured into out.
    int read_plane(int nz, PlaneForm form, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int rc = r_anazn(base, nz, 1, form);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // The full and byte forms leave the plane at the start of img_buf.
    std::vector<int16_t> plane(std::size_t count) const
    {
        return std::vector<int16_t>(img_buf.begin(), img_buf.begin() + static_cast<long>(count));
    }

    fs::path dir;
    std::string base;
    bool saved_echo = true;
};

} // namespace

TEST_F(StudyDir, EightBitPlaneComesBackWidenedFromItsOffset)
{
    // 128 x 128 x 47 bytes: plane 10 starts at byte 163840.
    const int w = 128, h = 128, planes = 47, pv = w * h;
    Bytes data(static_cast<std::size_t>(pv) * planes);
    // Each byte depends on its index and its plane, so reading from a wrong offset gives different
    // values.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 3 + i / pv);
    write_study(w, h, planes, 8, 2, 1.5f, data);

    std::string out;
    ASSERT_EQ(read_plane(10, PlaneForm::full, out), 0);
    std::vector<int16_t> want(data.begin() + 163840, data.begin() + 163840 + pv);
    EXPECT_EQ(plane(pv), want);
    EXPECT_EQ(imhdr.DatSiz, 2);
    // funused1 of 1.5 comes back as plane_scale; widening bytes leaves the factor unchanged.
    EXPECT_EQ(plane_scale, 1.5);

    std::string mids;
    // The printed mid values are the ten around index 8256, row 64 column 64 of the plane, each
    // with a space on both sides.
    for (int i = 8256 - 5; i <= 8256 + 4; ++i) mids.append(" ").append(std::to_string(want[i])).append(" ");
    EXPECT_EQ(out, "nz=10\nDatSiz=1 : Converted Count 16384 data values to size 2 byte data\n"
                   "read mid values: " + mids + "............\n"
                   "Short Data Min,Max=0,255\n");
    EXPECT_EQ(Dmin, 0);
    EXPECT_EQ(Dmax, 255);
}

TEST_F(StudyDir, SixteenBitPlaneUnconvertedAndMidValuesStayInsidePlane)
{
    // Plane 1 is the last four values; with only four voxels the mid values print all four and
    // nothing of plane 0.
    write_study(2, 2, 2, 16, 4, 1.0f, bytes_of<int16_t>({1, 2, 3, 4, -300, 500, 7, 8}));
    std::string out;
    ASSERT_EQ(read_plane(1, PlaneForm::full, out), 0);
    EXPECT_EQ(plane(4), (std::vector<int16_t>{-300, 500, 7, 8}));
    EXPECT_EQ(out, "nz=1\nDatSiz=2 : read mid values:  -300  500  7  8 ............\n"
                   "Short Data Min,Max=-300,500\n");
}

TEST_F(StudyDir, FloatPlaneScaledAndScaleFactorUpdated)
{
    write_study(2, 1, 1, 32, 16, 2.0f, bytes_of<float>({100.0f, -25.0f}));
    std::string out;
    ASSERT_EQ(read_plane(0, PlaneForm::full, out), 0);
    // With the file factor 2, 100 is the peak of 200 physical and becomes 32766; -25 gives -25 x
    // 327.66 + 0.5 = -8191, and the scale becomes 200 / 32766.
    EXPECT_EQ(plane(2), (std::vector<int16_t>{32766, -8191}));
    EXPECT_NEAR(plane_scale, 200.0 / 32766.0, 1e-12);
    EXPECT_EQ(imhdr.DatSiz, 2);
}

TEST_F(StudyDir, ValuesFormConvertsLikeTheFullFormIntoItsPlaceSilently)
{
    // The float plane of the test above, read where the caller keeps it.
    write_study(2, 1, 1, 32, 16, 2.0f, bytes_of<float>({100.0f, -25.0f}));
    std::vector<int16_t> dst(2, 0);
    echo_range = true;
    testing::internal::CaptureStdout();
    // The values form writes into dst and prints nothing, even with echo_range on.
    ASSERT_EQ(r_anazn(base, 0, 1, PlaneForm::values, dst.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(dst, (std::vector<int16_t>{32766, -8191}));
    EXPECT_NEAR(plane_scale, 200.0 / 32766.0, 1e-12);
}

TEST_F(StudyDir, ByteFormReadsBytesAtOneBytePlaneOffsetsSilently)
{
    // 16-bit data read as bytes: plane 1 is bytes 6..11 of the file.
    write_study(3, 2, 2, 16, 4, 1.0f, bytes_of<int16_t>({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0BFF}));
    echo_range = true;
    std::string out;
    ASSERT_EQ(read_plane(1, PlaneForm::byte, out), 0);
    // On a little-endian host each value's low byte comes first, so 0x0708 gives 8 then 7; with
    // echo_range on, the byte form prints only the extremes.
    EXPECT_EQ(plane(6), (std::vector<int16_t>{8, 7, 10, 9, 255, 11}));
    EXPECT_EQ(out, "Min(7) Max(255) ");
    EXPECT_EQ(imhdr.DatSiz, 2);
}

TEST_F(StudyDir, TruncatedMissingAndUnreadablePlanesFail)
{
    // Two planes of 2 x 2 int16 declared, one and a half stored.
    write_study(2, 2, 2, 16, 4, 1.0f, bytes_of<int16_t>({1, 2, 3, 4, 5, 6}));
    const std::string img = base + ".img";
    // The file holds 12 bytes. Plane 1 starts at byte 8 and finds 4 of its 8; plane 5 lies past
    // the end; -1 fails at the seek; the byte form's plane 9 starts at byte 36 and finds nothing.
    const struct { int nz; PlaneForm form; std::string msg; } cases[] = {
        {1, PlaneForm::full, "nz=1\nDatSiz=2 : read Data Count 4 bytes requested 8\n"
                             "error reading from " + img + " nz:1\n"},
        {5, PlaneForm::full, "nz=5\nDatSiz=2 : read Data Count 0 bytes requested 8\n"
                             "error reading from " + img + " nz:5\n"},
        {-1, PlaneForm::full, "error seeking " + img + " -1\n"},
        {9, PlaneForm::byte, "read Data Count 0 bytes requested 4\nerror reading from " + img + " nz:9\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(read_plane(c.nz, c.form, out), -1);
        EXPECT_EQ(out, c.msg);
        // Each case starts from DatSiz 2.
        imhdr.DatSiz = 2;
    }
    // With the image gone, the read fails before any plane is located.
    fs::remove(img);
    std::string out;
    EXPECT_EQ(read_plane(0, PlaneForm::byte, out), -1);
    EXPECT_EQ(out, "unable to read: " + img + "\n");
}

TEST_F(StudyDir, AbsurdGeometryIsRefusedWithoutCrashOrHugeBuffer)
{
    // The last case declares 8-byte voxels: 32767 x 32767 x 8 = 8589410312 bytes, and the read
    // must report the shortfall.
    const struct { int wid, hgt, bitpix, datatype; bool sized; } cases[] = {
        {0, 4, 16, 4, false},      // no columns
        {4, -3, 16, 4, false},     // negative rows
        {4, 4, 4, 2, false},       // voxels of less than a byte
        {32767, 32767, 64, 64, true}, // 8 GB declared, 16 bytes stored
    };
    for (const auto& c : cases) {
        write_study(c.wid, c.hgt, 1, c.bitpix, c.datatype, 1.0f, bytes_of<int16_t>({1, 2, 3, 4, 5, 6, 7, 8}));
        std::string out;
        EXPECT_EQ(read_plane(0, PlaneForm::full, out), -1);
        if (c.sized)
            EXPECT_NE(out.find("read Data Count 16 bytes requested 8589410312\n"), std::string::npos) << out;
        else
            EXPECT_EQ(out.rfind("invalid plane size", 0), 0u) << out;
    }
    // img_buf must stay under 1 GiB, so it never grew to the declared plane size.
    EXPECT_LT(img_buf.size() * sizeof(int16_t), std::size_t{1} << 30);
}

TEST_F(StudyDir, UnsupportedStoredTypeIsRefused)
{
    // 24 bits give 3-byte voxels, a size cnv_short refuses with type 2.
    write_study(2, 1, 1, 24, 2, 1.0f, Bytes(6, 1));
    std::string out;
    EXPECT_EQ(read_plane(0, PlaneForm::full, out), -1);
    EXPECT_EQ(out, "nz=0\nDatSiz=3 : Unsuported Type: 2, Bytes: 3 \nerror converting Data to Short Values\n");
}

TEST_F(StudyDir, ShortPlaneSaysSoInsteadOfASystemText)
{
    // Three of the four declared values are stored; the error goes to stderr as a plain text.
    write_study(2, 2, 1, 16, 4, 1.0f, bytes_of<int16_t>({1, 2, 3}));
    testing::internal::CaptureStderr();
    std::string out;
    EXPECT_EQ(read_plane(0, PlaneForm::full, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "file too short\n");
}

TEST_F(StudyDir, ImagesThatAreNotRegularFilesAreRefusedAtOnce)
{
    // A FIFO would block the read; /dev/zero would fill any buffer asked for.
    // Declared: 32767 x 32767 voxels of an unsupported 1000-byte type.
    write_study(32767, 32767, 1, 8000, 2, 1.0f, Bytes(4, 1));
    const std::string img = base + ".img";
    fs::remove(img);
    // A FIFO as the image must be refused before a read that would block.
    ASSERT_EQ(::mkfifo(img.c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(read_plane(0, PlaneForm::full, out), -1);
    EXPECT_EQ(out, img + ": not a regular file\nunable to read: " + img + "\n");
    fs::remove(img);
    // /dev/zero reached through a symlink: the check follows the link and refuses the device too.
    fs::create_symlink("/dev/zero", img);
    EXPECT_EQ(read_plane(0, PlaneForm::byte, out), -1);
    EXPECT_EQ(out, img + ": not a regular file\nunable to read: " + img + "\n");
    EXPECT_LT(img_buf.size() * sizeof(int16_t), std::size_t{1} << 30);
}

TEST_F(StudyDir, UnsupportedTypeIsRefusedBeforeAnyBufferIsSized)
{
    // A file large enough for the declared plane, of an unsupported type.
    write_study(1024, 1024, 1, 24, 2, 1.0f, Bytes(3 * 1024 * 1024, 1));
    // img_buf is emptied first, so a capacity of 0 afterwards shows the type was refused before
    // any sizing.
    img_buf.clear();
    img_buf.shrink_to_fit();
    std::string out;
    EXPECT_EQ(read_plane(0, PlaneForm::full, out), -1);
    EXPECT_EQ(out, "nz=0\nDatSiz=3 : Unsuported Type: 2, Bytes: 3 \nerror converting Data to Short Values\n");
    EXPECT_EQ(img_buf.capacity(), 0u);
}
