// ANALYZE 7.5 header: frame naming, the reader, and the update and new-header
// writers. The record moves to and from disk as one 348-byte block.
#include "analyze.h"

#include "carry.h"
#include "console.h"
#include "console_out.h"
#include "fileio.h"
#include "textutil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

thread_local constinit dsr Ahdr{};
thread_local constinit int run_frames = 1;
[[maybe_unused]] const bool ahdr_carried = carry_per_thread([]() -> dsr& { return Ahdr; });
[[maybe_unused]] const bool frames_carried = carry_per_thread([]() -> int& { return run_frames; });

namespace {

constexpr std::size_t hdr_bytes = sizeof(dsr);

// Stores an int into a 16-bit header field; beyond the range, its nearest end.
int16_t field16(int v)
{
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

// Writes text and its terminator into a field of width bytes, cut to width - 1
// characters; the bytes after the terminator keep what they held.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text)
{
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The geometry lines that the reader's trace and the refmap summary share.
void print_dims(const image_dimension& d)
{
    con_printf("dimX: %d\n", d.dim[1]);
    con_printf("dimY: %d\n", d.dim[2]);
    con_printf("dimZ: %d\n", d.dim[3]);
    con_printf("No. of Volumes : %d\n", d.dim[4]);
    con_printf("Bits per pixel : %d\n", d.bitpix);
}

void get_origin(const dsr& h, int16_t origin[3])
{
    std::memcpy(origin, h.hist.originator, 3 * sizeof(int16_t));
}

// Writes the record as one block into f, left open; prints fmt (path,
// blocks written) on failure.
int write_block(std::FILE* f, const dsr& h, const std::string& path, const char* fmt)
{
    unsigned char raw[hdr_bytes];
    std::memcpy(raw, &h, hdr_bytes);
    std::size_t blocks = f ? std::fwrite(raw, hdr_bytes, 1, f) : 0;
    // A write that only fails when the buffer is flushed counts as not written.
    if (f && std::fflush(f) != 0) blocks = 0;
    if (blocks != 1) {
        const int err = errno;
        con_printf(fmt, path.c_str(), static_cast<int>(blocks));
        if (f) { // the reason, a full disk say
            errno = err;
            sys_err(path.c_str());
        }
        return -1;
    }
    return 0;
}

// The same into an output, which is discarded on failure.
int write_block(OutFile& out, const dsr& h, const char* fmt)
{
    if (write_block(out.stream(), h, out.target(), fmt) == 0) return 0;
    out.discard();
    return -1;
}

// Opens the output of a path form of the writer; false after the message.
bool open_hdr(OutFile& out, const std::string& path)
{
    if (out.open(path)) return true;
    con_printf("unable to write: %s\n", path.c_str());
    return false;
}


} // namespace

std::string frame_path(const std::string& base, int n, int frames, const char* ext)
{
    if (frames == 1) return base + "." + ext;
    return base + std::to_string(n) + "." + ext;
}

std::string frame_path(const std::string& base, int n, const char* ext) { return frame_path(base, n, run_frames, ext); }

int r_framehdr(const std::string& base, int n, dsr& h) { return r_framehdr(frame_path(base, n, "hdr"), h); }

int r_framehdr(const std::string& path, dsr& h)
{
    const InputFile in{path};
    if (!in.ok()) {
        con_printf("unable to read: %s\n", path.c_str());
        return -1;
    }
    unsigned char raw[hdr_bytes];
    if (in.read_head(raw, hdr_bytes) != static_cast<long long>(hdr_bytes)) {
        con_printf("error reading from %s %d \n", path.c_str(), 0); // no whole record
        return -1;
    }
    std::memcpy(&h, raw, hdr_bytes);
    return 0;
}

int r_headinfo(const std::string& base, int n, bool trace)
{
    if (r_framehdr(base, n, Ahdr) < 0) return -1;

    const image_dimension& d = Ahdr.dime;
    imhdr.Wid = d.dim[1];
    imhdr.Hgt = d.dim[2];
    imhdr.DatSiz = d.bitpix / 8;
    imhdr.CmPix = d.pixdim[1] * 0.1f;
    imhdr.ScnTim = d.dim[5];
    set_text(imhdr.Orien, "RL");

    if (trace) {
        int16_t origin[3];
        get_origin(Ahdr, origin);
        con_printf("No. of dimensions: %d\n", d.dim[0]);
        // %.1s: an empty field prints nothing, never a NUL byte.
        con_printf("Ahdr.hk.regular : %.1s\n", &Ahdr.hk.regular);
        print_dims(d);
        con_printf("global max : %d\n", d.glmax);
        con_printf("global min : %d\n", d.glmin);
        con_printf("pixdem DX,DY,DZ : %8.4f %8.4f  %8.4f\n", d.pixdim[1], d.pixdim[2], d.pixdim[3]);
        con_printf("Scalefactor = %f ", d.funused1);
        con_printf("origin: %d  %d  %d\n", origin[0], origin[1], origin[2]);
    }
    return 0;
}

int w_headinfo(const std::string& path, int planes, double scale, int glmax, int glmin, HdrEcho echo)
{
    OutFile out;
    if (!open_hdr(out, path)) return -1;
    if (w_headinfo(out, planes, scale, glmax, glmin, echo) < 0) return -1;
    return out.commit() ? 0 : -1;
}

int w_headinfo(OutFile& out, int planes, double scale, int glmax, int glmin, HdrEcho echo)
{
    image_dimension& d = Ahdr.dime;
    d.dim[1] = field16(imhdr.Wid);
    d.dim[2] = field16(imhdr.Hgt);
    d.dim[3] = field16(planes);
    d.dim[4] = 1;
    d.dim[5] = field16(imhdr.ScnTim);
    d.bitpix = field16(8 * imhdr.DatSiz);
    // Four bytes a voxel are the float maps (kinmap and refmap --float).
    d.datatype = field16(imhdr.DatSiz == 4 ? 16 : 2 * imhdr.DatSiz);
    d.funused1 = static_cast<float>(scale);
    d.glmax = glmax;
    d.glmin = glmin;

    if (echo == HdrEcho::dims) print_dims(d);
    con_printf("global max : %d\n", d.glmax);
    con_printf("global min : %d\n", d.glmin);
    if (echo == HdrEcho::dims)
        con_printf("pixdem DX,DY,DZ : %8.4f %8.4f  %8.4f\n", d.pixdim[1], d.pixdim[2], d.pixdim[3]);
    con_printf("Scalefactor = %f\n", d.funused1);

    return write_block(out, Ahdr, "error writing to %s return %d \n");
}

int time_secs(const char* text)
{
    int h = 0, m = 0, s = 0;
    if (!parse_hms(text, h, m, s)) {
        con_printf("invalid time (hh:mm:ss): %s\n", text ? text : "");
        return -1;
    }
    const int secs = h * 3600 + m * 60 + s;
    con_printf("Time: %dsecs (%02d:%02d:%02d)\n", secs, h, m, s);
    return secs;
}

dsr new_record(const NewHdr& h, const NewFrame& frame)
{
    // Fields the suite does not write keep the fill value.
    dsr r;
    std::memset(&r, 0x20, sizeof r);

    r.hk.sizeof_hdr = static_cast<int32_t>(hdr_bytes);
    put_text(r.hk.data_type, "dsr");
    put_text(r.hk.db_name, h.db_name);
    r.hk.extents = 0;
    r.hk.regular = 'r';
    r.hk.hkey_un0 = '0';

    image_dimension& d = r.dime;
    d.dim[0] = 4;
    d.dim[1] = field16(frame.wid);
    d.dim[2] = field16(frame.hgt);
    d.dim[3] = field16(h.planes);
    d.dim[4] = 1;
    d.dim[5] = field16(frame.scn_tim);
    // Bytes 52 to 69 are zero but for "mm".
    d.dim[6] = d.dim[7] = 0;
    std::memset(d.vox_units, 0, sizeof d.vox_units);
    std::memcpy(d.vox_units, "mm", 2);
    std::memset(d.cal_units, 0, sizeof d.cal_units);
    d.unused1 = 0;
    d.datatype = field16(2 * frame.datsiz);
    d.bitpix = field16(8 * frame.datsiz);
    d.dim_un0 = 0;
    d.pixdim[1] = static_cast<float>(frame.cm_pix * 10.0);
    d.pixdim[2] = h.pix_hgt_cm > 0.0f ? static_cast<float>(h.pix_hgt_cm * 10.0) : d.pixdim[1];
    d.pixdim[3] = static_cast<float>(h.plane_cm * 10.0);
    for (int i = 4; i < 8; ++i) d.pixdim[i] = 0.0f;
    d.vox_offset = 0.0f;
    d.funused1 = static_cast<float>(1.0 / h.scale_div);
    d.funused2 = d.funused3 = 0.0f;
    d.cal_max = d.cal_min = 0.0f;
    d.compressed = d.verified = 0.0f;
    d.glmax = h.glmax;
    d.glmin = h.glmin;

    data_history& t = r.hist;
    put_text(t.descrip, h.descrip);
    put_text(t.aux_file, h.aux_file);
    t.orient = '0';
    std::memset(t.originator, 0, 6);
    put_text(t.generated, "");
    put_text(t.scannum, "");
    put_text(t.patient_id, h.patient_id);
    put_text(t.exp_date, frame.exp_date);
    put_text(t.exp_time, frame.exp_time);
    return r;
}

namespace {

// The legacy new-header record: the frame from imhdr, with its printout.
dsr legacy_record(const NewHdr& h)
{
    dsr r = new_record(h, {imhdr.Wid, imhdr.Hgt, imhdr.DatSiz, imhdr.CmPix, imhdr.ScnTim, imhdr.Asn, imhdr.Tim});
    data_history& t = r.hist;

    if (!h.scan_start.empty()) {
        // The frame's clock start: scan start plus the frame's relative start.
        const int start = time_secs(h.scan_start.c_str());
        const int rel = start < 0 ? -1 : time_secs(imhdr.Tim);
        if (start >= 0 && rel >= 0) {
            const std::string clock = hms_text(start + rel);
            set_text(imhdr.Tim, clock.c_str());
            put_text(t.generated, clock);
            con_printf("Actual Frame Start Time: %s ", t.generated);
        }
    }

    if (h.echo_summary) {
        con_printf("Scale Factor: %f\n", 1.0 / h.scale_div);
        con_printf("GlMax: %d GlMin: %d\n", h.glmax, h.glmin);
    }
    return r;
}

} // namespace

int w_headinfo(const NewHdr& h)
{
    if (h.echo_summary) con_printf("%s", h.path.c_str());
    OutFile out;
    if (!open_hdr(out, h.path)) return -1;
    if (write_block(out, legacy_record(h), "error writing to %s %d \n") < 0) return -1;
    return out.commit() ? 0 : -1;
}

int w_headinfo(const NewHdr& h, OutFile& out)
{
    if (h.echo_summary) con_printf("%s", h.path.c_str());
    return write_block(out, legacy_record(h), "error writing to %s %d \n");
}

int w_headinfo(const NewHdr& h, std::FILE* f)
{
    if (h.echo_summary) con_printf("%s", h.path.c_str());
    return write_block(f, legacy_record(h), h.path, "error writing to %s %d \n");
}
