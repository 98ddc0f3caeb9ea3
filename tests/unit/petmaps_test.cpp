// petmaps' plain steps: entities of BIDS names, the layout of a dataset on a
// scratch tree, glucose from the participants' table, region means with
// voxels that were not fitted, the provenance and the group table.
#include "maps.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace petmaps;
namespace g = kinetics::graphical;

namespace {

// Creates the parent folders first, so a test can name a deep BIDS path in one call. The temporary
// stream writes the text and closes at the end of the statement, so the default empty text still
// leaves a file that exists.
void touch(const std::filesystem::path& p, const std::string& text = "")
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Parses TSV text under a source name and reports a parse failure with its message without
// stopping the test. The refused label tables below depend on this parse succeeding, since their
// faults lie in columns or values, not in the TSV shape.
sidecar::Table table(const std::string& text, const std::string& source = "t.tsv")
{
    auto t = sidecar::Table::parse(text, source);
    EXPECT_TRUE(t) << t.error().message;
    return t.value();
}

// Keeps the order find_scans returned, so one comparison checks both which scans were found and
// their order.
std::vector<std::string> names(const std::vector<Scan>& scans)
{
    std::vector<std::string> n;
    for (const Scan& s : scans) n.push_back(s.name);
    return n;
}

} // namespace

// A name splits into key-value entities, a suffix and the full extension, so ".nii.gz" stays
// whole.
TEST(PetmapsEntities, NamesOfTheLayoutAndOthers)
{
    const auto e = parse_entities("sub-01_ses-fdg_trc-FDG_pet.nii.gz");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->get("sub"), "01");
    EXPECT_EQ(e->get("ses"), "fdg");
    EXPECT_EQ(e->get("trc"), "FDG");
    // An entity the name lacks reads as an empty string rather than failing.
    EXPECT_EQ(e->get("rec"), "");
    EXPECT_EQ(e->suffix, "pet");
    EXPECT_EQ(e->extension, ".nii.gz");
    const auto b = parse_entities("sub-01_recording-manual_blood.tsv");
    ASSERT_TRUE(b);
    // recording-manual is kept as a pair next to sub, which makes two pairs.
    EXPECT_EQ(b->pairs.size(), 2u);
    EXPECT_EQ(b->suffix, "blood");
    // The refused names, in order: no entity, a key without a hyphen, an empty value, an empty
    // segment between underscores, a value containing a hyphen, a suffix containing a hyphen, a
    // leading underscore, and an empty suffix.
    for (const char* bad : {"pet.nii", "sub01_pet.nii", "sub-_pet.nii", "sub-01__pet.nii", "sub-01_ses-a-b_pet.nii",
                            "sub-01_pet-x.nii", "_sub-01_pet.nii", "sub-01_.nii"})
        EXPECT_FALSE(parse_entities(bad)) << bad;
}

// Each test builds its dataset under dir_, which comes from ScratchDirTest.
class PetmapsLayout : public ScratchDirTest {};

TEST_F(PetmapsLayout, ScansOfEveryParticipantAndSessionAndTheSelection)
{
    for (const char* f : {"sub-01/ses-fdg/pet/sub-01_ses-fdg_trc-FDG_pet.nii.gz",
                          "sub-01/ses-dopa/pet/sub-01_ses-dopa_trc-FDOPA_pet.nii.gz",
                          "sub-02/pet/sub-02_trc-FDG_pet.nii", "sub-02/pet/sub-02_trc-FDG_pet.json",
                          "sub-02/pet/sub-02_trc-FDG_recording-manual_blood.tsv",
                          // Not scans: another participant's name, another suffix, not NIfTI, no pet folder.
                          "sub-03/pet/sub-04_pet.nii.gz", "sub-03/pet/sub-03_T1w.nii.gz", "sub-03/pet/sub-03_pet.img",
                          "sub-03/anat/sub-03_pet.nii.gz", "derivatives/sub-01_pet.nii.gz"})
        touch(dir_ / f);
    // An empty selection takes every scan. The scans come back in name order: "ses-dopa" sorts
    // before "ses-fdg", so index 1 is sub-01's FDG scan and index 2 is sub-02's, which has no
    // session.
    auto all = find_scans(dir_.string(), {});
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(names(all.value()),
              (std::vector<std::string>{"sub-01_ses-dopa_trc-FDOPA", "sub-01_ses-fdg_trc-FDG", "sub-02_trc-FDG"}));
    // dir is relative to the dataset root, and session holds the value without its "ses-" key.
    EXPECT_EQ(all.value()[1].dir, "sub-01/ses-fdg/pet");
    EXPECT_EQ(all.value()[1].session, "fdg");
    EXPECT_EQ(all.value()[2].session, "");

    // Selection is filled by position: participants, sessions, then the tracer.
    struct Case {
        Selection sel;
        std::vector<std::string> scans; // empty: refused
    };
    // Participants are accepted with or without "sub-", and sessions with or without "ses-". The
    // tracer "fdg" matches trc-FDG in both scans, including sub-02's, which has no session. A
    // selection that matches nothing is an error, not an empty list.
    const Case cases[] = {
        {{{"sub-02"}, {}, ""}, {"sub-02_trc-FDG"}},
        {{{"01"}, {"fdg"}, ""}, {"sub-01_ses-fdg_trc-FDG"}},
        {{{}, {}, "fdg"}, {"sub-01_ses-fdg_trc-FDG", "sub-02_trc-FDG"}},
        {{{}, {"ses-dopa"}, ""}, {"sub-01_ses-dopa_trc-FDOPA"}},
        {{{"05"}, {}, ""}, {}},
        {{{}, {"rest"}, ""}, {}},
        {{{}, {}, "PIB"}, {}},
    };
    for (const Case& c : cases) {
        auto r = find_scans(dir_.string(), c.sel);
        if (c.scans.empty()) {
            // Only the tracer is printed, so the first two refused cases print an empty tag.
            EXPECT_FALSE(r) << c.sel.tracer;
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(names(r.value()), c.scans);
    }

    // Blood recordings are returned relative to the root and chosen by matching the scan's
    // entities.
    EXPECT_EQ(find_bloods(dir_.string(), all.value()[2]),
              std::vector<std::string>{"sub-02/pet/sub-02_trc-FDG_recording-manual_blood.tsv"});
    // sub-01's FDG session has no recording.
    EXPECT_TRUE(find_bloods(dir_.string(), all.value()[1]).empty());
    // Every recording of the scan, in name order; one of another tracer is not its.
    touch(dir_ / "sub-02/pet/sub-02_trc-PIB_recording-manual_blood.tsv");
    // With two FDG recordings, "autosampler" sorts before "manual". The trc-PIB file is left out
    // because its tracer differs from the scan's.
    touch(dir_ / "sub-02/pet/sub-02_trc-FDG_recording-autosampler_blood.tsv");
    EXPECT_EQ(find_bloods(dir_.string(), all.value()[2]),
              (std::vector<std::string>{"sub-02/pet/sub-02_trc-FDG_recording-autosampler_blood.tsv",
                                        "sub-02/pet/sub-02_trc-FDG_recording-manual_blood.tsv"}));
}

TEST_F(PetmapsLayout, SegmentationByFolderOrPattern)
{
    // The segmentation tree mirrors the dataset's participants, and its top-level dseg.tsv is the
    // label table used when an image has none of its own.
    const auto seg = dir_ / "derivatives/seg";
    touch(seg / "dseg.tsv", "index\tname\n1\tcortex\n");
    touch(seg / "sub-01/ses-fdg/pet/sub-01_ses-fdg_space-pet_dseg.nii.gz");
    touch(seg / "sub-01/ses-dopa/pet/sub-01_ses-dopa_space-pet_dseg.nii.gz");
    // This dseg.tsv sits beside the dopa image and takes the place of the top-level table for that
    // scan.
    touch(seg / "sub-01/ses-dopa/pet/sub-01_ses-dopa_space-pet_dseg.tsv");
    touch(seg / "sub-02/anat/sub-02_desc-a_dseg.nii.gz");
    touch(seg / "sub-02/anat/sub-02_trc-FDG_desc-b_dseg.nii.gz");
    touch(seg / "sub-02/anat/sub-02_trc-PIB_desc-c_dseg.nii.gz");
    touch(seg / "sub-02/ses-x/anat/sub-02_ses-x_dseg.nii.gz");
    touch(seg / "sub-04/anat/sub-04_desc-a_dseg.nii.gz");
    touch(seg / "sub-04/anat/sub-04_desc-b_dseg.nii.gz");
    // Appends "_pet.nii.gz" so that parse_entities accepts a bare scan name. Only the entities,
    // subject, session and name are set.
    auto scan = [](const char* name) {
        Scan s;
        s.entities = *parse_entities(std::string(name) + "_pet.nii.gz");
        s.subject = s.entities.get("sub");
        s.session = s.entities.get("ses");
        s.name = name;
        return s;
    };
    struct Case {
        const char* scan;
        std::string image, labels; // image empty: refused
    };
    // sub-02's ses-x image is never chosen for a scan without a session. The trc-FDG scan picks
    // the trc-FDG image. Plain sub-02 picks the desc-a image, the one that has no other entity.
    // sub-04's two images differ only in desc, so the choice is refused.
    const Case cases[] = {
        {"sub-01_ses-fdg_trc-FDG", "sub-01/ses-fdg/pet/sub-01_ses-fdg_space-pet_dseg.nii.gz", "dseg.tsv"},
        {"sub-01_ses-dopa_trc-FDOPA", "sub-01/ses-dopa/pet/sub-01_ses-dopa_space-pet_dseg.nii.gz",
         "sub-01/ses-dopa/pet/sub-01_ses-dopa_space-pet_dseg.tsv"},
        // Three without a session (the session's own left out): the entities besides
        // sub, ses, space and desc tell them apart.
        {"sub-02_trc-FDG", "sub-02/anat/sub-02_trc-FDG_desc-b_dseg.nii.gz", "dseg.tsv"},
        {"sub-02", "sub-02/anat/sub-02_desc-a_dseg.nii.gz", "dseg.tsv"},
        // Two that differ only in desc-; none at all.
        {"sub-04", "", ""},
        {"sub-03_trc-FDG", "", ""},
    };
    for (const Case& c : cases) {
        auto r = find_segmentation(seg.string(), scan(c.scan));
        if (c.image.empty()) {
            EXPECT_FALSE(r) << c.scan;
            continue;
        }
        ASSERT_TRUE(r) << c.scan << ": " << r.error().message;
        // Both paths come back as the given root joined with the relative path.
        EXPECT_EQ(r->image, (seg / c.image).string()) << c.scan;
        EXPECT_EQ(r->labels, (seg / c.labels).string()) << c.scan;
    }
    // {subject} and {session} are replaced by the scan's values without their keys, so
    // "sub-{subject}" becomes "sub-01". The label table is the dseg.tsv in the pattern's folder.
    const std::string pattern = (dir_ / "masks/sub-{subject}_ses-{session}_dseg.nii").string();
    touch(dir_ / "masks/sub-01_ses-fdg_dseg.nii");
    touch(dir_ / "masks/dseg.tsv");
    auto p = find_segmentation(pattern, scan("sub-01_ses-fdg_trc-FDG"));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->image, (dir_ / "masks/sub-01_ses-fdg_dseg.nii").string());
    EXPECT_EQ(p->labels, (dir_ / "masks/dseg.tsv").string());
    // The pattern resolves to a ses-dopa file that was never created, so it is refused.
    EXPECT_FALSE(find_segmentation(pattern, scan("sub-01_ses-dopa_trc-FDOPA")));
}

TEST(PetmapsLabels, TableAndReferenceRegion)
{
    auto l = read_labels(table("index\tname\n1\tCortex\n2\twhite matter\n7\tcerebellum\n"));
    ASSERT_TRUE(l) << l.error().message;
    ASSERT_EQ(l->size(), 3u);
    struct Case {
        const char* which;
        int index; // 0: refused
    };
    // A label is found by its name regardless of case ("cortex" against "Cortex") or by its index
    // written as text. "3" is an index the table lacks.
    for (const Case& c : {Case{"cerebellum", 7}, Case{"7", 7}, Case{"cortex", 1}, Case{"2", 2}, Case{"3", 0},
                          Case{"pons", 0}}) {
        auto r = find_label(l.value(), c.which, "dseg.tsv");
        // A refusal maps to 0, which can never be a valid index because read_labels rejects index
        // 0.
        EXPECT_EQ(r ? r->index : 0, c.index) << c.which;
    }
    // The refused tables have, in order: index 0, a fractional index, n/a, a repeated index, and
    // no index column.
    for (const char* bad : {"index\tname\n0\tx\n", "index\tname\n1.5\tx\n", "index\tname\nn/a\tx\n",
                            "index\tname\n1\ta\n1\tb\n", "label\tname\n1\tx\n"})
        EXPECT_FALSE(read_labels(table(bad))) << bad;
}

TEST(PetmapsGlucose, ColumnUnitsAndMissingValues)
{
    const auto t = table("participant_id\tglucose\tage\nsub-01\t100\t30\nsub-02\tn/a\t40\nsub-03\t5.5\t50\n");
    // Builds a participants.json sidecar that gives the glucose column's Units.
    auto units = [](const char* u) {
        return sidecar::JsonObject::parse(std::string("{\"glucose\": {\"Units\": \"") + u + "\"}}", "participants.json")
            .value();
    };
    struct Case {
        const char* subject;
        std::optional<sidecar::JsonObject> described;
        std::optional<double> mg_dl;
    };
    // Without a sidecar, values are taken as mg/dL. mmol/L is multiplied by 18.016, so 5.5 becomes
    // 99.088. An n/a value and an unknown participant both succeed with no value.
    const Case cases[] = {
        {"01", std::nullopt, 100.0},
        {"01", units("mg/dL"), 100.0},
        {"03", units("mmol/L"), 5.5 * 18.016},
        {"02", std::nullopt, std::nullopt},
        {"09", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = participant_glucose(t, c.described, "glucose", c.subject);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r.value(), c.mg_dl) << c.subject;
    }
    // Unlike a missing participant, an unknown unit and a missing column are errors.
    EXPECT_FALSE(participant_glucose(t, units("g/L"), "glucose", "01"));
    EXPECT_FALSE(participant_glucose(t, std::nullopt, "plasma_glucose", "01"));
    // Ki times glucose divided by (lumped constant times 1.03): 0.01·100/(0.65·1.03) = 1/0.6695 ≈
    // 1.4937.
    EXPECT_NEAR(mrglu(0.01, 100.0, 0.65), 100.0 * 0.01 / (0.65 * 1.03), 1e-12);
}

TEST(PetmapsRegions, MeansOverFittedVoxelsOnly)
{
    const std::vector<Label> labels = {{2, "grey"}, {1, "white"}, {5, "absent"}};
    //                          0    1    2    3    4    5    6
    const std::vector<float> seg = {0, 1, 1, 2, 2, 2, 9};
    // Voxel 0 is background and voxel 6 carries label 9, which the table lacks. A voxel counts
    // only when every map is finite there: grey voxels 3 and 5 have a NaN, leaving voxel 4 (ki 4,
    // r2 0.9). White averages ki 1 and 3 to 2.
    const std::vector<float> ki = {7, 1, 3, NAN, 4, 6, 8};
    const std::vector<float> r2 = {7, 0.5f, 0.7f, NAN, 0.9f, NAN, 1};
    // The means follow the order of the map pointers. A table label with no voxels in the image,
    // such as 5, gets no row.
    const auto rows = region_means(labels, seg, {ki.data(), r2.data()});
    ASSERT_EQ(rows.size(), 3u);
    // The table's order; a label of the image the table lacks comes last.
    EXPECT_EQ(rows[0].label.name, "grey");
    EXPECT_EQ(rows[0].voxels, 1);
    EXPECT_DOUBLE_EQ(rows[0].means[0], 4.0);
    // r2 is stored as the float 0.9f, so an exact comparison would fail.
    EXPECT_NEAR(rows[0].means[1], 0.9, 1e-7);
    EXPECT_EQ(rows[1].label.name, "white");
    EXPECT_EQ(rows[1].voxels, 2);
    EXPECT_DOUBLE_EQ(rows[1].means[0], 2.0);
    EXPECT_EQ(rows[2].label.name, "label-9");
    EXPECT_EQ(rows[2].label.index, 9);
    // A region of no fitted voxel: n/a in its table.
    const std::vector<float> none = {0, NAN, NAN, NAN, NAN, NAN, NAN};
    // Every region is left without a fitted voxel, yet each still gets a row, and its mean is NaN.
    const auto empty = region_means(labels, seg, {none.data()});
    EXPECT_EQ(empty[0].voxels, 0);
    EXPECT_TRUE(std::isnan(empty[0].means[0]));
    // The first logan parameter names the map column "vt".
    const auto params = model_params(g::Model::logan, false);
    // NaN is written as n/a, and an empty warning leaves an empty last cell.
    EXPECT_EQ(region_tsv(empty, {params[0]}),
              "region\tindex\tvoxels\tvt\ttstar_warning\ngrey\t2\t0\tn/a\t\nwhite\t1\t0\tn/a\t\nlabel-9\t9\t0\tn/a\t\n");
}

TEST(PetmapsRegions, TStarWarningTextAndCell)
{
    g::Setup s;
    s.first = 2; // the fit frames start at frame 3
    g::TStarCheck c;
    // There are five start candidates, k = 0 to 4, starting at 4.5, 9.5, 14.5, 19.5 and 24.5 min.
    for (std::size_t k = 0; k < 5; ++k) c.starts.push_back({k, 5.0 * static_cast<double>(k) + 4.5, {}, 0.0});
    const struct {
        std::optional<std::size_t> earliest;
        double tolerance;
        const char* text;
    } cases[] = {
        {3, 0.1, "t* 10 min is before 19.5 min, from where the plot stays within 10 % of its line"},
        {4, 0.05, "t* 10 min is before 24.5 min, from where the plot stays within 5 % of its line"},
        {2, 0.1, ""},
        {0, 0.1, ""},
        {std::nullopt, 0.1, "t* 10 min: the plot stays within 10 % of its line from no start frame"},
    };
    for (const auto& k : cases) {
        c.earliest = k.earliest;
        c.tolerance = k.tolerance;
        // -1 tags the case with no stable start.
        EXPECT_EQ(tstar_warning(s, 10.0, c), k.text) << (k.earliest ? static_cast<int>(*k.earliest) : -1);
    }
    // The text is one cell of its row.
    Region row;
    row.label = {1, "grey"};
    row.voxels = 4;
    row.means = {0.5};
    // Tabs and line breaks turn into spaces, so each region stays on one TSV row.
    row.tstar_warning = "a\tb\nc";
    EXPECT_EQ(region_tsv({row}, {model_params(g::Model::logan, false)[0]}),
              "region\tindex\tvoxels\tvt\ttstar_warning\ngrey\t1\t4\t0.5\ta b c\n");
}

TEST(PetmapsProvenance, SidecarFieldsAndUris)
{
    Provenance p;
    // logan_ref yields the quantity DVR, the model name "logan-ref" and a K2Prime field.
    p.model = g::Model::logan_ref;
    p.tstar_min = 20;
    p.frames_used = {5, 6, 7};
    p.start_s = {0, 60};
    p.duration_s = {60, 60.5};
    p.half_life_s = 6586.2;
    // The quote must survive the JSON round trip, so the writer has to escape it.
    p.reference = Label{3, "cere\"bellum"};
    p.k2prime = 0.15;
    // A file under the raw root becomes "bids:raw:" plus its relative path. Any other file becomes
    // a file URI, with a space written as %20.
    p.sources = {source_uri("/data/bids", "/data/bids/sub-01/pet/sub-01_pet.nii.gz"),
                 source_uri("/data/bids", "/data/my seg/x.nii")};
    p.command_line = "petmaps a b participant";
    const std::string j = map_sidecar(p, model_params(p.model, false)[0]);
    auto parsed = sidecar::JsonObject::parse(j, "map.json");
    ASSERT_TRUE(parsed) << parsed.error().message << "\n" << j;
    const auto& o = parsed.value();
    EXPECT_EQ(o.text("Quantity").value(), "DVR");
    EXPECT_EQ(o.text("Model").value(), "logan-ref");
    EXPECT_EQ(o.number("TStar").value(), 20);
    EXPECT_EQ(o.numbers("FramesUsed").value(), (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(o.numbers("FrameDuration").value(), (std::vector<double>{60, 60.5}));
    EXPECT_EQ(o.number("K2Prime").value(), 0.15);
    EXPECT_EQ(o.object("ReferenceRegion").value().text("Name").value(), "cere\"bellum");
    EXPECT_EQ(o.object("GeneratedBy").value().text("CommandLine").value(), "petmaps a b participant");
    // Fields that do not apply are left out.
    EXPECT_FALSE(o.has("LumpedConstant"));
    EXPECT_FALSE(o.has("Glucose"));
    EXPECT_EQ(p.sources[0], "bids:raw:sub-01/pet/sub-01_pet.nii.gz");
    EXPECT_EQ(p.sources[1], "file:///data/my%20seg/x.nii");
    // "/data/bids2" shares a text prefix with the root but lies outside it, so it gets a file URI.
    EXPECT_EQ(source_uri("/data/bids", "/data/bids2/x.nii"), "file:///data/bids2/x.nii");

    auto d = sidecar::JsonObject::parse(dataset_description("/data/bids"), "dataset_description.json");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->text("DatasetType").value(), "derivative");
    // The derivative dataset links back to its raw root as a file URI.
    EXPECT_EQ(d->object("DatasetLinks").value().text("raw").value(), "file:///data/bids");
}

TEST_F(PetmapsLayout, GroupTableOfMappedAndFailedScans)
{
    const auto pet1 = dir_ / "sub-01/ses-fdg/pet";
    // A map.json marks a mapped scan, and regions.tsv supplies that scan's rows.
    touch(pet1 / "sub-01_ses-fdg_trc-FDG_model-patlak_desc-ki_map.json", "{}");
    touch(pet1 / "sub-01_ses-fdg_trc-FDG_model-patlak_regions.tsv",
          "region\tindex\tvoxels\tki\tkise\tintercept\tr2\ttstar_warning\ncortex\t1\t10\t0.01\t0.001\t0.2\t0.99\t\n");
    touch(pet1 / "sub-01_ses-fdg_trc-FDG_model-logan_desc-vt_map.json", "{}");
    // The tab inside the message comes out as a space in the group table.
    touch(dir_ / "sub-02/pet/sub-02_model-patlak_failed.json", "{\"Message\": \"bad\\tsidecar\"}");
    // A later failure of a mapped scan wins over its earlier maps.
    touch(dir_ / "sub-03/pet/sub-03_model-patlak_desc-ki_map.json", "{}");
    touch(dir_ / "sub-03/pet/sub-03_model-patlak_failed.json", "{\"Message\": \"gone\"}");
    // Each model is listed once, although patlak appears in three scans.
    EXPECT_EQ(models_found(dir_.string()), (std::vector<g::Model>{g::Model::patlak, g::Model::logan}));
    auto o = read_outcomes(dir_.string(), g::Model::patlak);
    ASSERT_TRUE(o) << o.error().message;
    // Each region of an ok scan gets its own row, and a failed scan gets one row of n/a. The
    // session is n/a when the scan has none, and the scan name drops the model entity. mrglu is
    // n/a because the map sidecar is empty.
    EXPECT_EQ(group_tsv(o.value(), g::Model::patlak),
              "participant_id\tsession\tscan\tstatus\tmessage\tregion\tindex\tvoxels\tki\tkise\tintercept\tr2\tmrglu\n"
              "sub-01\tses-fdg\tsub-01_ses-fdg_trc-FDG\tok\tn/a\tcortex\t1\t10\t0.01\t0.001\t0.2\t0.99\tn/a\n"
              "sub-02\tn/a\tsub-02\tfailed\tbad sidecar\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\n"
              "sub-03\tn/a\tsub-03\tfailed\tgone\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\n");
    auto logan = read_outcomes(dir_.string(), g::Model::logan);
    ASSERT_TRUE(logan);
    // The logan map has no regions.tsv, so it gets one ok row of n/a cells, and the logan table
    // has no mrglu column.
    EXPECT_EQ(group_tsv(logan.value(), g::Model::logan),
              "participant_id\tsession\tscan\tstatus\tmessage\tregion\tindex\tvoxels\tvt\tvtse\tintercept\tr2\n"
              "sub-01\tses-fdg\tsub-01_ses-fdg_trc-FDG\tok\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\n");
}

TEST(PetmapsRegions, CurvesAreFrameMeansOverEveryVoxel)
{
    const std::vector<Label> labels = {{2, "grey"}, {1, "white"}};
    const std::vector<float> seg = {0, 1, 1, 2, 2, 2, 9};
    // Two frames; voxel v of frame f is 10 f + v.
    std::vector<float> frames;
    for (int f = 0; f < 2; ++f)
        for (int v = 0; v < 7; ++v) frames.push_back(static_cast<float>(10 * f + v));
    // Frames are stored one after another, seven voxels each, and 2 is the number of frames.
    const auto rows = region_curves(labels, seg, frames.data(), 2);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].label.name, "grey");
    // Unlike region_means, every voxel counts: grey is (3+4+5)/3 = 4 in frame 0 and 14 in frame 1,
    // and white is (1+2)/2 = 1.5.
    EXPECT_EQ(rows[0].voxels, 3);
    EXPECT_EQ(rows[0].mean, (std::vector<double>{4.0, 14.0}));
    EXPECT_EQ(rows[1].mean, (std::vector<double>{1.5, 11.5}));
    EXPECT_EQ(rows[2].label.name, "label-9");
    // Label 9 has only voxel 6, so its curve is 6 and 16.
    EXPECT_EQ(rows[2].mean, (std::vector<double>{6.0, 16.0}));
}
