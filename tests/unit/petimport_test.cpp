// petimport's plain steps: the half-life table, the frame-integrated decay
// factor, the sidecar's timing and decay state, the blood conversion, the
// reference means and the study scale.
#include "import.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace petimport;

namespace {

sidecar::JsonObject json(const std::string& text)
{
    auto j = sidecar::JsonObject::parse(text, "s_pet.json");
    EXPECT_TRUE(j) << j.error().message;
    return j.value();
}

Volume grid(int nx, int ny, int nz, int frames)
{
    Volume v;
    v.info.dim = {nx, ny, nz, frames};
    v.data.assign(v.info.voxels(), 0.0f);
    return v;
}

} // namespace

TEST(PetimportNuclides, NamesInEveryFormAndByHalfLife)
{
    for (const char* name : {"F18", "18F", "F-18", "[18F]", "f18", "18-F"}) {
        const auto n = find_nuclide(name);
        ASSERT_TRUE(n) << name;
        EXPECT_EQ(n->name, "F-18");
        EXPECT_DOUBLE_EQ(n->half_life_min, 109.77);
    }
    EXPECT_EQ(find_nuclide("11C")->name, "C-11");
    EXPECT_EQ(find_nuclide("Ga68")->name, "Ga-68");
    EXPECT_EQ(find_nuclide("82Rb")->name, "Rb-82");
    EXPECT_DOUBLE_EQ(find_nuclide("Zr-89")->half_life_min, 78.41 * 60);
    for (const char* name : {"", "F", "Tc99m", "F-19", "C/11"}) EXPECT_FALSE(find_nuclide(name)) << name;
    // dcm2niix gives the half-life in seconds: F-18 as 6586.2, C-11 as 1221.66.
    EXPECT_EQ(nuclide_by_half_life(6586.2)->name, "F-18");
    EXPECT_EQ(nuclide_by_half_life(1221.66)->name, "C-11");
    EXPECT_FALSE(nuclide_by_half_life(3000.0));
}

TEST(PetimportDecay, FrameIntegratedFactor)
{
    // The reciprocal of the frame's mean of exp(-l (t - ref)), by a fine sum.
    struct Case {
        double start, duration, ref, half_life;
    } cases[] = {{0, 600, 0, 6586.2}, {3000, 60, 120, 1221.8}, {10, 1e-9, 40, 122.2}, {100, 7200, 0, 6586.2}};
    for (const auto& c : cases) {
        const double l = std::log(2.0) / c.half_life;
        double sum = 0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) sum += std::exp(-l * (c.start + (i + 0.5) * c.duration / n - c.ref));
        EXPECT_NEAR(frame_decay_factor(c.start, c.duration, c.ref, c.half_life), n / sum, 1e-9 * n / sum)
            << c.start << " " << c.duration;
    }
    // kinmap's own example: a 10-minute frame from time zero, l = 0.693/109.7.
    EXPECT_NEAR(frame_decay_factor(0, 10, 0, 109.7 * std::log(2.0) / 0.693), 1.0319, 5e-5);
}

TEST(PetimportUnits, KiloBecquerelPerMillilitre)
{
    EXPECT_DOUBLE_EQ(kbq_per_unit("Bq/mL").value(), 1e-3);
    EXPECT_DOUBLE_EQ(kbq_per_unit("BQML").value(), 1e-3);
    EXPECT_DOUBLE_EQ(kbq_per_unit("kBq/ml").value(), 1.0);
    EXPECT_DOUBLE_EQ(kbq_per_unit("kBq/cc").value(), 1.0);
    EXPECT_DOUBLE_EQ(kbq_per_unit("MBq/mL").value(), 1e3);
    for (const char* u : {"SUV", "Bq", "counts/s", "mCi/mL", ""}) EXPECT_FALSE(kbq_per_unit(u)) << u;
}

TEST(PetimportTiming, OrderStateAndFactors)
{
    // Listed out of time order, corrected to 60 s, C-11.
    auto t = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [120, 0, 60], "FrameDuration": [180, 60, 60],
        "Units": "kBq/mL", "TracerRadionuclide": "C11", "ImageDecayCorrected": true,
        "ImageDecayCorrectionTime": 60})"),
                         3, DecayOption::unset);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->order, (std::vector<int>{1, 2, 0}));
    EXPECT_TRUE(t->corrected);
    EXPECT_EQ(t->decay_source, "ImageDecayCorrected");
    EXPECT_DOUBLE_EQ(t->undo[0], frame_decay_factor(120, 180, 60, 20.364 * 60));
    EXPECT_LT(t->undo[1], 1.0); // before the reference time
    EXPECT_EQ(nuclide_warning(t.value()).rfind("Warning: C-11 frames", 0), 0u);

    // dcm2niix START without factors: corrected to the first frame's start.
    auto d = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [30, 90], "FrameDuration": [60, 60], "Units": "BQML",
        "DecayCorrection": "START", "RadionuclideHalfLife": 6586.2})"),
                         2, DecayOption::unset);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_DOUBLE_EQ(d->ref_s.value(), 30.0);
    EXPECT_DOUBLE_EQ(d->undo[1], frame_decay_factor(90, 60, 30, 6586.2));
    EXPECT_EQ(d->nuclide->name, "F-18");
    EXPECT_EQ(nuclide_warning(d.value()), "");

    // Not corrected: nothing to undo; an unnamed nuclide is warned of.
    auto n = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [0], "FrameDuration": [60], "Units": "Bq/mL"})"), 1,
                         DecayOption::no);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->undo, std::vector<double>{1.0});
    EXPECT_EQ(n->decay_source, "--decay-corrected");
    EXPECT_NE(nuclide_warning(n.value()).find("not named"), std::string::npos);
    auto o = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [0], "FrameDuration": [60], "Units": "Bq/mL",
        "TracerRadionuclide": "Ga-68"})"),
                         1, DecayOption::no);
    EXPECT_NE(nuclide_warning(o.value()).find("neither kinmap"), std::string::npos);
}

TEST(PetimportBlood, MinutesAndKiloBecquerelPerGram)
{
    auto t = sidecar::Table::parse("time\tplasma_radioactivity\n0\t0\n30\t2050.2\n45\tn/a\n120\t1025.1\n", "b.tsv");
    ASSERT_TRUE(t);
    auto j = sidecar::JsonObject::parse(R"({"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "Bq/mL"}})",
                                        "b.json");
    auto c = read_blood(t.value(), j.value());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->t_min, (std::vector<double>{0.0, 0.5, 2.0}));
    EXPECT_NEAR(c->kbq_per_g[1], 2.0, 1e-12);
    EXPECT_NEAR(c->kbq_per_g[2], 1.0, 1e-12);
    EXPECT_EQ(blf_text(c.value(), 98.0, 0.5, 60.0),
              "PLASMA 98.00,0.5000,60.0000 petimport\n0.000000 0.000000\n0.500000 2.000000\n2.000000 1.000000\n");

    auto minutes = sidecar::JsonObject::parse(R"({"time": {"Units": "min"}, "plasma_radioactivity": {"Units": "Bq/mL"}})",
                                              "b.json");
    EXPECT_EQ(read_blood(t.value(), minutes.value()).error().message, "b.json \"time\": field \"Units\": \"min\", not \"s\"");
}

TEST(PetimportReference, MeansOverTheLabelAndGridChecks)
{
    Volume img = grid(3, 2, 1, 2);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
    Volume mask = grid(3, 2, 1, 1);
    mask.data = {0, 2, 2, 0, 1, 0};
    auto m = reference_means(img, mask, 2, "m.nii");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m.value(), (std::vector<double>{1.5, 7.5}));
    EXPECT_EQ(reference_means(img, mask, std::nullopt, "m.nii").value(), (std::vector<double>{7.0 / 3, 25.0 / 3}));
    EXPECT_EQ(reference_means(img, mask, 3, "m.nii").error().message, "m.nii: no voxel of label 3");
    Volume wide = grid(3, 2, 1, 1);
    wide.info.voxel_mm = {1.0, 1.0, 2.0};
    EXPECT_EQ(reference_means(img, wide, std::nullopt, "m.nii").error().message,
              "m.nii: grid 3 x 2 x 1 of 1 x 1 x 2 mm, the image's 3 x 2 x 1 of 1 x 1 x 1 mm");
    EXPECT_EQ(reference_means(img, img, std::nullopt, "m.nii").error().message, "m.nii: 2 volumes, a mask has one");

    Timing t;
    t.start_s = {60, 0};
    t.duration_s = {120, 60};
    t.order = {1, 0};
    EXPECT_EQ(reference_text({10.0, 20.0}, t), "1 fr01 1.000000,0.500000,0,0,0,0,20.000000\n"
                                               "2 fr02 2.000000,2.000000,0,0,0,0,10.000000\n");
}

TEST(PetimportScale, LargestMagnitudeOrLargestValue)
{
    EXPECT_DOUBLE_EQ(study_scale({1.0f, -4.0f, 2.0f}, false, "s").value(), 32766.0 / 4);
    EXPECT_DOUBLE_EQ(study_scale({1.0f, -4.0f, 2.0f}, true, "s").value(), 255.0 / 2);
    EXPECT_DOUBLE_EQ(study_scale({0.0f, 0.0f}, false, "s").value(), 1.0);
    EXPECT_EQ(study_scale({-1.0f, 0.0f}, true, "s").error().message, "s: no value above 0, nothing to store in 8 bits");
    EXPECT_EQ(study_scale({1.0f, NAN}, false, "s").error().message, "s: holds a value that is not finite");
}
