// Regions of a study: a label mask and the mean of each label's voxels in a
// frame. Plain functions over plain data, apart from the readers.
#pragma once

#include "error.h"

#include <array>
#include <string>
#include <vector>

namespace regions {

// One ANALYZE frame or mask: its grid and its voxels as stored values times
// the header's scale factor, column fastest.
struct Grid {
    std::array<int, 3> dim{1, 1, 1};
    std::vector<double> values;
};

// The first volume of an ANALYZE pair (hdr_path, img_path) of any stored
// type the suite reads. The error names the file and the fault.
Result<Grid> read_analyze(const std::string& hdr_path, const std::string& img_path);

// A label mask: a NIfTI-1 image (.nii, .nii.gz) or an ANALYZE pair (name
// with or without .hdr/.img). Every voxel must hold a whole number, 0 for
// no region.
struct Mask {
    std::array<int, 3> dim{1, 1, 1};
    std::vector<int> labels;
};
Result<Mask> read_mask(const std::string& path);

// The labels above 0 the mask holds, in increasing order.
std::vector<int> labels_of(const Mask& mask);

// Mean of values over the voxels of each label (NaN for a label without
// voxels); count receives the voxels per label.
std::vector<double> region_means(const Mask& mask, const std::vector<double>& values,
                                 const std::vector<int>& labels, std::vector<long>& count);

} // namespace regions
