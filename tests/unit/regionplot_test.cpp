// regionplot's regions: masks read from ANALYZE and NIfTI, and region means.
#include "regions.h"

#include "nifti.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class RegionFiles : public ScratchDirTest {
protected:
    // An ANALYZE pair of 3 x 2 x 1 voxels of the given type and scale.
    template <class T>
    void pair(const std::string& name, int16_t datatype, const std::vector<T>& v, float scale)
    {
        std::string h(348, '\0');
        auto put = [&](std::size_t at, const auto& x) { std::memcpy(&h[at], &x, sizeof x); };
        put(0, int32_t{348});
        const int16_t dim[8] = {4, 3, 2, 1, 1, 0, 0, 0};
        put(40, dim);
        put(70, datatype);
        put(72, static_cast<int16_t>(8 * sizeof(T)));
        put(112, scale);
        std::ofstream(path(name + ".hdr"), std::ios::binary).write(h.data(), 348);
        std::ofstream(path(name + ".img"), std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    }
};

} // namespace

TEST_F(RegionFiles, FrameValuesAreStoredTimesScale)
{
    pair<int16_t>("f", 4, {10, -20, 30, 40, 50, 60}, 0.5f);
    Result<regions::Grid> g = regions::read_analyze(path("f.hdr"), path("f.img"));
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->dim, (std::array<int, 3>{3, 2, 1}));
    EXPECT_EQ(g->values, (std::vector<double>{5, -10, 15, 20, 25, 30}));

    pair<float>("g", 16, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 2.0f);
    g = regions::read_analyze(path("g.hdr"), path("g.img"));
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->values[2], static_cast<double>(0.3f) * 2.0);

    // An image shorter than its header's grid is refused.
    pair<int16_t>("s", 4, {1, 2, 3}, 1.0f);
    g = regions::read_analyze(path("s.hdr"), path("s.img"));
    ASSERT_FALSE(g.ok());
    EXPECT_NE(g.error().message.find("s.img: holds fewer than the 12 bytes"), std::string::npos);
}

TEST_F(RegionFiles, MasksFromAnalyzeAndNiftiAgree)
{
    pair<uint8_t>("m", 2, {1, 1, 0, 2, 2, 7}, 1.0f);
    Volume v;
    v.info.dim = {3, 2, 1, 1};
    v.data = {1, 1, 0, 2, 2, 7};
    ASSERT_TRUE(nifti::write(path("m.nii.gz"), v).ok());
    for (const char* name : {"m", "m.img", "m.hdr", "m.nii.gz"}) {
        Result<regions::Mask> m = regions::read_mask(path(name));
        ASSERT_TRUE(m.ok()) << name << ": " << m.error().message;
        EXPECT_EQ(m->dim, (std::array<int, 3>{3, 2, 1})) << name;
        EXPECT_EQ(m->labels, (std::vector<int>{1, 1, 0, 2, 2, 7})) << name;
        EXPECT_EQ(regions::labels_of(m.value()), (std::vector<int>{1, 2, 7})) << name;
    }
    // A value that is no whole number is no label.
    v.data[4] = 2.5f;
    ASSERT_TRUE(nifti::write(path("bad.nii"), v).ok());
    Result<regions::Mask> m = regions::read_mask(path("bad.nii"));
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message.find("voxel 4 holds 2.5, not a region label"), std::string::npos);
}

TEST(Regions, MeansOverEachLabelsVoxels)
{
    regions::Mask m;
    m.dim = {3, 2, 1};
    m.labels = {1, 2, 1, 0, 2, 5};
    std::vector<long> count;
    const std::vector<double> means =
        regions::region_means(m, {1.0, 10.0, 3.0, 100.0, 20.0, 7.0}, {2, 1, 4}, count);
    EXPECT_EQ(count, (std::vector<long>{2, 2, 0}));
    EXPECT_DOUBLE_EQ(means[0], 15.0);
    EXPECT_DOUBLE_EQ(means[1], 2.0);
    EXPECT_TRUE(std::isnan(means[2])); // no voxel of label 4
}
