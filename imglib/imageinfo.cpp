#include "imageinfo.h"

#include "analyze.h"
#include "console.h"
#include "textutil.h"

#include <cmath>
#include <cstring>

namespace {

struct TypeCode {
    VoxelType type;
    int analyze; // datatype code
    int bytes;
};
constexpr TypeCode type_codes[] = {{VoxelType::u8, 2, 1},
                                   {VoxelType::i16, 4, 2},
                                   {VoxelType::i32, 8, 4},
                                   {VoxelType::f32, 16, 4},
                                   {VoxelType::f64, 64, 8}};

const TypeCode& code_of(VoxelType t)
{
    for (const auto& c : type_codes)
        if (c.type == t) return c;
    return type_codes[1];
}

// A fixed text field as a string: up to its first zero byte.
template <std::size_t N>
std::string field_text(const char (&f)[N])
{
    std::size_t n = 0;
    while (n < N && f[n]) ++n;
    return std::string(f, n);
}

// Seconds of a relative time "hh:mm:ss" (blanks around it allowed); nullopt
// for an empty or malformed text.
std::optional<double> hms_seconds(const std::string& text)
{
    int h = 0, m = 0, s = 0;
    if (!parse_hms(text.c_str(), h, m, s)) return std::nullopt;
    return h * 3600.0 + m * 60.0 + s;
}

bool fits16(double v) { return v >= -32768.0 && v <= 32767.0; }

// The whole seconds of an optional time, or a negative value when unknown.
int whole_secs(const std::optional<double>& t) { return t ? static_cast<int>(std::lround(*t)) : -1; }

} // namespace

int voxel_bytes(VoxelType t) { return code_of(t).bytes; }

std::size_t ImageInfo::voxels_per_frame() const
{
    return static_cast<std::size_t>(dim[0]) * static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]);
}

std::size_t ImageInfo::voxels() const { return voxels_per_frame() * static_cast<std::size_t>(dim[3]); }

namespace {

std::size_t offset(const ImageInfo& info, int x, int y, int z, int frame)
{
    const auto& d = info.dim;
    return ((static_cast<std::size_t>(frame) * d[2] + z) * d[1] + y) * d[0] + x;
}

} // namespace

float& Volume::at(int x, int y, int z, int frame) { return data[offset(info, x, y, z, frame)]; }

float Volume::at(int x, int y, int z, int frame) const { return data[offset(info, x, y, z, frame)]; }

Result<ImageInfo> info_from_analyze(const dsr& h)
{
    const image_dimension& d = h.dime;
    ImageInfo info;
    const TypeCode* code = nullptr;
    for (const auto& c : type_codes)
        if (c.analyze == d.datatype && 8 * c.bytes == d.bitpix) code = &c;
    if (!code)
        return Error{"datatype " + std::to_string(d.datatype) + " with " + std::to_string(d.bitpix) +
                     " bits per voxel is not a type the suite reads"};
    info.type = code->type;
    for (int i = 1; i <= 3; ++i)
        if (d.dim[i] < 1)
            return Error{"dimension " + std::to_string(i) + " of " + std::to_string(d.dim[i]) + " is below 1"};
    for (int i = 0; i < 3; ++i) {
        info.dim[static_cast<std::size_t>(i)] = d.dim[i + 1];
        info.voxel_mm[static_cast<std::size_t>(i)] = d.pixdim[i + 1];
    }
    info.dim[3] = d.dim[4] > 0 ? d.dim[4] : 1;
    info.slope = d.funused1;
    info.range = std::array<double, 2>{d.glmin * info.slope, d.glmax * info.slope};
    if (d.dim[5] > 0) info.frame_duration_s = d.dim[5];
    info.frame_start_s = analyze_frame_start(h);
    info.description = field_text(h.hist.descrip);
    return info;
}

std::optional<double> analyze_frame_start(const dsr& h) { return hms_seconds(field_text(h.hist.exp_time)); }

Status info_to_analyze(const ImageInfo& info, dsr& h)
{
    if (info.intercept != 0.0) return Error{"an ANALYZE header has no intercept"};
    for (int i = 0; i < 4; ++i)
        if (info.dim[static_cast<std::size_t>(i)] < 1 || info.dim[static_cast<std::size_t>(i)] > 32767)
            return Error{"dimension " + std::to_string(i + 1) + " of " +
                         std::to_string(info.dim[static_cast<std::size_t>(i)]) +
                         " does not fit an ANALYZE header (1 to 32767)"};
    const int duration = whole_secs(info.frame_duration_s);
    if (!fits16(duration)) return Error{"a frame duration of " + std::to_string(duration) + " s does not fit an ANALYZE header"};
    if (info.frame_start_s && *info.frame_start_s < 0)
        return Error{"a negative frame start does not fit an ANALYZE header"};

    image_dimension& d = h.dime;
    for (int i = 0; i < 4; ++i) d.dim[i + 1] = static_cast<int16_t>(info.dim[static_cast<std::size_t>(i)]);
    d.dim[5] = static_cast<int16_t>(duration < 0 ? 0 : duration);
    for (int i = 0; i < 3; ++i) d.pixdim[i + 1] = static_cast<float>(info.voxel_mm[static_cast<std::size_t>(i)]);
    const TypeCode& code = code_of(info.type);
    d.datatype = static_cast<int16_t>(code.analyze);
    d.bitpix = static_cast<int16_t>(8 * code.bytes);
    d.funused1 = static_cast<float>(info.slope);
    if (info.range && info.slope != 0.0) {
        d.glmin = static_cast<int32_t>(std::lround((*info.range)[0] / info.slope));
        d.glmax = static_cast<int32_t>(std::lround((*info.range)[1] / info.slope));
    }
    const std::string start = info.frame_start_s ? hms_text(whole_secs(info.frame_start_s)) : "";
    set_text(h.hist.exp_time, start.c_str());
    set_text(h.hist.descrip, info.description.c_str());
    return ok_status();
}

Result<ImageInfo> info_from_plexar(const ImHdr& h)
{
    ImageInfo info;
    if (h.DatSiz == 1) info.type = VoxelType::u8;
    else if (h.DatSiz == 2) info.type = VoxelType::i16;
    else return Error{"a Plexar slice of " + std::to_string(h.DatSiz) + " bytes per voxel"};
    info.dim = {h.Wid, h.Hgt, 1, 1};
    info.voxel_mm = {h.CmPix * 10.0, h.CmPix * 10.0, h.CmPln * 10.0};
    info.range = std::array<double, 2>{h.FMin, h.FMax};
    if (h.ScnTim > 0) info.frame_duration_s = h.ScnTim;
    info.frame_start_s = hms_seconds(field_text(h.Tim));
    return info;
}

Status info_to_plexar(const ImageInfo& info, ImHdr& h)
{
    if (info.dim[2] != 1 || info.dim[3] != 1) return Error{"a Plexar slice holds one plane of one frame"};
    if (info.voxel_mm[0] != info.voxel_mm[1]) return Error{"a Plexar slice holds square pixels only"};
    if (info.type != VoxelType::u8 && info.type != VoxelType::i16)
        return Error{"a Plexar slice holds 8- or 16-bit values only"};
    h.Wid = info.dim[0];
    h.Hgt = info.dim[1];
    h.DatSiz = voxel_bytes(info.type);
    h.CmPix = static_cast<float>(info.voxel_mm[0] / 10.0);
    h.CmPln = static_cast<float>(info.voxel_mm[2] / 10.0);
    if (info.range) {
        h.FMin = static_cast<float>((*info.range)[0]);
        h.FMax = static_cast<float>((*info.range)[1]);
    }
    const int duration = whole_secs(info.frame_duration_s);
    h.ScnTim = duration < 0 ? 0 : duration;
    const std::string start = info.frame_start_s ? hms_text(whole_secs(info.frame_start_s)) : "";
    set_text(h.Tim, start.c_str());
    return ok_status();
}
