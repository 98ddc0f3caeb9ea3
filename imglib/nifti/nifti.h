// The NIfTI-1 adapter: images of the neuroimaging world's common format read
// into the suite's Volume and written from it, through nifti_clib. Nothing of
// the library shows here.
#pragma once

#include "error.h"
#include "imageinfo.h"

#include <cstddef>
#include <functional>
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

// Reads a single-file NIfTI-1 image (.nii or .nii.gz, compressed or not by
// its bytes) of up to 4 dimensions (further ones must be 1) and of any real
// voxel type; header and image pairs and ANALYZE files are refused. Only
// the named file is opened, through the input check. The header is checked
// before anything is allocated (magic, sizeof_hdr, dimensions, datatype,
// vox_offset from 352 on, finite voxel sizes and transforms), and refused
// with its field and value; the voxels come from vox_offset, extensions
// passed over. A file or compressed stream that ends before its last voxel
// is refused with the counts of voxels expected and found, as is any fault
// of the compressed stream, its checks after the last byte included. Values
// are returned as stored after the scaling: NaN and infinities stay, for the
// caller to refuse where they would enter a map. Every error names the file.
Result<Image> read(const std::string& path);

// How read() takes in the voxels, for tests. A reading side fills the blocks
// of a ring of three and a converting side takes them in turn, on a thread
// of its own when the image spans more than one block: a small block makes
// a small file go round the ring. step is called by each side before it
// fills or converts a block, so that a test can hold either side back.
struct ReadOptions {
    std::size_t block_bytes = std::size_t{4} << 20;
    enum class Side { read, convert };
    std::function<void(Side, std::size_t block)> step;
};
Result<Image> read(const std::string& path, const ReadOptions& opt);

// How a volume is written.
struct WriteOptions {
    std::string descrip;           // cut to the header's 79 characters
    std::optional<Affine> sform;   // written with sform_code (default: aligned)
    int sform_code = 2;
    std::optional<Affine> qform;   // its rotation must be proper; written with qform_code
    int qform_code = 1;
    int gzip_level = 6;            // 1 (fastest) to 9, for a name ending in .gz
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
