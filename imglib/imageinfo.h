// Value types at the edge of the suite: what an image is (ImageInfo) and an
// image with its values (Volume), free of any file format and of the
// process-wide records. Readers of outside formats fill them; the conversions
// below carry them to and from the suite's own records, the ANALYZE header
// (dsr) and the Plexar descriptor (ImHdr).
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct dsr;
struct ImHdr;

// How voxel values are stored on disk.
enum class VoxelType { u8, i16, i32, f32, f64 };

// Bytes per stored voxel of t.
int voxel_bytes(VoxelType t);

// Voxel (column, row, plane, 1) to millimetres in the scanner's space; three
// rows of four.
using Affine = std::array<std::array<double, 4>, 3>;

struct ImageInfo {
    std::array<int, 4> dim{1, 1, 1, 1};             // columns, rows, planes, frames
    std::array<double, 3> voxel_mm{1.0, 1.0, 1.0};  // column width, row height, plane spacing
    VoxelType type = VoxelType::i16;
    // physical value = stored value x slope + intercept
    double slope = 1.0, intercept = 0.0;
    // Physical values of the smallest and largest stored value, when known.
    std::optional<std::array<double, 2>> range;
    // Of the (first) frame, relative to the start of the scan.
    std::optional<double> frame_start_s;
    std::optional<double> frame_duration_s;
    std::optional<Affine> affine;
    std::string description;

    std::size_t voxels_per_frame() const;
    std::size_t voxels() const;
};

// An image with its physical values (slope and intercept applied), column
// fastest, then row, plane and frame.
struct Volume {
    ImageInfo info;
    std::vector<float> data;

    float& at(int x, int y, int z, int frame = 0);
    float at(int x, int y, int z, int frame = 0) const;
};

// ANALYZE record -> ImageInfo: dim[1..3] and dim[4] (volumes, at least 1),
// pixdim[1..3] in mm, datatype, funused1 as the slope (no intercept), glmin
// and glmax as the range, dim[5] as the frame duration (when above 0),
// exp_time ("hh:mm:ss", relative start) as the frame start, descrip. An
// ANALYZE image has no affine. Refuses a datatype the suite cannot read and
// a size below 1.
Result<ImageInfo> info_from_analyze(const dsr& h);
// The frame start alone (exp_time, s from the scan's start), whatever the
// rest of the record holds; nullopt when the field is empty or malformed.
std::optional<double> analyze_frame_start(const dsr& h);
// ImageInfo -> the same fields of h; every other field keeps what h held, so
// that a record read, changed and written back keeps what the suite does not
// use. The duration goes in whole seconds, the start as "hh:mm:ss"; an
// unknown one leaves 0 and an empty text. Refuses what the record cannot
// hold: an intercept, a size beyond 16 bits.
Status info_to_analyze(const ImageInfo& info, dsr& h);

// Plexar descriptor -> ImageInfo: one plane of Wid x Hgt, DatSiz 1 or 2,
// CmPix and CmPln (cm) as the voxel size in mm, FMin and FMax as the range,
// ScnTim as the duration and Tim as the relative start. The slope is 1: the
// header does not carry it (the stored range comes from the data).
Result<ImageInfo> info_from_plexar(const ImHdr& h);
// ImageInfo -> the same fields of h, others untouched. Refuses what a slice
// cannot hold: more than one plane or frame, pixels that are not square,
// values other than 8 or 16 bits.
Status info_to_plexar(const ImageInfo& info, ImHdr& h);
