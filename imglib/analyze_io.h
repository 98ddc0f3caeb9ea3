// ANALYZE images as values: the header, a frame's voxels into a volume, and
// a new frame's header from ImageInfo. Nothing here prints or reads or
// writes the process-wide records; errors name the file and the fault.
#pragma once

#include "analyze.h"
#include "error.h"
#include "imageinfo.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// The header at path as stored. Refused: a file that cannot be read
// ("<path>: cannot read: <reason>"), one that is not a regular file
// ("<path>: not a regular file") and one shorter than the record.
Result<dsr> read_analyze_header(const std::string& path);

// n stored voxels of type t at raw (little-endian, unaligned), each times
// slope in double precision, into out. The one decoding of stored values
// into physical ones of every value reader.
template <class T>
void decode_voxels(const unsigned char* raw, std::size_t n, VoxelType t, double slope, T* out);

// The stored voxels of the first volumes of the image at img_path that info
// describes, as physical values: the one reader of an ANALYZE image's
// voxels, for maps, masks and frames. The file is measured before anything
// is sized by the header's claim; one shorter than those voxels is refused
// ("<img>: holds N bytes, fewer than the M bytes of its header's grid"),
// and so are files that cannot be read or are not regular, as above.
template <class T>
Result<std::vector<T>> read_analyze_values(const std::string& img_path, const ImageInfo& info, int volumes);

// The first volume of an ANALYZE pair (hdr_path, img_path) of any stored
// type the suite reads, as physical values. A scale factor (funused1) that
// is not a number or infinite, and an image file shorter than the header's
// grid, are refused before any voxel is held.
Result<BasicVolume<double>> read_analyze(const std::string& hdr_path, const std::string& img_path);

// Frame n (from 1) of study base of frames frames (named by frame_path).
Result<BasicVolume<double>> read_analyze_frame(const std::string& base, int n, int frames);

// What a new header says of its origin (db_name, descrip, patient_id,
// aux_file).
struct AnalyzeLabels {
    std::string db_name, descrip, patient_id;
    std::string aux_file = "none";
};

// Writes the new header of frame k (from 0) of info into f, left open, for
// the frame's stored values (info.type, 8 or 16 bits; physical = stored x
// info.slope) whose smallest and largest are glmin and glmax: one volume of
// info's planes, the frame's duration and start from info.frame_times (whole
// seconds; unknown ones 0 and empty), and labels. The voxel sizes take the
// older writer's way through centimetres in single precision, so that the
// record is the one that writer makes. path names the header in the error.
Status write_analyze_header(std::FILE* f, const std::string& path, const ImageInfo& info, int k, int glmin,
                            int glmax, const AnalyzeLabels& labels);
