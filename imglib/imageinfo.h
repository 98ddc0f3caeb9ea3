// Value types at the edge of the suite: what an image is (ImageInfo) and an
// image with its values (Volume), free of any file format and of the
// process-wide records. Readers fill them (analyze_io.h, nifti.h); the
// conversion below reads the suite's own record, the ANALYZE header (dsr).
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct dsr;

// How voxel values are stored on disk.
enum class VoxelType { u8, i16, i32, f32, f64 };

// Bytes per stored voxel of t.
int voxel_bytes(VoxelType t);

// Voxel (column, row, plane, 1) to millimetres in the scanner's space; three
// rows of four.
using Affine = std::array<std::array<double, 4>, 3>;

// The format an image was read from. A mask's placement is checked by it:
// ANALYZE voxels lie as stored, a NIfTI image says where its voxels are.
enum class ImageFormat { unknown, analyze, nifti };

// When a frame was measured, relative to the start of the scan.
struct FrameTime {
    std::optional<double> start_s;
    std::optional<double> duration_s;
};

struct ImageInfo {
    std::array<int, 4> dim{1, 1, 1, 1};             // columns, rows, planes, frames
    std::array<double, 3> voxel_mm{1.0, 1.0, 1.0};  // column width, row height, plane spacing
    VoxelType type = VoxelType::i16;
    // physical value = stored value x slope + intercept
    double slope = 1.0, intercept = 0.0;
    // Physical values of the smallest and largest stored value, when known.
    std::optional<std::array<double, 2>> range;
    // Every frame's times, in frame order; empty when none is known. An
    // ANALYZE header holds those of its own frame only.
    std::vector<FrameTime> frame_times;
    std::optional<Affine> affine;
    std::string description;
    ImageFormat format = ImageFormat::unknown;

    std::size_t voxels_per_frame() const;
    std::size_t voxels() const;
    // Place of voxel (x, y, z) of frame in the values: column fastest, then
    // row, plane and frame.
    std::size_t index(int x, int y, int z, int frame = 0) const
    {
        return ((static_cast<std::size_t>(frame) * static_cast<std::size_t>(dim[2]) + static_cast<std::size_t>(z)) *
                    static_cast<std::size_t>(dim[1]) +
                static_cast<std::size_t>(y)) *
                   static_cast<std::size_t>(dim[0]) +
               static_cast<std::size_t>(x);
    }
};

// An image with its physical values (slope and intercept applied), in the
// order of ImageInfo::index. Labels of a mask are values like any other.
// Single precision holds what the suite measures; the regions' means take
// doubles, which hold every stored value times its scale exactly as before.
template <class T>
struct BasicVolume {
    ImageInfo info;
    std::vector<T> data;

    T& at(int x, int y, int z, int frame = 0) { return data[info.index(x, y, z, frame)]; }
    T at(int x, int y, int z, int frame = 0) const { return data[info.index(x, y, z, frame)]; }
};
using Volume = BasicVolume<float>;

// The stored type of an ANALYZE datatype code with bytes per voxel, or
// nullopt for one the suite does not read.
std::optional<VoxelType> analyze_voxel_type(int datatype, int bytes);

// ANALYZE record -> ImageInfo: dim[1..3] and dim[4] (volumes, at least 1),
// pixdim[1..3] in mm, datatype, funused1 as the slope (no intercept), glmin
// and glmax as the range, dim[5] as the frame duration (when above 0) and
// exp_time ("hh:mm:ss", relative start) as the frame start (one frame's
// times), descrip. An ANALYZE image has no affine. Refuses a datatype the
// suite cannot read and a size below 1.
Result<ImageInfo> info_from_analyze(const dsr& h);
// The frame start alone (exp_time, s from the scan's start), whatever the
// rest of the record holds; nullopt when the field is empty or malformed.
std::optional<double> analyze_frame_start(const dsr& h);
