// The patched IEE copy: the set without its colour-map sections.
#include "patch.h"

#include "textutil.h"

#include <cstring>
#include <string>

#include <sys/stat.h>

#include "console.h"
#include "iee.h"

// Streams the IEE set line by line, dropping every line from a "colormap|" record up to the next
// "imageset|" record and adding up their lengths. Once the header is over, an "image|" record arms
// the next "binary" line, whose byte count comes from the line two back. That many raw bytes are
// then copied straight from in to out. Buffers are set up on the first block and grown for later
// ones.
long long patch_iee(std::FILE* in, std::FILE* out, int& status)
{
    bool colormap = false, image = false, header = true;
    long long patch = 0;
    int blocks = 0;
    std::string line, back1, back2; // the two lines before this one
    struct stat st {};
    // The file size bounds each byte count; if fstat fails the size is 0, so only a zero-length
    // block fits.
    const long long size = fstat(fileno(in), &st) == 0 ? st.st_size : 0;

    long long lines = 0;
    while (read_line(in, line)) {
        ++lines;
        // The copy is byte for byte: a line beyond the bound is refused, not cut.
        if (line_too_long(line)) {
            std::fflush(stdout);
            std::fprintf(stderr, "line %lld longer than %zu characters; not an IEE set\n", lines, IEE_MAX_LINE);
            status = 1;
            return -1;
        }
        if (is_record(line, "colormap|")) colormap = true;
        if (is_record(line, "imageset|")) colormap = false;
        if (colormap)
            patch += static_cast<long long>(line.size());
        else
            std::fwrite(line.data(), 1, line.size(), out);

        if (header) {
            // The header ends at the first line shorter than two characters; image and binary
            // records are looked for only after it.
            header = line.size() >= 2;
        } else {
            if (is_record(line, "image|")) {
                image = true;
                std::printf("Image Found\n");
            }
            if (line.compare(0, 6, "binary") == 0) {
                std::printf("Binary found\n");
                if (image) {
                    const int count = dec_int(back2.c_str());
                    std::printf("size =%d\n", count);
                    if (count < 0) {
                        std::fflush(stdout);
                        std::fprintf(stderr, "invalid byte count %d\n", count);
                        status = 1;
                        return -1;
                    }
                    const auto n = static_cast<std::size_t>(count);
                    const long long pos = ftello(in);
                    // With a size of 1000 and a position of 600, a count up to 400 fits; a larger
                    // one skips the read and is reported as premature EOF.
                    const bool room = pos >= 0 && count <= size - pos;
                    if (room && blocks == 0 && alloc_bufs(n, n) < 0) {
                        std::printf("error: size=%d alocated ImgBufSz=%d\n", 2 * count, -1);
                        status = -3;
                        return -1;
                    }
                    if (room && !grow_byte_buf(n)) {
                        std::printf("error: size=%d alocated ImgBufSz=%d\n", 2 * count, -1);
                        status = -3;
                        return -1;
                    }
                    // A zero count reads nothing and is taken as one whole read.
                    const std::size_t nr = !room ? 0 : n == 0 ? 1 : std::fread(byte_buf.data(), n, 1, in);
                    if (nr != 1) {
                        std::printf("nr=%d size=%d\n", static_cast<int>(nr), count);
                        std::fflush(stdout);
                        std::fprintf(stderr, "premature EOF for (size) bytes\n");
                        status = -2;
                        return -1;
                    }
                    std::printf("read nr=%d size=%d\n", static_cast<int>(nr), count);
                    const std::size_t nw = n == 0 ? 1 : std::fwrite(byte_buf.data(), n, 1, out);
                    if (nw != 1) {
                        std::printf("nr=%d size=%d\n", static_cast<int>(nw), count);
                        sys_err("write outfd ");
                        fatal("convert err: invalid data output");
                    }
                    std::printf("wrote nr=%d size=%d\n", static_cast<int>(nw), count);
                    image = false;
                    ++blocks;
                }
            }
        }
        // Keeps the last two lines, so a binary line can find its byte count two lines back.
        back2 = std::move(back1);
        back1 = line;
    }
    return patch;
}
