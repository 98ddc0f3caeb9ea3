// ANALYZE images as values.
#include "analyze_io.h"

#include "fileio.h"
#include "textutil.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

template <class S, class T>
void widen(const unsigned char* raw, std::size_t n, double slope, T* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        S v;
        std::memcpy(&v, raw + i * sizeof(S), sizeof(S));
        out[i] = static_cast<T>(static_cast<double>(v) * slope);
    }
}

// Why an input could not be opened: the input check's refusal (without its
// line end) when it gave one, else the system's reason.
} // namespace

template <class T>
void decode_voxels(const unsigned char* raw, std::size_t n, VoxelType t, double slope, T* out)
{
    switch (t) {
    case VoxelType::u8: widen<uint8_t>(raw, n, slope, out); break;
    case VoxelType::i16: widen<int16_t>(raw, n, slope, out); break;
    case VoxelType::i32: widen<int32_t>(raw, n, slope, out); break;
    case VoxelType::f32: widen<float>(raw, n, slope, out); break;
    case VoxelType::f64: widen<double>(raw, n, slope, out); break;
    }
}
template void decode_voxels<float>(const unsigned char*, std::size_t, VoxelType, double, float*);
template void decode_voxels<double>(const unsigned char*, std::size_t, VoxelType, double, double*);

Result<dsr> read_analyze_header(const std::string& path)
{
    std::string refusal;
    std::FILE* f = fopen_input(path, "rb", &refusal);
    if (!f) return input_error(path, std::move(refusal), "cannot read");
    unsigned char raw[sizeof(dsr)];
    const bool whole = std::fread(raw, sizeof raw, 1, f) == 1;
    std::fclose(f);
    if (!whole) return Error{path + ": shorter than an ANALYZE header"};
    dsr h;
    std::memcpy(&h, raw, sizeof raw);
    return h;
}

template <class T>
Result<std::vector<T>> read_analyze_values(const std::string& img_path, const ImageInfo& info, int volumes)
{
    const std::size_t n = info.voxels_per_frame() * static_cast<std::size_t>(volumes);
    const auto bytes = static_cast<unsigned long long>(n) * static_cast<unsigned long long>(voxel_bytes(info.type));
    std::string refusal;
    const InputFile in{img_path, &refusal};
    if (!in.ok()) return input_error(img_path, std::move(refusal), "cannot read");
    // The file is measured before anything is sized by the header's claim.
    auto short_file = [&](unsigned long long held) {
        return Error{img_path + ": holds " + std::to_string(held) + " bytes, fewer than the " + std::to_string(bytes) +
                     " bytes of its header's grid"};
    };
    const auto size = static_cast<unsigned long long>(in.size());
    if (size < bytes) return short_file(size);
    std::vector<unsigned char> data(static_cast<std::size_t>(bytes));
    const long long got = in.read_at(0, data.data(), data.size());
    if (got < 0 || static_cast<unsigned long long>(got) != bytes)
        return short_file(got < 0 ? 0 : static_cast<unsigned long long>(got));
    std::vector<T> values(n);
    decode_voxels(data.data(), n, info.type, info.slope, values.data());
    return values;
}

template Result<std::vector<float>> read_analyze_values<float>(const std::string&, const ImageInfo&, int);
template Result<std::vector<double>> read_analyze_values<double>(const std::string&, const ImageInfo&, int);

Result<BasicVolume<double>> read_analyze(const std::string& hdr_path, const std::string& img_path)
{
    Result<dsr> h = read_analyze_header(hdr_path);
    if (!h) return h.error();
    Result<ImageInfo> info = info_from_analyze(h.value());
    if (!info) return Error{hdr_path + ": " + info.error().message};
    // A scale that is not a number makes every value one.
    if (!std::isfinite(info->slope)) return Error{hdr_path + ": scale factor (funused1) " + text_printf("%g", info->slope)};

    BasicVolume<double> v;
    v.info = info.value();
    v.info.dim[3] = 1; // the first volume
    Result<std::vector<double>> values = read_analyze_values<double>(img_path, v.info, 1);
    if (!values) return values.error();
    v.data = std::move(values.value());
    return v;
}

Result<BasicVolume<double>> read_analyze_frame(const std::string& base, int n, int frames)
{
    return read_analyze(frame_path(base, n, frames, "hdr"), frame_path(base, n, frames, "img"));
}

Status write_analyze_header(std::FILE* f, const std::string& path, const ImageInfo& info, int k, int glmin,
                            int glmax, const AnalyzeLabels& labels)
{
    if (info.type != VoxelType::u8 && info.type != VoxelType::i16)
        return Error{path + ": a new header holds 8- or 16-bit values only"};
    NewHdr h;
    h.path = path;
    h.planes = info.dim[2];
    h.plane_cm = info.voxel_mm[2] / 10.0;
    if (info.voxel_mm[1] != info.voxel_mm[0]) h.pix_hgt_cm = static_cast<float>(info.voxel_mm[1] / 10.0);
    h.glmax = glmax;
    h.glmin = glmin;
    h.db_name = labels.db_name;
    h.descrip = labels.descrip;
    h.patient_id = labels.patient_id;
    h.aux_file = labels.aux_file;

    NewFrame fr;
    fr.wid = info.dim[0];
    fr.hgt = info.dim[1];
    fr.datsiz = voxel_bytes(info.type);
    fr.cm_pix = static_cast<float>(info.voxel_mm[0] / 10.0);
    if (k >= 0 && static_cast<std::size_t>(k) < info.frame_times.size()) {
        const FrameTime& t = info.frame_times[static_cast<std::size_t>(k)];
        if (t.duration_s) fr.scn_tim = static_cast<int>(std::lround(*t.duration_s));
        if (t.start_s) fr.exp_time = hms_text(static_cast<int>(std::lround(*t.start_s)));
    }

    dsr r = new_record(h, fr);
    r.dime.funused1 = static_cast<float>(info.slope);
    unsigned char raw[sizeof r];
    std::memcpy(raw, &r, sizeof r);
    if (std::fwrite(raw, sizeof raw, 1, f) != 1 || std::fflush(f) != 0)
        return Error{path + ": cannot write: " + std::strerror(errno)};
    return ok_status();
}
