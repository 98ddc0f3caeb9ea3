// regionplot's regions: masks read from ANALYZE and NIfTI, and region means.
#include "regions.h"

#include "figure.h"

#include "nifti.h"

#include <gtest/gtest.h>

#include "analyze_pair.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using RegionFiles = AnalyzePairTest;

} // namespace

// The same six-voxel mask is written by the fixture as an ANALYZE pair and as gzipped NIfTI, then
// read through four names. The bare name "m" and either half of the pair must all resolve to the
// ANALYZE image.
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
        EXPECT_EQ(m->info.dim, (std::array<int, 4>{3, 2, 1, 1})) << name;
        // Voxel values come back as doubles whatever the stored type; the ANALYZE copy here holds
        // bytes.
        EXPECT_EQ(m->data, (std::vector<double>{1, 1, 0, 2, 2, 7})) << name;
        // The expected format follows from the name alone: only names holding ".nii" are NIfTI.
        const bool nifti = std::string(name).find(".nii") != std::string::npos;
        EXPECT_EQ(m->info.format, nifti ? ImageFormat::nifti : ImageFormat::analyze) << name;
        // Labels are the distinct nonzero values, so voxel 2, which holds 0, adds no label.
        EXPECT_EQ(regions::labels_of(m.value()), (std::vector<int>{1, 2, 7})) << name;
    }
    // A value that is no whole number is no label.
    v.data[4] = 2.5f;
    ASSERT_TRUE(nifti::write(path("bad.nii"), v).ok());
    // Voxel numbers in the message count from 0, so data[4] is reported as voxel 4.
    Result<regions::Mask> m = regions::read_mask(path("bad.nii"));
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message.find("voxel 4 holds 2.5, not a region label"), std::string::npos);
}

// Labels are asked for in the order {2, 1, 4}, and counts and means follow that order, not the
// label values. Label 2 covers voxels 1 and 4, giving (10 + 20) / 2 = 15. Label 1 covers voxels 0
// and 2, giving (1 + 3) / 2 = 2.
TEST(Regions, MeansOverEachLabelsVoxels)
{
    regions::Mask m;
    m.info.dim = {3, 2, 1, 1};
    m.data = {1, 2, 1, 0, 2, 5};
    std::vector<long> count;
    const std::vector<double> means =
        regions::region_means(m, {1.0, 10.0, 3.0, 100.0, 20.0, 7.0}, {2, 1, 4}, count);
    // A label with no voxels gets count 0 and a NaN mean, not an error.
    EXPECT_EQ(count, (std::vector<long>{2, 2, 0}));
    EXPECT_DOUBLE_EQ(means[0], 15.0);
    EXPECT_DOUBLE_EQ(means[1], 2.0);
    EXPECT_TRUE(std::isnan(means[2])); // no voxel of label 4
}

TEST(Regions, IndexFormedOnceGivesTheSameMeans)
{
    regions::Mask m;
    m.info.dim = {3, 2, 1, 1};
    m.data = {1, 2, 1, 0, 2, 5};
    // Each voxel maps to the position of its label in the requested list, or to -1. Voxel 0 holds
    // label 1, the list's second entry, so it gets 1. Voxels 3 and 5 hold 0 and 5, so they get -1.
    const std::vector<int32_t> index = regions::region_index(m, {2, 1, 4});
    EXPECT_EQ(index, (std::vector<int32_t>{1, 0, 1, -1, 0, -1}));
    std::vector<long> count;
    // Given the index and the region count, region_means needs neither the mask nor the label
    // list, and must match the mask form above.
    const std::vector<double> means = regions::region_means(index, 3, {1.0, 10.0, 3.0, 100.0, 20.0, 7.0}, count);
    EXPECT_EQ(count, (std::vector<long>{2, 2, 0}));
    EXPECT_DOUBLE_EQ(means[0], 15.0);
    EXPECT_DOUBLE_EQ(means[1], 2.0);
}

// Each case builds a mask header and checks it against a study grid of 3 x 2 x 1 voxels of 2 x 2 x
// 3 mm. A refusal must name its fault and begin with the file name.
TEST(Regions, MaskPlacedOnTheStudysGrid)
{
    const std::array<int, 3> dim{3, 2, 1};
    const std::array<double, 3> mm{2.0, 2.0, 3.0};
    // Rows of a 3 x 4 matrix: a 2, 2, 3 mm diagonal with offsets -3 and -2. The variants below
    // negate x, move y by half a millimetre, or swap the x and y rows.
    const Affine own{{{2.0, 0, 0, -3.0}, {0, 2.0, 0, -2.0}, {0, 0, 3.0, 0}}};
    Affine flipped = own;
    flipped[0][0] = -2.0;
    Affine shifted = own;
    shifted[1][3] += 0.5;
    Affine turned{{{0, 2.0, 0, 0}, {2.0, 0, 0, 0}, {0, 0, 3.0, 0}}};
    struct Case {
        const char* what;
        bool nifti;
        std::array<int, 3> dim;
        std::array<double, 3> mm;
        std::optional<Affine> affine, study;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"analyze", false, dim, {1, 1, 1}, std::nullopt, std::nullopt, nullptr}, // as stored, like the frames
        {"analyze other grid", false, {2, 2, 1}, mm, std::nullopt, std::nullopt, "not the same grid"},
        {"no affine", true, dim, mm, std::nullopt, std::nullopt, nullptr},
        {"own axes", true, dim, mm, own, std::nullopt, nullptr},
        {"own axes, shifted, no study", true, dim, mm, shifted, std::nullopt, nullptr},
        {"flipped", true, dim, mm, flipped, std::nullopt, "a flipped x axis"},
        {"turned", true, dim, mm, turned, std::nullopt, "a turned or scaled x axis"},
        {"other voxels", true, dim, {2.0, 2.0, 2.0}, own, std::nullopt, "voxels of 2 x 2 x 2 mm"},
        {"as the study", true, dim, mm, own, own, nullptr},
        {"flipped as the study", true, dim, mm, flipped, flipped, nullptr},
        {"shifted from the study", true, dim, mm, shifted, own, "placed elsewhere"},
        {"flipped from the study", true, dim, mm, flipped, own, "placed elsewhere"},
    };
    // With no study affine, a NIfTI mask is judged on its own axes: a shift alone passes, but a
    // flipped, turned or scaled x axis is refused. With a study affine, a mask equal to it passes
    // even when flipped, and any other placement is refused.
    for (const Case& c : cases) {
        regions::Mask m;
        m.info.dim = {c.dim[0], c.dim[1], c.dim[2], 1};
        // ANALYZE masks are compared on dimensions only: 1 mm voxels pass against the study's 2 x
        // 2 x 3 mm, while a 2 x 2 x 1 grid is refused.
        m.info.voxel_mm = c.mm;
        m.info.format = c.nifti ? ImageFormat::nifti : ImageFormat::analyze;
        m.info.affine = c.affine;
        const Status s = regions::check_mask_grid(m, dim, mm, c.study, "m.nii");
        if (!c.refusal) {
            EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().message;
        } else {
            ASSERT_FALSE(s.ok()) << c.what;
            EXPECT_NE(s.error().message.find(c.refusal), std::string::npos) << c.what << ": " << s.error().message;
            // rfind from position 0 matches only at the start, so the message must begin with the
            // file name and a colon.
            EXPECT_EQ(s.error().message.rfind("m.nii: ", 0), 0u) << s.error().message;
        }
    }
}

// The fitted line here is y = 2x + 1, so at the window's ends x = 2 and x = 4 it gives 5 and 9.
TEST(Regions, FittedLineSpansTheFitWindowOnly)
{
    // Frames outside the window lie beyond both ends of the window's points:
    // the line ends at the window's smallest and largest x.
    const std::vector<double> x{0.5, 9.0, 2.0, 4.0, 3.0, NAN, 12.0};
    // The NaN at index 5 lies inside the window yet sets neither end; 9.0 and 12.0 lie outside the
    // window.
    const std::vector<bool> in{false, false, true, true, true, true, false};
    const std::optional<regions::LineEnds> e = regions::fit_line_ends(x, in, 2.0, 1.0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->x0, 2.0);
    EXPECT_EQ(e->x1, 4.0);
    EXPECT_EQ(e->y0, 5.0);
    EXPECT_EQ(e->y1, 9.0);
    // A window holding no frame gives no line at all.
    EXPECT_FALSE(regions::fit_line_ends(x, std::vector<bool>(x.size(), false), 2.0, 1.0));
}

TEST(Regions, FramesBeforeAndAfterTheWindowRunOnContiguously)
{
    // Frame 3 starts at 12 min; 300 s frames before it, 600 s after.
    const std::vector<double> t = regions::contiguous_starts({300, 300, 300, 600, 600}, 3, 12.0);
    const std::vector<double> want{2.0, 7.0, 12.0, 17.0, 27.0};
    ASSERT_EQ(t.size(), want.size());
    for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(t[k], want[k], 1e-12) << k;
}

TEST(Regions, ReferenceCurvesWithoutASlopeAreNamed)
{
    // Frames are numbered from 1, and the curve value c[i] goes in the record's last member.
    auto recs_of = [](const std::vector<double>& c) {
        std::vector<kinetics::RefRecord> recs;
        for (std::size_t i = 0; i < c.size(); ++i)
            recs.push_back({static_cast<int>(i + 1), 1.0, i + 0.5, {0, 0, 0, 0}, c[i]});
        return recs;
    };
    // What refmap itself refuses is the set-up's (kinetics tests); here the
    // curve refmap fits but that gives no slope to plot.
    struct Case {
        std::vector<double> cref;
        bool ki;
        const char* fault; // "" when the curve can be fitted
    } cases[] = {
        {{1, 2, 3, 2, 1}, false, ""},
        {{1, 2, 3, 2, 1}, true, ""},
        {{0, 0, 0, 0, 0}, false, "frames 1 to 5: the reference curve is 0 throughout"},
        {{1, 2, 3, 0, 0}, false, ""}, // the integral carries the abscissae
    };
    const kinetics::Tracer tracer = kinetics::tracer_preset(1);
    for (const Case& c : cases) {
        const std::vector<kinetics::RefRecord> recs = recs_of(c.cref);
        const kinetics::RefCurve ref = kinetics::prepare_reference(recs, tracer, c.ki);
        // Every case uses the same fit window, frames 2 to 3, yet the refusal for an all-zero
        // curve names frames 1 to 5.
        const kinetics::FitWindow win = kinetics::fit_window(ref, 2, 3, c.ki);
        const std::string f = regions::zero_curve_refusal(recs, win);
        if (*c.fault == '\0')
            EXPECT_EQ(f, "") << c.cref[2];
        else
            EXPECT_NE(f.find(c.fault), std::string::npos) << f;
    }
}

TEST_F(RegionFiles, LabelNameTables)
{
    // Rows are out of index order and carry a third column. The map is keyed by index and keeps
    // only the name, so it comes out in ascending order.
    std::ofstream(path("d.tsv")) << "index\tname\tabbreviation\n3\tputamen\tPut\n1\tcaudate\tCau\n";
    Result<std::map<int, std::string>> names = regions::read_label_names(path("d.tsv"));
    ASSERT_TRUE(names.ok()) << names.error().message;
    EXPECT_EQ(names.value(), (std::map<int, std::string>{{1, "caudate"}, {3, "putamen"}}));
    // An index that is no whole number makes the whole table fail.
    std::ofstream(path("e.tsv")) << "index\tname\n2.5\tx\n";
    names = regions::read_label_names(path("e.tsv"));
    ASSERT_FALSE(names.ok());
}
