// Region masks and means.
#include "regions.h"

#include "analyze.h"
#include "blockio.h"
#include "fileio.h"
#include "imageinfo.h"
#include "nifti.h"
#include "textutil.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

namespace regions {

namespace {

bool ends_with(const std::string& s, const char* end)
{
    const std::size_t n = std::strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

template <class T>
void widen(const unsigned char* raw, std::size_t n, double scale, std::vector<double>& out)
{
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
        out[i] = static_cast<double>(v) * scale;
    }
}

} // namespace

Result<Grid> read_analyze(const std::string& hdr_path, const std::string& img_path)
{
    std::FILE* f = fopen_input(hdr_path);
    if (!f) return Error{hdr_path + ": cannot read: " + std::strerror(errno)};
    unsigned char raw[sizeof(dsr)];
    const bool whole = std::fread(raw, sizeof raw, 1, f) == 1;
    std::fclose(f);
    if (!whole) return Error{hdr_path + ": shorter than an ANALYZE header"};
    dsr h;
    std::memcpy(&h, raw, sizeof raw);
    Result<ImageInfo> info = info_from_analyze(h);
    if (!info) return Error{hdr_path + ": " + info.error().message};

    Grid g;
    g.dim = {info->dim[0], info->dim[1], info->dim[2]};
    const std::size_t n = info->voxels_per_frame();
    const std::size_t bytes = n * static_cast<std::size_t>(voxel_bytes(info->type));
    std::vector<unsigned char> data(bytes);
    const int fd = open_input(img_path);
    if (fd < 0) return Error{img_path + ": cannot read: " + std::strerror(errno)};
    const long got = r_fbuf(fd, 0, data.data(), bytes);
    close(fd);
    if (got < 0 || static_cast<std::size_t>(got) != bytes)
        return Error{img_path + ": holds fewer than the " + std::to_string(bytes) + " bytes of its header's grid"};
    const double scale = info->slope;
    switch (info->type) {
    case VoxelType::u8: widen<uint8_t>(data.data(), n, scale, g.values); break;
    case VoxelType::i16: widen<int16_t>(data.data(), n, scale, g.values); break;
    case VoxelType::i32: widen<int32_t>(data.data(), n, scale, g.values); break;
    case VoxelType::f32: widen<float>(data.data(), n, scale, g.values); break;
    case VoxelType::f64: widen<double>(data.data(), n, scale, g.values); break;
    }
    return g;
}

Result<Mask> read_mask(const std::string& path)
{
    Mask m;
    std::vector<double> values;
    if (ends_with(path, ".nii") || ends_with(path, ".nii.gz")) {
        Result<nifti::Image> img = nifti::read(path);
        if (!img) return img.error();
        const ImageInfo& info = img->volume.info;
        m.dim = {info.dim[0], info.dim[1], info.dim[2]};
        const std::size_t n = info.voxels_per_frame();
        values.assign(img->volume.data.begin(), img->volume.data.begin() + static_cast<long>(n));
    } else {
        const std::string base = cut_ext(path);
        Result<Grid> g = read_analyze(base + ".hdr", base + ".img");
        if (!g) return g.error();
        m.dim = g->dim;
        values = std::move(g->values);
    }
    m.labels.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!(v == std::floor(v)) || std::fabs(v) > 1e9) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", v);
            return Error{path + ": voxel " + std::to_string(i) + " holds " + text + ", not a region label"};
        }
        m.labels[i] = static_cast<int>(v);
    }
    return m;
}

std::vector<int> labels_of(const Mask& mask)
{
    std::set<int> s;
    for (int l : mask.labels)
        if (l > 0) s.insert(l);
    return {s.begin(), s.end()};
}

std::vector<double> region_means(const Mask& mask, const std::vector<double>& values,
                                 const std::vector<int>& labels, std::vector<long>& count)
{
    std::vector<double> sum(labels.size(), 0.0);
    count.assign(labels.size(), 0);
    const std::size_t n = std::min(mask.labels.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = std::find(labels.begin(), labels.end(), mask.labels[i]);
        if (it == labels.end()) continue;
        const auto r = static_cast<std::size_t>(it - labels.begin());
        sum[r] += values[i];
        ++count[r];
    }
    for (std::size_t r = 0; r < labels.size(); ++r) sum[r] = count[r] ? sum[r] / count[r] : NAN;
    return sum;
}

} // namespace regions
