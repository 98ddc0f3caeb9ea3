// The NIfTI adapter: round trips through files, scaled integer images made
// byte by byte, and refusals.
#include "nifti.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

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
        {"short.nii", path("short.nii") + ": not a readable NIfTI-1 image"},
        {"missing.nii", path("missing.nii") + ": cannot open: No such file or directory"},
        {"dir.nii", path("dir.nii") + ": cannot open: Invalid argument"},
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
// their own, with the library's rules: values across block boundaries, the
// byte order, floats that are not finite (0) and files cut short.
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
            EXPECT_EQ(got, (std::vector<float>{1.5f, 0, 0, 0}));
        } else {
            EXPECT_TRUE(got == v.data);
        }
    }

    // A file cut short reads as far as it goes, the rest 0, as the library
    // reads it: cut within the last voxel, and a compressed stream cut in half.
    fs::copy_file(path("plain_blocks.nii"), path("cut.nii"));
    fs::resize_file(path("cut.nii"), fs::file_size(path("cut.nii")) - 1);
    fs::copy_file(path("blocks.nii.gz"), path("cut_gz.nii.gz"));
    fs::resize_file(path("cut_gz.nii.gz"), fs::file_size(path("cut_gz.nii.gz")) / 2);
    for (const char* name : {"cut.nii", "cut_gz.nii.gz"}) {
        SCOPED_TRACE(name);
        const Result<nifti::Image> r = nifti::read(path(name));
        ASSERT_TRUE(r) << r.error().message;
        const std::vector<float>& got = r->volume.data;
        ASSERT_EQ(got.size(), n);
        std::size_t k = 0;
        while (k < n && got[k] == v.data[k]) ++k;
        ASSERT_LT(k, n);
        if (std::string(name) == "cut.nii") {
            EXPECT_EQ(k, n - 1);
            float last = v.data[n - 1];
            std::memset(reinterpret_cast<char*>(&last) + 3, 0, 1); // little-endian: the top byte is gone
            EXPECT_EQ(got[n - 1], last);
        } else {
            EXPECT_GT(k, n / 10);
            std::size_t nonzero = 0;
            for (std::size_t i = k; i < n; ++i) nonzero += got[i] != 0;
            EXPECT_EQ(nonzero, 0u);
        }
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
