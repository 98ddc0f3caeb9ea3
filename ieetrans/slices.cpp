// ieetrans output slices and the patched IEE copy.
#include "slices.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "fileio.h"
#include "iee.h"
#include "pixbuf.h"
#include "plexar.h"
#include "textutil.h"

std::string slice_name(char type, const std::string& dir, const std::string& base, int plane, int frame)
{
    const char p = dig62(plane), f = dig62(frame);
    if (!p || !f) return {};
    if (type == '2') return base + p + f + ".img";
    return dir + base + p + f + ".sav";
}

void to_8bit(const int16_t* v, uint8_t* out, long n, int& dmin, int& dmax)
{
    const double f = dmax > 0 ? 255.0 / dmax : 0.0;
    bool nonpositive = false;
    for (long i = 0; i < n; ++i) {
        if (v[i] > 0) {
            const int b = static_cast<int>(v[i] * f + 0.5);
            out[i] = static_cast<uint8_t>(b > 255 ? 255 : b);
        } else {
            out[i] = 0;
            nonpositive = true;
        }
    }
    if (nonpositive)
        dmin = 0;
    else
        dmin = static_cast<int>(dmin * 255.0 / dmax + 0.5);
    dmax = dmax > 0 ? 255 : 0;
}

// ---------------------------------------------------------------------------
// Input identity

namespace {
struct {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
} input_id;
} // namespace

void keep_input_id(std::FILE* in)
{
    struct stat st {};
    if (fstat(fileno(in), &st) == 0) input_id = {st.st_dev, st.st_ino, true};
}

bool replaces_input(const std::string& path)
{
    struct stat st {};
    if (!input_id.known || stat(path.c_str(), &st) != 0) return false;
    if (st.st_dev != input_id.dev || st.st_ino != input_id.ino) return false;
    std::printf("%s: output would replace the input file; not written\n", path.c_str());
    return true;
}

bool open_output(OutFile& out, const std::string& target)
{
    errno = 0;
    if (replaces_input(target)) return false;
    return out.open(target);
}

// ---------------------------------------------------------------------------
// Slice writer

int imgsav(const std::string& name, char type, bool bits8, float thick_mm)
{
    OutFile out;
    if (!open_output(out, name)) {
        // A target refused for what it is has had its message.
        if (errno) sys_err("imgsav open outfd");
        std::printf("name: %s\n", name.c_str());
        return -1;
    }
    const bool plexar = type != '2';
    if (plexar) {
        char blanks[4 * PLX_BLK];
        std::memset(blanks, ' ', sizeof blanks);
        if (std::fwrite(blanks, sizeof blanks, 1, out.stream()) != 1 || std::fflush(out.stream()) != 0)
            sys_err("write BufX: ");
    }
    ImHdr& h = imhdr;
    h.ColorCoded = 0;
    h.FilePacked = 0;
    const long npix = static_cast<long>(h.Wid) * h.Hgt;
    const void* data = img_buf.data();
    h.DatSiz = 2;
    if (bits8) {
        if (!grow_byte_buf(static_cast<std::size_t>(npix))) {
            errno = ENOMEM;
            sys_err("w_imdat:");
            return -3;
        }
        to_8bit(img_buf.data(), byte_buf.data(), npix, Dmin, Dmax);
        data = byte_buf.data();
        h.DatSiz = 1;
    }
    if (w_imdat(fileno(out.stream()), data, h.DatSiz * npix, h.DatSiz, h.NBlk) < 0) {
        sys_err("w_imdat:");
        return -3;
    }
    h.CmPln = static_cast<float>((h.Pln - 1) * static_cast<double>(thick_mm) * 0.1);
    set_text(h.File, base_name(name).c_str());
    if (Dmin == Dmax) std::printf("Warning\a: Data Min=Max=%d\n", Dmin);
    if (plexar && w_imhdr(fileno(out.stream())) < 0) return -1;
    return out.commit() ? 0 : -3;
}

// ---------------------------------------------------------------------------
// Patched IEE copy

long long patch_iee(std::FILE* in, std::FILE* out, int& status)
{
    bool colormap = false, image = false, header = true;
    long long patch = 0;
    int blocks = 0;
    std::string line, back1, back2; // the two lines before this one
    struct stat st {};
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
        back2 = std::move(back1);
        back1 = line;
    }
    return patch;
}
