// The Plexar slice reader: any bytes as a .sav file.
#include "fuzz_util.h"
#include "pixbuf.h"
#include "plexar.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::MemFile f(data, size);
    echo_range = true;
    const int fd = g_image(f.path().c_str());
    if (fd >= 0) ::close(fd);
    return 0;
}
