// The NIfTI-1 reader: any bytes as a .nii file (plain or gzip-compressed:
// the reader tells them by their bytes). Blocks of 256 bytes take even a
// small image round the reader's ring of blocks and through its thread.
#include "nifti.h"

#include "fuzz_util.h"

#include <cmath>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::scratch_path("f.nii");
    fuzz::put_file(path, data, size);
    nifti::ReadOptions opt;
    opt.block_bytes = 256;
    const Result<nifti::Image> r = nifti::read(path, opt);
    if (!r) {
        if (r.error().message.rfind(path + ": ", 0) != 0) __builtin_trap();
        return 0;
    }
    const ImageInfo& info = r->volume.info;
    for (int d : info.dim)
        if (d < 1) __builtin_trap();
    if (r->volume.data.size() != info.voxels()) __builtin_trap();
    // Every voxel came from the file: a plain one holds them all.
    if (size >= 2 && !(data[0] == 0x1f && data[1] == 0x8b) && info.voxels() > size) __builtin_trap();
    for (double mm : info.voxel_mm)
        if (!std::isfinite(mm) || mm < 0) __builtin_trap();
    if (info.affine)
        for (const auto& row : *info.affine)
            for (double x : row)
                if (!std::isfinite(x)) __builtin_trap();
    return 0;
}
