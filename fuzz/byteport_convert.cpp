// byteport's conversion: the first 348 bytes as the header, the rest as the
// image file, converted on disk in a scratch directory; the record functions
// also run on the header in memory.
#include "fuzz_util.h"
#include "port.h"

#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::string_view hdr = in.take(byteport::kHeaderSize);

    byteport::Record stored{};
    std::copy(hdr.begin(), hdr.end(), stored.begin());
    byteport::Record rev = stored;
    byteport::reverse_record(rev);
    byteport::Record back = rev;
    byteport::reverse_record(back);
    if (back != stored) __builtin_trap();
    const byteport::Layout l = byteport::layout(stored, rev);
    byteport::summary(rev, l);

    // A fresh directory each time: split volumes leave files of their own.
    static const std::string dir = fuzz::scratch_path("pair");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directory(dir);
    fuzz::put_file(dir + "/s.hdr", reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size());
    fuzz::put_file(dir + "/s.img", in.rest(), in.left());
    byteport::convert(dir + "/s", [](const std::string&) {});
    return 0;
}
