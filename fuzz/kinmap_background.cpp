// kinmap's background file (one value per line after the first).
#include "fuzz_util.h"
#include "plasma.h"

using namespace kinetics;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::MemStream f(data, size);
    std::vector<float> bak;
    const int n = read_back(f.get(), bak);
    if (n >= 0 && static_cast<std::size_t>(n) != bak.size()) __builtin_trap();
    return 0;
}
