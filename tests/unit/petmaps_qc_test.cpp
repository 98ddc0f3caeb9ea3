// petmaps' quality control: the robust outlier rule, escaping, the patient's
// sides from the affine, the montage's planes, map summaries, the figures and
// record of a small scan, and a participant's page assembled from OUT.
#include "qc.h"

#include "fileio.h"
#include "scratch_dir.h"
#include "sidecar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace petmaps;
namespace g = kinetics::graphical;

namespace {

// Creates the parent directories first, then writes the text, so any nested path under the scratch
// directory can be made.
void touch(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string slurp(const std::string& path)
{
    // Binary mode keeps a PNG's bytes as they are.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A PNG's width and height from its IHDR; 0 x 0 for another file.
std::pair<unsigned, unsigned> png_size(const std::string& bytes)
{
    // Only a file with the 8-byte PNG signature and room for the IHDR is read; the width and
    // height are big-endian at bytes 16 and 20.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    return {be(16), be(20)};
}

// A scaling-only affine with zero translation; a negative x means x falls as the column rises.
Affine diagonal(double x, double y, double z) { return Affine{{{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}}}; }

} // namespace

TEST(PetmapsQC, OutliersByTheMedianAndItsRobustDeviation)
{
    // Not-finite values are passed through to check that they are skipped.
    const double nan = NAN;
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<bool> flagged;
    } cases[] = {
        {"one far value", {1.0, 1.1, 0.9, 1.05, 5.0}, {false, false, false, false, true}},
        // median 0, MAD 1: the bound is 3 x 1.4826 = 4.4478 either way.
        {"just within", {0.0, 1.0, -1.0, 0.0, 4.44}, {false, false, false, false, false}},
        {"just beyond", {0.0, 1.0, -1.0, 0.0, -4.46}, {false, false, false, false, true}},
        // MAD 0: the mean deviation (4 / 5 x 1.2533 = 1.003) still flags 5.
        {"most values equal", {1.0, 1.0, 1.0, 1.0, 5.0}, {false, false, false, false, true}},
        {"all equal", {2.0, 2.0, 2.0, 2.0, 2.0}, {false, false, false, false, false}},
        {"four values: too few to judge", {1.0, 1.1, 0.9, 100.0}, {false, false, false, false}},
        // median 1.05, MAD 0.1: the bound is 0.445.
        {"not finite: skipped, never flagged",
         {1.0, nan, 1.2, 0.8, 1.1, INFINITY, 1.0, 9.0},
         {false, false, false, false, false, false, false, true}},
        {"four finite of six", {nan, 1.0, 1.1, 0.9, 50.0, nan}, {false, false, false, false, false, false}},
    };
    // The flags line up with the input, so a NaN's position stays unflagged and each case checks
    // every position.
    for (const Case& k : cases) EXPECT_EQ(outliers(k.values), k.flagged) << k.what;
}

TEST(PetmapsQC, HtmlEscapesEveryMarkupCharacter)
{
    // Each of the five markup characters becomes its entity.
    EXPECT_EQ(html_escape("<b>Tom & \"Jerry's\"</b>"), "&lt;b&gt;Tom &amp; &quot;Jerry&#39;s&quot;&lt;/b&gt;");
    // Non-markup text, including non-ASCII, passes unchanged.
    EXPECT_EQ(html_escape("grey matter, caudate (left) \u00b5"), "grey matter, caudate (left) \u00b5");
    // Text that is already escaped is escaped again, so the function is not idempotent.
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
}

TEST(PetmapsQC, PatientSidesFromTheAffine)
{
    // Columns along -y, rows along +x: the patient's right at the top.
    const Affine rotated{{{0, 2, 0, 0}, {-2, 0, 0, 0}, {0, 0, 3, 0}}};
    // Planes along x (sagittal): neither picture axis is left-right.
    const Affine sagittal{{{0, 0, 2, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}}};
    // Oblique, x mostly along the columns.
    const Affine oblique{{{1.8, 0.5, 0, 0}, {-0.7, 2, 0, 0}, {0, 0, 2, 0}}};
    struct Case {
        const char* what;
        std::optional<Affine> affine;
        plot::EdgeMarks marks;
    } cases[] = {
        {"radiological storage (x falls with the column)", diagonal(-2, 2.5, 3), {"R", "L", "", ""}},
        {"neurological storage", diagonal(2, 2, 2), {"L", "R", "", ""}},
        {"rows along x", rotated, {"", "", "R", "L"}},
        {"sagittal planes", sagittal, {}},
        {"oblique", oblique, {"L", "R", "", ""}},
        {"no affine", std::nullopt, {}},
    };
    for (const Case& k : cases) {
        const plot::EdgeMarks m = side_marks(k.affine);
        // Comparing all four marks as vectors shows every edge in one failure message.
        EXPECT_EQ(std::vector<std::string>({m.left, m.right, m.top, m.bottom}),
                  std::vector<std::string>({k.marks.left, k.marks.right, k.marks.top, k.marks.bottom}))
            << k.what;
    }
}

TEST(PetmapsQC, MontageTakesEveryNthPlaneCentred)
{
    struct Case {
        int planes;
        // Up to 12 planes are all shown; 13 takes every 2nd (7 planes); 35 every 3rd (12 planes, 1
        // to 34); 128 every 11th, with the 121-plane span centred so 3 planes are left on each
        // side (4 to 125); 0 gives none.
        std::vector<int> shown;
    } cases[] = {
        {1, {1}},
        {4, {1, 2, 3, 4}},
        {12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {13, {1, 3, 5, 7, 9, 11, 13}},
        {35, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34}},
        {128, {4, 15, 26, 37, 48, 59, 70, 81, 92, 103, 114, 125}},
        {0, {}},
    };
    for (const Case& k : cases) EXPECT_EQ(montage_planes(k.planes), k.shown) << k.planes;
}

TEST(PetmapsQC, SummariesOverTheLabelledFiniteVoxels)
{
    // Ten labelled voxels 0.1 .. 1.0, one labelled NaN, two unlabelled.
    std::vector<float> map, seg;
    // The labels alternate 2, 1, 2, 1, so both labels count as labelled.
    for (int i = 1; i <= 10; ++i) {
        map.push_back(0.1f * static_cast<float>(i));
        seg.push_back(static_cast<float>(1 + i % 2));
    }
    map.insert(map.end(), {NAN, 50.0f, -50.0f});
    // The NaN carries label 1 but is not finite; 50 has label 0 and -50 has label 0.5, and both
    // are left out of the labelled summary.
    seg.insert(seg.end(), {1.0f, 0.0f, 0.5f});
    const MapSummary r2 = summarise({"r2", "R2", "1"}, map, &seg);
    // Only the ten finite labelled values count.
    EXPECT_EQ(r2.voxels, 10);
    // numpy: percentile([0.1 .. 1.0], 50, 5, 95) = 0.55, 0.145, 0.955.
    EXPECT_NEAR(r2.median, 0.55, 1e-6);
    EXPECT_NEAR(r2.p5, 0.145, 1e-6);
    EXPECT_NEAR(r2.p95, 0.955, 1e-6);
    ASSERT_TRUE(r2.below);
    // The below fraction (0.1 to 0.8 under 0.9, so 8 of 10) is reported for the r2 map.
    EXPECT_NEAR(*r2.below, 0.8, 1e-12); // 0.1 .. 0.8 below 0.9
    const MapSummary ki = summarise({"ki", "Ki", "1/min"}, map, nullptr);
    // Without a segmentation, every finite value counts, including ±50: 12 voxels, and ki has no
    // below fraction.
    EXPECT_EQ(ki.voxels, 12);
    EXPECT_FALSE(ki.below);
    const MapSummary none = summarise({"ki", "Ki", "1/min"}, std::vector<float>(3, NAN), nullptr);
    EXPECT_EQ(none.voxels, 0);
    // An all-NaN map has no voxels and a NaN median.
    EXPECT_TRUE(std::isnan(none.median));
}

class PetmapsQCFiles : public ScratchDirTest {
protected:
    // A scan of 4 x 3 x 5 voxels, two regions, a plasma input, fitted.
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        scan.subject = "01";
        scan.session = "a";
        scan.name = "sub-01_ses-a_trc-FDG";
        // Frame mid-times in minutes; from t* = 4, the frames at 5 to 30 (frames 4 to 8) are
        // fitted.
        const std::vector<double> t = {0.5, 1.5, 3, 5, 8, 12, 20, 30};
        g::Input in;
        // Input curve 10 e^(-t/10) + 1, with its running integral for the Patlak setup.
        for (double x : t) in.value.push_back(10.0 * std::exp(-x / 10.0) + 1.0);
        in.integral = g::running_integral(t, in.value);
        auto su = g::setup(g::Model::patlak, t, in, 4.0);
        ASSERT_TRUE(su) << su.error().message;
        qc.setup = su.value();
        qc.tstar_min = 4.0;
        for (int r = 0; r < 2; ++r) {
            // The first region's name holds markup characters, so the page and record must escape
            // it.
            RegionCurve c{{r + 1, r == 0 ? "grey & <white>" : "striatum"}, 10, {}};
            for (std::size_t f = 0; f < t.size(); ++f)
                c.mean.push_back((0.02 + 0.01 * r) * in.integral[f] + 0.3 * in.value[f]);
            qc.plots.push_back(g::plot(qc.setup, c.mean.data()));
            qc.regions.push_back(std::move(c));
        }
        bidspet::BloodCurve blood;
        blood.t_min = {0.25, 1, 2, 5, 10, 30, 40};
        blood.kbq_ml = {2, 12, 9, 6, 4, 2, 1.5};
        blood.parent = true;
        qc.blood = blood;
        qc.warnings = {"t* 4 min is earlier than <striatum>'s linear start"};
        // One frame of 4 × 3 × 5 = 60 voxels, matching the 60-value maps.
        info.dim = {4, 3, 5, 1};
        // Radiological storage, so the montage marks read R on the left and L on the right.
        info.affine = diagonal(-2, 2, 2);
        params = model_params(g::Model::patlak, false);
        for (std::size_t p = 0; p < params.size(); ++p) {
            std::vector<float> m(60);
            // Map p holds (p + 1) × 0.01 × v, so the fourth map (r2) is 0.04 v for v from 0 to 59.
            for (std::size_t v = 0; v < m.size(); ++v) m[v] = static_cast<float>(p + 1) * 0.01f * static_cast<float>(v);
            maps.push_back(std::move(m));
        }
    }

    Scan scan;
    ScanQC qc;
    ImageInfo info;
    std::vector<Param> params;
    std::vector<std::vector<float>> maps;
};

TEST_F(PetmapsQCFiles, FiguresAndRecordOfAScan)
{
    const std::string dir = path("figures");
    std::filesystem::create_directories(dir);
    // The figures are written through the file set, which is opened first and committed only after
    // every figure succeeds.
    FileSet set(dir + "/sub-01_ses-a_trc-FDG_model-patlak");
    ASSERT_TRUE(set.open());
    const std::string prefix = "sub-01_ses-a_trc-FDG_model-patlak_";
    auto figures = write_figures(set, dir, prefix, scan, qc, params, maps, info);
    ASSERT_TRUE(figures) << figures.error().message;
    ASSERT_TRUE(set.commit());
    std::vector<std::string> kinds;
    for (const Figure& f : figures.value()) {
        kinds.push_back(f.kind);
        EXPECT_EQ(f.file, prefix + f.kind + ".png");
        EXPECT_FALSE(f.caption.empty());
        // Each committed file must be a real PNG larger than 100 pixels each way.
        const auto [w, h] = png_size(slurp(dir + "/" + f.file));
        EXPECT_GT(w, 100u) << f.file;
        EXPECT_GT(h, 100u) << f.file;
    }
    // One montage per map in model order, then the curves, one plot per region and the blood
    // curve.
    EXPECT_EQ(kinds, std::vector<std::string>({"montage-ki", "montage-kise", "montage-intercept", "montage-r2", "tacs",
                                               "plot-1", "plot-2", "blood"}));
    // The montage's caption tells its planes, window and sides.
    EXPECT_NE(figures->front().caption.find("planes 1, 2, 3, 4, 5 of 5"), std::string::npos);
    EXPECT_NE(figures->front().caption.find("L and R"), std::string::npos);

    std::vector<MapSummary> sums;
    for (std::size_t p = 0; p < params.size(); ++p) sums.push_back(summarise(params[p], maps[p], nullptr));
    auto rec = sidecar::JsonObject::parse(qc_json(scan, qc, params, sums, figures.value()), "qc.json");
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_EQ(rec->text("Scan").value(), scan.name);
    EXPECT_EQ(rec->text("Model").value(), "patlak");
    // Frames 4 to 8 are those at or after t* = 4 min.
    EXPECT_EQ(rec->numbers("FramesUsed").value(), std::vector<double>({4, 5, 6, 7, 8}));
    EXPECT_EQ(rec->texts("Warnings").value(), qc.warnings);
    const auto s = rec->objects("Summaries").value();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3].text("Map").value(), "r2");
    // The r2 map is 0.04 v, so its median over v = 0..59 is 0.04 × 29.5.
    EXPECT_NEAR(s[3].number("Median").value(), 0.04 * 29.5, 1e-5);
    // 0.04 v < 0.9 holds for v up to 22, which is 23 of 60 voxels.
    EXPECT_NEAR(s[3].number("BelowThreshold").value(), 23.0 / 60.0, 1e-12); // 0.04 v < 0.9: v up to 22
    // Only the r2 summary has a threshold fraction; ki's has none.
    EXPECT_FALSE(s[0].has("BelowThreshold"));
    const auto fits = rec->objects("RegionFits").value();
    ASSERT_EQ(fits.size(), 2u);
    EXPECT_EQ(fits[0].text("Name").value(), "grey & <white>");
    EXPECT_NEAR(fits[1].number("Slope").value(), 0.03, 1e-9);
    EXPECT_EQ(rec->objects("Figures").value().size(), figures->size());
}

TEST_F(PetmapsQCFiles, ParticipantPageFromWhatOutHolds)
{
    const std::string out = path("out");
    const std::string pet = out + "/sub-01/ses-a/pet/";
    const std::string prefix = "sub-01_ses-a_trc-FDG_model-patlak_";
    // A mapped scan whose record names a figure that is there and one that is not.
    touch(pet + prefix + "desc-ki_map.json", "{}");
    touch(pet + prefix + "regions.tsv", "region\tindex\tvoxels\tki\ttstar_warning\ngrey & <white>\t1\t10\t0.02\t\n");
    // The tacs figure is created on disk, but the blood figure is not, so the page must show one
    // image and one notice.
    const std::vector<Figure> figs = {{prefix + "tacs.png", "tacs", "curves of <regions>"},
                                      {prefix + "blood.png", "blood", "blood"}};
    touch(out + "/sub-01/figures/" + prefix + "tacs.png", "png");
    touch(pet + prefix + "qc.json", qc_json(scan, qc, params, {}, figs));
    // A failed scan of another session and model, and another participant.
    touch(out + "/sub-01/ses-b/pet/sub-01_ses-b_trc-FDOPA_model-loganref_failed.json",
          "{\"Message\": \"no <reference> region & more\"}");
    touch(out + "/sub-02/pet/sub-02_trc-FDG_model-patlak_failed.json", "{\"Message\": \"the failure of sub-02\"}");

    auto page = participant_page(out, "01");
    ASSERT_TRUE(page) << page.error().message;
    const std::string& h = page.value();
    EXPECT_EQ(h.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(h.find("<title>petmaps quality control: sub-01</title>"), std::string::npos);
    EXPECT_NE(h.find("<h1>Participant sub-01</h1>"), std::string::npos);
    EXPECT_NE(h.find("<li class=\"warning\">t* 4 min is earlier than &lt;striatum&gt;&#39;s linear start</li>"),
              std::string::npos);
    EXPECT_NE(h.find("Failed: no &lt;reference&gt; region &amp; more"), std::string::npos);
    EXPECT_NE(h.find("<img src=\"sub-01/figures/" + prefix + "tacs.png\""), std::string::npos);
    EXPECT_NE(h.find("Figure " + prefix + "blood.png is missing"), std::string::npos);
    EXPECT_NE(h.find("grey &amp; &lt;white&gt;"), std::string::npos);
    // The raw region name must not appear anywhere, only its escaped form.
    EXPECT_EQ(h.find("<white>"), std::string::npos);
    EXPECT_EQ(h.find("the failure of sub-02"), std::string::npos);
    EXPECT_EQ(h.find("<script"), std::string::npos);

    // A damaged record is an error naming it, not a page without it.
    touch(pet + prefix + "qc.json", "{\"Input\": 3}");
    auto bad = participant_page(out, "01");
    ASSERT_FALSE(bad);
    // The page is refused, and the error names the damaged record rather than dropping it.
    EXPECT_NE(bad.error().message.find(prefix + "qc.json"), std::string::npos);
}
