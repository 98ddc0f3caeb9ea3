// The provenance record of a float map: fields in order, those not given
// left out, numbers that read back as the same double, texts escaped.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "provenance.h"

// Every field of this record is set, and the expected text fixes their order: one field per line,
// indented two spaces, with the suite version closing the object and no comma after it.
TEST(Provenance, FieldsInOrder)
{
    Provenance p{};
    p.program = std::string("kinmap");
    p.option = std::string("7a");
    p.form = std::string("textbook");
    p.fit_frames = {{10, 24}};
    // A frame or minute pair is written as a two-element array, and a whole number such as 90 is
    // written without a decimal point.
    p.fit_minutes = {{20.5, 90}};
    p.lumped_constant = 0.42;
    p.glucose = 95;
    p.tissue_activity_factor = 1;
    // The quotes inside the file name must come out escaped as \" in the JSON string.
    p.plasma_file = std::string("dir/s\"01\".blf");
    p.header_times = true;
    EXPECT_EQ(provenance_json(p), std::string("{\n"
                                              "  \"Program\": \"kinmap\",\n"
                                              "  \"Option\": \"7a\",\n"
                                              "  \"Form\": \"textbook\",\n"
                                              "  \"FitFrames\": [10, 24],\n"
                                              "  \"FitMinutes\": [20.5, 90],\n"
                                              "  \"LumpedConstant\": 0.42,\n"
                                              "  \"Glucose\": 95,\n"
                                              "  \"TissueActivityFactor\": 1,\n"
                                              "  \"PlasmaFile\": \"dir/s\\\"01\\\".blf\",\n"
                                              "  \"HeaderTimes\": true,\n"
                                              "  \"SuiteVersion\": \"") +
                                      SUITE_VERSION + "\"\n}\n");
    // The record's path is the map's path with ".prov.json" appended.
    EXPECT_EQ(provenance_path("dir/fs01F"), "dir/fs01F.prov.json");
}

TEST(Provenance, RateConstantsPresetAndOddValues)
{
    Provenance p;
    // The four rate constants are written on one line as an object keyed k1 to k4, not as an
    // array.
    p.rate_constants = {{0.1112, 0.1649, 0.1122, 0.0068}};
    // JSON has no NaN, so this value is written as null rather than dropped.
    p.k2_prime = NAN;
    p.preset = "C-11 Raclopride";
    p.reference_file = "a\tb";
    EXPECT_EQ(provenance_json(p), std::string("{\n"
                                              "  \"RateConstants\": {\"k1\": 0.1112, \"k2\": 0.1649, \"k3\": 0.1122, "
                                              "\"k4\": 0.0068},\n"
                                              "  \"K2Prime\": null,\n"
                                              "  \"Preset\": \"C-11 Raclopride\",\n"
                                              "  \"ReferenceFile\": \"a\\u0009b\",\n"
                                              "  \"SuiteVersion\": \"") +
                                      SUITE_VERSION + "\"\n}\n");
}
