// The Plexar unpacker: a pack type, an unpacked size and a buffer capacity,
// then the packed stream; also the run-length decoder on its own.
#include "fuzz_util.h"
#include "plexar.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const int type = in.byte() % 5;         // 0 and 4 are no pack types
    const long unpacked = in.value<uint16_t>() - 64; // a few negative sizes too
    const std::size_t extra = in.byte();
    const std::size_t have = in.left();
    const std::size_t cap = std::max<std::size_t>(have, unpacked > 0 ? unpacked : 0) + extra;

    std::vector<uint8_t> buf(cap);
    std::copy(in.rest(), in.rest() + have, buf.begin());
    unpack_buf(buf.data(), cap, have, unpacked, type);

    std::vector<uint8_t> out(unpacked > 0 ? unpacked : 0);
    const long used = unrun_bytes(in.rest(), have, out.data(), out.size());
    if (used > static_cast<long>(have)) __builtin_trap();
    return 0;
}
