// Region masks and means.
#include "regions.h"

#include "analyze_io.h"
#include "nifti.h"
#include "sidecar.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace regions {

namespace {

// Formats with %g, so at most six significant digits, for error messages.
std::string num(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

Result<Mask> read_mask(const std::string& path)
{
    Mask m;
    // A NIfTI mask keeps only its first frame: dim[3] is forced to 1 and only voxels_per_frame
    // values are copied. Any other path is read as an ANALYZE pair after cutting its extension.
    if (ends_with(path, ".nii") || ends_with(path, ".nii.gz")) {
        Result<nifti::Image> img = nifti::read(path);
        if (!img) return img.error();
        const Volume& v = img->volume;
        m.info = v.info;
        m.info.dim[3] = 1;
        m.data.assign(v.data.begin(), v.data.begin() + static_cast<long>(m.info.voxels_per_frame()));
    } else {
        const std::string base = cut_ext(path);
        Result<Mask> g = read_analyze(base + ".hdr", base + ".img");
        if (!g) return g.error();
        m = std::move(g.value());
    }
    // Every voxel must be a whole number no larger than 1e9 in size, so 2.5 fails. NaN fails the
    // equality test and infinity fails the bound. Negative whole values pass.
    for (std::size_t i = 0; i < m.data.size(); ++i) {
        const double v = m.data[i];
        if (!(v == std::floor(v)) || std::fabs(v) > 1e9)
            return Error{path + ": voxel " + std::to_string(i) + " holds " + num(v) + ", not a region label"};
    }
    return m;
}

Status check_mask_grid(const Mask& mask, const std::array<int, 3>& dim, const std::array<double, 3>& frame_mm,
                       const std::optional<Affine>& study, const std::string& mask_name)
{
    char text[320];
    const ImageInfo& info = mask.info;
    // Only the first three dimensions are compared.
    if (info.dim[0] != dim[0] || info.dim[1] != dim[1] || info.dim[2] != dim[2]) {
        std::snprintf(text, sizeof text, ": %d x %d x %d voxels, the study's frames %d x %d x %d: not the same grid",
                      info.dim[0], info.dim[1], info.dim[2], dim[0], dim[1], dim[2]);
        return Error{mask_name + text};
    }
    // An ANALYZE mask is on the frames' voxels as they are stored, like the frames.
    if (info.format != ImageFormat::nifti) return ok_status();
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(info.voxel_mm[i] - frame_mm[i]) <= 1e-4 * std::max(1.0, std::fabs(frame_mm[i])))) {
            std::snprintf(text, sizeof text, ": voxels of %g x %g x %g mm, the study's %g x %g x %g mm",
                          info.voxel_mm[0], info.voxel_mm[1], info.voxel_mm[2], frame_mm[0], frame_mm[1],
                          frame_mm[2]);
            return Error{mask_name + text};
        }
    if (!info.affine) return ok_status(); // no placement: the voxels as stored
    const Affine& a = *info.affine;
    // Given a study affine, all twelve entries, translations included, must agree within 1e-3.
    if (study) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                if (!(std::fabs(a[r][c] - (*study)[r][c]) <= 1e-3))
                    return Error{mask_name + ": the study's grid, but placed elsewhere (its affine differs from " +
                                 "that of --like)"};
        return ok_status();
    }
    // Without a study affine, only the 3x3 part is checked: it must be diagonal with the frame
    // voxel sizes, and the translation column is ignored. For example, with 2 mm frames, a[0][0] =
    // -2 is reported as "a flipped x axis".
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double want = r == c ? frame_mm[r] : 0.0;
            if (!(std::fabs(a[r][c] - want) <= 1e-4 * std::max(1.0, std::fabs(frame_mm[r])))) {
                const char axis = "xyz"[r];
                std::snprintf(text, sizeof text,
                              ": its affine does not run along the frames' axes (%s %c axis); a mask stored "
                              "flipped or turned would give mirrored or moved regions; give an image of the "
                              "study with --like to compare placements",
                              r == c && a[r][c] < 0.0 ? "a flipped" : "a turned or scaled", axis);
                return Error{mask_name + text};
            }
        }
    return ok_status();
}

// Returns the distinct positive labels in ascending order, truncated to int. Zero and negative
// values are left out.
std::vector<int> labels_of(const Mask& mask)
{
    std::vector<int> l;
    for (double v : mask.data)
        if (v > 0) l.push_back(static_cast<int>(v));
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    return l;
}

// Maps each voxel to the position of its label in labels, so region r is labels[r]. Voxels
// labelled 0, or with a label absent from labels, get -1. If labels repeats a value, emplace keeps
// its first position.
std::vector<int32_t> region_index(const Mask& mask, const std::vector<int>& labels)
{
    std::unordered_map<int, int32_t> place;
    place.reserve(labels.size());
    for (std::size_t r = 0; r < labels.size(); ++r) place.emplace(labels[r], static_cast<int32_t>(r));
    std::vector<int32_t> index(mask.data.size(), -1);
    for (std::size_t i = 0; i < mask.data.size(); ++i) {
        const int label = static_cast<int>(mask.data[i]);
        if (label == 0) continue;
        const auto it = place.find(label);
        if (it != place.end()) index[i] = it->second;
    }
    return index;
}

// Index entries must be below regions. count is reset and filled as an out-parameter. Only the
// first min(index, values) voxels are used. A region with no voxels gets NaN. For example, values
// 1 and 3 in region 0 give count 2 and mean 2.
std::vector<double> region_means(const std::vector<int32_t>& index, std::size_t regions,
                                 const std::vector<double>& values, std::vector<long>& count)
{
    std::vector<double> sum(regions, 0.0);
    count.assign(regions, 0);
    const std::size_t n = std::min(index.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t r = index[i];
        if (r < 0) continue;
        sum[static_cast<std::size_t>(r)] += values[i];
        ++count[static_cast<std::size_t>(r)];
    }
    for (std::size_t r = 0; r < regions; ++r) sum[r] = count[r] ? sum[r] / count[r] : NAN;
    return sum;
}

std::vector<double> region_means(const Mask& mask, const std::vector<double>& values,
                                 const std::vector<int>& labels, std::vector<long>& count)
{
    // Builds the voxel index on each call, so callers averaging many frames over one mask can
    // reuse region_index with the other overload.
    return region_means(region_index(mask, labels), labels.size(), values, count);
}

Result<std::map<int, std::string>> read_label_names(const std::string& path)
{
    Result<sidecar::Table> t = sidecar::Table::read(path);
    if (!t) return t.error();
    Result<std::vector<std::optional<double>>> index = t->numbers("index");
    if (!index) return index.error();
    Result<std::vector<std::string>> names = t->texts("name");
    if (!names) return names.error();
    std::map<int, std::string> out;
    for (std::size_t i = 0; i < t->rows(); ++i) {
        const std::string line = path + ": line " + std::to_string(i + 2) + ": ";
        const std::optional<double> v = index.value()[i];
        // The index must be a whole number from 1 to 1e9. A missing cell is shown as n/a.
        if (!v || !(*v >= 1.0 && *v <= 1e9 && *v == std::floor(*v)))
            return Error{line + "index " + (v ? num(*v) : std::string("n/a")) + ", not a label above 0"};
        // A repeated index is an error rather than an overwrite.
        if (!out.emplace(static_cast<int>(*v), names.value()[i]).second)
            return Error{line + "index " + num(*v) + " twice"};
    }
    // A table with no rows yields an error instead of an empty map.
    if (out.empty()) return Error{path + ": no label"};
    return out;
}

} // namespace regions
