// The Plexar header text: any bytes read as the 143 header characters, and
// the descriptor they give written back as header text.
#include "fuzz_util.h"
#include "pixbuf.h"
#include "plexar.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::MemFile f(data, size);
    echo_range = true;
    r_imhdr(f.fd());
    char text[IMHDR_LEN + 1];
    if (fmt_imhdr(text) == 0 && std::strlen(text) != IMHDR_LEN) __builtin_trap();
    return 0;
}
