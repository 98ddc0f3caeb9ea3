// The value types: the ANALYZE record read into ImageInfo field by field,
// and the volume's index.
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
    // Filling every byte with 0x20 puts a space in each field the test does not set, so text
    // fields read as blanks rather than zeros.
    std::memset(&h, 0x20, sizeof h);
    // Dimensions 1 to 4 start at 1, giving one voxel and one volume the reader accepts; the
    // refusal cases then lower a single one of them below 1.
    h.dime.dim[1] = h.dime.dim[2] = h.dime.dim[3] = h.dime.dim[4] = 1;
    h.dime.dim[5] = 0;
    // Datatype 4 with 16 bits is the pair the voxel-type table maps to i16, since 16 bits are the
    // 2 bytes passed as analyze_voxel_type(4, 2).
    h.dime.datatype = 4;
    h.dime.bitpix = 16;
    // A slope of 1 keeps the range and value rows independent of scaling unless a row sets
    // funused1 itself.
    h.dime.funused1 = 1.0f;
    h.dime.glmin = h.dime.glmax = 0;
    set_text(h.hist.exp_time, "");
    set_text(h.hist.descrip, "");
    return h;
}

// Each row changes some fields of a fresh blank record and checks the matching ImageInfo members;
// the field label names the row in SCOPED_TRACE output.
struct AnalyzeRow {
    const char* field;
    std::function<void(dsr&)> set;             // the record's side
    std::function<void(const ImageInfo&)> check; // what ImageInfo holds
};

const AnalyzeRow analyze_rows[] = {
    {"dim[1..3]", [](dsr& h) { h.dime.dim[1] = 128, h.dime.dim[2] = 96, h.dime.dim[3] = 35; },
     [](const ImageInfo& i) { EXPECT_EQ(i.dim, (std::array<int, 4>{128, 96, 35, 1})); }},
    {"dim[4] volumes", [](dsr& h) { h.dime.dim[4] = 3; }, [](const ImageInfo& i) { EXPECT_EQ(i.dim[3], 3); }},
    {"dim[4] 0 is one volume", [](dsr& h) { h.dime.dim[4] = 0; }, [](const ImageInfo& i) { EXPECT_EQ(i.dim[3], 1); }},
    {"pixdim mm", [](dsr& h) { h.dime.pixdim[1] = 2.0f, h.dime.pixdim[2] = 2.5f, h.dime.pixdim[3] = 4.25f; },
     [](const ImageInfo& i) { EXPECT_EQ(i.voxel_mm, (std::array<double, 3>{2.0, 2.5, 4.25})); }},
    {"funused1 is the slope", [](dsr& h) { h.dime.funused1 = 0.0125f; },
     [](const ImageInfo& i) {
         // The expected value is the float widened to double, because 0.0125 has no exact float
         // and the slope carries the float's own value.
         EXPECT_EQ(i.slope, static_cast<double>(0.0125f));
         EXPECT_EQ(i.intercept, 0.0);
     }},
    {"glmin, glmax x slope is the range",
     [](dsr& h) { h.dime.funused1 = 0.5f, h.dime.glmin = -4, h.dime.glmax = 32000; },
     [](const ImageInfo& i) {
         ASSERT_TRUE(i.range);
         // The range is the record's grey levels times the slope: -4 × 0.5 = -2 and 32000 × 0.5 =
         // 16000.
         EXPECT_EQ(*i.range, (std::array<double, 2>{-2.0, 16000.0}));
     }},
    {"datatype 2 is u8", [](dsr& h) { h.dime.datatype = 2, h.dime.bitpix = 8; },
     [](const ImageInfo& i) { EXPECT_EQ(i.type, VoxelType::u8); }},
    {"datatype 64 is f64", [](dsr& h) { h.dime.datatype = 64, h.dime.bitpix = 64; },
     [](const ImageInfo& i) { EXPECT_EQ(i.type, VoxelType::f64); }},
    {"dim[5] is the duration, s", [](dsr& h) { h.dime.dim[5] = 600; },
     [](const ImageInfo& i) {
         ASSERT_EQ(i.frame_times.size(), 1u);
         EXPECT_EQ(i.frame_times[0].duration_s, 600.0);
     }},
    {"dim[5] 0: no duration", [](dsr& h) { h.dime.dim[5] = 0; },
     [](const ImageInfo& i) {
         ASSERT_EQ(i.frame_times.size(), 1u);
         EXPECT_FALSE(i.frame_times[0].duration_s);
     }},
    {"exp_time is the relative start", [](dsr& h) { set_text(h.hist.exp_time, "01:02:03"); },
     [](const ImageInfo& i) {
         ASSERT_EQ(i.frame_times.size(), 1u);
         // The hh:mm:ss text gives 1 × 3600 + 2 × 60 + 3 = 3723 seconds.
         EXPECT_EQ(i.frame_times[0].start_s, 3723.0);
     }},
    {"exp_time not a time: no start", [](dsr& h) { set_text(h.hist.exp_time, "10 min"); },
     [](const ImageInfo& i) {
         ASSERT_EQ(i.frame_times.size(), 1u);
         // A text that is not hh:mm:ss leaves the start empty, yet the frame is still listed.
         EXPECT_FALSE(i.frame_times[0].start_s);
     }},
    {"descrip", [](dsr& h) { set_text(h.hist.descrip, "Plexar GE-> ANALYZE- spm compatible"); },
     [](const ImageInfo& i) {
         EXPECT_EQ(i.description, "Plexar GE-> ANALYZE- spm compatible");
         EXPECT_FALSE(i.affine);
         EXPECT_EQ(i.format, ImageFormat::analyze);
     }},
};

} // namespace

// Every row gets its own blank record, so one row's settings never leak into the next.
TEST(ImageInfoAnalyze, FieldsOfTheRecord)
{
    for (const auto& row : analyze_rows) {
        SCOPED_TRACE(row.field);
        dsr h = blank_record();
        row.set(h);
        const Result<ImageInfo> info = info_from_analyze(h);
        // A failed read stops the whole test at that row and prints the reader's error message.
        ASSERT_TRUE(info) << info.error().message;
        row.check(info.value());
    }
}

// Besides the refusal, each case checks the exact message, so the wording is part of the contract.
TEST(ImageInfoAnalyze, TypesTheSuiteDoesNotReadAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(dsr&)> set_record;
        const char* message;
    } cases[] = {
        {"unknown datatype", [](dsr& h) { h.dime.datatype = 32, h.dime.bitpix = 64; },
         "datatype 32 with 64 bits per voxel is not a type the suite reads"},
        {"datatype and bitpix disagree", [](dsr& h) { h.dime.datatype = 4, h.dime.bitpix = 8; },
         "datatype 4 with 8 bits per voxel is not a type the suite reads"},
        {"bits that are no whole byte", [](dsr& h) { h.dime.datatype = 2, h.dime.bitpix = 12; },
         "datatype 2 with 12 bits per voxel is not a type the suite reads"},
        {"no planes", [](dsr& h) { h.dime.dim[3] = 0; }, "dimension 3 of 0 is below 1"},
        {"negative width", [](dsr& h) { h.dime.dim[1] = -128; }, "dimension 1 of -128 is below 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dsr h = blank_record();
        c.set_record(h);
        const Result<ImageInfo> info = info_from_analyze(h);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message, c.message);
    }
}

// The second argument is bytes per voxel, not bits, and the datatype and byte count must match as
// a pair: 4 pairs only with 2 bytes, and 32 is in no pair.
TEST(ImageInfoAnalyze, VoxelTypeTable)
{
    EXPECT_EQ(analyze_voxel_type(2, 1), VoxelType::u8);
    EXPECT_EQ(analyze_voxel_type(4, 2), VoxelType::i16);
    EXPECT_EQ(analyze_voxel_type(8, 4), VoxelType::i32);
    EXPECT_EQ(analyze_voxel_type(16, 4), VoxelType::f32);
    EXPECT_EQ(analyze_voxel_type(64, 8), VoxelType::f64);
    EXPECT_FALSE(analyze_voxel_type(4, 4));
    EXPECT_FALSE(analyze_voxel_type(32, 8));
}

TEST(Volume, IndexRunsColumnFirstThenRowPlaneFrame)
{
    Volume v;
    v.info.dim = {3, 2, 2, 2};
    // voxels() is the product of the four dimensions, 3 × 2 × 2 × 2 = 24, so the flat indices run
    // from 0 to 23.
    v.data.resize(v.info.voxels());
    // Each voxel holds its own flat index, so at() returns the offset it computed.
    for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<float>(i);
    // The offset is x + 3 × (y + 2 × (z + 2 × frame)); for (2, 1, 1, 1) that is 2 + 3 + 6 + 12 =
    // 23.
    EXPECT_EQ(v.at(2, 0, 0, 0), 2.0f);
    EXPECT_EQ(v.at(0, 1, 0, 0), 3.0f);
    EXPECT_EQ(v.at(0, 0, 1, 0), 6.0f);
    EXPECT_EQ(v.at(0, 0, 0, 1), 12.0f);
    EXPECT_EQ(v.at(2, 1, 1, 1), 23.0f);
}
