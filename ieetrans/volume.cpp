// ieetrans ANALYZE output: scaling, flipping, padding and the frame writer.
#include "volume.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include <unistd.h>

#include "analyze.h"
#include "console.h"
#include "fileio.h"
#include "outputs.h"
#include "pixbuf.h"
#include "plexar.h"
#include "slices.h"
#include "textutil.h"

int global_scale(float gmin, float gmax, bool bits8, double& g)
{
    double s;
    if (std::isnan(gmin) || std::isnan(gmax)) return -1;
    if (bits8) {
        if (!(gmax > 0)) {
            std::printf("Cannot process 8bit negs.\n");
            return -1;
        }
        s = 255.0 / gmax;
    } else {
        const double v = std::fabs(gmin) >= std::fabs(gmax) ? gmin : gmax;
        if (v > 0)
            s = 32766.0 / v;
        else if (v < 0 && gmax >= 0)
            s = -32766.0 / v;
        else
            return -1;
    }
    // Extremes that are not finite give no usable scale.
    if (!std::isfinite(s) || !(s > 0)) return -1;
    g = s;
    return 0;
}

int rescale_val(double factor, int v, int cap)
{
    const double w = std::round(factor * v); // halves away from zero
    if (!(w > 0)) return 0;
    return w >= cap ? cap : static_cast<int>(w);
}

int pad_side(int w, int h)
{
    if (w == h) return 0;
    if (w <= 256 && h <= 256) return 256;
    if (w <= 512 && h <= 512) return 512;
    return 0;
}

void flip_rows(int16_t* v, int w, int h)
{
    for (int top = 0, bot = h - 1; top < bot; ++top, --bot)
        for (int x = 0; x < w; ++x) std::swap(v[static_cast<long>(top) * w + x], v[static_cast<long>(bot) * w + x]);
}

namespace {

// One frame's volume as it is built, plane by plane.
struct FrameOut {
    OutFile img;
    int wid = 0, hgt = 0, side = 0; // plane geometry; side of the padded square, 0 for none
    std::vector<int16_t> padded;
    std::vector<uint8_t> bytes;
    double spacing = 0;
    int glmax = 0, glmin = 0;
};

// The slice of plane p in frame f, read into the image buffer; its
// descriptor. The run stops when it cannot be read.
int read_slice(const Volumes& v, int p, int f, std::string& name)
{
    name = p >= 0 && p < static_cast<int>(v.table.size()) ? v.table[p] : std::string();
    if (!name.empty() && set_frm_dig(name, f) < 0) name.clear();
    // The slice as the set names it; the work directory is the run's own.
    std::printf("\nPROCESSING %s", base_name(name).c_str());
    const int fd = name.empty() ? -1 : g_image(name.c_str());
    if (fd <= 0) {
        std::printf("\n");
        fatal("convert err: g_image Input file error");
    }
    return fd;
}

// The first plane sets the volume's geometry and its buffers; the others
// must share it.
void take_geometry(FrameOut& o, int k, int w, int h, bool bits8)
{
    if (k != 0) {
        // Planes of one volume share one geometry.
        if (w != o.wid || h != o.hgt) fatal("convert err: Inconsistent File Size");
        return;
    }
    o.wid = w;
    o.hgt = h;
    o.side = pad_side(w, h);
    try {
        if (o.side) o.padded.resize(static_cast<std::size_t>(o.side) * o.side);
        if (bits8) o.bytes.resize(static_cast<std::size_t>(o.side ? o.side * o.side : static_cast<long>(w) * h));
    } catch (const std::bad_alloc&) {
        fatal("ieetrans ");
    }
}

// The slice's own scale (stored values per KBq/cc), announced with the
// study's scale g on the first plane.
double slice_scale(int k, double g)
{
    std::printf("FMin (%.2f) FMax(%.2f) Min(%d) Max(%d) ", imhdr.FMin, imhdr.FMax, Dmin, Dmax);
    double s = 1.0;
    if (imhdr.FMax == 0 || Dmax == 0)
        std::printf("Warning: Invalid Function Scale 0 Reset to 1");
    else
        s = Dmax / static_cast<double>(imhdr.FMax);
    std::printf("\nFunctionalization Scale (file pixel data/real values) <<%.4f>> \n", s);
    if (k == 0)
        std::printf("\nGlobal Functionalization Scale <<%.4f>>\n", g);
    else
        std::printf("\n");
    return s;
}

// The plane in the image buffer brought to the study's scale and turned
// upside down; the volume's range and plane spacing follow it.
void rescale_plane(FrameOut& o, int k, double factor, int cap)
{
    int16_t* vals = img_buf.data();
    const long npix = static_cast<long>(imhdr.Wid) * imhdr.Hgt;
    for (long i = 0; i < npix; ++i) vals[i] = static_cast<int16_t>(rescale_val(factor, vals[i], cap));
    const int lo = rescale_val(factor, Dmin, cap), hi = rescale_val(factor, Dmax, cap);
    if (k == 0) {
        o.glmax = hi;
        o.glmin = lo;
        o.spacing = imhdr.CmPln;
    } else {
        if (hi > o.glmax) o.glmax = hi;
        if (lo < o.glmin) o.glmin = lo;
        if (k == 1) o.spacing = std::fabs(imhdr.CmPln - o.spacing);
    }
    flip_rows(vals, imhdr.Wid, imhdr.Hgt);
}

// The plane in the image buffer appended to the image file, padded to the
// volume's square and in bytes when asked for.
void put_plane(FrameOut& o, bool bits8)
{
    const int16_t* out = img_buf.data();
    long count = static_cast<long>(o.wid) * o.hgt;
    if (o.side) {
        padXY_buf(img_buf.data(), o.padded.data(), o.wid, o.hgt, o.side, o.side, 0);
        out = o.padded.data();
        count = static_cast<long>(o.side) * o.side;
    }
    std::size_t put;
    if (bits8) {
        clip_buf(out, o.bytes.data(), count, 0, 255);
        put = std::fwrite(o.bytes.data(), 1, static_cast<std::size_t>(count), o.img.stream());
    } else {
        put = std::fwrite(out, 2, static_cast<std::size_t>(count), o.img.stream());
    }
    if (put != static_cast<std::size_t>(count)) {
        sys_err("write outfd ");
        fatal("convert err: invalid data output");
    }
}

// The name a frame's pair is numbered from: the base for a single frame,
// "<base>F" for the frames of a series.
std::string frame_stem(const Volumes& v) { return v.frames == 1 ? v.base : v.base + "F"; }

// The header of the k planes written, then the pair put in place together.
void finish_pair(FrameOut& o, const Volumes& v, int n, int k, double g)
{
    imhdr.Wid = o.side ? o.side : o.wid;
    imhdr.Hgt = o.side ? o.side : o.hgt;
    imhdr.DatSiz = v.bits8 ? 1 : 2;
    NewHdr hdr;
    hdr.path = frame_path(frame_stem(v), n, v.frames, "hdr");
    hdr.planes = k;
    hdr.plane_cm = o.spacing;
    hdr.scale_div = g;
    hdr.glmax = o.glmax;
    hdr.glmin = o.glmin;
    hdr.db_name = "KELM GE-IEE";
    hdr.descrip = "Plexar GE-> ANALYZE- spm compatible";
    hdr.patient_id = v.base;
    if (v.scan_found) hdr.scan_start = v.scan_clock;
    OutFile hout;
    if (!open_output(hout, hdr.path) || w_headinfo(hdr, hout.stream()) < 0 || !commit_all({&o.img, &hout}))
        fatal("cannot write ANALYZE header");
}

} // namespace

int write_frame(const Volumes& v, int f, int n)
{
    const std::string img_name = frame_path(frame_stem(v), n, v.frames, "img");
    if (v.max_plane - v.min_plane + 1 > VOL_MAX_PLANES) fatal("Entry Exceeds Maximum No. of Files.");
    std::printf("\nOUTPUT file <<%s>>\n", img_name.c_str());
    std::printf("Global Max,Min %f,%f\n", v.g_fmax, v.g_fmin);
    double g = 0;
    if (global_scale(v.g_fmin, v.g_fmax, v.bits8, g) < 0) return -1;
    const int cap = v.bits8 ? 255 : 32767;

    FrameOut o;
    int k = 0;
    for (int p = v.max_plane; p >= v.min_plane && k < VOL_MAX_PLANES; --p, ++k) {
        std::string name;
        const int fd = read_slice(v, p, f, name);
        take_geometry(o, k, imhdr.Wid, imhdr.Hgt, v.bits8);
        const double s = slice_scale(k, g);
        rescale_plane(o, k, g / s, cap);
        if (k == 0 && !open_output(o.img, img_name)) {
            if (errno) sys_err("open outfd ");
            fatal("");
        }
        put_plane(o, v.bits8);
        close(fd);
        if (unlink(name.c_str()) != 0) sys_err(("del " + name).c_str());
        release_temp(name);
    }
    if (!o.img.finish()) fatal("convert err: invalid data output");
    // One plane has no neighbour to measure against: the slice thickness is
    // its spacing (its position would give 0, or (plane - 1) x thickness).
    if (k == 1) o.spacing = v.thick_mm * 0.1;
    finish_pair(o, v, n, k, g);
    return 0;
}
