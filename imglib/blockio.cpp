// Positioned block transfers: a whole block at an offset, resuming after
// partial transfers and interrupted calls.
#include "blockio.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "console.h"

namespace {
long fbuf_fail(const char* what, long offset)
{
    sys_err(what);
    std::printf("at hex offset = %lx\n", static_cast<unsigned long>(offset));
    return -1;
}

// Whole-block read, from the position (offset < 0) or at offset.
long long read_block(int fd, void* buf, std::size_t n, long long offset)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = offset < 0 ? read(fd, p + done, n - done)
                                     : pread(fd, p + done, n - done,
                                             static_cast<off_t>(offset + static_cast<long long>(done)));
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (k == 0) break; // end of file: a short read is a count
        done += static_cast<std::size_t>(k);
    }
    return static_cast<long long>(done);
}

} // namespace

long long read_full(int fd, void* buf, std::size_t n) { return read_block(fd, buf, n, -1); }

long long read_full_at(int fd, void* buf, std::size_t n, long long offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return read_block(fd, buf, n, offset);
}

long r_fbuf(int fd, long offset, void* buf, std::size_t n)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return fbuf_fail("**********ERROR IN r_fbuf,lseek call ", offset);
    const long long done = read_full(fd, buf, n);
    if (done < 0) return fbuf_fail("**********ERROR IN r_fbuf,read call ", offset);
    return static_cast<long>(done);
}

long w_fbuf(int fd, long offset, const void* buf, std::size_t n)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return fbuf_fail("**********ERROR IN w_fbuf,lseek call ", offset);
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = write(fd, p + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return fbuf_fail("**********ERROR IN w_fbuf,write call ", offset);
        }
        if (k == 0) break;
        done += static_cast<std::size_t>(k);
    }
    return static_cast<long>(done);
}
