// Plexar pixel data: the packed format's decoder, the pixel-data writer and
// the slice reader.
#include "plexar.h"

#include "blockio.h"
#include "console.h"
#include "fileio.h"
#include "pixbuf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

long unrun_bytes(const uint8_t* src, std::size_t src_len, uint8_t* dst, std::size_t n)
{
    std::size_t j = 0, k = 0;
    while (j < n) {
        if (k >= src_len) return -1;
        const auto r = static_cast<int8_t>(src[k]);
        if (r < 0) {
            const std::size_t run = static_cast<std::size_t>(-r);
            if (k + 1 >= src_len) return -1;
            if (run > n - j) return -2;
            std::memset(dst + j, src[k + 1], run);
            j += run;
            k += 2;
        } else {
            const std::size_t lit = static_cast<std::size_t>(r);
            if (lit > src_len - k - 1) return -1;
            if (lit > n - j) return -2;
            std::memcpy(dst + j, src + k + 1, lit);
            j += lit;
            k += 1 + lit;
        }
    }
    return static_cast<long>(k);
}

void join_bytes(const uint8_t* lo, const uint8_t* hi, uint8_t* dst, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        dst[2 * i] = lo[i];
        dst[2 * i + 1] = hi[i];
    }
}

// The difference a type-1 word stands for (tests in this order).
static int flag_diff(uint16_t w)
{
    if (w & 0x8000u) return static_cast<int16_t>(w);
    if (w & 0x4000u) return w & ~0x4000u;
    if (w & 0x0080u) return -static_cast<int>(w & ~0x0080u);
    return w;
}

// Reports a decoder failure for plane `plane` (1 or 2).
static void bad_plane(long why, int plane, std::size_t n)
{
    if (why == -2)
        std::printf("unpack_buf: a packet of plane %d overruns its %zu bytes\n", plane, n);
    else
        std::printf("unpack_buf: packed data end before plane %d is complete\n", plane);
}

int unpack_buf(void* buf, std::size_t cap, std::size_t have, long size, int type)
{
    if (type < 1 || type > 3) {
        std::printf("INVALID OPTION \n");
        return -1;
    }
    if (size < 0 || static_cast<std::size_t>(size) > cap) {
        std::printf("unpack_buf: %ld bytes do not fit the buffer of %zu\n", size, cap);
        return -1;
    }
    if (size == 0) return 0; // an empty plane: nothing to unpack
    have = std::min(have, cap);
    std::vector<uint8_t> work;
    try {
        work.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return -1;
    }
    auto* p = static_cast<uint8_t*>(buf);
    const std::size_t n = type == 3 ? static_cast<std::size_t>(size) : static_cast<std::size_t>(size) / 2;

    const long k1 = unrun_bytes(p, have, work.data(), n);
    if (k1 < 0) {
        bad_plane(k1, 1, n);
        return -1;
    }
    if (type == 3) {
        std::memcpy(p, work.data(), n);
        return 0;
    }
    // Plane 2 starts at the even offset after plane 1.
    const std::size_t k = static_cast<std::size_t>(k1) + (k1 & 1);
    const long k2 = k > have ? -1 : unrun_bytes(p + k, have - k, work.data() + n, n);
    if (k2 < 0) {
        bad_plane(k2, 2, n);
        return -1;
    }
    join_bytes(work.data(), work.data() + n, p, n);
    if (type == 1) {
        uint16_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            uint16_t w;
            std::memcpy(&w, p + 2 * i, 2);
            const auto d = static_cast<uint16_t>(flag_diff(w));
            v = static_cast<uint16_t>(i == 0 ? d : v + d);
            std::memcpy(p + 2 * i, &v, 2);
        }
    }
    return 0;
}

int w_imdat(int fd, const void* buf, long size, int bytes, int& nblk)
{
    (void)bytes; // data are never packed, so the voxel kind changes nothing
    if (size < 0) {
        std::printf("w_imdat: invalid size %ld\n", size);
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    long done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, p + done, static_cast<std::size_t>(size - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            sys_err("invalid write");
            return -1;
        }
        done += put;
    }
    nblk = static_cast<int>((size + PLX_BLK - 1) / PLX_BLK);
    return 0;
}

// ---------------------------------------------------------------------------
// Slice reader.

namespace {

// A slice that cannot be read: message, descriptor closed, -1.
int g_fail(int fd, const char* path, const char* why)
{
    std::printf("g_image %s: %s\n", path, why);
    ::close(fd);
    return -1;
}

} // namespace

int g_image(const char* path)
{
    // A FIFO or device in place of a slice is refused without blocking.
    const int fd = open_input(path);
    if (fd < 0) {
        if (errno != EINVAL) sys_err("g_image Cant open image file: ");
        return -1;
    }
    if (echo_range) std::printf("\n");

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        sys_err("g_image fstat");
        ::close(fd);
        return -1;
    }
    const long long fsize = st.st_size;
    if (fsize < IMHDR_LEN) return g_fail(fd, path, "file shorter than its header");

    r_imhdr(fd);
    ImHdr& h = imhdr;
    char why[160];

    if (h.DatSiz != 1 && h.DatSiz != 2 && h.DatSiz != 4) {
        std::snprintf(why, sizeof why, "%d bytes per voxel not handled", h.DatSiz);
        return g_fail(fd, path, why);
    }
    if (h.Wid <= 0 || h.Hgt <= 0) {
        std::snprintf(why, sizeof why, "invalid image size %d x %d", h.Wid, h.Hgt);
        return g_fail(fd, path, why);
    }
    const long long npix = static_cast<long long>(h.Wid) * h.Hgt;
    const long long img_size = npix * std::max(h.DatSiz, 2);
    if (img_size > PLX_MAX_IMG) {
        std::snprintf(why, sizeof why, "image of %d x %d voxels too large", h.Wid, h.Hgt);
        return g_fail(fd, path, why);
    }
    // Data from block Blk0 on, NBlk blocks; the last block may end early.
    const long long off = static_cast<long long>(h.Blk0) * PLX_BLK;
    const long long ask = static_cast<long long>(h.NBlk) * PLX_BLK;
    if (h.Blk0 < 0 || h.NBlk < 0 || off > fsize || ask - fsize + off >= PLX_BLK) {
        std::snprintf(why, sizeof why, "data blocks %d + %d lie outside the file of %lld bytes",
                      h.Blk0, h.NBlk, fsize);
        return g_fail(fd, path, why);
    }
    const long long want = std::min(ask, fsize - off);
    if (want > PLX_MAX_IMG) return g_fail(fd, path, "data area too large");
    // The declared image must come from the data the file holds before any
    // room is taken for it: plain data byte for byte, a packed stream at
    // most 64 bytes per byte (a 2-byte run packet yields up to 128).
    const long long stored = npix * h.DatSiz;
    if (stored > (h.FilePacked != 0 ? want * 64 : fsize - off)) {
        std::snprintf(why, sizeof why, "image of %d x %d voxels of %d bytes larger than %s", h.Wid, h.Hgt,
                      h.DatSiz, h.FilePacked != 0 ? "its packed data can yield" : "the data in the file");
        return g_fail(fd, path, why);
    }

    // Room for the stream read, the unpacked image and the widened values.
    const long long need = std::max({img_size, npix * h.DatSiz, want, want / h.DatSiz * 2});
    if (!grow_img_buf(static_cast<std::size_t>(need))) {
        errno = ENOMEM;
        sys_err(": g_image Could not reallocate");
        ::close(fd);
        return -2;
    }
    const std::size_t cap = img_buf.size() * sizeof(int16_t);

    if (h.FilePacked != 0) std::printf("Pack Type = %d ", h.FilePacked);
    const long got = r_fbuf(fd, off, img_bytes(), static_cast<std::size_t>(want));
    if (got < 0) return g_fail(fd, path, "data cannot be read");
    std::printf("g_image: ImgBufSz %lld  Read %ld  WidXHgt*2 %lld\n", ask, got, npix * 2);
    const std::size_t shown = std::min<std::size_t>(20, img_buf.size());
    for (std::size_t i = 0; i < shown; ++i) std::printf(" %d ", img_buf[i]);
    std::printf("............\n");

    long count;
    if (h.FilePacked != 0) {
        if (unpack_buf(img_bytes(), cap, static_cast<std::size_t>(got), static_cast<long>(npix * h.DatSiz),
                       h.FilePacked) < 0)
            return g_fail(fd, path, "packed data cannot be unpacked");
        count = static_cast<long>(npix);
        widen_buf(img_bytes(), count, h.DatSiz);
        h.NBlk = static_cast<int>((npix * 2 + PLX_BLK - 1) / PLX_BLK);
    } else {
        count = got / h.DatSiz;
        widen_buf(img_bytes(), count, h.DatSiz);
    }
    h.DatSiz = 2;
    show_range(img_buf.data(), count);
    return fd;
}
