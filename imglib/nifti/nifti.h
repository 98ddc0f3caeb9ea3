// The NIfTI-1 adapter: images of the neuroimaging world's common format read
// into the suite's Volume and written from it, through nifti_clib. Nothing of
// the library shows here.
#pragma once

#include "error.h"
#include "imageinfo.h"

#include <optional>
#include <string>

namespace nifti {

// A NIfTI-1 image as read: the volume (values after scl_slope and
// scl_inter; voxel sizes and the affine in mm, the sform before the qform)
// and the header's own transforms and their codes.
struct Image {
    Volume volume;
    int sform_code = 0, qform_code = 0;
    std::optional<Affine> sform, qform; // in mm, when their code is above 0
    std::string spatial_unit;           // "m", "mm", "um", or "unknown" (taken as mm)
};

// Reads a single-file NIfTI-1 image (.nii or .nii.gz) of up to 4 dimensions
// (further ones must be 1) and of any real voxel type; header and image pairs
// and ANALYZE files are refused. The error names the file and the fault.
Result<Image> read(const std::string& path);

// How a volume is written.
struct WriteOptions {
    std::string descrip;           // cut to the header's 79 characters
    std::optional<Affine> sform;   // written with sform_code (default: aligned)
    int sform_code = 2;
    std::optional<Affine> qform;   // its rotation must be proper; written with qform_code
    int qform_code = 1;
};

// Writes the volume as float32 NIfTI-1 (.nii, or gzip-compressed for a name
// ending in .gz), scl_slope 1 and scl_inter 0, cal_min and cal_max the
// smallest and largest finite value, units mm and s. Without a qform or
// sform in the options, the volume's own affine is written as both when it
// has one; otherwise neither is set. A qform's voxel sizes are its own. The
// file is written through an OutFile (whose own messages come first when the
// target cannot be created or replaced) and put in place when complete.
Status write(const std::string& path, const Volume& v, const WriteOptions& opt = {});

} // namespace nifti
