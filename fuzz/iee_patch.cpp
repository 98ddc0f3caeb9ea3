// The patch run of ieetrans: any bytes as an .iee file, copied without its
// colour-map sections. The copy goes to an in-memory file; what it holds is
// the input less the lines left out, never more.
#include "fuzz_util.h"
#include "patch.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::MemFile file(data, size);
    std::FILE* in = file.stream();
    fuzz::MemFile copy(nullptr, 0);
    std::FILE* out = ::fdopen(::dup(copy.fd()), "wb");
    if (!out) std::abort();
    int status = 0;
    const long long patch = patch_iee(in, out, status);
    std::fclose(in);
    std::fclose(out);
    struct stat st {};
    ::fstat(copy.fd(), &st);
    if (patch >= 0 && static_cast<unsigned long long>(st.st_size) + patch != size) __builtin_trap();
    if (patch < 0 && static_cast<unsigned long long>(st.st_size) > size) __builtin_trap();
    return 0;
}
