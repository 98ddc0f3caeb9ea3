// The value types' conversions to and from the ANALYZE record and the Plexar
// descriptor, field by field.
#include "analyze.h"
#include "console.h"
#include "imageinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// A record as the suite's new-header writer leaves it: blanks in the fields
// it does not write.
dsr blank_record()
{
    dsr h;
    std::memset(&h, 0x20, sizeof h);
    h.dime.dim[1] = h.dime.dim[2] = h.dime.dim[3] = h.dime.dim[4] = 1;
    h.dime.dim[5] = 0;
    h.dime.datatype = 4;
    h.dime.bitpix = 16;
    h.dime.funused1 = 1.0f;
    h.dime.glmin = h.dime.glmax = 0;
    set_text(h.hist.exp_time, "");
    set_text(h.hist.descrip, "");
    return h;
}

struct AnalyzeRow {
    const char* field;
    std::function<void(dsr&)> set;             // the record's side
    std::function<void(const ImageInfo&)> check; // what ImageInfo holds
    std::function<void(ImageInfo&)> change;    // a change made in ImageInfo...
    std::function<void(const dsr&)> written;   // ...and where it lands in the record
};

const AnalyzeRow analyze_rows[] = {
    {"dim[1..3]", [](dsr& h) { h.dime.dim[1] = 128, h.dime.dim[2] = 96, h.dime.dim[3] = 35; },
     [](const ImageInfo& i) { EXPECT_EQ(i.dim, (std::array<int, 4>{128, 96, 35, 1})); },
     [](ImageInfo& i) { i.dim = {64, 32, 8, 1}; },
     [](const dsr& h) {
         EXPECT_EQ(h.dime.dim[1], 64);
         EXPECT_EQ(h.dime.dim[2], 32);
         EXPECT_EQ(h.dime.dim[3], 8);
     }},
    {"dim[4] volumes", [](dsr& h) { h.dime.dim[4] = 3; }, [](const ImageInfo& i) { EXPECT_EQ(i.dim[3], 3); },
     [](ImageInfo& i) { i.dim[3] = 2; }, [](const dsr& h) { EXPECT_EQ(h.dime.dim[4], 2); }},
    {"dim[4] 0 is one volume", [](dsr& h) { h.dime.dim[4] = 0; }, [](const ImageInfo& i) { EXPECT_EQ(i.dim[3], 1); },
     nullptr, nullptr},
    {"pixdim mm", [](dsr& h) { h.dime.pixdim[1] = 2.0f, h.dime.pixdim[2] = 2.5f, h.dime.pixdim[3] = 4.25f; },
     [](const ImageInfo& i) { EXPECT_EQ(i.voxel_mm, (std::array<double, 3>{2.0, 2.5, 4.25})); },
     [](ImageInfo& i) { i.voxel_mm = {1.5, 1.75, 3.0}; },
     [](const dsr& h) {
         EXPECT_EQ(h.dime.pixdim[1], 1.5f);
         EXPECT_EQ(h.dime.pixdim[2], 1.75f);
         EXPECT_EQ(h.dime.pixdim[3], 3.0f);
     }},
    {"funused1 is the slope", [](dsr& h) { h.dime.funused1 = 0.0125f; },
     [](const ImageInfo& i) {
         EXPECT_EQ(i.slope, static_cast<double>(0.0125f));
         EXPECT_EQ(i.intercept, 0.0);
     },
     [](ImageInfo& i) { i.slope = 14.07; }, [](const dsr& h) { EXPECT_EQ(h.dime.funused1, 14.07f); }},
    {"glmin, glmax x slope is the range",
     [](dsr& h) { h.dime.funused1 = 0.5f, h.dime.glmin = -4, h.dime.glmax = 32000; },
     [](const ImageInfo& i) {
         ASSERT_TRUE(i.range);
         EXPECT_EQ(*i.range, (std::array<double, 2>{-2.0, 16000.0}));
     },
     [](ImageInfo& i) { i.slope = 0.25, i.range = std::array<double, 2>{-1.0, 100.0}; },
     [](const dsr& h) {
         EXPECT_EQ(h.dime.glmin, -4);
         EXPECT_EQ(h.dime.glmax, 400);
     }},
    {"datatype 2 is u8", [](dsr& h) { h.dime.datatype = 2, h.dime.bitpix = 8; },
     [](const ImageInfo& i) { EXPECT_EQ(i.type, VoxelType::u8); }, [](ImageInfo& i) { i.type = VoxelType::f32; },
     [](const dsr& h) {
         EXPECT_EQ(h.dime.datatype, 16);
         EXPECT_EQ(h.dime.bitpix, 32);
     }},
    {"datatype 64 is f64", [](dsr& h) { h.dime.datatype = 64, h.dime.bitpix = 64; },
     [](const ImageInfo& i) { EXPECT_EQ(i.type, VoxelType::f64); }, [](ImageInfo& i) { i.type = VoxelType::u8; },
     [](const dsr& h) {
         EXPECT_EQ(h.dime.datatype, 2);
         EXPECT_EQ(h.dime.bitpix, 8);
     }},
    {"dim[5] is the duration, s", [](dsr& h) { h.dime.dim[5] = 600; },
     [](const ImageInfo& i) { EXPECT_EQ(i.frame_duration_s, 600.0); },
     [](ImageInfo& i) { i.frame_duration_s = 119.6; }, [](const dsr& h) { EXPECT_EQ(h.dime.dim[5], 120); }},
    {"dim[5] 0: no duration", [](dsr& h) { h.dime.dim[5] = 0; },
     [](const ImageInfo& i) { EXPECT_FALSE(i.frame_duration_s); }, [](ImageInfo& i) { i.frame_duration_s.reset(); },
     [](const dsr& h) { EXPECT_EQ(h.dime.dim[5], 0); }},
    {"exp_time is the relative start", [](dsr& h) { set_text(h.hist.exp_time, "01:02:03"); },
     [](const ImageInfo& i) { EXPECT_EQ(i.frame_start_s, 3723.0); },
     [](ImageInfo& i) { i.frame_start_s = 600.0; },
     [](const dsr& h) { EXPECT_STREQ(h.hist.exp_time, "00:10:00"); }},
    {"exp_time not a time: no start", [](dsr& h) { set_text(h.hist.exp_time, "10 min"); },
     [](const ImageInfo& i) { EXPECT_FALSE(i.frame_start_s); }, [](ImageInfo& i) { i.frame_start_s.reset(); },
     [](const dsr& h) { EXPECT_STREQ(h.hist.exp_time, ""); }},
    {"descrip", [](dsr& h) { set_text(h.hist.descrip, "Plexar GE-> ANALYZE- spm compatible"); },
     [](const ImageInfo& i) {
         EXPECT_EQ(i.description, "Plexar GE-> ANALYZE- spm compatible");
         EXPECT_FALSE(i.affine);
     },
     [](ImageInfo& i) { i.description = "kinmap 7a"; },
     [](const dsr& h) { EXPECT_STREQ(h.hist.descrip, "kinmap 7a"); }},
};

} // namespace

TEST(ImageInfoAnalyze, FieldsBothWays)
{
    for (const auto& row : analyze_rows) {
        SCOPED_TRACE(row.field);
        dsr h = blank_record();
        row.set(h);
        const Result<ImageInfo> info = info_from_analyze(h);
        ASSERT_TRUE(info) << info.error().message;
        row.check(info.value());
        if (!row.change) continue;
        ImageInfo changed = info.value();
        row.change(changed);
        dsr out = h;
        const Status s = info_to_analyze(changed, out);
        ASSERT_TRUE(s) << s.error().message;
        row.written(out);
        // Fields the conversion does not own keep what the record held.
        EXPECT_EQ(std::memcmp(&out.hk, &h.hk, sizeof h.hk), 0);
        EXPECT_EQ(std::memcmp(h.hist.patient_id, out.hist.patient_id, sizeof h.hist.patient_id), 0);
        EXPECT_EQ(std::memcmp(h.hist.generated, out.hist.generated, sizeof h.hist.generated), 0);
        EXPECT_EQ(out.hist.views, h.hist.views);
    }
}

TEST(ImageInfoAnalyze, WhatTheRecordCannotHoldIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(dsr&)> set_record;
        std::function<void(ImageInfo&)> set_info;
        const char* message;
    } cases[] = {
        {"unknown datatype", [](dsr& h) { h.dime.datatype = 32, h.dime.bitpix = 64; }, nullptr,
         "datatype 32 with 64 bits per voxel is not a type the suite reads"},
        {"datatype and bitpix disagree", [](dsr& h) { h.dime.datatype = 4, h.dime.bitpix = 8; }, nullptr,
         "datatype 4 with 8 bits per voxel is not a type the suite reads"},
        {"no planes", [](dsr& h) { h.dime.dim[3] = 0; }, nullptr, "dimension 3 of 0 is below 1"},
        {"negative width", [](dsr& h) { h.dime.dim[1] = -128; }, nullptr, "dimension 1 of -128 is below 1"},
        {"intercept", nullptr, [](ImageInfo& i) { i.intercept = 1.0; }, "an ANALYZE header has no intercept"},
        {"too wide", nullptr, [](ImageInfo& i) { i.dim[0] = 40000; },
         "dimension 1 of 40000 does not fit an ANALYZE header (1 to 32767)"},
        {"no frames", nullptr, [](ImageInfo& i) { i.dim[3] = 0; },
         "dimension 4 of 0 does not fit an ANALYZE header (1 to 32767)"},
        {"long frame", nullptr, [](ImageInfo& i) { i.frame_duration_s = 40000.0; },
         "a frame duration of 40000 s does not fit an ANALYZE header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dsr h = blank_record();
        if (c.set_record) {
            c.set_record(h);
            const Result<ImageInfo> info = info_from_analyze(h);
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().message, c.message);
        } else {
            ImageInfo info;
            c.set_info(info);
            const dsr before = h;
            const Status s = info_to_analyze(info, h);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message, c.message);
            EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0) << "record changed by a refused conversion";
        }
    }
}

TEST(ImageInfoPlexar, FieldsBothWays)
{
    ImHdr h{};
    h.DatSiz = 1;
    h.Wid = 128;
    h.Hgt = 64;
    h.CmPix = 0.2f;
    h.CmPln = 0.425f;
    h.FMin = -1.5f;
    h.FMax = 1234.5f;
    h.ScnTim = 300;
    set_text(h.Tim, "00:20:00");
    set_text(h.Asn, "120396");
    const Result<ImageInfo> got = info_from_plexar(h);
    ASSERT_TRUE(got) << got.error().message;
    const ImageInfo& i = got.value();
    EXPECT_EQ(i.type, VoxelType::u8);
    EXPECT_EQ(i.dim, (std::array<int, 4>{128, 64, 1, 1}));
    EXPECT_DOUBLE_EQ(i.voxel_mm[0], 0.2f * 10.0);  // cm in the slice, mm here
    EXPECT_DOUBLE_EQ(i.voxel_mm[1], 0.2f * 10.0);
    EXPECT_DOUBLE_EQ(i.voxel_mm[2], 0.425f * 10.0);
    ASSERT_TRUE(i.range);
    EXPECT_EQ(*i.range, (std::array<double, 2>{-1.5, 1234.5}));
    EXPECT_EQ(i.frame_duration_s, 300.0);
    EXPECT_EQ(i.frame_start_s, 1200.0);
    EXPECT_EQ(i.slope, 1.0);

    ImageInfo changed = i;
    changed.type = VoxelType::i16;
    changed.voxel_mm = {3.125, 3.125, 6.5};
    changed.frame_start_s = 90.0;
    changed.frame_duration_s = 30.0;
    ImHdr out = h;
    const Status s = info_to_plexar(changed, out);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(out.DatSiz, 2);
    EXPECT_FLOAT_EQ(out.CmPix, 0.3125f);
    EXPECT_FLOAT_EQ(out.CmPln, 0.65f);
    EXPECT_EQ(out.ScnTim, 30);
    EXPECT_STREQ(out.Tim, "00:01:30");
    EXPECT_STREQ(out.Asn, "120396"); // not the conversion's field
}

TEST(ImageInfoPlexar, WhatASliceCannotHoldIsRefused)
{
    struct Case {
        std::function<void(ImageInfo&)> set;
        const char* message;
    } cases[] = {
        {[](ImageInfo& i) { i.dim[2] = 2; }, "a Plexar slice holds one plane of one frame"},
        {[](ImageInfo& i) { i.dim[3] = 4; }, "a Plexar slice holds one plane of one frame"},
        {[](ImageInfo& i) { i.voxel_mm[1] = 2.0; }, "a Plexar slice holds square pixels only"},
        {[](ImageInfo& i) { i.type = VoxelType::f32; }, "a Plexar slice holds 8- or 16-bit values only"},
    };
    for (const auto& c : cases) {
        ImageInfo info;
        c.set(info);
        ImHdr h{};
        const Status s = info_to_plexar(info, h);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message);
    }
    ImHdr h{};
    h.DatSiz = 4;
    const Result<ImageInfo> got = info_from_plexar(h);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "a Plexar slice of 4 bytes per voxel");
}

TEST(Volume, IndexRunsColumnFirstThenRowPlaneFrame)
{
    Volume v;
    v.info.dim = {3, 2, 2, 2};
    v.data.resize(v.info.voxels());
    for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<float>(i);
    EXPECT_EQ(v.at(2, 0, 0, 0), 2.0f);
    EXPECT_EQ(v.at(0, 1, 0, 0), 3.0f);
    EXPECT_EQ(v.at(0, 0, 1, 0), 6.0f);
    EXPECT_EQ(v.at(0, 0, 0, 1), 12.0f);
    EXPECT_EQ(v.at(2, 1, 1, 1), 23.0f);
}
