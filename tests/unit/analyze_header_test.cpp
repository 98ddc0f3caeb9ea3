/*
 * Tests the ANALYZE 7.5 header code against raw 348-byte images built here, kept apart from the
 * dsr struct. Each ScratchDir test gets a fresh temporary directory, and the global run_frames is
 * reset to 1 before each one. The tests load the global imhdr (image geometry and times), and
 * r_headinfo loads the global Ahdr (the record read). The w_headinfo forms then read those
 * globals, so an update-form write needs a read before it. Stdout is captured because the header
 * code reports by printing, and that text is checked exactly.
 */
#include "analyze.h"
#include "console.h"
#include "fileio.h"
#include "textutil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A scratch directory removed after the test.
class ScratchDir : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so templ then names the created directory;
    // std::string::data() is writable from C++17 on. run_frames is reset here because several
    // tests change that global.
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "anahdr-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        run_frames = 1;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    static void write_file(const std::string& p, const Bytes& b)
    {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    static Bytes read_file(const std::string& p)
    {
        std::ifstream f(p, std::ios::binary);
        // Reads the whole file; a missing file gives an empty vector rather than an error.
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    fs::path dir;
};

// Little-endian field writers on a raw header image, independent of dsr.
template <class T>
void put(Bytes& b, std::size_t off, T v)
{
    // memcpy stores v in host byte order, which matches the little-endian layout only on a
    // little-endian host.
    std::memcpy(b.data() + off, &v, sizeof v);
}
void put_str(Bytes& b, std::size_t off, const char* s, std::size_t n)
{
    std::memcpy(b.data() + off, s, n);
}

// First differing byte, or -1.
long first_diff(const Bytes& a, const Bytes& b)
{
    // When the sizes differ, the index where the shorter one ends is returned even if every shared
    // byte matches, so a truncated file never counts as equal.
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

// Loads the imhdr fields the new-header writer reads: Wid and Hgt become dim[1] and dim[2], DatSiz
// picks datatype and bitpix, CmPix in cm becomes pixdim in mm, ScnTim becomes dim[5], and Asn and
// Tim become the exp_date and exp_time texts.
void set_image(int wid, int hgt, int datsiz, float cmpix, int scntim, const char* asn, const char* tim)
{
    imhdr.Wid = wid;
    imhdr.Hgt = hgt;
    imhdr.DatSiz = datsiz;
    imhdr.CmPix = cmpix;
    imhdr.ScnTim = scntim;
    set_text(imhdr.Asn, asn);
    set_text(imhdr.Tim, tim);
}

// The header a converter writes for a 2-byte 128 x 128 x 35 study, byte by byte.
Bytes expected_new_header(const char* generated)
{
    // Every byte starts as a space (0x20), so fields the writer leaves alone read as spaces; the
    // memsets below zero only the ranges the writer zeroes.
    Bytes b(348, 0x20);
    // sizeof_hdr is 348, followed by the data_type text at 4 and db_name at 14, as in the standard
    // ANALYZE 7.5 layout.
    put<int32_t>(b, 0, 348);
    put_str(b, 4, "dsr", 4);
    put_str(b, 14, "KELM GE-IEE", 12);
    put<int32_t>(b, 32, 0);
    // hk.regular is 'r', and the byte after it is the character '0', not a zero byte.
    b[38] = 'r';
    b[39] = '0';
    // dim[0] gives 4 dimensions: 128 x 128 from Wid and Hgt, 35 planes, 1 volume, and dim[5]
    // carrying ScnTim 300.
    const int16_t dim[8] = {4, 128, 128, 35, 1, 300, 0, 0};
    std::memcpy(b.data() + 40, dim, sizeof dim);
    // Zeroes vox_units, cal_units and unused1 (bytes 56 to 69) before "mm" goes in; pixdim[0] at
    // 76 keeps the fill.
    std::memset(b.data() + 56, 0, 14);
    put_str(b, 56, "mm", 2);
    // DatSiz 2 gives datatype 4 with bitpix 16; dim_un0 is 0.
    put<int16_t>(b, 70, 4);
    put<int16_t>(b, 72, 16);
    put<int16_t>(b, 74, 0);
    // CmPix 0.25 cm gives 2.5 mm for X and Y, and plane_cm 0.5 gives 5.0 mm for Z.
    put<float>(b, 80, 2.5f);
    put<float>(b, 84, 2.5f);
    put<float>(b, 88, 5.0f);
    std::memset(b.data() + 92, 0, 16 + 4); // pixdim[4..7], vox_offset
    // funused1 holds 1 / scale_div, here 1 / 4.0 = 0.25.
    put<float>(b, 112, 0.25f);
    // Zeroes funused2 through verified (bytes 116 to 139).
    std::memset(b.data() + 116, 0, 24);
    put<int32_t>(b, 140, 32000);
    put<int32_t>(b, 144, -5);
    const char descrip[] = "Plexar GE-> ANALYZE- spm compatible";
    // sizeof counts the terminating zero, which the writer stores as well.
    put_str(b, 148, descrip, sizeof descrip);
    put_str(b, 228, "none", 5);
    // orient is the character '0'; originator (bytes 253 to 258) is zeroed.
    b[252] = '0';
    std::memset(b.data() + 253, 0, 6);
    // generated holds the frame clock time, or only its zero when no scan start is given;
    // scannum's first byte is zero.
    put_str(b, 263, generated, std::strlen(generated) + 1);
    b[273] = 0;
    put_str(b, 283, "subject12", 10); // 12 characters cut to 9 and a zero
    // exp_date and exp_time come from imhdr.Asn and imhdr.Tim.
    put_str(b, 293, "150123", 7);
    put_str(b, 303, "00:45:30", 9);
    return b;
}

// Builds the NewHdr that yields expected_new_header: planes and plane_cm give dim[3] and
// pixdim[3], and scale_div gives funused1. The remaining fields come from imhdr, so set_image must
// run first.
NewHdr converter_header(const std::string& path)
{
    NewHdr h;
    h.path = path;
    h.planes = 35;
    h.plane_cm = 0.5;
    h.scale_div = 4.0;
    h.glmax = 32000;
    h.glmin = -5;
    h.db_name = "KELM GE-IEE";
    h.descrip = "Plexar GE-> ANALYZE- spm compatible";
    h.patient_id = "subject12345";
    return h;
}

} // namespace

TEST(FramePath, OneFrameUsesBaseAloneMoreAppendNumber)
{
    // In the four-argument form, a frame count of 1 uses the base alone and ignores the frame
    // number; any other count appends the frame number before the extension.
    EXPECT_EQ(frame_path("dir/s01", 7, 1, "hdr"), "dir/s01.hdr");
    EXPECT_EQ(frame_path("dir/s01F", 2, 3, "img"), "dir/s01F2.img");
    EXPECT_EQ(frame_path("s", 12, 40, "hdr"), "s12.hdr");
    // The legacy form names by the run's count.
    run_frames = 3;
    EXPECT_EQ(frame_path("s", 2, "hdr"), "s2.hdr");
    // This plain TEST has no fixture to reset the global, so it sets run_frames back to 1 itself;
    // at 1 the frame number 2 is dropped.
    run_frames = 1;
    EXPECT_EQ(frame_path("s", 2, "hdr"), "s.hdr");
}

TEST_F(ScratchDir, NewHeaderIsByteExact)
{
    set_image(128, 128, 2, 0.25f, 300, "150123", "00:45:30");
    testing::internal::CaptureStdout();
    // Without a scan_start, the writer prints nothing and leaves generated empty.
    ASSERT_EQ(w_headinfo(converter_header(path("petF3.hdr"))), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const Bytes got = read_file(path("petF3.hdr"));
    EXPECT_EQ(first_diff(got, expected_new_header("")), -1);
    // Fields that are not written read as the fill value.
    dsr r;
    std::memcpy(&r, got.data(), sizeof r);
    // Both values are the fill read as integers: 8224 is 0x2020 and 538976288 is 0x20202020, that
    // is two and four spaces.
    EXPECT_EQ(r.hk.session_error, 8224);
    EXPECT_EQ(r.hist.views, 538976288);
    EXPECT_STREQ(imhdr.Tim, "00:45:30");
}

TEST_F(ScratchDir, NewHeaderWithScanStartStoresFrameClockTime)
{
    set_image(128, 128, 2, 0.25f, 300, "150123", "00:45:30");
    NewHdr h = converter_header(path("petF3.hdr"));
    // 10:30:00 is 37800 s and Tim 00:45:30 is 2730 s; their sum, 40530 s, prints as 11:15:30, goes
    // into generated and replaces imhdr.Tim. The last printed line ends in a space with no
    // newline.
    h.scan_start = "10:30:00";
    testing::internal::CaptureStdout();
    ASSERT_EQ(w_headinfo(h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Time: 37800secs (10:30:00)\n"
              "Time: 2730secs (00:45:30)\n"
              "Actual Frame Start Time: 11:15:30 ");
    EXPECT_EQ(first_diff(read_file(path("petF3.hdr")), expected_new_header("11:15:30")), -1);
    EXPECT_STREQ(imhdr.Tim, "11:15:30");
}

TEST_F(ScratchDir, NewHeaderWithMalformedTimeLeavesGeneratedEmpty)
{
    set_image(128, 128, 2, 0.25f, 300, "150123", "00:45:30");
    NewHdr h = converter_header(path("pet.hdr"));
    // A scan start that time_secs rejects is reported and then skipped: the header is
    // byte-identical to one with no scan start, and Tim is unchanged.
    h.scan_start = "10h30";
    testing::internal::CaptureStdout();
    ASSERT_EQ(w_headinfo(h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid time (hh:mm:ss): 10h30\n");
    EXPECT_EQ(first_diff(read_file(path("pet.hdr")), expected_new_header("")), -1);
    EXPECT_STREQ(imhdr.Tim, "00:45:30");
}

TEST_F(ScratchDir, NewHeaderSummaryAndUnwritablePath)
{
    set_image(256, 256, 1, 0.1f, 0, "", "");
    NewHdr h;
    h.path = path("mri.hdr");
    h.scale_div = 8.0;
    h.glmax = 255;
    h.glmin = 0;
    h.db_name = "GENESIS";
    h.echo_summary = true;
    testing::internal::CaptureStdout();
    ASSERT_EQ(w_headinfo(h), 0);
    // The summary prints the path with no separator, then 1 / scale_div (1 / 8 = 0.125) and the
    // global range.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              h.path + "Scale Factor: 0.125000\nGlMax: 255 GlMin: 0\n");
    const Bytes got = read_file(h.path);
    dsr r;
    std::memcpy(&r, got.data(), sizeof r);
    // DatSiz 1 gives datatype 2 and bitpix 8.
    EXPECT_EQ(r.dime.datatype, 2);
    EXPECT_EQ(r.dime.bitpix, 8);

    // The parent directory does not exist, so the write fails and w_headinfo returns -1 after
    // printing the path.
    h.path = path("missing/mri.hdr");
    h.echo_summary = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(w_headinfo(h), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to write: " + h.path + "\n");
}

TEST(TimeText, ClockTextsToSecondsAndBack)
{
    // time_secs reads hh:mm:ss after leading spaces and before a trailing newline, and returns the
    // total seconds. For example, 1:2:3 is 3600 + 120 + 3 = 3723. These cases give -1 for missing
    // fields, non-digits, trailing text, a sign, 12345 hours, 234 minutes and null.
    const struct { const char* text; int secs; } cases[] = {
        {"01:02:03", 3723}, {" 1:2:3", 3723}, {"00:00:00", 0}, {"100:00:00", 360000},
        {"10:30:00\n", 37800},
        {"", -1}, {"12:30", -1}, {"aa:bb:cc", -1}, {"1:2:3x", -1}, {"12345:00:00", -1},
        {"1:234:5", -1}, {"-1:00:00", -1}, {nullptr, -1},
    };
    for (const auto& c : cases) {
        // A successful parse prints a trace line, so each case's output is captured and dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(time_secs(c.text), c.secs) << (c.text ? c.text : "(null)");
        testing::internal::GetCapturedStdout();
    }
    testing::internal::CaptureStdout();
    time_secs("1:2:3");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Time: 3723secs (01:02:03)\n");

    EXPECT_EQ(hms_text(0), "00:00:00");
    EXPECT_EQ(hms_text(37800 + 2730), "11:15:30");
    // 23 h plus 70 min is 87000 s.
    EXPECT_EQ(hms_text(23 * 3600 + 50 * 60 + 20 * 60), "24:10:00"); // hours not wrapped
}

namespace {

// An input header with every byte distinct from what the update sets:
// float32 data, a scale factor, pixdim, origin and history texts.
Bytes float_input_header()
{
    Bytes b(348);
    // i*7+1 wraps modulo 256, so neighbouring bytes always differ, and a field written at the
    // wrong offset shows up in first_diff.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    put<int32_t>(b, 0, 348);
    b[38] = 'r';
    // A 64 x 48 x 30 float volume (datatype 16, bitpix 32) with dim[5] = 120, pixdim 2, 2 and 3
    // mm, and scale 1.0.
    const int16_t dim[8] = {4, 64, 48, 30, 1, 120, 0, 0};
    std::memcpy(b.data() + 40, dim, sizeof dim);
    put<int16_t>(b, 70, 16);
    put<int16_t>(b, 72, 32);
    put<float>(b, 80, 2.0f);
    put<float>(b, 84, 2.0f);
    put<float>(b, 88, 3.0f);
    put<float>(b, 112, 1.0f);
    put<int32_t>(b, 140, 900);
    put<int32_t>(b, 144, -2);
    const int16_t origin[3] = {32, 33, 4};
    // The first three shorts of originator hold the origin 32, 33, 4; patient_id is "s01".
    std::memcpy(b.data() + 253, origin, sizeof origin);
    put_str(b, 283, "s01\0", 4);
    return b;
}

} // namespace

TEST_F(ScratchDir, ReaderFillsDescriptorAndTraces)
{
    write_file(path("s01.hdr"), float_input_header());
    testing::internal::CaptureStdout();
    // run_frames is 1, so the frame argument 5 does not enter the name and s01.hdr is read; true
    // turns the trace on.
    ASSERT_EQ(r_headinfo(path("s01"), 5, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "No. of dimensions: 4\n"
              "Ahdr.hk.regular : r\n"
              "dimX: 64\n"
              "dimY: 48\n"
              "dimZ: 30\n"
              "No. of Volumes : 1\n"
              "Bits per pixel : 32\n"
              "global max : 900\n"
              "global min : -2\n"
              "pixdem DX,DY,DZ :   2.0000   2.0000    3.0000\n"
              "Scalefactor = 1.000000 origin: 32  33  4\n");
    // imhdr is derived from the record: DatSiz is bitpix / 8, ScnTim is dim[5], and CmPix is
    // pixdim[1], 2.0 mm, divided by 10.
    EXPECT_EQ(imhdr.Wid, 64);
    EXPECT_EQ(imhdr.Hgt, 48);
    EXPECT_EQ(imhdr.DatSiz, 4);
    EXPECT_EQ(imhdr.ScnTim, 120);
    EXPECT_FLOAT_EQ(imhdr.CmPix, 0.2f);
    EXPECT_STREQ(imhdr.Orien, "RL");
    EXPECT_EQ(Ahdr.dime.datatype, 16);
}

TEST_F(ScratchDir, ReaderPicksFramePathByRunFrames)
{
    for (int n = 1; n <= 3; ++n) {
        Bytes b = float_input_header();
        // dim[1] sits at byte 42.
        put<int16_t>(b, 42, static_cast<int16_t>(10 * n)); // dim[1] tells the frames apart
        write_file(path("st" + std::to_string(n) + ".hdr"), b);
    }
    run_frames = 3;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(r_headinfo(path("st"), n, false), 0);
        EXPECT_EQ(imhdr.Wid, 10 * n);
    }
    // A single-frame run looks for st.hdr, which does not exist.
    run_frames = 1;
    testing::internal::CaptureStdout();
    // With run_frames at 1, the frame number is ignored and st.hdr is looked for.
    EXPECT_EQ(r_headinfo(path("st"), 2, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to read: " + path("st.hdr") + "\n");
}

TEST_F(ScratchDir, ShortHeaderIsRefusedAndRecordKept)
{
    write_file(path("ok.hdr"), float_input_header());
    ASSERT_EQ(r_headinfo(path("ok"), 1, false), 0);
    Bytes shortb = float_input_header();
    // 347 bytes is one short of sizeof_hdr.
    shortb.resize(347);
    write_file(path("short.hdr"), shortb);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r_headinfo(path("short"), 1, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error reading from " + path("short.hdr") + " 0 \n");
    // The failed read leaves Ahdr as the ok.hdr read set it.
    EXPECT_EQ(Ahdr.dime.dim[1], 64);
}

TEST_F(ScratchDir, UpdateFormRewritesGeometryAndKeepsTheRest)
{
    const Bytes in = float_input_header();
    write_file(path("s01.hdr"), in);
    // The update form starts from Ahdr, so this read supplies every field it does not rewrite.
    ASSERT_EQ(r_headinfo(path("s01"), 1, false), 0);
    imhdr.DatSiz = 2; // the planes were converted to 16-bit
    imhdr.Wid = 32;
    imhdr.Hgt = 24;
    imhdr.ScnTim = 600;
    testing::internal::CaptureStdout();
    // The arguments are the path, the plane count, the scale stored as-is in funused1, glmax,
    // glmin, and what to echo; range echoes only the range and the scale.
    ASSERT_EQ(w_headinfo(path("fs01.hdr"), 29, 0.5, 1000, -3, HdrEcho::range), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "global max : 1000\nglobal min : -3\nScalefactor = 0.500000\n");

    // The expected file is the input with dim[1..5] set to Wid, Hgt, planes, 1 and ScnTim,
    // datatype 4 and bitpix 16 from DatSiz 2, and funused1, glmax and glmin replaced; all other
    // bytes are kept.
    Bytes want = in;
    const int16_t dim[8] = {4, 32, 24, 29, 1, 600, 0, 0};
    std::memcpy(want.data() + 42, dim + 1, 5 * sizeof(int16_t));
    put<int16_t>(want, 70, 4);
    put<int16_t>(want, 72, 16);
    put<float>(want, 112, 0.5f);
    put<int32_t>(want, 140, 1000);
    put<int32_t>(want, 144, -3);
    EXPECT_EQ(first_diff(read_file(path("fs01.hdr")), want), -1);

    testing::internal::CaptureStdout();
    // dims adds the geometry; the pixdim it shows is still the read record's 2, 2 and 3 mm.
    ASSERT_EQ(w_headinfo(path("dvr.hdr"), 29, 0.001, 255, 0, HdrEcho::dims), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dimX: 32\ndimY: 24\ndimZ: 29\nNo. of Volumes : 1\nBits per pixel : 16\n"
              "global max : 255\nglobal min : 0\n"
              "pixdem DX,DY,DZ :   2.0000   2.0000    3.0000\nScalefactor = 0.001000\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(w_headinfo(path("no/such/dir.hdr"), 29, 1.0, 0, 0, HdrEcho::range), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to write: " + path("no/such/dir.hdr") + "\n");
}

TEST_F(ScratchDir, HeaderIntoAnOutputStaysAsideUntilCommitted)
{
    write_file(path("s01.hdr"), float_input_header());
    ASSERT_EQ(r_headinfo(path("s01"), 1, false), 0);
    write_file(path("f.hdr"), Bytes{'o', 'l', 'd'});
    // The OutFile holds the written header aside: the target keeps its old three bytes until
    // commit replaces them with 348.
    OutFile out;
    ASSERT_TRUE(out.open(path("f.hdr")));
    testing::internal::CaptureStdout();
    ASSERT_EQ(w_headinfo(out, 3, 0.5, 10, 0, HdrEcho::range), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(path("f.hdr")), (Bytes{'o', 'l', 'd'}));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(read_file(path("f.hdr")).size(), 348u);

    NewHdr h;
    h.path = path("n.hdr");
    OutFile nout;
    ASSERT_TRUE(nout.open(h.path));
    // The NewHdr form into an OutFile also leaves nothing at the path before commit, even with a
    // default NewHdr.
    ASSERT_EQ(w_headinfo(h, nout), 0);
    EXPECT_FALSE(fs::exists(h.path));
    ASSERT_TRUE(nout.commit());
    EXPECT_EQ(read_file(h.path).size(), 348u);
}

TEST_F(ScratchDir, HeadersThatAreNotRegularFilesAreRefusedAtOnce)
{
    // A named pipe and a directory both fail a regular-file check before any read or write; that
    // check prints its own line ahead of the usual failure line.
    ASSERT_EQ(::mkfifo(path("p.hdr").c_str(), 0600), 0);
    fs::create_directory(path("d.hdr"));
    for (const char* name : {"p", "d"}) {
        const std::string hdr = path(name) + ".hdr";
        testing::internal::CaptureStdout();
        EXPECT_EQ(r_headinfo(path(name), 1, false), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), hdr + ": not a regular file\nunable to read: " + hdr + "\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(w_headinfo(hdr, 1, 1.0, 0, 0, HdrEcho::range), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), hdr + ": not a regular file\nunable to write: " + hdr + "\n");
    }
}
