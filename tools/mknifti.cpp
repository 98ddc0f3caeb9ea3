// mknifti FILE.nii[.gz]: writes a small 4-D NIfTI-1 image through the suite's
// NIfTI adapter, for interoperability tests with other readers.
//
// 5 x 4 x 3 voxels of 2 x 3 x 4 mm, 2 frames; the value of voxel (x, y, z) of
// frame t is x + 10 y + 100 z + 1000 t + 0.25. The affine flips x:
// x_mm = -2 x + 10, y_mm = 3 y - 20, z_mm = 4 z + 30.
#include "driver.h"
#include "imageinfo.h"
#include "nifti.h"

#include <cstdio>
#include <vector>

namespace {

int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc != 2) {
        std::printf("usage: mknifti FILE.nii[.gz]\n");
        return 2;
    }
    Volume v;
    v.info.dim = {5, 4, 3, 2};
    v.info.voxel_mm = {2.0, 3.0, 4.0};
    v.info.affine = Affine{{{-2, 0, 0, 10}, {0, 3, 0, -20}, {0, 0, 4, 30}}};
    v.data.resize(v.info.voxels());
    for (int t = 0; t < 2; ++t)
        for (int z = 0; z < 3; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 5; ++x) v.at(x, y, z, t) = static_cast<float>(x + 10 * y + 100 * z + 1000 * t + 0.25);
    nifti::WriteOptions opt;
    opt.descrip = "suite test image";
    const Status s = nifti::write(argv[1], v, opt);
    if (!s) {
        std::printf("mknifti: %s\n", s.error().message.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// A test fixture maker: it takes no list batch.
int main(int argc, char** argv) { return run_program(argc, argv, {.list = false}, program); }
