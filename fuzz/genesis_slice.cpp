// The Genesis slice reader: a control byte (plane number, transforms), then
// the slice file's bytes; a slice read is transformed as slicestack does.
#include "console.h"
#include "fuzz_util.h"
#include "genesis.h"
#include "imgspec.h"
#include "transform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t ctl = in.byte();
    fuzz::MemFile f(in.rest(), in.left());
    const int plane = ctl & 1 ? slicestack::no_plane : ctl >> 4;
    const int fd = g_otherim(f.path(), plane, 1);
    if (fd < 0) return 0;
    ::close(fd);
    if (imhdr.Wid < 1 || imhdr.Hgt < 1 || img_buf.size() < static_cast<std::size_t>(imhdr.Wid) * imhdr.Hgt)
        __builtin_trap();
    if (ctl & 2) slicestack::compress_buf(img_buf.data(), imhdr.Wid, imhdr.Hgt);
    if (ctl & 4) slicestack::flip_lr(img_buf.data(), imhdr.Wid, imhdr.Hgt);
    if (ctl & 8) slicestack::flip_tb(img_buf.data(), imhdr.Wid, imhdr.Hgt);
    return 0;
}
