#include "imageinfo.h"

#include "analyze.h"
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

} // namespace

int voxel_bytes(VoxelType t) { return code_of(t).bytes; }

std::size_t ImageInfo::voxels_per_frame() const
{
    return static_cast<std::size_t>(dim[0]) * static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]);
}

std::size_t ImageInfo::voxels() const { return voxels_per_frame() * static_cast<std::size_t>(dim[3]); }

std::optional<VoxelType> analyze_voxel_type(int datatype, int bytes)
{
    for (const auto& c : type_codes)
        if (c.analyze == datatype && c.bytes == bytes) return c.type;
    return std::nullopt;
}

Result<ImageInfo> info_from_analyze(const dsr& h)
{
    const image_dimension& d = h.dime;
    ImageInfo info;
    const std::optional<VoxelType> type =
        d.bitpix % 8 == 0 ? analyze_voxel_type(d.datatype, d.bitpix / 8) : std::nullopt;
    if (!type)
        return Error{"datatype " + std::to_string(d.datatype) + " with " + std::to_string(d.bitpix) +
                     " bits per voxel is not a type the suite reads"};
    info.type = *type;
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
    FrameTime t;
    if (d.dim[5] > 0) t.duration_s = d.dim[5];
    t.start_s = analyze_frame_start(h);
    info.frame_times = {t};
    info.description = field_text(h.hist.descrip);
    info.format = ImageFormat::analyze;
    return info;
}

std::optional<double> analyze_frame_start(const dsr& h) { return hms_seconds(field_text(h.hist.exp_time)); }
