// Blood recordings combined: the parent-fraction models fitted to fractions
// of known parameters, and an autosampler and a manual recording merged,
// with plasma from whole blood and the fraction applied at every sample.
#include "bidspet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace bidspet;

namespace {

double hill_fraction(double a, double b, double c, double t) { return 1 - a * std::pow(t, b) / (c + std::pow(t, b)); }

double exponential_fraction(double a, double b, double t) { return 1 - a + a * std::exp(-b * t); }

const std::vector<double> fraction_times = {1, 3, 5, 8, 12, 20, 30, 45, 60, 90};

BloodTable table(const std::string& tsv, const std::string& json, const std::string& name)
{
    auto t = sidecar::Table::parse(tsv, name + ".tsv");
    EXPECT_TRUE(t) << t.error().message;
    auto j = sidecar::JsonObject::parse(json, name + ".json");
    EXPECT_TRUE(j) << j.error().message;
    return {t.value(), j.value()};
}

std::string cell(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::isnan(v) ? "n/a" : buf;
}

} // namespace

TEST(BloodParentFraction, ModelsRecoverTheirParameters)
{
    struct Case {
        ParentModel model;
        std::vector<double> truth; // a, b[, c]
    } cases[] = {
        {ParentModel::hill, {0.75, 2.2, std::pow(8.0, 2.2)}},
        {ParentModel::hill, {0.4, 1.0, 30.0}},
        {ParentModel::exponential, {0.6, 0.07}},
        {ParentModel::exponential, {0.9, 0.5}},
    };
    for (const Case& c : cases) {
        auto truth = [&](double t) {
            return c.model == ParentModel::hill ? hill_fraction(c.truth[0], c.truth[1], c.truth[2], t)
                                                : exponential_fraction(c.truth[0], c.truth[1], t);
        };
        std::vector<double> f;
        for (double t : fraction_times) f.push_back(truth(t));
        auto fit = fit_parent_fraction(c.model, fraction_times, f);
        ASSERT_TRUE(fit) << fit.error().message;
        ASSERT_EQ(fit->parameters.size(), c.truth.size());
        for (std::size_t k = 0; k < c.truth.size(); ++k)
            EXPECT_NEAR(fit->parameters[k].second, c.truth[k], 1e-5 * c.truth[k])
                << parent_model_name(c.model) << " " << fit->parameters[k].first;
        EXPECT_LT(fit->rms, 1e-7);
        EXPECT_EQ(fit->at(0.0), 1.0);
        EXPECT_NEAR(fit->at(17.0), truth(17.0), 1e-6);
    }

    // Fractions that stay at 1 (no metabolite): none metabolised.
    auto flat = fit_parent_fraction(ParentModel::hill, fraction_times, std::vector<double>(fraction_times.size(), 1.0));
    ASSERT_TRUE(flat) << flat.error().message;
    EXPECT_NEAR(flat->at(60.0), 1.0, 1e-9);

    // Fractions that fall as a step do not take the hill form: its slope
    // would end at its limit, and the curve is refused, not guessed.
    const std::vector<double> step_t = {2, 5, 10, 20, 30, 45, 60}, step_f = {1, 1, 1, 0.5, 0.5, 0.5, 0.5};
    auto step = fit_parent_fraction(ParentModel::hill, step_t, step_f);
    ASSERT_FALSE(step);
    EXPECT_NE(step.error().message.find("ends at the limit of b"), std::string::npos) << step.error().message;
    EXPECT_FALSE(fit_parent_fraction(ParentModel::hill, {1, 2, 3}, {0.9, 0.8, 0.7, 0.6}));

    // Too few fractions for the model's parameters; a model that is not fitted.
    const std::vector<double> three = {1, 10, 30}, f3 = {0.9, 0.6, 0.4};
    EXPECT_EQ(fit_parent_fraction(ParentModel::hill, three, f3).error().message,
              "3 parent fractions, too few for the hill model (4 at least)");
    EXPECT_TRUE(fit_parent_fraction(ParentModel::exponential, three, f3));
    EXPECT_EQ(fit_parent_fraction(ParentModel::exponential, {1, 10}, {0.9, 0.6}).error().message,
              "2 parent fractions, too few for the exponential model (3 at least)");
    EXPECT_FALSE(fit_parent_fraction(ParentModel::linear, three, f3));
    for (ParentModel m : {ParentModel::hill, ParentModel::exponential, ParentModel::linear, ParentModel::none})
        EXPECT_EQ(parent_model_from_name(parent_model_name(m)), m);
    EXPECT_FALSE(parent_model_from_name("Hill"));
}

// An autosampler of whole blood every 10 s to 12 min and a manual recording
// of plasma, whole blood and parent fraction; times in s from TimeZero, the
// injection 30 s after it.
class BloodPair : public ::testing::Test {
protected:
    static double whole(double t_min) { return 40 * t_min * std::exp(-t_min) + 3 * std::exp(-0.01 * t_min); }
    static constexpr double injection_s = 30, a = 0.7, b = 1.8, c = 60.0;

    void SetUp() override
    {
        std::string auto_tsv = "time\twhole_blood_radioactivity\n";
        auto_tsv += "0\t0\n"; // before the injection
        for (int s = 30; s <= 30 + 720; s += 10) {
            auto_tsv += std::to_string(s) + "\t" + cell(whole((s - injection_s) / 60)) + "\n";
            auto_times.push_back((s - injection_s) / 60);
        }
        // Manual: plasma over whole blood 1.1, 1.2, 1.3 (mean 1.2), then
        // whole blood only at 45 min, plasma only after it; one draw inside
        // the autosampler's span; a fraction alone on its row.
        const double minutes[] = {5, 15, 30, 45, 60, 75};
        const double ratio[] = {1.1, 1.2, 1.3, NAN, NAN, NAN};
        std::string manual_tsv = "time\tplasma_radioactivity\twhole_blood_radioactivity\tmetabolite_parent_fraction\n";
        for (std::size_t k = 0; k < std::size(minutes); ++k) {
            const double t = minutes[k], wb = whole(t);
            const double plasma = k < 3 ? wb * ratio[k] : k == 3 ? NAN : 1.25 * wb;
            const double pf = k == 5 ? NAN : hill_fraction(a, b, c, t);
            manual_tsv += std::to_string(t * 60 + injection_s) + "\t" + cell(plasma) + "\t" +
                          (k >= 4 ? "n/a" : cell(wb)) + "\t" + cell(pf) + "\n";
        }
        // One more fraction, alone on its row.
        manual_tsv += std::to_string(90 * 60 + injection_s) + "\tn/a\tn/a\t" + cell(hill_fraction(a, b, c, 90)) + "\n";
        const std::string units = R"({"time": {"Units": "s"}, "whole_blood_radioactivity": {"Units": "kBq/mL"})";
        autosampler = table(auto_tsv, units + "}", "rec-autosampler");
        manual = table(manual_tsv, units + R"(, "plasma_radioactivity": {"Units": "kBq/mL"}, "MetaboliteAvail": true})",
                       "rec-manual");
    }

    std::vector<double> auto_times;
    std::optional<BloodTable> autosampler, manual;
};

TEST_F(BloodPair, MergedWithPlasmaFromWholeBloodAndTheFittedFraction)
{
    // Either order: the autosampler is the recording of most samples.
    for (const bool manual_first : {false, true}) {
        std::vector<BloodTable> tables = {*autosampler, *manual};
        if (manual_first) std::swap(tables[0], tables[1]);
        auto r = read_blood(tables, {injection_s, ParentModel::hill});
        ASSERT_TRUE(r) << r.error().message;
        const BloodCurve& bc = r.value();
        ASSERT_EQ(bc.recordings.size(), 2u);
        EXPECT_EQ(bc.before_injection, 1);

        // The autosampler to 12 min, then the manual samples after it with a
        // plasma value (15, 30, 60, 75 min; 45 min has whole blood only in a
        // recording that measured plasma, so it is left out).
        std::vector<double> times = auto_times;
        for (double t : {15.0, 30.0, 60.0, 75.0}) times.push_back(t);
        ASSERT_EQ(bc.t_min.size(), times.size());
        ASSERT_TRUE(bc.plasma_ratio);
        EXPECT_NEAR(*bc.plasma_ratio, 1.2, 1e-6);
        ASSERT_TRUE(bc.fit);
        EXPECT_EQ(bc.model, ParentModel::hill);
        EXPECT_TRUE(bc.parent);
        EXPECT_NEAR(bc.fit->parameters[0].second, a, 1e-4);
        EXPECT_NEAR(bc.fit->parameters[1].second, b, 1e-3);
        for (std::size_t k = 0; k < times.size(); ++k) {
            const double t = times[k];
            EXPECT_NEAR(bc.t_min[k], t, 1e-9) << k;
            const double ratio = k < auto_times.size() ? 1.2 : t == 15 ? 1.2 : t == 30 ? 1.3 : 1.25;
            const double plasma = ratio * whole(t);
            EXPECT_NEAR(bc.plasma_kbq_ml[k], plasma, 2e-6 * plasma + 1e-6) << t;
            EXPECT_NEAR(bc.parent_fraction[k], hill_fraction(a, b, c, t), 1e-5) << t;
            EXPECT_DOUBLE_EQ(bc.kbq_ml[k], bc.plasma_kbq_ml[k] * bc.parent_fraction[k]) << t;
            EXPECT_DOUBLE_EQ(bc.kbq_per_g[k], bc.kbq_ml[k] / plasma_density) << t;
        }
        EXPECT_NE(bc.merge.find("rec-autosampler.tsv (the recording of most samples) up to its last sample at 12 min, "
                                "then the samples of rec-manual.tsv after it"),
                  std::string::npos)
            << bc.merge;
        EXPECT_NE(bc.plasma_text.find("1.2, the mean plasma-to-whole-blood ratio of 3 samples"), std::string::npos)
            << bc.plasma_text;

        // The samples as read, NaN where not measured.
        const BloodSamples& m = bc.recordings[manual_first ? 0 : 1];
        ASSERT_EQ(m.t_min.size(), 7u);
        EXPECT_TRUE(std::isnan(m.plasma[3]));
        EXPECT_TRUE(std::isnan(m.whole_blood[4]));
        EXPECT_TRUE(std::isnan(m.parent_fraction[5]));
        EXPECT_NEAR(m.parent_fraction[6], hill_fraction(a, b, c, 90), 1e-6);
        const BloodSamples& s = bc.recordings[manual_first ? 1 : 0];
        EXPECT_TRUE(std::isnan(s.plasma[1]));
        EXPECT_TRUE(std::isnan(s.parent_fraction[1]));
        EXPECT_NEAR(s.whole_blood[1], whole(0.0), 1e-12);
    }
}

TEST_F(BloodPair, LinearAndNoneAndRefusals)
{
    // linear: the measured fractions interpolated at each sample's time.
    auto lin = read_blood({*autosampler, *manual}, {injection_s, ParentModel::linear});
    ASSERT_TRUE(lin) << lin.error().message;
    EXPECT_FALSE(lin->fit);
    const double f5 = hill_fraction(a, b, c, 5), f15 = hill_fraction(a, b, c, 15);
    for (std::size_t k = 0; k < lin->t_min.size(); ++k) {
        const double t = lin->t_min[k];
        const double expect = t <= 5 ? f5 : f5 + (f15 - f5) * (t - 5) / 10;
        if (t <= 12) {
            EXPECT_NEAR(lin->parent_fraction[k], expect, 1e-6) << t;
        }
    }
    auto none = read_blood({*autosampler, *manual}, {injection_s, ParentModel::none});
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->parent);
    EXPECT_EQ(none->kbq_ml, none->plasma_kbq_ml);

    // Whole blood alone: no ratio to make plasma of it.
    auto alone = read_blood({*autosampler}, {injection_s, ParentModel::hill});
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message,
              "rec-autosampler.tsv: whole blood only (no column \"plasma_radioactivity\" with a value), and no "
              "recording measures plasma and whole blood together: the plasma-to-whole-blood ratio is not known");
    // Two manual recordings drawing at one time after the autosampler's last.
    auto twice = read_blood({*autosampler, *manual, *manual}, {injection_s, ParentModel::hill});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message,
              "rec-manual.tsv and rec-manual.tsv: both sample at time 930 s: which one is the curve's is not known");
    // A fit that cannot be made names the recordings and the models.
    auto few = table("time\tplasma_radioactivity\tmetabolite_parent_fraction\n0\t0\t1\n60\t5\t0.9\n120\t4\t0.8\n",
                     R"({"plasma_radioactivity": {"Units": "kBq/mL"}})", "few");
    auto refused = read_blood({few}, {0.0, ParentModel::hill});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "few.tsv: 3 parent fractions, too few for the hill model (4 at least) (--blood-model: hill, "
              "exponential, linear or none)");
}

TEST(BloodMerge, TheRecordingLabelledAutosamplerLeadsWhateverItsCount)
{
    // A short autosampler of 3 samples and 5 manual draws: the label, not
    // the count, says which recording gives the early curve.
    const std::string units = R"({"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"}})";
    const BloodTable autosampler =
        table("time\tplasma_radioactivity\n10\t50\n20\t80\n30\t60\n", units, "sub-01_recording-autosampler_blood");
    const BloodTable manual = table("time\tplasma_radioactivity\n20\t70\n300\t20\n600\t10\n900\t8\n1200\t6\n",
                                    units, "sub-01_recording-manual_blood");
    for (const bool manual_first : {false, true}) {
        std::vector<BloodTable> tables = {autosampler, manual};
        if (manual_first) std::swap(tables[0], tables[1]);
        auto r = read_blood(tables, {0.0, ParentModel::none});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->kbq_ml, (std::vector<double>{50, 80, 60, 20, 10, 8, 6}));
        EXPECT_NE(r->merge.find("sub-01_recording-autosampler_blood.tsv (the autosampler) up to its last sample"),
                  std::string::npos)
            << r->merge;
    }
}

TEST(BloodMerge, ALoneLateAutosamplerRowDoesNotHideTheDrawsBeforeIt)
{
    // The autosampler every 10 s to 2 min, then one row at 60 min; manual
    // draws at 1, 15, 30, 45 and 75 min.
    const std::string units = R"({"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"}})";
    std::string auto_tsv = "time\tplasma_radioactivity\n";
    std::vector<double> want;
    for (int t = 10; t <= 120; t += 10) {
        auto_tsv += std::to_string(t) + "\t" + std::to_string(1000 - t) + "\n";
        want.push_back(1000 - t);
    }
    auto_tsv += "3600\t7\n";
    const BloodTable autosampler = table(auto_tsv, units, "sub-01_recording-autosampler_blood");
    const BloodTable manual = table("time\tplasma_radioactivity\n60\t900\n900\t20\n1800\t12\n2700\t9\n4500\t5\n",
                                    units, "sub-01_recording-manual_blood");
    auto r = read_blood({autosampler, manual}, {0.0, ParentModel::none});
    ASSERT_TRUE(r) << r.error().message;
    for (double v : {20.0, 12.0, 9.0, 7.0, 5.0}) want.push_back(v);
    EXPECT_EQ(r->kbq_ml, want);
    EXPECT_NE(r->merge.find("up to its last sample at 2 min before a gap in its sampling that the others fill, then "
                            "the samples of sub-01_recording-manual_blood.tsv and its own after it"),
              std::string::npos)
        << r->merge;
    EXPECT_NE(r->merge.find("(1 of their samples within that span not on the curve)"), std::string::npos) << r->merge;
}

TEST(BloodMerge, MetabolitesStatedByOneRecordingMeasuredInAnother)
{
    // The autosampler's sidecar says metabolites were measured; the
    // fractions are in the manual draws' table: the pair is taken.
    const std::string plasma = R"("time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"})";
    const BloodTable autosampler = table("time\tplasma_radioactivity\n10\t50\n20\t80\n30\t60\n",
                                         "{" + plasma + R"(, "MetaboliteAvail": true})", "sub-01_recording-autosampler_blood");
    const BloodTable manual = table("time\tplasma_radioactivity\tmetabolite_parent_fraction\n300\t20\t0.9\n600\t10\t0.8\n",
                                    "{" + plasma + "}", "sub-01_recording-manual_blood");
    auto r = read_blood({autosampler, manual}, {0.0, ParentModel::linear});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->parent);
    // Without any fraction the statement is refused, naming its file.
    const BloodTable no_fractions = table("time\tplasma_radioactivity\n300\t20\n600\t10\n", "{" + plasma + "}",
                                          "sub-01_recording-manual_blood");
    auto refused = read_blood({autosampler, no_fractions}, {0.0, ParentModel::linear});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("sub-01_recording-autosampler_blood.json: field \"MetaboliteAvail\" is true"),
              std::string::npos)
        << refused.error().message;
}
