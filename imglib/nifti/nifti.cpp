#include "nifti.h"

#include "fileio.h"

#include <nifti1_io.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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
void widen(const void* src, std::vector<float>& dst, double slope, double inter)
{
    const T* p = static_cast<const T*>(src);
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<float>(static_cast<double>(p[i]) * slope + inter);
}

// The voxel values as floats after scaling; false for a type without one real value per voxel.
bool values(const nifti_image& nim, std::vector<float>& out, double slope, double inter, VoxelType& type)
{
    switch (nim.datatype) {
    case DT_UINT8: type = VoxelType::u8; widen<uint8_t>(nim.data, out, slope, inter); return true;
    case DT_INT8: type = VoxelType::i16; widen<int8_t>(nim.data, out, slope, inter); return true;
    case DT_INT16: type = VoxelType::i16; widen<int16_t>(nim.data, out, slope, inter); return true;
    case DT_UINT16: type = VoxelType::i32; widen<uint16_t>(nim.data, out, slope, inter); return true;
    case DT_INT32: type = VoxelType::i32; widen<int32_t>(nim.data, out, slope, inter); return true;
    case DT_UINT32: type = VoxelType::f64; widen<uint32_t>(nim.data, out, slope, inter); return true;
    case DT_INT64: type = VoxelType::f64; widen<int64_t>(nim.data, out, slope, inter); return true;
    case DT_UINT64: type = VoxelType::f64; widen<uint64_t>(nim.data, out, slope, inter); return true;
    case DT_FLOAT32: type = VoxelType::f32; widen<float>(nim.data, out, slope, inter); return true;
    case DT_FLOAT64: type = VoxelType::f64; widen<double>(nim.data, out, slope, inter); return true;
    default: return false;
    }
}

} // namespace

Result<Image> read(const std::string& path)
{
    const int fd = open_input(path);
    if (fd < 0) return Error{path + ": cannot open: " + std::strerror(errno)};
    ::close(fd);

    quiet();
    ImagePtr nim(nifti_image_read(path.c_str(), 1));
    if (!nim || !nim->data) return Error{path + ": not a readable NIfTI-1 image"};
    // A header and image pair would have its image file opened unchecked.
    if (nim->nifti_type != NIFTI_FTYPE_NIFTI1_1)
        return Error{path + ": not a single-file NIfTI-1 image (.nii or .nii.gz)"};
    for (int i = 5; i <= nim->ndim && i < 8; ++i)
        if (nim->dim[i] > 1)
            return Error{path + ": " + std::to_string(nim->ndim) + " dimensions; at most 4 (x, y, z, time) are read"};
    for (int i = 1; i <= 4; ++i)
        if (i <= nim->ndim && nim->dim[i] < 1) return Error{path + ": dimension " + std::to_string(i) + " is below 1"};

    Image img;
    ImageInfo& info = img.volume.info;
    info.dim = {nim->nx, nim->ny, nim->nz, nim->nt};
    for (int& d : info.dim)
        if (d < 1) d = 1;
    if (info.voxels() != nim->nvox) return Error{path + ": dimensions do not match the voxel count"};
    const double mm = to_mm(nim->xyz_units);
    info.voxel_mm = {std::fabs(nim->dx) * mm, std::fabs(nim->dy) * mm, std::fabs(nim->dz) * mm};
    // A zero scl_slope means the values are stored unscaled.
    const double slope = nim->scl_slope != 0.0f && std::isfinite(nim->scl_slope) ? nim->scl_slope : 1.0;
    const double inter = std::isfinite(nim->scl_inter) && nim->scl_slope != 0.0f ? nim->scl_inter : 0.0;
    info.slope = slope;
    info.intercept = inter;
    if (nim->cal_max > nim->cal_min) info.range = std::array<double, 2>{nim->cal_min, nim->cal_max};
    info.description.assign(nim->descrip, strnlen(nim->descrip, sizeof nim->descrip));
    img.volume.data.resize(nim->nvox);
    if (!values(*nim, img.volume.data, slope, inter, info.type))
        return Error{path + ": voxel type " + nifti_datatype_string(nim->datatype) + " is not one real value per voxel"};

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
