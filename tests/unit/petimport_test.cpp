// petimport's plain steps: the half-life table, the sidecar's timing and
// decay state, the blood conversion, the reference means and the study scale.
#include "bidspet.h"
#include "import.h"

#include "decay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

using namespace bidspet;
using namespace petimport;

namespace {

// Parses sidecar text under the file name s_pet.json, which every refusal message below starts
// with; a parse failure is reported with its message before the value is taken.
sidecar::JsonObject json(const std::string& text)
{
    auto j = sidecar::JsonObject::parse(text, "s_pet.json");
    EXPECT_TRUE(j) << j.error().message;
    return j.value();
}

// One recording read alone.
Result<BloodCurve> read_one(const sidecar::Table& t, const sidecar::JsonObject& j, const BloodOptions& o = {})
{
    // Wraps one table and its JSON into the one-element list that read_blood takes, so each test
    // reads a single recording with the given or default options.
    return read_blood({{t, j}}, o);
}

// Builds a zero-filled volume; dim must be set before voxels() is asked for the size, which counts
// every frame (grid(3, 2, 1, 2) holds 12 values, as the reference test's means show).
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
    // Every spelling, with or without a hyphen or brackets, in either order and in lower case,
    // resolves to the one canonical name and its half-life in minutes.
    for (const char* name : {"F18", "18F", "F-18", "[18F]", "f18", "18-F"}) {
        const auto n = find_nuclide(name);
        ASSERT_TRUE(n) << name;
        EXPECT_EQ(n->name, "F-18");
        EXPECT_DOUBLE_EQ(n->half_life_min, 109.77);
    }
    EXPECT_EQ(find_nuclide("11C")->name, "C-11");
    EXPECT_EQ(find_nuclide("Ga68")->name, "Ga-68");
    EXPECT_EQ(find_nuclide("82Rb")->name, "Rb-82");
    // Zr-89's entry is 78.41 hours written in minutes, so a table stored in hours would fail here.
    EXPECT_DOUBLE_EQ(find_nuclide("Zr-89")->half_life_min, 78.41 * 60);
    // Refused: an empty name, a name with no mass number, a nuclide outside the table, a wrong
    // mass number and an unknown separator.
    for (const char* name : {"", "F", "Tc99m", "F-19", "C/11"}) EXPECT_FALSE(find_nuclide(name)) << name;
    // dcm2niix gives the half-life in seconds: F-18 as 6586.2, C-11 as 1221.66.
    EXPECT_EQ(nuclide_by_half_life(6586.2)->name, "F-18");
    EXPECT_EQ(nuclide_by_half_life(1221.66)->name, "C-11");
    // 3000 s matches no table entry, so the lookup by half-life gives nothing rather than the
    // nearest nuclide.
    EXPECT_FALSE(nuclide_by_half_life(3000.0));
}

TEST(PetimportUnits, KiloBecquerelPerMillilitre)
{
    // kbq_per_unit returns the multiplier into kBq/mL: Bq gives 1e-3, kBq 1 and MBq 1e3, with BQML
    // and per-cc read as per mL.
    EXPECT_DOUBLE_EQ(kbq_per_unit("Bq/mL").value(), 1e-3);
    EXPECT_DOUBLE_EQ(kbq_per_unit("BQML").value(), 1e-3);
    EXPECT_DOUBLE_EQ(kbq_per_unit("kBq/ml").value(), 1.0);
    EXPECT_DOUBLE_EQ(kbq_per_unit("kBq/cc").value(), 1.0);
    EXPECT_DOUBLE_EQ(kbq_per_unit("MBq/mL").value(), 1e3);
    // Units without a volume, in curies, SUV, counts or empty have no factor.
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
    // order lists the frames by start time: the starts 120, 0, 60 sort to frame 1 (0 s), frame 2
    // (60 s), frame 0 (120 s).
    EXPECT_EQ(t->order, (std::vector<int>{1, 2, 0}));
    EXPECT_TRUE(t->corrected);
    EXPECT_EQ(t->decay_source, "ImageDecayCorrected");
    // undo stays in the listed order, not time order: entry 0 is the frame starting at 120 s for
    // 180 s, undone from the 60 s reference with C-11's 20.364 min in seconds.
    EXPECT_DOUBLE_EQ(t->undo[0], kinetics::frame_decay_correction_s(120, 180, 60, 20.364 * 60));
    // Frame 1 starts at 0 s, before the 60 s reference, so the decay from it to the reference
    // makes its factor below 1.
    EXPECT_LT(t->undo[1], 1.0); // before the reference time
    // rfind with position 0 checks only that the warning starts with this text.
    EXPECT_EQ(nuclide_warning(t.value()).rfind("Warning: C-11 frames", 0), 0u);

    // dcm2niix START without factors: corrected to the first frame's start.
    auto d = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [30, 90], "FrameDuration": [60, 60], "Units": "BQML",
        "DecayCorrection": "START", "RadionuclideHalfLife": 6586.2})"),
                         2, DecayOption::unset);
    ASSERT_TRUE(d) << d.error().message;
    // With DecayCorrection START and no correction time, the reference is the earliest frame
    // start, 30 s, not the injection at 0 s.
    EXPECT_DOUBLE_EQ(d->ref_s.value(), 30.0);
    // Frame 1 (start 90 s, 60 s long) is undone from the 30 s reference with the sidecar's
    // half-life in seconds.
    EXPECT_DOUBLE_EQ(d->undo[1], kinetics::frame_decay_correction_s(90, 60, 30, 6586.2));
    // No radionuclide is named, so the nuclide comes from RadionuclideHalfLife: 6586.2 s is F-18.
    EXPECT_EQ(d->nuclide->name, "F-18");
    // An identified F-18 study gives an empty warning.
    EXPECT_EQ(nuclide_warning(d.value()), "");

    // Not corrected: nothing to undo; an unnamed nuclide is warned of.
    auto n = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [0], "FrameDuration": [60], "Units": "Bq/mL"})"), 1,
                         DecayOption::no);
    ASSERT_TRUE(n) << n.error().message;
    // DecayOption::no means the frames are uncorrected, so each factor to undo is 1.
    EXPECT_EQ(n->undo, std::vector<double>{1.0});
    // The decay state then comes from the command-line option, and decay_source names it.
    EXPECT_EQ(n->decay_source, "--decay-corrected");
    // Without TracerRadionuclide or a half-life, the warning says the nuclide is not named.
    EXPECT_NE(nuclide_warning(n.value()).find("not named"), std::string::npos);
    auto o = read_timing(json(R"({"InjectionStart": 0, "FrameTimesStart": [0], "FrameDuration": [60], "Units": "Bq/mL",
        "TracerRadionuclide": "Ga-68"})"),
                         1, DecayOption::no);
    // A named Ga-68 study that is not decay-corrected still gets a warning, with different text.
    EXPECT_NE(nuclide_warning(o.value()).find("neither kinmap"), std::string::npos);
}

TEST(PetimportBlood, MinutesAndKiloBecquerelPerGram)
{
    // The n/a at 45 s is a missing value; that sample must be dropped, not read as 0.
    auto t = sidecar::Table::parse("time\tplasma_radioactivity\n0\t0\n30\t2050.2\n45\tn/a\n120\t1025.1\n", "b.tsv");
    ASSERT_TRUE(t);
    auto j = sidecar::JsonObject::parse(R"({"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "Bq/mL"}})",
                                        "b.json");
    auto c = read_one(t.value(), j.value());
    ASSERT_TRUE(c) << c.error().message;
    // Times in seconds become minutes (30 s is 0.5), and the 45 s row is gone, leaving three
    // samples.
    EXPECT_EQ(c->t_min, (std::vector<double>{0.0, 0.5, 2.0}));
    // 2050.2 Bq/mL is 2.0502 kBq/mL; dividing by the plasma density gives exactly 2.0 kBq/g, so
    // that density is 1.0251 g/mL.
    EXPECT_NEAR(c->kbq_per_g[1], 2.0, 1e-12);
    EXPECT_NEAR(c->kbq_per_g[2], 1.0, 1e-12);
    // The header carries the three numbers passed in, with 2, 4 and 4 decimals, then the tool
    // name; each sample line holds minutes and kBq/g with 6 decimals.
    EXPECT_EQ(blf_text(c.value(), 98.0, 0.5, 60.0),
              "PLASMA 98.00,0.5000,60.0000 petimport\n0.000000 0.000000\n0.500000 2.000000\n2.000000 1.000000\n");

    auto minutes = sidecar::JsonObject::parse(R"({"time": {"Units": "min"}, "plasma_radioactivity": {"Units": "Bq/mL"}})",
                                              "b.json");
    // Time units other than seconds are refused, and the message names the JSON file, the column,
    // the field and the value found.
    EXPECT_EQ(read_one(t.value(), minutes.value()).error().message, "b.json \"time\": field \"Units\": \"min\", not \"s\"");
}

TEST(PetimportReference, MeansOverTheLabelAndGridChecks)
{
    Volume img = grid(3, 2, 1, 2);
    // Each value equals its index, so frame 0 holds 0..5 and frame 1 holds 6..11.
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
    Volume mask = grid(3, 2, 1, 1);
    // Label 2 covers voxels 1 and 2, label 1 covers voxel 4, and the rest are 0.
    mask.data = {0, 2, 2, 0, 1, 0};
    auto m = reference_means(img, mask, 2, "m.nii");
    ASSERT_TRUE(m) << m.error().message;
    // Label 2 averages voxels 1 and 2 in each frame: (1 + 2) / 2 = 1.5 and (7 + 8) / 2 = 7.5.
    EXPECT_EQ(m.value(), (std::vector<double>{1.5, 7.5}));
    // Without a label, every non-zero voxel (1, 2 and 4) counts: (1 + 2 + 4) / 3 = 7/3 and (7 + 8
    // + 10) / 3 = 25/3.
    EXPECT_EQ(reference_means(img, mask, std::nullopt, "m.nii").value(), (std::vector<double>{7.0 / 3, 25.0 / 3}));
    EXPECT_EQ(reference_means(img, mask, 3, "m.nii").error().message, "m.nii: no voxel of label 3");
    Volume wide = grid(3, 2, 1, 1);
    // Same voxel counts but a different voxel size: the grids must match in size as well as count,
    // and the message gives both.
    wide.info.voxel_mm = {1.0, 1.0, 2.0};
    EXPECT_EQ(reference_means(img, wide, std::nullopt, "m.nii").error().message,
              "m.nii: grid 3 x 2 x 1 of 1 x 1 x 2 mm, the image's 3 x 2 x 1 of 1 x 1 x 1 mm");
    // Passing the two-frame image as the mask is refused because a mask has one volume.
    EXPECT_EQ(reference_means(img, img, std::nullopt, "m.nii").error().message, "m.nii: 2 volumes, a mask has one");

    Timing t;
    t.start_s = {60, 0};
    t.duration_s = {120, 60};
    t.order = {1, 0};
    // Lines come in time order, numbered by position: frame 1 (0 s for 60 s) is first with 1 min
    // duration and 0.5 min midpoint; means are taken by listed index, so it gets 20.
    EXPECT_EQ(reference_text({10.0, 20.0}, t), "1 fr01 1.000000,0.500000,0,0,0,0,20.000000\n"
                                               "2 fr02 2.000000,2.000000,0,0,0,0,10.000000\n");
}

TEST(PetimportScale, LargestMagnitudeOrLargestValue)
{
    // For 16 bits, the largest magnitude (4, from -4) maps to 32766; for 8 bits, only the largest
    // positive value (2) maps to 255, and negatives are ignored.
    EXPECT_DOUBLE_EQ(study_scale({1.0f, -4.0f, 2.0f}, false, "s").value(), 32766.0 / 4);
    EXPECT_DOUBLE_EQ(study_scale({1.0f, -4.0f, 2.0f}, true, "s").value(), 255.0 / 2);
    // An all-zero study gets scale 1 rather than a division by zero.
    EXPECT_DOUBLE_EQ(study_scale({0.0f, 0.0f}, false, "s").value(), 1.0);
    // In 8 bits, a study with nothing above 0 has nothing to store, so it is refused.
    EXPECT_EQ(study_scale({-1.0f, 0.0f}, true, "s").error().message, "s: no value above 0, nothing to store in 8 bits");
    // A NaN anywhere refuses the whole study.
    EXPECT_EQ(study_scale({1.0f, NAN}, false, "s").error().message, "s: holds a value that is not finite");
}

TEST(PetimportNuclides, EveryEntryAgainstItsEvaluatedHalfLife)
{
    // Evaluated half-lives (ENSDF, NUBASE2020) in seconds; the evaluations
    // differ by up to 0.2%, a wrong unit by a factor of 24 or 60 or more.
    const std::pair<const char*, double> evaluated[] = {
        {"F-18", 109.77 * 60},   {"C-11", 20.364 * 60},      {"O-15", 122.24},
        {"N-13", 9.965 * 60},    {"Ga-68", 67.71 * 60},      {"Cu-64", 12.701 * 3600},
        {"Zr-89", 78.41 * 3600}, {"Rb-82", 75.45},           {"I-124", 4.176 * 86400},
    };
    const auto table = nuclide_table();
    // Equal counts, plus a partner found for each table entry, mean the table and this list pair
    // off one to one.
    EXPECT_EQ(table.size(), std::size(evaluated));
    for (const Nuclide& n : table) {
        const auto* e = std::find_if(std::begin(evaluated), std::end(evaluated),
                                     [&](const auto& p) { return n.name == p.first; });
        ASSERT_NE(e, std::end(evaluated)) << n.name << " has no evaluated half-life here";
        // The 0.25% tolerance covers the up-to-0.2% spread between evaluations but catches any
        // unit slip.
        EXPECT_NEAR(n.half_life_min * 60, e->second, 0.0025 * e->second) << n.name;
        // Found by its own name and by its half-life in seconds.
        EXPECT_EQ(find_nuclide(n.name)->name, n.name);
        // The half-life lookup must find each entry from its evaluated seconds, so its match
        // tolerance spans the evaluation spread.
        EXPECT_EQ(nuclide_by_half_life(e->second)->name, n.name);
    }
}

TEST(PetimportTiming, TheInjectionOnTheSidecarsAxis)
{
    // given is the --injection-start value; for found cases, expect is compared exactly, and for
    // refusals, error only needs to appear inside the message.
    struct Case {
        const char* json;
        std::optional<double> given;
        double expect;           // seconds from TimeZero, when found
        const char* error;       // else the refusal
    } cases[] = {
        {R"({"TimeZero": "10:00:00", "ScanStart": 0, "InjectionStart": -2400})", {}, -2400, nullptr},
        {R"({"InjectionStart": 0})", {}, 0, nullptr},
        {R"({"InjectionStart": 0})", 0.0, 0, nullptr},
        {R"({"ScanStart": 0})", -60.0, -60, nullptr},
        // BIDS puts TimeZero at the scan start or the injection.
        {R"({"ScanStart": 2400})", {}, 0, nullptr},
        {R"({"ScanStart": 0})", {}, 0,
         "s_pet.json: the injection time is not known: field \"InjectionStart\" is missing and \"ScanStart\" is 0; "
         "give --injection-start SECONDS (from \"TimeZero\"; 0 when TimeZero is the injection)"},
        {R"({"TimeZero": "10:00:00"})", {}, 0, "the injection time is not known: field \"InjectionStart\" is missing;"},
        {R"({"InjectionStart": -2400})", 0.0, 0,
         "s_pet.json: field \"InjectionStart\" is -2400 s, --injection-start says 0 s"},
        {R"({"InjectionStart": -1e7})", {}, 0,
         "s_pet.json: field \"InjectionStart\": -1e+07 s from \"TimeZero\", not within 100 hours of it"},
        {R"({"InjectionStart": "10:00:00"})", {}, 0, "field \"InjectionStart\" is a string, not a number"},
    };
    for (const auto& c : cases) {
        // Each case runs the sidecar through injection_time: ScanStart 2400 without InjectionStart
        // makes TimeZero the injection (0); ScanStart 0 is ambiguous and is refused; a
        // command-line value disagreeing with InjectionStart is refused; -1e7 s is beyond 100
        // hours (360000 s).
        const auto i = injection_time(json(c.json), c.given);
        if (c.error) {
            ASSERT_FALSE(i) << c.json;
            EXPECT_NE(i.error().message.find(c.error), std::string::npos) << i.error().message;
        } else {
            ASSERT_TRUE(i) << c.json << ": " << i.error().message;
            // i->s is in seconds from TimeZero, so -2400 is an injection 40 minutes before it.
            EXPECT_EQ(i->s, c.expect) << c.json;
        }
    }
}

TEST(PetimportTiming, FramesAndCorrectionTimeFromTheInjection)
{
    // TimeZero at the scan start, the injection 40 minutes before; frames
    // listed from TimeZero (one before it), corrected to the injection.
    auto t = read_timing(json(R"({"TimeZero": "10:40:00", "ScanStart": 0, "InjectionStart": -2400,
        "FrameTimesStart": [-600, 0, 600], "FrameDuration": [600, 600, 600], "Units": "Bq/mL",
        "TracerRadionuclide": "F18", "ImageDecayCorrected": true, "ImageDecayCorrectionTime": -2400})"),
                         3, DecayOption::unset);
    ASSERT_TRUE(t) << t.error().message;
    // Frame starts are moved onto the injection's axis: -600, 0 and 600 minus -2400 give 1800,
    // 2400 and 3000.
    EXPECT_EQ(t->start_s, (std::vector<double>{1800, 2400, 3000}));
    // The correction time is moved the same way, so -2400 becomes 0: corrected to the injection.
    EXPECT_EQ(t->ref_s.value(), 0.0);
    EXPECT_EQ(t->injection.source, "InjectionStart");
    for (int k = 0; k < 3; ++k) {
        // exp(l (start - ref)) l d / (1 - exp(-l d)) written out, from the injection.
        const double l = std::log(2.0) / 6586.2, s = 1800.0 + 600 * k;
        EXPECT_NEAR(t->undo[k], std::exp(l * s) * l * 600 / (1 - std::exp(-l * 600)), 1e-12) << k;
    }
    // Uncorrected frames written from the injection given on the command line.
    auto o = read_timing(json(R"({"ScanStart": 0, "FrameTimesStart": [0, 60], "FrameDuration": [60, 60],
        "Units": "Bq/mL", "ImageDecayCorrected": false})"),
                         2, DecayOption::unset, -90.0);
    ASSERT_TRUE(o) << o.error().message;
    // Starts 0 and 60 measured from an injection at -90 give 90 and 150.
    EXPECT_EQ(o->start_s, (std::vector<double>{90, 150}));
    EXPECT_EQ(o->injection.source, "--injection-start");
}

TEST(PetimportTiming, TheScannersOwnNumbersWin)
{
    // The shared fields end in a comma and space, so j() only appends the remaining fields and the
    // closing brace.
    const char* frames = R"("InjectionStart": 0, "FrameTimesStart": [0, 600], "FrameDuration": [600, 600],
        "Units": "Bq/mL", "TracerRadionuclide": "F18", )";
    auto j = [&](const std::string& rest) { return json(std::string("{") + frames + rest + "}"); };
    // BIDS-PET's DecayCorrectionFactor and dcm2niix's DecayFactor beside
    // ImageDecayCorrected: divided by as given (no correction time needed).
    for (const char* field : {"DecayCorrectionFactor", "DecayFactor"}) {
        // A scanner factor array is taken as given, so no correction time is needed.
        auto t = read_timing(j(std::string(R"("ImageDecayCorrected": true, ")") + field + R"(": [1.25, 1.5])"), 2,
                             DecayOption::unset);
        ASSERT_TRUE(t) << t.error().message;
        // The factors become undo unchanged, in the listed order.
        EXPECT_EQ(t->undo, (std::vector<double>{1.25, 1.5})) << field;
        EXPECT_EQ(t->factor_source, field);
    }
    // The sidecar's half-life (within 0.5% of the table's) undoes the correction.
    auto h = read_timing(j(R"("RadionuclideHalfLife": 6600, "ImageDecayCorrected": true,
        "ImageDecayCorrectionTime": 0)"),
                         2, DecayOption::unset);
    ASSERT_TRUE(h) << h.error().message;
    // The sidecar's own half-life is kept, not replaced by the table's.
    EXPECT_EQ(h->half_life_s.value(), 6600.0);
    const double l = std::log(2.0) / 6600;
    EXPECT_NEAR(h->undo[1], std::exp(l * 600) * l * 600 / (1 - std::exp(-l * 600)), 1e-12);
    // The nuclide is still identified as F-18 from the 6600 s value.
    EXPECT_EQ(h->nuclide->name, "F-18");
}

TEST(PetimportTiming, RefusalsNameTheField)
{
    using Fields = std::vector<std::pair<std::string, std::string>>; // name, JSON value
    const Fields base = {{"InjectionStart", "0"},
                         {"FrameTimesStart", "[0, 60, 120]"},
                         {"FrameDuration", "[60, 60, 60]"},
                         {"Units", "\"Bq/mL\""}};
    const std::string f18 = "\"F18\"";
    // Each case changes the base, runs it with three frames and must be refused: by the decay
    // state against the option, by a correction time or half-life out of range, by a frame factor
    // outside 1e-06 to 1e+06 (frame 3 at 300000 s from a 0 s reference), by zero, negative or
    // disagreeing scanner factors, by a sub-second duration, or by a frame starting before the
    // injection.
    struct Case {
        Fields fields; // added to the base, or replacing its field of that name
        DecayOption opt;
        const char* error;
    } cases[] = {
        // The decay state refused against the option in both directions.
        {{{"TracerRadionuclide", f18}, {"ImageDecayCorrected", "true"}, {"ImageDecayCorrectionTime", "0"}},
         DecayOption::no,
         "s_pet.json: field \"ImageDecayCorrected\" says the frames are decay-corrected, --decay-corrected says "
         "otherwise"},
        {{{"TracerRadionuclide", f18}, {"ImageDecayCorrected", "false"}},
         DecayOption::yes,
         "s_pet.json: field \"ImageDecayCorrected\" says the frames are not decay-corrected, --decay-corrected says "
         "otherwise"},
        {{{"DecayCorrection", "\"NONE\""}}, DecayOption::yes, "field \"DecayCorrection\" says the frames are not"},
        // Extremes that would zero or overflow a study.
        {{{"TracerRadionuclide", f18}, {"ImageDecayCorrected", "true"}, {"ImageDecayCorrectionTime", "-1e7"}},
         DecayOption::unset,
         "s_pet.json: field \"ImageDecayCorrectionTime\": -1e+07 s, not within 100 hours of the injection "
         "(InjectionStart 0 s)"},
        {{{"RadionuclideHalfLife", "1e-300"}, {"ImageDecayCorrected", "true"}, {"ImageDecayCorrectionTime", "0"}},
         DecayOption::unset,
         "s_pet.json: field \"RadionuclideHalfLife\": 1e-300 s, not within 10 s to 1e8 s (a half-life in seconds?)"},
        {{{"RadionuclideHalfLife", "6586.2"},
          {"ImageDecayCorrected", "true"},
          {"ImageDecayCorrectionTime", "0"},
          {"FrameTimesStart", "[0, 60, 300000]"}},
         DecayOption::unset,
         "s_pet.json: frame 3: the decay correction to 0 s with a half-life of 6586.2 s is a factor of 5.16681e+13, "
         "not within 1e-06 to 1e+06"},
        {{{"DecayCorrection", "\"START\""}, {"RadionuclideHalfLife", "6586.2"}, {"DecayFactor", "[1, 1e300, 1]"}},
         DecayOption::unset,
         "s_pet.json: field \"DecayFactor\", frame 2: 1e+300, not within 1e-06 to 1e+06 (no scanner corrects by it)"},
        {{{"DecayCorrection", "\"START\""}, {"DecayFactor", "[1, 0, 1]"}}, DecayOption::unset,
         "s_pet.json: field \"DecayFactor\", frame 2: 0, not above 0"},
        {{{"DecayCorrection", "\"ADMIN\""}, {"DecayFactor", "[1, 1, -1.5]"}}, DecayOption::unset,
         "s_pet.json: field \"DecayFactor\", frame 3: -1.5, not above 0"},
        {{{"ImageDecayCorrected", "true"},
          {"DecayCorrectionFactor", "[1, 1.01, 1.02]"},
          {"DecayFactor", "[1, 1.01, 1.03]"}},
         DecayOption::unset,
         "s_pet.json: fields \"DecayCorrectionFactor\" and \"DecayFactor\" disagree at frame 3 (1.02, 1.03)"},
        {{{"ImageDecayCorrected", "false"}, {"DecayCorrectionFactor", "[1, 1.01, 1.02]"}}, DecayOption::unset,
         "s_pet.json: field \"DecayCorrectionFactor\" gives frame 2 the factor 1.01, but field "
         "\"ImageDecayCorrected\" says the frames are not decay-corrected"},
        {{{"ImageDecayCorrected", "false"}, {"FrameDuration", "[60, 0.4, 60]"}}, DecayOption::unset,
         "s_pet.json: field \"FrameDuration\", frame 2: 0.4 s, under 1 s: the frame header holds whole seconds"},
        {{{"ImageDecayCorrected", "false"}, {"InjectionStart", "30"}}, DecayOption::unset,
         "s_pet.json: field \"FrameTimesStart\", frame 1: 0 s, 30 s before the injection (InjectionStart 30 s): "
         "the frame headers hold no time before it"},
    };
    for (const auto& c : cases) {
        Fields all = base;
        for (const auto& [name, value] : c.fields) {
            // A case field with the same name replaces the base's value in place, and a new name
            // is appended, so no key appears twice.
            auto at = std::find_if(all.begin(), all.end(), [&](const auto& f) { return f.first == name; });
            if (at != all.end())
                at->second = value;
            else
                all.emplace_back(name, value);
        }
        std::string text;
        // Joins the fields into one JSON object: the first gets the opening brace, the others a
        // comma.
        for (const auto& [name, value] : all) text += (text.empty() ? "{" : ", ") + ("\"" + name + "\": ") + value;
        auto t = read_timing(json(text + "}"), 3, c.opt);
        // Every case here must be refused, and only the substring given in error has to appear in
        // the message.
        ASSERT_FALSE(t) << text;
        EXPECT_NE(t.error().message.find(c.error), std::string::npos) << t.error().message;
    }
}

TEST(PetimportBlood, ParentPlasmaFromTheInjection)
{
    // The -60 s sample is before the injection, the 1200 s row has only a fraction, and the n/a
    // fractions between are filled from the model.
    auto t = sidecar::Table::parse("time\tplasma_radioactivity\tmetabolite_parent_fraction\n"
                                   "-60\t0\tn/a\n0\t0\t1\n60\t2050.2\tn/a\n300\t1025.1\t0.8\n600\t512.55\tn/a\n"
                                   "1200\tn/a\t0.4\n1800\t256.275\tn/a\n",
                                   "b.tsv");
    ASSERT_TRUE(t) << t.error().message;
    auto j = sidecar::JsonObject::parse(R"({"MetaboliteAvail": true, "plasma_radioactivity": {"Units": "Bq/mL"}})",
                                        "b.json");
    // The fraction at 60 s: 1 - 0.2 x 60/300; at 600 s: 0.8 - 0.4 x 300/900;
    // after 1200 s held at 0.4. The sample at -60 s (0) is before the injection.
    auto c = read_one(t.value(), j.value(), {0.0, ParentModel::linear});
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->parent);
    // The one sample before the injection is counted and left out of the curve.
    EXPECT_EQ(c->before_injection, 1);
    // The -60 s sample is dropped, and so is the 1200 s row with no plasma value, leaving 0, 60,
    // 300, 600 and 1800 s in minutes.
    EXPECT_EQ(c->t_min, (std::vector<double>{0.0, 1.0, 5.0, 10.0, 30.0}));
    // Each value is the total in kBq/g times the fraction: at 60 s, 2.0 × (1 - 0.2 × 60/300) = 2.0
    // × 0.96; after the last fraction at 1200 s it stays at 0.4.
    const std::vector<double> parent = {0.0, 2.0 * 0.96, 1.0 * 0.8, 0.5 * (0.8 - 0.4 / 3), 0.25 * 0.4};
    for (std::size_t i = 0; i < parent.size(); ++i) EXPECT_NEAR(c->kbq_per_g[i], parent[i], 1e-12) << i;
    // The peak is the total plasma in kBq/mL (2050.2 Bq/mL), not per gram and not the parent
    // value.
    EXPECT_NEAR(c->peak_kbq_ml, 2.0502, 1e-12);

    // The total on request; times moved to an injection 60 s before TimeZero.
    auto total = read_one(t.value(), j.value(), {-60.0, ParentModel::none});
    ASSERT_TRUE(total) << total.error().message;
    EXPECT_FALSE(total->parent);
    EXPECT_EQ(total->before_injection, 0);
    EXPECT_EQ(total->t_min, (std::vector<double>{0.0, 1.0, 2.0, 6.0, 11.0, 31.0}));
    // Index 2 is now the 60 s sample, total 2.0 kBq/g, with no fraction applied.
    EXPECT_NEAR(total->kbq_per_g[2], 2.0, 1e-12);
    EXPECT_NEAR(total->kbq_per_g[5], 0.25, 1e-12);
}

TEST(PetimportBlood, RefusalsNameTheLineAndValue)
{
    const std::string bq = R"("plasma_radioactivity": {"Units": "Bq/mL"})";
    struct Case {
        const char* table;
        std::string json;
        BloodOptions opt;
        const char* error; // nullptr: read
    } cases[] = {
        {"time\tplasma_radioactivity\n0\t0\n60\t1000\n", R"({"MetaboliteAvail": true, )" + bq + "}", {},
         "b.json: field \"MetaboliteAvail\" is true, but b.tsv has no metabolite_parent_fraction value: the parent "
         "plasma curve cannot be made (--no-parent-fraction keeps the total plasma)"},
        {"time\tplasma_radioactivity\tmetabolite_parent_fraction\n0\t0\tn/a\n60\t1000\tn/a\n",
         R"({"MetaboliteAvail": true, )" + bq + "}", {}, "has no metabolite_parent_fraction value"},
        {"time\tplasma_radioactivity\n0\t0\n60\t1000\n", R"({"MetaboliteAvail": true, )" + bq + "}", {0.0, ParentModel::none},
         nullptr},
        {"time\tplasma_radioactivity\n0\t0\n60\t1000\n", R"({"MetaboliteAvail": false, )" + bq + "}", {}, nullptr},
        {"time\tplasma_radioactivity\tmetabolite_parent_fraction\n0\t0\t100\n60\t1000\t95\n", "{" + bq + "}", {},
         "b.tsv: line 2: metabolite_parent_fraction 100, not within 0 to 1 (a percentage?)"},
        {"time\tplasma_radioactivity\tmetabolite_parent_fraction\n0\t0\t1\n60\t1000\t-0.1\n", "{" + bq + "}", {},
         "b.tsv: line 3: metabolite_parent_fraction -0.1, not within 0 to 1"},
        {"time\tplasma_radioactivity\n0\t0\n60\t1e300\n", "{" + bq + "}", {},
         "b.tsv: line 3: plasma_radioactivity 1e+300 Bq/mL, beyond 1e+06 kBq/mL"},
        {"time\tplasma_radioactivity\n0\t0\n60\t-2e9\n", "{" + bq + "}", {}, "plasma_radioactivity -2e+09 Bq/mL, beyond"},
        {"time\tplasma_radioactivity\n0\t0\n1e9\t1\n", "{" + bq + "}", {},
         "b.tsv: line 3: time 1e+09 s, not within 100 hours of the injection"},
        // Activity before the injection: the table is on another time axis.
        {"time\tplasma_radioactivity\n-2370\t5000\n0\t1000\n", "{" + bq + "}", {},
         "b.tsv: line 2: plasma_radioactivity 5000 at time -2370 s, 2370 s before the injection: the table's times "
         "are not from \"TimeZero\"?"},
        {"time\tplasma_radioactivity\n0\t0\n60\t0\n", "{" + bq + "}", {}, "b.tsv: no plasma_radioactivity value above 0"},
    };
    for (const auto& c : cases) {
        auto t = sidecar::Table::parse(c.table, "b.tsv");
        ASSERT_TRUE(t) << t.error().message;
        auto j = sidecar::JsonObject::parse(c.json, "b.json");
        ASSERT_TRUE(j) << j.error().message;
        auto r = read_one(t.value(), j.value(), c.opt);
        if (!c.error) {
            // A case expected to read must succeed.
            EXPECT_TRUE(r) << c.table << r.error().message;
            continue;
        }
        ASSERT_FALSE(r) << c.table;
        // Only the given substring has to appear, so the longer messages are checked in full once
        // and shorter cases match a part.
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

TEST(PetimportBlood, EveryLineFitsKinmapsBuffer)
{
    // The largest values read_blood lets through.
    BloodCurve c;
    // max_time_s and max_plasma_kbq_ml are the limits read_blood accepts, so these are the widest
    // numbers blf_text can be given.
    c.t_min = {0.0, max_time_s / 60};
    // Both signs at the limit, so a minus sign counts toward the line width.
    c.kbq_per_g = {-max_plasma_kbq_ml / plasma_density, max_plasma_kbq_ml / plasma_density};
    const std::string text = blf_text(c, 400.0, 0.0, max_time_s / 60);
    std::size_t from = 0, lines = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1, ++lines)
        EXPECT_LT(nl - from + 1, 128u) << text.substr(from, nl - from);
    // The header plus the two samples make three lines.
    EXPECT_EQ(lines, 3u);
}

TEST(PetimportChecks, GlucoseTissueRatioAndMask)
{
    // The range 40 to 400 mg/dL includes both ends.
    for (double g : {40.0, 95.5, 400.0}) EXPECT_TRUE(check_glucose(g)) << g;
    // 5.3 looks like mmol/L: the message gives the conversion 5.3 × 18.016 = 95.5 mg/dL and the
    // option to accept it.
    EXPECT_EQ(check_glucose(5.3).error().message,
              "--glucose 5.3 mg/dL is not within 40 to 400 mg/dL: a value in mmol/L? (5.3 mmol/L x 18.016 = 95.5 "
              "mg/dL); --accept-glucose takes it as given");
    EXPECT_FALSE(check_glucose(39.9));
    EXPECT_NE(check_glucose(1720).error().message.find("not within 40 to 400 mg/dL"), std::string::npos);

    // FDG: a hot voxel of 40 kBq/mL against a plasma peak of 300.
    EXPECT_TRUE(check_tissue_ratio(40, 300, "i.nii", "b.tsv"));
    EXPECT_TRUE(check_tissue_ratio(0.7, 300, "i.nii", "b.tsv"));
    EXPECT_TRUE(check_tissue_ratio(14000, 300, "i.nii", "b.tsv"));
    // 40000/300 = 133.3 is above 50, a sign that Bq and kBq are mixed.
    EXPECT_EQ(check_tissue_ratio(40000, 300, "i.nii", "b.tsv").error().message,
              "i.nii: peak tissue 40000 kBq/mL over the peak plasma of b.tsv, 300 kBq/mL, is 133.333, not within "
              "0.002 to 50 as in any study: the units of the image (\"Units\") or of the plasma (its JSON) are off "
              "(Bq/mL taken for kBq/mL, or the reverse?); --accept-tissue-ratio takes them as given");
    EXPECT_NE(check_tissue_ratio(0.04, 300, "i.nii", "b.tsv").error().message.find("is 0.000133333, not within"),
              std::string::npos);
    // A negative tissue peak is refused too.
    EXPECT_FALSE(check_tissue_ratio(-1, 300, "i.nii", "b.tsv"));

    Volume mask = grid(3, 2, 2, 1);
    // The mask holds labels 4, 4, 1 and 2, three distinct non-zero values.
    mask.data = {0, 4, 4, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    // Several labels without --ref-label or --ref-all-labels are refused rather than pooled.
    EXPECT_EQ(check_mask(mask, std::nullopt, false, "m.nii").error().message,
              "m.nii: labels 1, 2, 4 and no --ref-label: the reference would be every labelled voxel; give "
              "--ref-label N for the reference region, or --ref-all-labels for every non-zero voxel");
    EXPECT_TRUE(check_mask(mask, 4, false, "m.nii"));
    EXPECT_TRUE(check_mask(mask, std::nullopt, true, "m.nii"));
    // With only label 1 present, no option is needed.
    mask.data = {0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(check_mask(mask, std::nullopt, false, "m.nii"));
    // Values that are not finite are refused with or without a label.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        // Index 9 of a 3 × 2 × 2 grid, x fastest, is x = 0, y = 1, z = 1, the voxel the message
        // names.
        mask.data[9] = bad;
        for (bool all : {false, true}) {
            // all = true gives no label, and all = false gives label 1, so both kinds of call meet
            // the non-finite voxel.
            auto r = check_mask(mask, all ? std::optional<int>{} : std::optional<int>{1}, all, "m.nii");
            ASSERT_FALSE(r) << bad;
            EXPECT_EQ(r.error().message.rfind("m.nii: voxel (0, 1, 1) is ", 0), 0u) << r.error().message;
            EXPECT_NE(r.error().message.find(": a mask holds labels, not missing values"), std::string::npos);
        }
    }
    // The image's own are refused by the scale.
    EXPECT_FALSE(study_scale({1.0f, INFINITY}, false, "s"));
    EXPECT_FALSE(study_scale({1.0f, -INFINITY}, true, "s"));
}

TEST(PetimportChecks, CoarseReferenceAndNuclideRecord)
{
    Timing t;
    // In time order the listed frames run 2, 0, 1, 3, so the means below sort to 20, 3, 2.25, 1.5.
    t.order = {2, 0, 1, 3};
    // Stored steps (x scale 2): frames in time order 40, 6, 4.5, 3.
    const std::vector<double> means = {3.0, 2.25, 20.0, 1.5};
    // With scale 2 these are 40, 6, 4.5, 3 stored steps; time positions 3-4 fall under 5, and the
    // last, 3.00, is quoted.
    EXPECT_EQ(coarse_reference_warning(means, t, 2.0),
              "Warning: in 8 bits the reference mean of frames 3-4 is under 5 stored steps (frame 4: 3.00 steps): "
              "the reference curve there is coarse; --bits 16 stores it finer");
    // With scale 3 (60, 9, 6.75, 4.5), only frame 4 stays under 5 steps.
    EXPECT_EQ(coarse_reference_warning(means, t, 3.0).rfind("Warning: in 8 bits the reference mean of frame 4 is", 0),
              0u);
    // With scale 10, the smallest is 15 steps, so there is no warning.
    EXPECT_EQ(coarse_reference_warning(means, t, 10.0), "");

    // With no nuclide identified, the record reads none; with one, it gives its canonical name.
    EXPECT_EQ(nuclide_record(t), "none");
    t.nuclide = find_nuclide("11C");
    EXPECT_EQ(nuclide_record(t), "nuclide C-11");
}
