// The NIfTI adapter: round trips through files, scaled integer images made
// byte by byte, and refusals.
#include "nifti.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

using NiftiFiles = ScratchDirTest;

Volume sample_volume()
{
    Volume v;
    v.info.dim = {4, 3, 2, 3};
    v.info.voxel_mm = {2.0, 2.5, 3.25};
    v.data.resize(v.info.voxels());
    for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<float>(i) * 0.5f - 3.0f;
    return v;
}

// A NIfTI-1 single file of 2 x 2 x 1 int16 values, made by hand.
std::string int16_image(float slope, float inter, int16_t dim0 = 3, int16_t dim4 = 1)
{
    std::string b(352 + 8 * dim4, '\0');
    auto put = [&](std::size_t at, const auto& v) { std::memcpy(&b[at], &v, sizeof v); };
    put(0, int32_t{348});
    const int16_t dim[8] = {dim0, 2, 2, 1, dim4, 1, 1, 1};
    put(40, dim);
    put(70, int16_t{4});  // datatype int16
    put(72, int16_t{16}); // bitpix
    const float pixdim[8] = {1, 1.5f, 1.5f, 2, 1, 1, 1, 1};
    put(76, pixdim);
    put(108, 352.0f);
    put(112, slope);
    put(116, inter);
    b[123] = 2; // mm
    std::memcpy(&b[344], "n+1", 4);
    for (int i = 0; i < 4 * dim4; ++i) put(352 + 2 * static_cast<std::size_t>(i), static_cast<int16_t>(i * 100 - 50));
    return b;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A single-file NIfTI-1 image of nx x ny x nz values of the given datatype,
// the header and the values in big- or little-endian order.
template <class T>
std::string typed_image(int16_t nx, int16_t ny, int16_t nz, int16_t datatype, const std::vector<T>& values, bool big)
{
    std::string b(352 + values.size() * sizeof(T), '\0');
    auto put = [&](std::size_t at, auto v) {
        std::memcpy(&b[at], &v, sizeof v);
        if (big) std::reverse(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + sizeof v));
    };
    put(0, int32_t{348});
    const int16_t dim[8] = {3, nx, ny, nz, 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) put(40 + 2 * static_cast<std::size_t>(i), dim[i]);
    put(70, datatype);
    put(72, static_cast<int16_t>(8 * sizeof(T)));
    for (int i = 0; i < 8; ++i) put(76 + 4 * static_cast<std::size_t>(i), 1.0f);
    put(108, 352.0f);
    put(112, 1.0f);
    b[123] = 2; // mm
    std::memcpy(&b[344], "n+1", 4);
    for (std::size_t i = 0; i < values.size(); ++i) put(352 + i * sizeof(T), values[i]);
    return b;
}

// The bytes as a gzip file, written by zlib itself.
void write_gz(const std::string& path, const std::string& bytes)
{
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// What zlib gets out of a gzip file, up to where it ends or breaks off.
std::string gunzip(const std::string& path)
{
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return out;
}

template <class T>
void put_at(std::string& b, std::size_t at, const T& v)
{
    std::memcpy(&b[at], &v, sizeof v);
}

} // namespace

TEST_F(NiftiFiles, RoundTripKeepsValuesGeometryAffineAndText)
{
    for (const char* name : {"map.nii", "map.nii.gz"}) {
        SCOPED_TRACE(name);
        Volume v = sample_volume();
        const Affine affine{{{-2, 0, 0, 90}, {0, 0, 3.25, -126}, {0, 2.5, 0, -72}}}; // x flipped, y and z swapped
        nifti::WriteOptions opt;
        opt.descrip = "kinmap 7a Patlak MRGlu";
        opt.sform = affine;
        opt.qform = affine;
        const Status s = nifti::write(path(name), v, opt);
        ASSERT_TRUE(s) << s.error().message;

        const Result<nifti::Image> r = nifti::read(path(name));
        ASSERT_TRUE(r) << r.error().message;
        const Volume& got = r->volume;
        EXPECT_EQ(got.info.dim, v.info.dim);
        EXPECT_EQ(got.info.voxel_mm, v.info.voxel_mm);
        EXPECT_EQ(got.info.type, VoxelType::f32);
        EXPECT_EQ(got.info.slope, 1.0);
        EXPECT_EQ(got.info.intercept, 0.0);
        EXPECT_EQ(got.data, v.data);
        ASSERT_TRUE(got.info.range);
        EXPECT_EQ(*got.info.range, (std::array<double, 2>{-3.0, 32.5}));
        EXPECT_EQ(got.info.description, "kinmap 7a Patlak MRGlu");
        EXPECT_EQ(r->sform_code, 2);
        EXPECT_EQ(r->qform_code, 1);
        EXPECT_EQ(r->spatial_unit, "mm");
        ASSERT_TRUE(r->sform && r->qform && got.info.affine);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) {
                EXPECT_NEAR((*r->sform)[i][j], affine[i][j], 1e-5);
                EXPECT_NEAR((*r->qform)[i][j], affine[i][j], 1e-4);
                EXPECT_NEAR((*got.info.affine)[i][j], affine[i][j], 1e-5);
            }
    }
    // The compressed name is written compressed.
    std::ifstream gz(path("map.nii.gz"), std::ios::binary);
    char magic[2] = {};
    gz.read(magic, 2);
    EXPECT_EQ(magic[0], '\x1f');
    EXPECT_EQ(magic[1], '\x8b');
}

TEST_F(NiftiFiles, WriteLeavesNoTemporaryAndReplacesTheTarget)
{
    write_file(path("out.nii"), "old contents");
    Volume v = sample_volume();
    v.info.dim[3] = 1;
    v.data.resize(v.info.voxels());
    ASSERT_TRUE(nifti::write(path("out.nii"), v));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_EQ(e.path().filename(), "out.nii");
    }
    EXPECT_EQ(files, 1u);
    const Result<nifti::Image> r = nifti::read(path("out.nii"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->volume.info.dim, (std::array<int, 4>{4, 3, 2, 1}));
    EXPECT_FALSE(r->volume.info.affine); // none given, none written
}

TEST_F(NiftiFiles, ReadAppliesSlopeAndIntercept)
{
    struct Case {
        float slope, inter;
        double want_slope, want_inter;
    } cases[] = {
        {2.0f, 1.0f, 2.0, 1.0},
        {0.0f, 5.0f, 1.0, 0.0}, // slope 0: values stored unscaled
        {0.5f, 0.0f, 0.5, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slope);
        write_file(path("i.nii"), int16_image(c.slope, c.inter));
        const Result<nifti::Image> r = nifti::read(path("i.nii"));
        ASSERT_TRUE(r) << r.error().message;
        const Volume& v = r->volume;
        EXPECT_EQ(v.info.type, VoxelType::i16);
        EXPECT_EQ(v.info.slope, c.want_slope);
        EXPECT_EQ(v.info.intercept, c.want_inter);
        EXPECT_EQ(v.info.voxel_mm, (std::array<double, 3>{1.5, 1.5, 2.0}));
        ASSERT_EQ(v.data.size(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(v.data[static_cast<std::size_t>(i)],
                            static_cast<float>((i * 100 - 50) * c.want_slope + c.want_inter));
    }
}

TEST_F(NiftiFiles, RefusalsNameTheFile)
{
    write_file(path("five.nii"), int16_image(1.0f, 0.0f, 5, 1));
    {
        // A fifth dimension above 1.
        std::string b = int16_image(1.0f, 0.0f, 5, 1);
        const int16_t d5 = 2;
        std::memcpy(&b[40 + 2 * 5], &d5, 2);
        b.resize(352 + 16);
        write_file(path("five.nii"), b);
    }
    write_file(path("short.nii"), int16_image(1.0f, 0.0f).substr(0, 200));
    fs::create_directory(path("dir.nii"));
    {
        // A header and image pair, and an ANALYZE header.
        std::string b = int16_image(1.0f, 0.0f);
        std::memcpy(&b[344], "ni1", 4);
        write_file(path("pair.hdr"), b.substr(0, 348));
        write_file(path("pair.img"), b.substr(352));
        std::memset(&b[344], 0, 4);
        write_file(path("plain.hdr"), b.substr(0, 348));
        write_file(path("plain.img"), b.substr(352));
    }
    struct Case {
        std::string name, message;
    } cases[] = {
        {"five.nii", path("five.nii") + ": 5 dimensions; at most 4 (x, y, z, time) are read"},
        {"short.nii",
         path("short.nii") + ": not a readable NIfTI-1 image (200 bytes, shorter than its 348-byte header)"},
        {"missing.nii", path("missing.nii") + ": cannot open: No such file or directory"},
        {"dir.nii", path("dir.nii") + ": not a regular file"},
        {"pair.hdr", path("pair.hdr") + ": not a single-file NIfTI-1 image (.nii or .nii.gz)"},
        {"plain.hdr", path("plain.hdr") + ": not a single-file NIfTI-1 image (.nii or .nii.gz)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<nifti::Image> r = nifti::read(path(c.name));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(NiftiFiles, VolumeWithoutItsValuesIsRefusedAndNothingWritten)
{
    Volume v = sample_volume();
    v.data.pop_back();
    const Status s = nifti::write(path("bad.nii"), v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, path("bad.nii") + ": the volume's values do not match its dimensions");
    EXPECT_FALSE(fs::exists(path("bad.nii")));
}

// The voxels are read in blocks of a few MB, decompressed on a thread of
// their own: values across block boundaries, the byte order, floats that are
// not finite (as stored), and files cut short (refused with their counts).
TEST_F(NiftiFiles, VoxelsReadInBlocksAsTheLibraryReadsThem)
{
    // 2.6 M voxels: several blocks of every voxel size here.
    const int16_t nx = 256, ny = 160, nz = 64;
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    std::vector<int16_t> words(n);
    for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
    write_file(path("big_endian.nii"), typed_image(nx, ny, nz, 4, words, true));

    Volume v;
    v.info.dim = {nx, ny, nz, 1};
    v.info.voxel_mm = {1, 1, 1};
    v.data.resize(n);
    for (std::size_t i = 0; i < n; ++i) v.data[i] = static_cast<float>(i % 1000) * 0.25f - static_cast<float>(i % 7);
    ASSERT_TRUE(nifti::write(path("blocks.nii.gz"), v));
    ASSERT_TRUE(nifti::write(path("plain_blocks.nii"), v));

    const float inf = std::numeric_limits<float>::infinity();
    write_file(path("nonfinite.nii"),
               typed_image<float>(2, 2, 1, 16, {1.5f, std::numeric_limits<float>::quiet_NaN(), inf, -inf}, false));

    for (const char* name : {"big_endian.nii", "blocks.nii.gz", "plain_blocks.nii", "nonfinite.nii"}) {
        SCOPED_TRACE(name);
        const Result<nifti::Image> r = nifti::read(path(name));
        ASSERT_TRUE(r) << r.error().message;
        const std::vector<float>& got = r->volume.data;
        if (std::string(name) == "big_endian.nii") {
            ASSERT_EQ(got.size(), n);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < n; ++i) wrong += got[i] != static_cast<float>(words[i]);
            EXPECT_EQ(wrong, 0u);
        } else if (std::string(name) == "nonfinite.nii") {
            // As stored: the callers refuse them where they would enter a map.
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(got[0], 1.5f);
            EXPECT_TRUE(std::isnan(got[1]));
            EXPECT_EQ(got[2], inf);
            EXPECT_EQ(got[3], -inf);
        } else {
            EXPECT_TRUE(got == v.data);
        }
    }

    // A file cut short is refused with the voxels it holds: cut within the
    // last voxel, and a compressed stream cut in half, which holds as many
    // whole voxels as zlib gets out of it.
    fs::copy_file(path("plain_blocks.nii"), path("cut.nii"));
    fs::resize_file(path("cut.nii"), fs::file_size(path("cut.nii")) - 1);
    fs::copy_file(path("blocks.nii.gz"), path("cut_gz.nii.gz"));
    fs::resize_file(path("cut_gz.nii.gz"), fs::file_size(path("cut_gz.nii.gz")) / 2);
    const std::size_t in_half = (gunzip(path("cut_gz.nii.gz")).size() - 352) / 4;
    ASSERT_GT(in_half, n / 10);
    ASSERT_LT(in_half, n);
    struct Cut {
        const char* name;
        std::size_t found;
    } cuts[] = {{"cut.nii", n - 1}, {"cut_gz.nii.gz", in_half}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const Result<nifti::Image> r = nifti::read(path(c.name));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, path(c.name) + ": the file ends early: " + std::to_string(n) +
                                         " voxels expected, " + std::to_string(c.found) + " found");
    }
}

TEST_F(NiftiFiles, CompressedImageReadFromItselfWithAPlainOneBeside)
{
    // The library would take the voxels of "a.nii.gz" from "a.nii" when that exists.
    Volume v = sample_volume();
    ASSERT_TRUE(nifti::write(path("a.nii.gz"), v));
    Volume other = v;
    for (float& x : other.data) x += 100;
    ASSERT_TRUE(nifti::write(path("a.nii"), other));
    const Result<nifti::Image> r = nifti::read(path("a.nii.gz"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->volume.data, v.data);
}

// Headers the field's readers refuse are refused before anything is
// allocated or read, each naming its field and value, and the NIfTI
// library's own messages stay off the error stream.
TEST_F(NiftiFiles, HostileHeadersAreRefusedWithTheirField)
{
    using Edit = void (*)(std::string&);
    struct Case {
        const char* what;
        Edit edit;
        std::string message;    // after "<file>: "
        std::string gz_message; // compressed, when it differs: the claim beyond what the stream can hold
    } cases[] = {
        {"vox_offset 0", [](std::string& b) { put_at(b, 108, 0.0f); },
         "vox_offset 0 is before byte 352, where a single file's voxels start at the earliest", ""},
        {"vox_offset 100", [](std::string& b) { put_at(b, 108, 100.0f); },
         "vox_offset 100 is before byte 352, where a single file's voxels start at the earliest", ""},
        {"vox_offset -352", [](std::string& b) { put_at(b, 108, -352.0f); },
         "vox_offset -352 is before byte 352, where a single file's voxels start at the earliest", ""},
        {"vox_offset NaN", [](std::string& b) { put_at(b, 108, std::numeric_limits<float>::quiet_NaN()); },
         "vox_offset nan is not a byte position", ""},
        {"vox_offset inf", [](std::string& b) { put_at(b, 108, std::numeric_limits<float>::infinity()); },
         "vox_offset inf is not a byte position", ""},
        {"vox_offset 352.5", [](std::string& b) { put_at(b, 108, 352.5f); }, "vox_offset 352.5 is not a byte position",
         ""},
        {"vox_offset past the end", [](std::string& b) { put_at(b, 108, 1e6f); },
         "the file ends early: 4 voxels expected, 0 found",
         "the header's 4 voxels from byte 1000000 cannot come from "},
        {"vox_offset 4 bytes on", [](std::string& b) { put_at(b, 108, 356.0f); },
         "the file ends early: 4 voxels expected, 2 found", ""},
        {"dim[2] -3", [](std::string& b) { put_at(b, 44, int16_t{-3}); }, "dim[2] is -3, not 1 or more", ""},
        {"dim[2] 0", [](std::string& b) { put_at(b, 44, int16_t{0}); }, "dim[2] is 0, not 1 or more", ""},
        {"dim[0] 0", [](std::string& b) { put_at(b, 40, int16_t{0}); }, "dim[0] is 0, not 1 to 7", ""},
        {"dim[0] 8", [](std::string& b) { put_at(b, 40, int16_t{8}); }, "dim[0] is 8, not 1 to 7", ""},
        {"1000 x 1000 x 125 x 2 in 416 bytes",
         [](std::string& b) {
             const int16_t dim[5] = {4, 1000, 1000, 125, 2};
             put_at(b, 40, dim);
             put_at(b, 70, int16_t{16});
             put_at(b, 72, int16_t{32});
             b.resize(416);
         },
         "the file ends early: 250000000 voxels expected, 16 found",
         "the header's 250000000 voxels from byte 352 cannot come from "},
        {"datatype 9999", [](std::string& b) { put_at(b, 70, int16_t{9999}); },
         "datatype 9999 is not a NIfTI-1 voxel type", ""},
        {"complex", [](std::string& b) { put_at(b, 70, int16_t{32}); },
         "voxel type COMPLEX64 is not one real value per voxel", ""},
        {"sizeof_hdr 540", [](std::string& b) { put_at(b, 0, int32_t{540}); },
         "not a readable NIfTI-1 image (sizeof_hdr 540, not 348)", ""},
        {"magic n+2", [](std::string& b) { std::memcpy(&b[344], "n+2", 4); },
         "not a single-file NIfTI-1 image (.nii or .nii.gz)", ""},
        {"pixdim[1] NaN", [](std::string& b) { put_at(b, 80, std::numeric_limits<float>::quiet_NaN()); },
         "pixdim[1] is nan, not a voxel size", ""},
        {"sform inf",
         [](std::string& b) {
             put_at(b, 254, int16_t{1});
             put_at(b, 296 + 12, std::numeric_limits<float>::infinity());
         },
         "the sform holds inf", ""},
        {"qform NaN",
         [](std::string& b) {
             put_at(b, 252, int16_t{1});
             put_at(b, 256, std::numeric_limits<float>::quiet_NaN());
         },
         "the qform holds nan", ""},
    };
    for (const auto& c : cases) {
        for (const bool gz : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (gz ? " (.nii.gz)" : " (.nii)"));
            std::string b = int16_image(1.0f, 0.0f);
            c.edit(b);
            const std::string name = path(gz ? "h.nii.gz" : "h.nii");
            if (gz)
                write_gz(name, b);
            else
                write_file(name, b);
            std::string want = name + ": " + c.message;
            // A compressed stream expands 1032 times at the most: a claim
            // beyond that is refused before a byte of it is read.
            if (gz && !c.gz_message.empty())
                want = name + ": " + c.gz_message + std::to_string(fs::file_size(name)) + " compressed bytes";
            testing::internal::CaptureStderr();
            const Result<nifti::Image> r = nifti::read(name);
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, want);
            EXPECT_EQ(err, "");
        }
    }
}

// Voxels start at vox_offset: an extension between the header and them is
// passed over, whatever it holds.
TEST_F(NiftiFiles, VoxelsComeFromVoxOffsetPastAnExtension)
{
    std::string b = int16_image(2.0f, 1.0f);
    const std::string voxels = b.substr(352);
    b.resize(352);
    b[348] = 1; // extensions follow
    std::string ext(48, '\x7f');
    put_at(ext, 0, int32_t{48}); // esize
    put_at(ext, 4, int32_t{6});  // ecode: a comment
    std::memcpy(&ext[8], "acquired on a ring scanner", 26);
    b += ext + voxels;
    put_at(b, 108, 400.0f);
    write_file(path("ext.nii"), b);
    write_gz(path("ext.nii.gz"), b);
    for (const char* name : {"ext.nii", "ext.nii.gz"}) {
        SCOPED_TRACE(name);
        const Result<nifti::Image> r = nifti::read(path(name));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->volume.data, (std::vector<float>{-99, 101, 301, 501}));
    }
}

// A damaged compressed stream is refused wherever the damage is: within the
// data, or in the checks after the last byte (the CRC and the length), or
// with the stream cut within them.
TEST_F(NiftiFiles, DamagedCompressedStreamIsRefused)
{
    Volume v;
    v.info.dim = {64, 64, 16, 1};
    v.info.voxel_mm = {2, 2, 2};
    v.data.resize(v.info.voxels());
    for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<float>((i * 2654435761u) % 1000);
    ASSERT_TRUE(nifti::write(path("good.nii.gz"), v));
    std::ifstream in(path("good.nii.gz"), std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t n = good.size();
    ASSERT_GT(n, 1000u);

    struct Case {
        const char* name;
        std::size_t from, count; // bytes inverted
        std::size_t size;        // the file cut to
        const char* message;     // nullptr: any refusal
    } cases[] = {
        {"middle.nii.gz", n / 2, 64, n, nullptr},
        {"crc.nii.gz", n - 8, 4, n, "the compressed data are damaged (incorrect data check)"},
        {"length.nii.gz", n - 4, 1, n, "the compressed data are damaged (incorrect length check)"},
        {"trailer_cut.nii.gz", 0, 0, n - 4, "the compressed data end early (unexpected end of file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        for (std::size_t i = c.from; i < c.from + c.count; ++i) b[i] = static_cast<char>(~b[i]);
        b.resize(c.size);
        write_file(path(c.name), b);
        const Result<nifti::Image> r = nifti::read(path(c.name));
        ASSERT_FALSE(r);
        if (c.message)
            EXPECT_EQ(r.error().message, path(c.name) + ": " + c.message);
        else
            EXPECT_EQ(r.error().message.rfind(path(c.name) + ": the ", 0), 0u) << r.error().message;
    }
}

// The ring of blocks through the test seam: small blocks take a small file
// round the ring several times, and each side in turn is held back, so that
// a side that ran ahead of the other (a slot converted before it is filled,
// or refilled before it is converted) shows in the values every time. A
// stream that ends within a later block counts only what came, not the
// earlier block left in its slot.
TEST_F(NiftiFiles, RingOfBlocksHoldsWhicheverSideIsSlow)
{
    const std::size_t n = 8 * 6 * 10;
    std::vector<float> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<float>(i) * 1.5f - 7.25f;
    const std::string bytes = typed_image<float>(8, 6, 10, 16, want, false);
    write_file(path("ring.nii"), bytes);
    write_gz(path("ring.nii.gz"), bytes);
    // 185 voxels of 480: blocks 0 to 6 whole, block 7 in part.
    write_gz(path("ring_cut.nii.gz"), bytes.substr(0, 352 + 185 * 4));

    using Side = nifti::ReadOptions::Side;
    for (const std::optional<Side> slow :
         {std::optional<Side>{}, std::optional<Side>{Side::read}, std::optional<Side>{Side::convert}}) {
        for (const char* name : {"ring.nii", "ring.nii.gz", "ring_cut.nii.gz"}) {
            SCOPED_TRACE(std::string(name) + (!slow                 ? ""
                                              : *slow == Side::read ? ", reading held back"
                                                                    : ", converting held back"));
            std::mutex m;
            std::size_t steps[2] = {0, 0};
            nifti::ReadOptions opt;
            opt.block_bytes = 100; // 25 voxels: 20 blocks, each slot used 6 or 7 times
            opt.step = [&](Side side, std::size_t) {
                {
                    std::lock_guard lock(m);
                    ++steps[side == Side::read ? 0 : 1];
                }
                if (slow && side == *slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            const Result<nifti::Image> r = nifti::read(path(name), opt);
            if (std::string(name) == "ring_cut.nii.gz") {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message, path(name) + ": the file ends early: 480 voxels expected, 185 found");
                EXPECT_EQ(steps[0], 8u);
                EXPECT_EQ(steps[1], 8u);
                continue;
            }
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->volume.data, want);
            EXPECT_EQ(steps[0], 20u);
            EXPECT_EQ(steps[1], 20u);
        }
    }
}

// Only the named file is opened, through the input check: the image file of
// a header and image pair is never touched, so a FIFO there cannot hold the
// read, and a FIFO given by name is refused.
TEST_F(NiftiFiles, FifosNeverBlockTheRead)
{
    std::string b = int16_image(1.0f, 0.0f);
    std::memcpy(&b[344], "ni1", 4);
    write_file(path("pair.hdr"), b.substr(0, 348));
    ASSERT_EQ(::mkfifo(path("pair.img").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("fifo.nii").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"pair.hdr", ": not a single-file NIfTI-1 image (.nii or .nii.gz)"},
        {"fifo.nii", ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain thread and a flag: futures would reach the C++ library's
        // per-thread records, which the sanitizer build's TLS model cannot.
        std::optional<Result<nifti::Image>> r;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            r.emplace(nifti::read(path(c.name)));
            done = true;
        });
        for (int waited = 0; !done && waited < 1000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            // Let a read that opened the FIFO go, then fail.
            const int fd = ::open(path(c.name == std::string("pair.hdr") ? "pair.img" : c.name).c_str(), O_RDWR);
            if (fd >= 0) ::close(fd);
            reader.join();
            FAIL() << "the read waited on a FIFO";
        }
        reader.join();
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message, path(c.name) + c.message);
    }
}

// A write that fails (here the file size limit, as a full disk would) is an
// error, leaves nothing behind, and prints nothing: the NIfTI library's own
// writer printed its failures on the error stream.
TEST_F(NiftiFiles, FailedWriteIsAnErrorAndPrintsNothing)
{
    Volume v = sample_volume();
    v.info.dim = {64, 64, 8, 1};
    v.data.resize(v.info.voxels());
    uint32_t seed = 1; // values that do not compress below the limit
    for (float& x : v.data) x = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 8);
    const std::string err_path = path("stderr.txt");
    for (const char* name : {"big.nii", "big.nii.gz"}) {
        SCOPED_TRACE(name);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            if (!std::freopen(err_path.c_str(), "w", stderr)) ::_exit(3);
            const Status s = nifti::write(path(name), v);
            std::fflush(stderr);
            ::_exit(s ? 0 : s.error().message == path(name) + ": cannot write the image" ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::ifstream err(err_path);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>()), "");
        for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "stderr.txt");
    }
}
