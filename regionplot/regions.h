// Regions of a study: a label mask, where it lies against the study's grid,
// the names of its labels, and the mean of each label's voxels in a frame.
// Plain functions over plain data, apart from the readers.
#pragma once

#include "error.h"
#include "imageinfo.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace regions {

// A label mask: a NIfTI-1 image (.nii, .nii.gz) or an ANALYZE pair (name
// with or without .hdr/.img), its first volume read. Every voxel must hold a
// whole number, 0 for no region; the labels are the volume's values. A NIfTI
// mask keeps its voxel sizes and its affine (sform, else qform) when it has
// one; info.format tells which of the two it was.
using Mask = BasicVolume<double>;
Result<Mask> read_mask(const std::string& path);

// Whether a mask lies on the study's voxels, where frames have dimensions
// dim and voxel sizes frame_mm (ANALYZE frames carry no affine), and study
// is the study's affine when one is known (an image of the study given with
// --like). Refused: other dimensions; for a NIfTI mask other voxel sizes
// (to 1e-4 relative), an affine that differs from the study's (1e-3 mm), and
// without the study's affine one that is not the frames' own axes (a
// diagonal of the voxel sizes, each positive): a mask stored flipped or
// turned would be read with mirrored or moved regions. The error names mask_name.
Status check_mask_grid(const Mask& mask, const std::array<int, 3>& dim, const std::array<double, 3>& frame_mm,
                       const std::optional<Affine>& study, const std::string& mask_name);

// The labels above 0 the mask holds, in increasing order.
std::vector<int> labels_of(const Mask& mask);

// For each voxel of the mask, the place of its label in labels, or -1 for a
// voxel of no chosen label; formed once, so that the means of every frame
// take one pass over the voxels whatever the number of labels.
std::vector<int32_t> region_index(const Mask& mask, const std::vector<int>& labels);

// Mean of values over the voxels of each region (index from region_index;
// NaN for a region without voxels); count receives the voxels per region.
std::vector<double> region_means(const std::vector<int32_t>& index, std::size_t regions,
                                 const std::vector<double>& values, std::vector<long>& count);

// The same from the mask and the labels directly.
std::vector<double> region_means(const Mask& mask, const std::vector<double>& values,
                                 const std::vector<int>& labels, std::vector<long>& count);

// The names of a BIDS segmentation table (dseg.tsv): columns "index" (a
// whole number above 0, each once) and "name". The error names the file,
// the line and the cell.
Result<std::map<int, std::string>> read_label_names(const std::string& path);

} // namespace regions
