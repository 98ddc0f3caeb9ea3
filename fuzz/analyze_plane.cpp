// The ANALYZE plane reader with every stored type: a control byte (plane
// number and form), the 348-byte header, then the image file's bytes. The
// conversion to 16-bit values is also run directly on the data for every
// size and type pair.
#include "analyze.h"
#include "fuzz_util.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t ctl = in.byte();
    const std::string_view hdr = in.take(sizeof(dsr));

    static const std::string base = fuzz::scratch_path("study");
    fuzz::put_file(base + ".hdr", reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size());
    fuzz::put_file(base + ".img", in.rest(), in.left());
    run_frames = 1;
    if (r_headinfo(base, 1, false) == 0) {
        const int nz = ctl & 7;
        r_anazn(base, nz, 1, ctl & 8 ? PlaneForm::byte : PlaneForm::full);
    }

    // cnv_short on the raw data as values of each size/type pair it knows.
    static const struct {
        int datsiz, type;
    } pairs[] = {{1, 2}, {2, 4}, {4, 8}, {4, 16}, {8, 64}, {4, 4}, {0, 2}, {16, 64}};
    const auto& p = pairs[(ctl >> 4) % (sizeof pairs / sizeof pairs[0])];
    const long count = p.datsiz > 0 ? static_cast<long>(in.left() / p.datsiz) : static_cast<long>(in.left());
    std::vector<unsigned char> buf(in.rest(), in.rest() + in.left());
    buf.resize(std::max<std::size_t>(buf.size(), 2 * static_cast<std::size_t>(count)));
    int datsiz = p.datsiz;
    double scale = ctl & 0x80 ? 0.5 : 1.0;
    cnv_short(buf.data(), count, datsiz, p.type, scale);
    return 0;
}
