#include "nifti.h"

#include "bigbuf.h"
#include "blockio.h"
#include "fileio.h"

#include <nifti1_io.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace nifti {

namespace {

struct ImageFree {
    void operator()(nifti_image* p) const { nifti_image_free(p); }
};
using ImagePtr = std::unique_ptr<nifti_image, ImageFree>;

// The library's own messages go nowhere; its failures come back as errors here.
void quiet() { nifti_set_debug_level(0); }

double to_mm(int xyz_units)
{
    switch (XYZT_TO_SPACE(xyz_units)) {
    case NIFTI_UNITS_METER: return 1000.0;
    case NIFTI_UNITS_MICRON: return 0.001;
    default: return 1.0;
    }
}

const char* unit_name(int xyz_units)
{
    switch (XYZT_TO_SPACE(xyz_units)) {
    case NIFTI_UNITS_METER: return "m";
    case NIFTI_UNITS_MM: return "mm";
    case NIFTI_UNITS_MICRON: return "um";
    default: return "unknown";
    }
}

Affine affine_of(const mat44& m, double scale)
{
    Affine a{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m.m[r][c] * scale;
    return a;
}

mat44 mat_of(const Affine& a)
{
    mat44 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = static_cast<float>(a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    m.m[3][3] = 1.0f;
    return m;
}

template <class T>
void widen(const void* src, float* dst, std::size_t n, double slope, double inter)
{
    const T* p = static_cast<const T*>(src);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<double>(p[i]) * slope + inter);
}

// The voxel type the suite keeps for a NIfTI datatype; false for a type
// without one real value per voxel.
bool voxel_type(int datatype, VoxelType& type)
{
    switch (datatype) {
    case DT_UINT8: type = VoxelType::u8; return true;
    case DT_INT8:
    case DT_INT16: type = VoxelType::i16; return true;
    case DT_UINT16:
    case DT_INT32: type = VoxelType::i32; return true;
    case DT_UINT32:
    case DT_INT64:
    case DT_UINT64:
    case DT_FLOAT64: type = VoxelType::f64; return true;
    case DT_FLOAT32: type = VoxelType::f32; return true;
    default: return false;
    }
}

// Bytes per voxel of a real datatype.
std::size_t voxel_bytes(int datatype)
{
    switch (datatype) {
    case DT_UINT8:
    case DT_INT8: return 1;
    case DT_INT16:
    case DT_UINT16: return 2;
    case DT_INT32:
    case DT_UINT32:
    case DT_FLOAT32: return 4;
    default: return 8;
    }
}

// n voxels of the datatype as floats after scaling (a known real type).
void values(int datatype, const void* src, float* dst, std::size_t n, double slope, double inter)
{
    switch (datatype) {
    case DT_UINT8: widen<uint8_t>(src, dst, n, slope, inter); break;
    case DT_INT8: widen<int8_t>(src, dst, n, slope, inter); break;
    case DT_INT16: widen<int16_t>(src, dst, n, slope, inter); break;
    case DT_UINT16: widen<uint16_t>(src, dst, n, slope, inter); break;
    case DT_INT32: widen<int32_t>(src, dst, n, slope, inter); break;
    case DT_UINT32: widen<uint32_t>(src, dst, n, slope, inter); break;
    case DT_INT64: widen<int64_t>(src, dst, n, slope, inter); break;
    case DT_UINT64: widen<uint64_t>(src, dst, n, slope, inter); break;
    case DT_FLOAT32: widen<float>(src, dst, n, slope, inter); break;
    case DT_FLOAT64: widen<double>(src, dst, n, slope, inter); break;
    default: break;
    }
}

// A float of the header as text: "nan", "inf", "352.5", "100".
std::string float_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The bytes of an open file, plain or gzip-compressed; owns the descriptor.
// A read stops at the end of the data or at a fault; fault() tells the fault
// apart from a clean end. A compressed stream is inflated here rather than
// through zlib's gzread, which misses a stream cut within its last check
// when its data end where a read ends.
class Source {
public:
    Source(int fd, bool gz) : fd_(fd), gz_(gz)
    {
        if (!gz_) return;
        // A small file needs an input buffer of its own size, no more.
        struct stat st {};
        const long long size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        in_.resize(static_cast<std::size_t>(std::clamp<long long>(size, 4 << 10, 1 << 20)));
        z_.next_in = in_.data();
        z_.avail_in = 0;
        // A gzip wrapper only (15 + 16): its CRC and length are checked at
        // each member's end.
        if (inflateInit2(&z_, 15 + 16) != Z_OK) fault_ = "cannot start zlib";
        else inflating_ = true;
    }
    ~Source()
    {
        if (inflating_) inflateEnd(&z_);
        ::close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    bool good() const { return !gz_ || inflating_; }
    bool compressed() const { return gz_; }

    // Up to n bytes into buf: the count read, short at the end of the data
    // or at a fault.
    std::size_t read(void* buf, std::size_t n)
    {
        if (!fault_.empty()) return 0;
        if (!gz_) {
            const long long got = read_full(fd_, buf, n);
            if (got < 0) {
                fault_ = std::strerror(errno);
                return 0;
            }
            return static_cast<std::size_t>(got);
        }
        unsigned char* p = static_cast<unsigned char*>(buf);
        std::size_t done = 0;
        while (done < n && !ended_ && fault_.empty()) {
            const uInt want = static_cast<uInt>(std::min<std::size_t>(n - done, 1u << 30));
            z_.next_out = p + done;
            z_.avail_out = want;
            const int r = inflate(&z_, Z_NO_FLUSH);
            done += want - z_.avail_out;
            if (r == Z_STREAM_END)
                next_member();
            else if (r != Z_OK && r != Z_BUF_ERROR)
                fault_ = z_.msg ? z_.msg : "zlib error " + std::to_string(r);
            else if (z_.avail_out > 0 && !fill_input())
                break; // inflate stops short of the output only for want of input
        }
        return done;
    }

    // Skips n bytes; false when the data end first.
    bool skip(std::size_t n)
    {
        if (!gz_) return ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0;
        char buf[4096];
        while (n > 0) {
            const std::size_t k = std::min(n, sizeof buf);
            if (read(buf, k) != k) return false;
            n -= k;
        }
        return true;
    }

    // Reads a compressed stream to its end: its checks (the CRC and the
    // length) come after the last byte of data, and only a read that
    // reaches them makes them.
    void finish()
    {
        if (!gz_) return;
        std::vector<char> buf(64 << 10);
        while (read(buf.data(), buf.size()) == buf.size()) {}
    }

    // What broke the data off ("" for none, or a clean end): the system's
    // error, or zlib's for a damaged stream, or a stream cut short.
    const std::string& fault() const { return fault_; }
    // True when the fault is a compressed stream that ends before its end.
    bool cut() const { return cut_; }

private:
    // More input, after what is left; false at a fault or the file's end,
    // which within a member cuts the stream.
    bool fill_input()
    {
        if (z_.avail_in > 0 && z_.next_in != in_.data()) std::memmove(in_.data(), z_.next_in, z_.avail_in);
        z_.next_in = in_.data();
        const long long got = read_full(fd_, in_.data() + z_.avail_in, in_.size() - z_.avail_in);
        if (got < 0) {
            fault_ = std::strerror(errno);
            return false;
        }
        z_.avail_in += static_cast<uInt>(got);
        if (got == 0) {
            fault_ = "unexpected end of file";
            cut_ = true;
            return false;
        }
        return true;
    }

    // After a member's end: another member follows (gzip's concatenation),
    // or the stream has ended; anything else after it is not read, as zlib
    // leaves it.
    void next_member()
    {
        if (z_.avail_in < 2) {
            if (z_.avail_in > 0) std::memmove(in_.data(), z_.next_in, z_.avail_in);
            z_.next_in = in_.data();
            const long long got = read_full(fd_, in_.data() + z_.avail_in, in_.size() - z_.avail_in);
            if (got > 0) z_.avail_in += static_cast<uInt>(got);
        }
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
            inflateReset(&z_);
            return;
        }
        ended_ = true;
    }

    int fd_ = -1;
    bool gz_ = false, inflating_ = false, ended_ = false;
    z_stream z_{};
    std::vector<unsigned char> in_;
    std::string fault_;
    bool cut_ = false;
};

// What the header says of the voxels, once it has passed the checks.
struct Layout {
    std::size_t nvox = 0, nbyper = 0;
    int datatype = 0;
    bool swap = false;
    double slope = 1, inter = 0;
    std::size_t offset = 0;
};

// Reads the voxels from the source, positioned at the first of them, and
// converts them to scaled floats, as stored (a value that is not finite
// stays so). The reading side fills the blocks of a small ring, the
// converting side takes them in turn; when the image spans more than one
// block, the reading side (decompression, mostly) is a thread of its own.
// The result holds the voxels that came; fewer than nvox when the data end
// or break off.
std::vector<float> read_voxels(Source& src, const Layout& l, const ReadOptions& opt)
{
    using Side = ReadOptions::Side;
    const std::size_t block_vox = std::clamp<std::size_t>(opt.block_bytes / l.nbyper, 1, l.nvox);
    const std::size_t blocks = (l.nvox + block_vox - 1) / block_vox;
    const std::size_t ring = std::min<std::size_t>(3, blocks);
    std::vector<std::unique_ptr<char[]>> slot(ring);
    for (auto& b : slot) b = std::make_unique_for_overwrite<char[]>(block_vox * l.nbyper);
    std::vector<std::size_t> got(ring, 0); // bytes in each slot

    // Reserved at once (address space only); pages are touched as the
    // voxels arrive, so a stream that ends early costs what it held.
    std::vector<float> out;
    out.reserve(l.nvox);
    // A gigabyte of voxels in 4 KB pages spends seconds in page faults.
    advise_huge_pages(out.data(), l.nvox * sizeof(float));

    const auto block_bytes = [&](std::size_t b) { return std::min(block_vox, l.nvox - b * block_vox) * l.nbyper; };
    // Each returns false when the data ended within or before block b.
    const auto fill = [&](std::size_t b) {
        if (opt.step) opt.step(Side::read, b);
        const std::size_t n = block_bytes(b);
        got[b % ring] = src.read(slot[b % ring].get(), n);
        return got[b % ring] == n;
    };
    const auto convert = [&](std::size_t b) {
        if (opt.step) opt.step(Side::convert, b);
        // Only the whole voxels that came; the slot's other bytes are an
        // earlier block's.
        const std::size_t k = got[b % ring] / l.nbyper;
        void* p = slot[b % ring].get();
        if (l.swap) nifti_swap_Nbytes(k, static_cast<int>(l.nbyper), p);
        const std::size_t at = out.size();
        out.resize(at + k);
        values(l.datatype, p, out.data() + at, k, l.slope, l.inter);
        return got[b % ring] == block_bytes(b);
    };

    if (blocks == 1) {
        fill(0);
        convert(0);
        return out;
    }
    std::mutex m;
    std::condition_variable cv;
    std::size_t filled = 0, used = 0; // blocks read, blocks converted
    std::thread reader([&] {
        for (std::size_t b = 0; b < blocks; ++b) {
            {
                // Slot b % ring is free once block b - ring is converted.
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return b < used + ring; });
            }
            const bool whole = fill(b);
            std::lock_guard lock(m);
            ++filled;
            cv.notify_all();
            if (!whole) return;
        }
    });
    for (std::size_t b = 0; b < blocks; ++b) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return filled > b; });
        }
        const bool whole = convert(b);
        std::lock_guard lock(m);
        ++used;
        cv.notify_all();
        if (!whole) break;
    }
    reader.join();
    return out;
}

// The header's checks, before anything is allocated: what the field's
// readers refuse is refused here, with the field and its value.
Result<Layout> check(const nifti_1_header& h, bool swapped, const std::string& path)
{
    const auto refuse = [&](const std::string& why) { return Error{path + ": " + why}; };
    if (std::memcmp(h.magic, "n+1", 4) != 0)
        return refuse("not a single-file NIfTI-1 image (.nii or .nii.gz)");
    const int ndim = h.dim[0];
    if (ndim < 1 || ndim > 7) return refuse("dim[0] is " + std::to_string(ndim) + ", not 1 to 7");
    for (int i = 1; i <= ndim; ++i)
        if (h.dim[i] < 1)
            return refuse("dim[" + std::to_string(i) + "] is " + std::to_string(h.dim[i]) + ", not 1 or more");
    for (int i = 5; i <= ndim; ++i)
        if (h.dim[i] > 1) return refuse(std::to_string(ndim) + " dimensions; at most 4 (x, y, z, time) are read");
    VoxelType type;
    if (!nifti_datatype_is_valid(h.datatype, 1))
        return refuse("datatype " + std::to_string(h.datatype) + " is not a NIfTI-1 voxel type");
    if (!voxel_type(h.datatype, type))
        return refuse(std::string("voxel type ") + nifti_datatype_string(h.datatype) +
                      " is not one real value per voxel");
    for (int i = 1; i <= std::min(ndim, 3); ++i)
        if (!std::isfinite(h.pixdim[i]))
            return refuse("pixdim[" + std::to_string(i) + "] is " + float_text(h.pixdim[i]) + ", not a voxel size");
    const float v = h.vox_offset;
    if (!std::isfinite(v) || v != std::floor(v))
        return refuse("vox_offset " + float_text(v) + " is not a byte position");
    if (v < 352)
        return refuse("vox_offset " + float_text(v) +
                      " is before byte 352, where a single file's voxels start at the earliest");
    if (h.qform_code > 0)
        for (float q : {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z})
            if (!std::isfinite(q)) return refuse("the qform holds " + float_text(q));
    if (h.sform_code > 0)
        for (const float* row : {h.srow_x, h.srow_y, h.srow_z})
            for (int c = 0; c < 4; ++c)
                if (!std::isfinite(row[c])) return refuse("the sform holds " + float_text(row[c]));

    Layout l;
    l.nvox = 1;
    for (int i = 1; i <= std::min(ndim, 4); ++i) l.nvox *= static_cast<std::size_t>(h.dim[i]);
    l.datatype = h.datatype;
    l.nbyper = voxel_bytes(h.datatype);
    l.swap = swapped && l.nbyper > 1;
    // A zero scl_slope means the values are stored unscaled.
    l.slope = h.scl_slope != 0.0f && std::isfinite(h.scl_slope) ? h.scl_slope : 1.0;
    l.inter = std::isfinite(h.scl_inter) && h.scl_slope != 0.0f ? h.scl_inter : 0.0;
    // Below 2^62: the file's size, not this, bounds what is read.
    l.offset = v < 0x1p62f ? static_cast<std::size_t>(v) : std::size_t{1} << 62;
    return l;
}

std::string voxel_counts(std::size_t expected, std::size_t found)
{
    return std::to_string(expected) + " voxels expected, " + std::to_string(found) + " found";
}


} // namespace

Result<Image> read(const std::string& path) { return read(path, ReadOptions{}); }

Result<Image> read(const std::string& path, const ReadOptions& opt)
{
    // Only this file is opened, through the input check: a header and image
    // pair is refused from its header, before its image file is touched.
    std::string refusal;
    const int fd = open_input(path, &refusal);
    if (fd < 0) return input_error(path, std::move(refusal), "cannot open");
    struct stat st {};
    unsigned char magic[2] = {};
    if (::fstat(fd, &st) != 0 || read_full_at(fd, magic, 2, 0) < 0) {
        const int e = errno;
        ::close(fd);
        return Error{path + ": cannot read: " + std::strerror(e)};
    }
    const std::size_t file_bytes = static_cast<std::size_t>(st.st_size);
    // Compressed or not by its bytes, whatever the name says.
    Source src(fd, magic[0] == 0x1f && magic[1] == 0x8b);
    if (!src.good()) return Error{path + ": cannot read: " + std::strerror(errno)};
    const auto fault = [&] {
        return Error{path +
                     (src.cut()          ? ": the compressed data end early ("
                      : src.compressed() ? ": the compressed data are damaged ("
                                         : ": cannot read (") +
                     src.fault() + ")"};
    };

    nifti_1_header h{};
    const std::size_t head = src.read(&h, sizeof h);
    if (!src.fault().empty() && !src.cut()) return fault();
    if (head < sizeof h)
        return Error{path + ": not a readable NIfTI-1 image (" + std::to_string(head) + " bytes, shorter than its " +
                     std::to_string(sizeof h) + "-byte header)"};
    bool swapped = false;
    if (h.sizeof_hdr != 348) {
        nifti_1_header s = h;
        swap_nifti_header(&s, 1);
        if (s.sizeof_hdr != 348)
            return Error{path + ": not a readable NIfTI-1 image (sizeof_hdr " + std::to_string(h.sizeof_hdr) +
                         ", not 348)"};
        h = s;
        swapped = true;
    }
    Result<Layout> layout = check(h, swapped, path);
    if (!layout) return layout.error();
    const Layout& l = layout.value();

    // What the file can hold bounds what is allocated. A plain file holds
    // its size; a gzip stream expands at most 1032 times (deflate's ceiling),
    // and its voxels are counted as they come.
    const long double need = static_cast<long double>(l.offset) + static_cast<long double>(l.nvox) * l.nbyper;
    if (!src.compressed() && need > static_cast<long double>(file_bytes)) {
        const std::size_t found = file_bytes > l.offset ? (file_bytes - l.offset) / l.nbyper : 0;
        return Error{path + ": the file ends early: " + voxel_counts(l.nvox, found)};
    }
    constexpr long double gzip_ratio = 1032;
    if (src.compressed() && need > gzip_ratio * static_cast<long double>(file_bytes) + 1024)
        return Error{path + ": the header's " + std::to_string(l.nvox) + " voxels from byte " +
                     std::to_string(l.offset) + " cannot come from " + std::to_string(file_bytes) +
                     " compressed bytes"};

    // Voxels from vox_offset: any extensions between the header and them are passed over.
    if (!src.skip(l.offset - sizeof h)) {
        if (!src.fault().empty() && !src.cut()) return fault();
        return Error{path + ": the file ends early: " + voxel_counts(l.nvox, 0)};
    }
    Image img;
    try {
        img.volume.data = read_voxels(src, l, opt);
    } catch (const std::bad_alloc&) {
        return Error{path + ": no memory for " + std::to_string(l.nvox) + " voxels"};
    }
    if (!src.fault().empty() && !src.cut()) return fault();
    if (img.volume.data.size() < l.nvox)
        return Error{path + ": the file ends early: " + voxel_counts(l.nvox, img.volume.data.size())};
    src.finish();
    if (!src.fault().empty()) return fault();

    ImageInfo& info = img.volume.info;
    voxel_type(h.datatype, info.type);
    info.dim = {1, 1, 1, 1};
    for (int i = 1; i <= std::min<int>(h.dim[0], 4); ++i) info.dim[static_cast<std::size_t>(i - 1)] = h.dim[i];
    // As the NIfTI library takes them: a zero size is 1 (and so is one of an
    // axis beyond dim[0] that is not finite), the sign is not kept.
    float d[4] = {};
    for (int i = 1; i <= 3; ++i) d[i] = h.pixdim[i] == 0.0f || !std::isfinite(h.pixdim[i]) ? 1.0f : h.pixdim[i];
    const double mm = to_mm(h.xyzt_units);
    info.voxel_mm = {std::fabs(d[1]) * mm, std::fabs(d[2]) * mm, std::fabs(d[3]) * mm};
    info.slope = l.slope;
    info.intercept = l.inter;
    if (h.cal_max > h.cal_min) info.range = std::array<double, 2>{h.cal_min, h.cal_max};
    info.description.assign(h.descrip, strnlen(h.descrip, sizeof h.descrip));

    img.sform_code = h.sform_code;
    img.qform_code = h.qform_code;
    if (h.sform_code > 0) {
        mat44 s{};
        for (int c = 0; c < 4; ++c) s.m[0][c] = h.srow_x[c], s.m[1][c] = h.srow_y[c], s.m[2][c] = h.srow_z[c];
        img.sform = affine_of(s, mm);
    }
    if (h.qform_code > 0) {
        const float qfac = h.pixdim[0] < 0 ? -1.0f : 1.0f;
        img.qform = affine_of(nifti_quatern_to_mat44(h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y,
                                                     h.qoffset_z, d[1], d[2], d[3], qfac),
                              mm);
    }
    info.affine = img.sform ? img.sform : img.qform;
    info.format = ImageFormat::nifti;
    img.spatial_unit = unit_name(h.xyzt_units);
    return img;
}


Status write(const std::string& path, const Volume& v, const WriteOptions& opt)
{
    const ImageInfo& info = v.info;
    if (v.data.size() != info.voxels()) return Error{path + ": the volume's values do not match its dimensions"};
    for (int d : info.dim)
        if (d < 1 || d > 32767) return Error{path + ": a dimension of " + std::to_string(d) + " does not fit NIfTI-1"};

    quiet();
    int dims[8] = {info.dim[3] > 1 ? 4 : 3, info.dim[0], info.dim[1], info.dim[2], info.dim[3], 1, 1, 1};
    ImagePtr nim(nifti_make_new_nim(dims, DT_FLOAT32, 0));
    if (!nim) return Error{path + ": the NIfTI library could not make the header"};

    // Unused dimensions hold 1, as readers that multiply them all expect.
    for (int i = dims[0] + 1; i < 8; ++i) nim->dim[i] = 1;
    nim->nu = nim->nv = nim->nw = 1;
    nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    nim->iname_offset = 352;
    nim->dx = nim->pixdim[1] = static_cast<float>(info.voxel_mm[0]);
    nim->dy = nim->pixdim[2] = static_cast<float>(info.voxel_mm[1]);
    nim->dz = nim->pixdim[3] = static_cast<float>(info.voxel_mm[2]);
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->time_units = NIFTI_UNITS_SEC;
    nim->scl_slope = 1.0f;
    nim->scl_inter = 0.0f;
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (float x : v.data)
        if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    if (lo <= hi) nim->cal_min = lo, nim->cal_max = hi;
    std::memset(nim->descrip, 0, sizeof nim->descrip);
    std::strncpy(nim->descrip, opt.descrip.c_str(), sizeof nim->descrip - 1);

    const bool own = !opt.sform && !opt.qform && info.affine;
    const std::optional<Affine> sform = own ? info.affine : opt.sform;
    const std::optional<Affine> qform = own ? info.affine : opt.qform;
    nim->sform_code = sform ? (own ? NIFTI_XFORM_SCANNER_ANAT : opt.sform_code) : 0;
    if (sform) nim->sto_xyz = mat_of(*sform);
    nim->qform_code = qform ? (own ? NIFTI_XFORM_SCANNER_ANAT : opt.qform_code) : 0;
    if (qform) {
        // The quaternion form keeps rotation, voxel sizes and offset; qfac takes a flipped axis.
        float qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
        nifti_mat44_to_quatern(mat_of(*qform), &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
        nim->quatern_b = qb, nim->quatern_c = qc, nim->quatern_d = qd;
        nim->qoffset_x = qx, nim->qoffset_y = qy, nim->qoffset_z = qz;
        nim->qfac = qfac;
        // The quaternion form takes its voxel sizes from pixdim: those of the affine.
        nim->dx = nim->pixdim[1] = dx;
        nim->dy = nim->pixdim[2] = dy;
        nim->dz = nim->pixdim[3] = dz;
    }
    const nifti_1_header hdr = nifti_convert_nim2nhdr(nim.get());

    if (opt.gzip_level < 1 || opt.gzip_level > 9) return Error{path + ": gzip level must be 1 to 9"};
    OutFile out;
    if (!out.open(path)) return Error{path + ": cannot create the output"};
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    // The library writes the temporary by its name (its stream does the
    // compression); the output puts it in place once it is complete.
    const char mode[] = {'w', 'b', static_cast<char>('0' + opt.gzip_level), '\0'};
    znzFile z = znzopen(out.temp_path().c_str(), mode, gz ? 1 : 0);
    if (znz_isnull(z)) return Error{path + ": cannot write: " + std::strerror(errno)};
    const char extension[4] = {0, 0, 0, 0};
    bool good = znzwrite(&hdr, sizeof hdr, 1, z) == 1 && znzwrite(extension, 4, 1, z) == 1;
    // The voxels straight from the volume, in the header's (native) byte
    // order: the library's own writer would want a copy of them, and prints
    // its failures on the error stream.
    const char* p = reinterpret_cast<const char*>(v.data.data());
    for (std::size_t left = v.data.size() * sizeof(float); good && left > 0;) {
        const std::size_t k = std::min<std::size_t>(left, std::size_t{1} << 26);
        good = znzwrite(p, 1, k, z) == k;
        p += k;
        left -= k;
    }
    if (znzclose(z) != 0) good = false;
    if (!good) return Error{path + ": cannot write the image"};
    if (!out.commit()) return Error{path + ": cannot put the image in place"};
    return ok_status();
}

} // namespace nifti
