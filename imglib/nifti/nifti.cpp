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
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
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
        for (int c = 0; c < 4; ++c) m.m[r][c] = static_cast<float>(a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    m.m[3][3] = 1.0f;
    return m;
}

template <class T>
void widen(const void* src, float* dst, std::size_t n, double slope, double inter)
{
    const T* p = static_cast<const T*>(src);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<double>(p[i]) * slope + inter);
}

// As the library's own read leaves them: values that are not finite read as 0.
template <class T>
void finite_or_zero(void* data, std::size_t n)
{
    T* p = static_cast<T*>(data);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) p[i] = 0;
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

// The bytes of an open file, plain or gzip-compressed; owns the descriptor.
// As the library reads an image, a file or a compressed stream that ends or
// breaks off early leaves the rest of the voxels 0: what comes before is
// read, nothing after.
class Source {
public:
    Source(int fd, bool gz) : fd_(fd)
    {
        if (!gz) return;
        gz_ = gzdopen(fd, "rb");
        if (!gz_) return;
        fd_ = -1; // closed with the stream
        // The stream's default 8 KB buffer costs a system call per 8 KB.
        gzbuffer(gz_, 1 << 20);
    }
    ~Source()
    {
        if (gz_) gzclose(gz_);
        if (fd_ >= 0) ::close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    bool good() const { return gz_ || fd_ >= 0; }

    // To the image's offset; past the end of a plain file nothing is read.
    void seek(std::size_t offset)
    {
        if (!gz_) {
            if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) ended_ = true;
            return;
        }
        char buf[4096];
        while (offset > 0 && !ended_) {
            const std::size_t k = std::min(offset, sizeof buf);
            read(buf, k);
            offset -= k;
        }
    }

    // n bytes into buf, which holds zeros: where the data end or break off,
    // what was read stays, and the rest of buf and every later read stay 0.
    void read(void* buf, std::size_t n)
    {
        if (ended_) return;
        if (!gz_) {
            ended_ = read_full(fd_, buf, n) != static_cast<long long>(n);
            return;
        }
        char* p = static_cast<char*>(buf);
        while (n > 0) {
            const unsigned want = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
            const int got = gzread(gz_, p, want);
            if (got <= 0) {
                ended_ = true;
                return;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
        }
    }

private:
    int fd_ = -1;
    gzFile gz_ = nullptr;
    bool ended_ = false;
};

// Reads the image's voxels once, from the header's offset, as the library
// would (byte order swapped, floats that are not finite read as 0), and
// converts them to scaled floats. A thread of its own reads and decompresses
// while this one converts the blocks before. False when the stream cannot
// be set up or the image does not fit in memory.
bool read_voxels(int fd, const nifti_image& nim, double slope, double inter, std::vector<float>& out)
{
    const std::size_t nbyper = static_cast<std::size_t>(nim.nbyper);
    const std::size_t nvox = static_cast<std::size_t>(nim.nvox);
    Source src(fd, nifti_is_gzfile(nim.iname) != 0);
    if (!src.good()) return false;
    src.seek(static_cast<std::size_t>(nim.iname_offset));

    // A few blocks in turn between the reading thread and this one; each
    // goes back zeroed, for a read that breaks off within it.
    constexpr std::size_t block_bytes = 4u << 20, ring = 3;
    const std::size_t block_vox = block_bytes / nbyper;
    const std::size_t blocks = (nvox + block_vox - 1) / block_vox;
    std::vector<std::unique_ptr<char[]>> buf(ring);
    for (auto& b : buf) b.reset(new char[block_vox * nbyper]());
    std::mutex m;
    std::condition_variable cv;
    std::size_t filled = 0, used = 0; // blocks read, blocks converted

    // Allocated before the thread starts; its pages are touched while the
    // first blocks are read. Large pages where the system gives them take a
    // fraction of the faults.
    try {
        out.reserve(nvox);
    } catch (const std::exception&) {
        return false; // no memory for the image, as the library's load fails
    }
    // A gigabyte of voxels in 4 KB pages spends seconds in page faults.
    advise_huge_pages(out.data(), nvox * sizeof(float));
    std::thread reader([&] {
        for (std::size_t b = 0; b < blocks; ++b) {
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return b - used < ring; });
            }
            const std::size_t n = std::min(block_vox, nvox - b * block_vox);
            src.read(buf[b % ring].get(), n * nbyper);
            std::lock_guard lock(m);
            ++filled;
            cv.notify_all();
        }
    });
    out.resize(nvox);
    const bool swap = nim.swapsize > 1 && nim.byteorder != nifti_short_order();
    for (std::size_t b = 0; b < blocks; ++b) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return filled > b; });
        }
        const std::size_t n = std::min(block_vox, nvox - b * block_vox);
        void* p = buf[b % ring].get();
        if (swap) nifti_swap_Nbytes(n * nbyper / static_cast<std::size_t>(nim.swapsize), nim.swapsize, p);
        if (nim.datatype == DT_FLOAT32) finite_or_zero<float>(p, n);
        if (nim.datatype == DT_FLOAT64) finite_or_zero<double>(p, n);
        values(nim.datatype, p, out.data() + b * block_vox, n, slope, inter);
        std::memset(p, 0, n * nbyper);
        std::lock_guard lock(m);
        ++used;
        cv.notify_all();
    }
    reader.join();
    return true;
}

} // namespace

Result<Image> read(const std::string& path)
{
    const int fd = open_input(path);
    if (fd < 0) return Error{path + ": cannot open: " + std::strerror(errno)};

    quiet();
    // The library parses the header and its extensions; the voxels are read
    // here, in one pass over the file.
    ImagePtr nim(nifti_image_read(path.c_str(), 0));
    if (!nim) {
        ::close(fd);
        return Error{path + ": not a readable NIfTI-1 image"};
    }
    // A zero scl_slope means the values are stored unscaled.
    const double slope = nim->scl_slope != 0.0f && std::isfinite(nim->scl_slope) ? nim->scl_slope : 1.0;
    const double inter = std::isfinite(nim->scl_inter) && nim->scl_slope != 0.0f ? nim->scl_inter : 0.0;
    Image img;
    ImageInfo& info = img.volume.info;
    const bool real = voxel_type(nim->datatype, info.type);
    if (nim->nifti_type == NIFTI_FTYPE_NIFTI1_1 && nim->iname_offset >= 0 && nim->nbyper > 0 && nim->nvox > 0) {
        if (!read_voxels(fd, *nim, slope, inter, img.volume.data)) return Error{path + ": not a readable NIfTI-1 image"};
    } else {
        // Anything else is loaded as the library does, to be refused below.
        ::close(fd);
        if (nifti_image_load(nim.get()) < 0 || !nim->data) return Error{path + ": not a readable NIfTI-1 image"};
    }
    // A header and image pair would have its image file opened unchecked.
    if (nim->nifti_type != NIFTI_FTYPE_NIFTI1_1)
        return Error{path + ": not a single-file NIfTI-1 image (.nii or .nii.gz)"};
    for (int i = 5; i <= nim->ndim && i < 8; ++i)
        if (nim->dim[i] > 1)
            return Error{path + ": " + std::to_string(nim->ndim) + " dimensions; at most 4 (x, y, z, time) are read"};
    for (int i = 1; i <= 4; ++i)
        if (i <= nim->ndim && nim->dim[i] < 1) return Error{path + ": dimension " + std::to_string(i) + " is below 1"};

    info.dim = {nim->nx, nim->ny, nim->nz, nim->nt};
    for (int& d : info.dim)
        if (d < 1) d = 1;
    if (info.voxels() != nim->nvox) return Error{path + ": dimensions do not match the voxel count"};
    const double mm = to_mm(nim->xyz_units);
    info.voxel_mm = {std::fabs(nim->dx) * mm, std::fabs(nim->dy) * mm, std::fabs(nim->dz) * mm};
    info.slope = slope;
    info.intercept = inter;
    if (nim->cal_max > nim->cal_min) info.range = std::array<double, 2>{nim->cal_min, nim->cal_max};
    info.description.assign(nim->descrip, strnlen(nim->descrip, sizeof nim->descrip));
    if (!real)
        return Error{path + ": voxel type " + nifti_datatype_string(nim->datatype) + " is not one real value per voxel"};
    if (nim->data) {
        img.volume.data.resize(nim->nvox);
        values(nim->datatype, nim->data, img.volume.data.data(), nim->nvox, slope, inter);
    }

    img.sform_code = nim->sform_code;
    img.qform_code = nim->qform_code;
    if (nim->sform_code > 0) img.sform = affine_of(nim->sto_xyz, mm);
    if (nim->qform_code > 0) img.qform = affine_of(nim->qto_xyz, mm);
    info.affine = img.sform ? img.sform : img.qform;
    img.spatial_unit = unit_name(nim->xyz_units);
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
    nim->data = std::malloc(v.data.size() * sizeof(float));
    if (!nim->data) return Error{path + ": no memory for the image"};
    std::memcpy(nim->data, v.data.data(), v.data.size() * sizeof(float));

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

    OutFile out;
    if (!out.open(path)) return Error{path + ": cannot create the output"};
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    // The library writes the temporary by its name (its stream does the
    // compression); the output puts it in place once it is complete.
    znzFile z = znzopen(out.temp_path().c_str(), "wb", gz ? 1 : 0);
    if (znz_isnull(z)) return Error{path + ": cannot write: " + std::strerror(errno)};
    const char extension[4] = {0, 0, 0, 0};
    bool good = znzwrite(&hdr, sizeof hdr, 1, z) == 1 && znzwrite(extension, 4, 1, z) == 1 &&
                nifti_write_all_data(z, nim.get(), nullptr) == 0;
    if (znzclose(z) != 0) good = false;
    if (!good) return Error{path + ": cannot write the image"};
    if (!out.commit()) return Error{path + ": cannot put the image in place"};
    return ok_status();
}

} // namespace nifti
