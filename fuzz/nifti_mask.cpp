// A region mask as regionplot reads it from a NIfTI-1 file: any bytes as
// m.nii, read and checked as labels, and the labels listed.
#include "regions.h"

#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::scratch_path("m.nii");
    fuzz::put_file(path, data, size);
    const Result<regions::Mask> m = regions::read_mask(path);
    if (!m) {
        if (m.error().message.rfind(path + ": ", 0) != 0) __builtin_trap();
        return 0;
    }
    const std::size_t voxels = static_cast<std::size_t>(m->info.dim[0]) * m->info.dim[1] * m->info.dim[2];
    if (m->data.size() != voxels) __builtin_trap();
    int last = 0;
    for (int label : regions::labels_of(m.value())) {
        if (label <= last) __builtin_trap(); // positive, ascending, each once
        last = label;
    }
    return 0;
}
