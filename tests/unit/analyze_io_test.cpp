// ANALYZE images as values: frames read into volumes, the one decoding of
// stored values, and the new header written from ImageInfo.
#include "analyze_io.h"

#include "console.h"
#include "textutil.h"

#include <gtest/gtest.h>

#include "analyze_pair.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

class AnalyzeFiles : public AnalyzePairTest {
protected:
    // Reads a whole file from the fixture's directory as a string, so two headers compare with one
    // EXPECT_EQ.
    std::string bytes_of(const std::string& name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

template <class T>
std::vector<unsigned char> raw(const std::vector<T>& v)
{
    // The bytes come out in host order, as they would lie in an image file written on this
    // machine.
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

} // namespace

TEST(DecodeVoxels, EveryStoredTypeTimesTheSlopeInDouble)
{
    const double slope = 0.1;
    struct Case {
        VoxelType type;
        std::vector<unsigned char> bytes;
        std::vector<double> want;
    } cases[] = {
        {VoxelType::u8, raw<uint8_t>({0, 255}), {0.0, 255 * slope}},
        {VoxelType::i16, raw<int16_t>({-32768, 7}), {-32768 * slope, 7 * slope}},
        {VoxelType::i32, raw<int32_t>({-70000, 123456789}), {-70000 * slope, 123456789 * slope}},
        {VoxelType::f32, raw<float>({0.3f, -1e30f}),
         {static_cast<double>(0.3f) * slope, static_cast<double>(-1e30f) * slope}},
        {VoxelType::f64, raw<double>({1e300, -2.5}), {1e300 * slope, -2.5 * slope}},
    };
    // Each type is decoded into both a double and a float output, and the expected values are the
    // stored value times the slope, worked out in double.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        std::vector<double> d(2);
        std::vector<float> f(2);
        // Read from an odd address: the stored values need no alignment.
        std::vector<unsigned char> shifted(1 + c.bytes.size());
        std::memcpy(shifted.data() + 1, c.bytes.data(), c.bytes.size());
        decode_voxels(shifted.data() + 1, 2, c.type, slope, d.data());
        decode_voxels(shifted.data() + 1, 2, c.type, slope, f.data());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(d[i], c.want[i]);
            EXPECT_EQ(f[i], static_cast<float>(c.want[i])); // rounded once, from the double
        }
    }
}

TEST_F(AnalyzeFiles, FrameValuesAreStoredTimesScale)
{
    // Six int16 values on a 3 x 2 x 1 x 1 grid with scale 0.5, so each value is halved: 10 gives
    // 5, -20 gives -10.
    pair<int16_t>("f", 4, {10, -20, 30, 40, 50, 60}, 0.5f);
    Result<BasicVolume<double>> g = read_analyze(path("f.hdr"), path("f.img"));
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->info.dim, (std::array<int, 4>{3, 2, 1, 1}));
    EXPECT_EQ(g->info.format, ImageFormat::analyze);
    EXPECT_EQ(g->data, (std::vector<double>{5, -10, 15, 20, 25, 30}));

    pair<float>("g", 16, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 2.0f);
    g = read_analyze(path("g.hdr"), path("g.img"));
    ASSERT_TRUE(g.ok()) << g.error().message;
    // Float data is widened to double before scaling, so the result equals 0.3f as a double times
    // 2.0.
    EXPECT_EQ(g->data[2], static_cast<double>(0.3f) * 2.0);
}

TEST_F(AnalyzeFiles, FramesAreNamedByTheStudysFrameCount)
{
    pair<uint8_t>("one", 2, {1, 2, 3, 4, 5, 6}, 1.0f);
    pair<uint8_t>("dyn2", 2, {6, 5, 4, 3, 2, 1}, 1.0f);
    // With a frame count of 1 the base alone is used (one.hdr); with 3 frames, frame 2 reads
    // dyn2.hdr.
    Result<BasicVolume<double>> g = read_analyze_frame(path("one"), 1, 1);
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->data[0], 1.0);
    g = read_analyze_frame(path("dyn"), 2, 3);
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->data[0], 6.0);
    g = read_analyze_frame(path("dyn"), 2, 1); // a one-frame study has no numbered files
    ASSERT_FALSE(g.ok());
    // The message is the header path followed by the system's error text.
    EXPECT_EQ(g.error().message, path("dyn.hdr") + ": cannot read: No such file or directory");
}

TEST_F(AnalyzeFiles, FaultyPairsAreRefusedWithTheirFile)
{
    // A NaN in funused1 is refused as a scale factor.
    pair<int16_t>("n", 4, {1, 2, 3, 4, 5, 6}, NAN);
    // Three int16 values fill 6 bytes, fewer than the 12 that the header's grid calls for.
    pair<int16_t>("s", 4, {1, 2, 3}, 1.0f);
    // 200 zero bytes, shorter than a 348-byte header.
    std::ofstream(path("cut.hdr"), std::ios::binary) << std::string(200, '\0');
    // Not regular files: a header and an image that are directories.
    std::filesystem::create_directory(path("dh.hdr"));
    pair<int16_t>("di", 4, {1, 2, 3, 4, 5, 6}, 1.0f);
    // di keeps a valid header while its image becomes a directory, so the check on the image is
    // the one reached.
    std::filesystem::remove(path("di.img"));
    std::filesystem::create_directory(path("di.img"));
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"n", path("n.hdr") + ": scale factor (funused1) nan"},
        {"s", path("s.img") + ": holds 6 bytes, fewer than the 12 bytes of its header's grid"},
        {"cut", path("cut.hdr") + ": shorter than an ANALYZE header"},
        {"dh", path("dh.hdr") + ": not a regular file"},
        {"di", path("di.img") + ": not a regular file"},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        const Result<BasicVolume<double>> g = read_analyze(path(std::string(c.name) + ".hdr"),
                                                           path(std::string(c.name) + ".img"));
        ASSERT_FALSE(g.ok()) << c.name;
        EXPECT_EQ(g.error().message, c.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // the refusals are handed back, not printed
}

// The value writer makes, from ImageInfo, the record the older writer makes
// from the image descriptor: every byte, for square and oblong pixels, 8 and
// 16 bits, and each frame's own times.
TEST_F(AnalyzeFiles, NewHeaderFromImageInfoIsTheOlderWritersRecord)
{
    struct Case {
        VoxelType type;
        double mm_x, mm_y;
        int frame;
    } cases[] = {{VoxelType::i16, 2.0, 2.0, 0}, {VoxelType::u8, 2.5, 3.1, 1}, {VoxelType::i16, 1.17, 1.17, 2}};
    ImageInfo info;
    // A 7 x 5 x 3 grid with 3 frames; a slope of 1/3.7 matches scale_div 3.7 on the older side.
    info.dim = {7, 5, 3, 3};
    info.slope = 1.0 / 3.7;
    info.frame_times = {{0.0, 60.0}, {60.4, 119.6}, {180.0, 600.0}};
    AnalyzeLabels labels{"BIDS-PET NIFTI", "petimport sub-01_pet.nii.gz", "sub-01", "F-18"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        info.type = c.type;
        info.voxel_mm = {c.mm_x, c.mm_y, 4.25};
        const FrameTime& t = info.frame_times[static_cast<std::size_t>(c.frame)];

        std::FILE* f = std::fopen(path("v.hdr").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStdout();
        // The arguments after info are the frame index, glmin -5 and glmax 300, matching the
        // NewHdr below.
        const Status st = write_analyze_header(f, path("v.hdr"), info, c.frame, -5, 300, labels);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // library code says nothing
        std::fclose(f);
        ASSERT_TRUE(st) << st.error().message;

        // The older writer reads globals, so imhdr is loaded from the same info: CmPix is mm / 10,
        // and ScnTim and Tim come from the frame's times rounded to whole seconds (60.4 becomes
        // 60, 119.6 becomes 120). Asn is empty.
        imhdr.Wid = 7;
        imhdr.Hgt = 5;
        imhdr.DatSiz = voxel_bytes(c.type);
        imhdr.CmPix = static_cast<float>(c.mm_x / 10.0);
        imhdr.ScnTim = static_cast<int>(std::lround(*t.duration_s));
        set_text(imhdr.Asn, "");
        set_text(imhdr.Tim, hms_text(static_cast<int>(std::lround(*t.start_s))).c_str());
        NewHdr h;
        h.path = path("l.hdr");
        h.planes = 3;
        h.plane_cm = 4.25 / 10.0;
        // Only oblong pixels set pix_hgt_cm, so with square pixels both X and Y sizes follow
        // CmPix.
        if (c.mm_y != c.mm_x) h.pix_hgt_cm = static_cast<float>(c.mm_y / 10.0);
        h.scale_div = 3.7;
        h.glmin = -5;
        h.glmax = 300;
        h.db_name = labels.db_name;
        h.descrip = labels.descrip;
        h.patient_id = labels.patient_id;
        h.aux_file = labels.aux_file;
        ASSERT_EQ(w_headinfo(h), 0);
        const std::string got = bytes_of("v.hdr");
        ASSERT_EQ(got.size(), 348u);
        // The two headers must match in every byte, fill included.
        EXPECT_EQ(got, bytes_of("l.hdr"));
    }
}

TEST_F(AnalyzeFiles, NewHeaderRefusesWhatItCannotHoldAndLeavesUnknownTimesEmpty)
{
    ImageInfo info;
    info.dim = {2, 2, 1, 1};
    info.type = VoxelType::f32;
    std::FILE* f = std::fopen(path("x.hdr").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Status refused = write_analyze_header(f, "x.hdr", info, 0, 0, 1, {});
    ASSERT_FALSE(refused);
    // The refusal names the file by the string passed in, not by the path opened.
    EXPECT_EQ(refused.error().message, "x.hdr: a new header holds 8- or 16-bit values only");

    info.type = VoxelType::i16; // and no frame times at all
    ASSERT_TRUE(write_analyze_header(f, "x.hdr", info, 0, 0, 1, {}));
    std::fclose(f);
    // With no frame times, dim[5] is 0 and exp_time is empty; the slope left at its default gives
    // funused1 1.0, and empty labels give aux_file "none".
    const Result<dsr> h = read_analyze_header(path("x.hdr"));
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->dime.dim[5], 0);
    EXPECT_STREQ(h->hist.exp_time, "");
    EXPECT_EQ(h->dime.funused1, 1.0f);
    EXPECT_STREQ(h->hist.aux_file, "none");
}
