// ieetrans output slices: names, the 8-bit conversion and the slice writer.
#include "slices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "fileio.h"
#include "outputs.h"
#include "pixbuf.h"
#include "plexar.h"
#include "textutil.h"

std::string slice_name(char type, const std::string& dir, const std::string& base, int plane, int frame)
{
    // dig62 gives a zero character for an index that has no base-62 digit, and the name is then
    // empty.
    const char p = dig62(plane), f = dig62(frame);
    if (!p || !f) return {};
    // Type '2' names carry no directory; every other type gets dir and ".sav".
    if (type == '2') return base + p + f + ".img";
    return dir + base + p + f + ".sav";
}

void to_8bit(const int16_t* v, uint8_t* out, long n, int& dmin, int& dmax)
{
    // The factor is 0 when dmax is not positive, so every value then becomes 0; with dmax 1000, a
    // value 500 gives 500 x 0.255 + 0.5 = 128.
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
    // Any value at or below 0 makes the recorded minimum 0; otherwise dmin scales like a value
    // (200 of dmax 1000 gives 51).
    if (nonpositive)
        dmin = 0;
    else
        dmin = static_cast<int>(dmin * 255.0 / dmax + 0.5);
    dmax = dmax > 0 ? 255 : 0;
}


int imgsav(const std::string& name, char type, bool bits8, float thick_mm)
{
    OutFile out;
    if (!open_output(out, name)) {
        // A target refused for what it is has had its message.
        if (errno) sys_err("imgsav open outfd");
        std::printf("name: %s\n", name.c_str());
        return -1;
    }
    // Every type but '2' is Plexar: blank blocks reserve the header space ahead of the pixel data,
    // and w_imhdr fills it after the data.
    const bool plexar = type != '2';
    if (plexar) {
        char blanks[4 * PLX_BLK];
        std::memset(blanks, ' ', sizeof blanks);
        if (std::fwrite(blanks, sizeof blanks, 1, out.stream()) != 1 || std::fflush(out.stream()) != 0)
            sys_err("write BufX: ");
    }
    // The shared header is edited in place, so a later slice sees these fields unless they are
    // reset.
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
        // Dmin and Dmax become the extremes of the 8-bit data.
        to_8bit(img_buf.data(), byte_buf.data(), npix, Dmin, Dmax);
        data = byte_buf.data();
        h.DatSiz = 1;
    }
    if (w_imdat(fileno(out.stream()), data, h.DatSiz * npix, h.DatSiz, h.NBlk) < 0) {
        sys_err("w_imdat:");
        return -3;
    }
    // Plane position in cm: plane 3 at 4 mm thickness gives 2 x 4 x 0.1 = 0.8.
    h.CmPln = static_cast<float>((h.Pln - 1) * static_cast<double>(thick_mm) * 0.1);
    set_text(h.File, base_name(name).c_str());
    if (Dmin == Dmax) std::printf("Warning\a: Data Min=Max=%d\n", Dmin);
    if (plexar && w_imhdr(fileno(out.stream())) < 0) return -1;
    return out.commit() ? 0 : -3;
}

