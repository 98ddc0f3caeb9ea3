// The IEE image-set reader: any bytes as an .iee file, read record by record
// and block by block as ieetrans does, then the frame order, the study-wide
// scale and the plane transforms of the volume writer on the last image.
#include "console.h"
#include "fuzz_util.h"
#include "iee.h"
#include "pixbuf.h"
#include "resort.h"
#include "volume.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::MemFile file(data, size);
    std::FILE* in = file.stream();
    IeeReader rd(in);
    rd.skip_header();
    int status = 0;
    bool image = false;
    if (rd.find_scan(status) == ReadEnd::fail) {
        std::fclose(in);
        return 0;
    }
    int wid = 0, hgt = 0; // of the last image read whole
    for (;;) {
        if (rd.next_record(status) != ReadEnd::image) break;
        const Placed& p = rd.placed;
        if (p.plane < 1 || p.plane > IEE_FRAME_IMAGES || p.frame < 1 || p.frame > IEE_MAX_FRAMES)
            __builtin_trap();
        if (rd.read_block(status) != ReadEnd::image) break;
        image = true;
        wid = imhdr.Wid;
        hgt = imhdr.Hgt;
        if (img_buf.size() < static_cast<std::size_t>(wid) * hgt) __builtin_trap();
    }
    std::fclose(in);
    if (!image) return 0;

    const FrameAssign& fr = rd.frames;
    const std::vector<int> order = time_order(fr.starts, fr.max_frame);
    const std::vector<int> rank = frame_ranks(order);
    if (rank.size() != static_cast<std::size_t>(fr.max_frame) + 1) __builtin_trap();
    for (bool bits8 : {false, true}) {
        double g = 0;
        if (global_scale(rd.g_fmin, rd.g_fmax, bits8, g) == 0) {
            rescale_val(g / 1000.0, Dmin, bits8 ? 255 : 32767);
            rescale_val(g / 1000.0, Dmax, bits8 ? 255 : 32767);
        }
    }
    pad_side(wid, hgt);
    flip_rows(img_buf.data(), wid, hgt);
    return 0;
}
