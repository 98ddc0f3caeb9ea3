#include "engine.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <new>
#include <vector>

#include "analyze.h"
#include "console.h"
#include "pixbuf.h"
#include "setup.h"

int imf_ext2(KinRun& run, int16_t* buf, long n, const PlaneCtx& pc, double& mult)
{
    const double taf = 0.887;
    if (run.opt == 3) {
        CmrgPlane pl;
        pl.scale = pc.scale;
        pl.SEN = pc.SEN;
        pl.taf = taf;
        pl.mult = 1000.0;
        mult = pl.mult;
        rcmrg_plane(buf, n, run.coef, run.par.CPGLU, run.par.T1, run.par.T2, pl);
        return 0;
    }
    if (run.opt == 7) {
        PatlakPlane pl;
        pl.frame = pc.frame;
        pl.plane = pc.plane;
        pl.Wid = pc.Wid;
        pl.scale = pc.scale;
        pl.SEN = pc.SEN;
        pl.ScnTim = pc.ScnTim;
        return patlak_plane(run.pat, buf, n, pl, mult);
    }
    std::printf("ext2 err: invalid option %d\n", run.opt);
    return -1;
}

double byte_scale(int GDmax, bool eight_bit)
{
    if (GDmax == 0) return 0.0;
    return eight_bit ? 255.0 / GDmax : 1.0;
}

void to_bytes(const int16_t* src, int16_t* tmp, uint8_t* dst, long n, double bscale)
{
    for (long i = 0; i < n; ++i) tmp[i] = to_short(src[i] * bscale + 0.5);
    clip_buf(tmp, dst, n, 0, 255);
}

double out_funused1(double mult, bool uptake, bool eight_bit, int GDmax)
{
    double f = mult == 0.0 ? 0.0 : 1.0 / mult;
    if (uptake) f *= 1000.0;
    if (eight_bit) f *= GDmax * 0.00392156862745098;
    return f;
}

namespace {

// The temporary file of the result planes: created exclusively, so that it
// never replaces a file; removed when the program ends, whatever way it ends.
struct TmpFile {
    std::string name;
    std::FILE* f = nullptr;
    bool create(const std::string& dir, const std::string& base);
    void drop();
};

TmpFile tmp;

void drop_tmp() { tmp.drop(); }

bool TmpFile::create(const std::string& dir, const std::string& base)
{
    static const bool registered = std::atexit(drop_tmp) == 0;
    (void)registered;
    const std::string stem = dir + "f" + base;
    name = stem + ".tmp";
    for (int i = 1;; ++i) {
        f = std::fopen(name.c_str(), "w+bx");
        if (f || errno != EEXIST || i > 9999) return f != nullptr;
        name = stem + "-" + std::to_string(i) + ".tmp";
    }
}

void TmpFile::drop()
{
    if (!f) return;
    std::fclose(f);
    f = nullptr;
    if (std::remove(name.c_str()) != 0) sys_err("remove ");
}

// Every frame must have the start frame's geometry: the running sums and the
// temporary file are laid out for it.
void check_geometry(int frame, int wid, int hgt, int planes)
{
    const int w = imhdr.Wid, h = imhdr.Hgt, z = Ahdr.dime.dim[3];
    if (w <= 0 || h <= 0 || z <= 0) {
        std::printf("kinmap err: frame %d has invalid dimensions %d x %d x %d\n", frame, w, h, z);
        fatal("");
    }
    if (wid != 0 && (w != wid || h != hgt || z != planes)) {
        std::printf("kinmap err: frame %d is %d x %d x %d, the study %d x %d x %d\n", frame, w, h, z, wid,
                    hgt, planes);
        fatal("");
    }
}

void final_conversion(const KinRun& run, long n, int planes, double mult, int GDmin, int GDmax, KinOut& out)
{
    std::fflush(tmp.f);
    if (std::fseek(tmp.f, 0, SEEK_SET) != 0) {
        sys_err("error in lseek");
        std::printf("at hex offset = %x\n", 0);
        tmp.drop();
        std::exit(-1);
    }
    std::string out_img = run.dir + "f" + run.base + ".img";
    std::FILE* o = std::fopen(out_img.c_str(), "wb");
    if (!o) {
        sys_err("open outfile ");
        fatal("");
    }
    const bool eight_bit = Ahdr.dime.bitpix / 8 <= 1;
    const double bscale = byte_scale(GDmax, eight_bit);
    std::vector<int16_t> plane, scratch;
    std::vector<uint8_t> bytes;
    try {
        plane.resize(static_cast<std::size_t>(n));
        if (eight_bit) {
            scratch.resize(static_cast<std::size_t>(n));
            bytes.resize(static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        std::fclose(o);
        std::printf("malloc NO FREE SPACE\n");
        fatal("");
    }
    const std::size_t want16 = static_cast<std::size_t>(n) * 2;
    for (int p = 0; p < planes; ++p) {
        std::size_t got = std::fread(plane.data(), 1, want16, tmp.f);
        if (got != want16) {
            std::printf("read Data Count %zu bytes requested %zu\n", got, want16);
            sys_err("error reading from temp file\n");
            std::fclose(o);
            fatal("");
        }
        const void* data = plane.data();
        std::size_t want = want16;
        if (eight_bit) {
            to_bytes(plane.data(), scratch.data(), bytes.data(), n, bscale);
            data = bytes.data();
            want = static_cast<std::size_t>(n);
        }
        std::size_t put = std::fwrite(data, 1, want, o);
        if (put != want) {
            std::printf("write Data Count %zu bytes requested %zu\n", put, want);
            sys_err("");
            std::fclose(o);
            fatal("error writing to output file");
        }
    }
    if (std::fclose(o) != 0) {
        sys_err("");
        fatal("error writing to output file");
    }
    out.planes = planes;
    if (eight_bit) {
        out.datsiz = 1;
        out.glmax = static_cast<int>(GDmax * bscale + 0.5);
        out.glmin = static_cast<int>(GDmin * bscale + 0.5);
    } else {
        out.datsiz = 2;
        out.glmax = GDmax;
        out.glmin = GDmin;
    }
    out.funused1 = out_funused1(mult, run.uptake(), eight_bit, GDmax);
    tmp.drop();
}

} // namespace

void kin_process(KinRun& run, KinOut& out)
{
    const int nf = run.opt == 7 ? run.nframes : 1;
    const int wid = imhdr.Wid, hgt = imhdr.Hgt, planes = Ahdr.dime.dim[3];
    check_geometry(run.start, 0, 0, 0);
    const long n = static_cast<long>(wid) * hgt;
    int GDmin = 0, GDmax = 0;
    double mult = 0.0;

    for (int p = 0; p < planes; ++p) {
        for (int f = 1; f <= nf; ++f) {
            const int frame = run.start + f - 1;
            echo_range = false;
            if (r_headinfo(run.study, frame, true) < 0) fatal("r_headinfo err ");
            check_geometry(frame, wid, hgt, planes);
            if (r_anazn(run.study, p, frame) < 0) fatal("r_anazn err");
            if (p == 0 && f == 1 && !tmp.create(run.dir, run.base)) {
                sys_err("open outfile ");
                fatal("");
            }
            if (p == 0) std::printf("\nTemp. Output file <<%s>>\n", tmp.name.c_str());

            PlaneCtx pc;
            pc.plane = p;
            pc.frame = f;
            pc.Wid = wid;
            pc.scale = plane_scale;
            pc.SEN = 1.0;
            const bool written = run.opt == 3 || f == nf;
            if (f == 1 && p == 0) {
                // The set-up reads frame headers of its own; the plane in
                // hand belongs to the headers read before it.
                const dsr keep_hdr = Ahdr;
                const ImHdr keep_im = imhdr;
                if (kin_setup(run) < 0) fatal("");
                Ahdr = keep_hdr;
                imhdr = keep_im;
            }
            pc.ScnTim = imhdr.ScnTim;

            std::printf("\nPROCESSING DATA: ");
            int rc = imf_ext2(run, img_buf.data(), n, pc, mult);
            if (rc < 0) {
                std::printf("exiting imf_ext2 rec %d ret=%d\n", 0, rc);
                fatal("kinmap err: invalid data process");
            }
            if (!written) continue;

            int mn = 0, mx = 0;
            range_buf(img_buf.data(), n, mn, mx);
            if (p == 0) {
                GDmin = mn;
                GDmax = mx;
            } else {
                if (mx > GDmax) GDmax = mx;
                if (mn < GDmin) GDmin = mn;
            }
            std::printf("min max %d %d GDmin=%d GDmax=%d\n", mn, mx, GDmin, GDmax);
            std::printf("WriteTmp %ld  Datcount at DatSiz %d Bytes:= %ld\n", n, 2, n * 2);
            if (std::fwrite(img_buf.data(), 2, static_cast<std::size_t>(n), tmp.f) != static_cast<std::size_t>(n)) {
                sys_err("write out file ");
                fatal("kinmap err: invalid write data output");
            }
            if (p == planes - 1) final_conversion(run, n, planes, mult, GDmin, GDmax, out);
        }
    }
}
