// petexport: a map made by kinmap or refmap (an ANALYZE pair of 8-bit,
// 16-bit or float values) as a NIfTI-1 float32 image in physical units,
// with a JSON sidecar that says what the map is, so that other software
// reads the values as they are meant.
#include "analyze.h"
#include "analyze_io.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "filemove.h"
#include "imageinfo.h"
#include "mapcode.h"
#include "nifti.h"
#include "quantity.h"
#include "sidecar.h"
#include "textutil.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

const char* const kUsage =
    "usage: petexport <map> [--like image.nii[.gz]] [--out FILE.nii.gz] [--gdmin N]\n"
    "  Writes a kinmap or refmap map (ANALYZE) as NIfTI-1 float32 in its units,\n"
    "  with a JSON sidecar saying what it holds (and the map's <map>.prov.json).\n"
    "  --like   the NIfTI image the study came from: its sform and qform place\n"
    "           the map (same dimensions and voxel sizes)\n"
    "  --out    the output name (default: <map>.nii.gz in the current directory)\n"
    "  --gdmin  an 8-bit refmap map's GDmin as refmap printed it\n";

// Command-line errors end with 251, like the other programs; a map that
// cannot be exported with 255. Nothing is written in either case.
[[noreturn]] void refuse_args(const std::string& msg)
{
    throw status_error(251, "petexport: " + msg + "\n" + kUsage);
}

[[noreturn]] void refuse(const std::string& msg) { throw status_error(255, "petexport: " + msg + "\n"); }

// The map's base name: the argument less a ".hdr" or ".img" ending.
std::string map_base(const std::string& arg)
{
    if (ends_with(arg, ".hdr") || ends_with(arg, ".img")) return arg.substr(0, arg.size() - 4);
    return arg;
}

std::string form_name(VoxelType t)
{
    switch (t) {
    case VoxelType::u8: return "8-bit";
    case VoxelType::i16: return "16-bit";
    case VoxelType::i32: return "32-bit";
    case VoxelType::f32: return "float";
    case VoxelType::f64: return "double";
    }
    return "unknown";
}

// A transform a reader can place voxels by: numbers throughout and no
// axis of length 0 (a NaN or all-zero sform is not one).
bool usable(const Affine& a)
{
    for (const auto& row : a)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    return std::isfinite(det) && det != 0.0;
}

// Voxel sizes (mm) a transform gives: the lengths of its columns.
std::array<double, 3> column_sizes(const Affine& a)
{
    std::array<double, 3> mm{};
    for (int c = 0; c < 3; ++c) mm[c] = std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]);
    return mm;
}

bool same_sizes(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(a[i] - b[i]) <= 1e-3 * std::max(1.0, std::fabs(b[i])))) return false;
    return true;
}

std::string sizes_text(const std::array<double, 3>& mm)
{
    char t[96];
    std::snprintf(t, sizeof t, "%g x %g x %g mm", mm[0], mm[1], mm[2]);
    return t;
}

// The value part of a JSON text field, escaped as the sidecar writer escapes.
std::string json_string(const std::string& text)
{
    const std::string obj = sidecar::json_text({{"v", text}});
    const std::size_t from = obj.find('"', obj.find(':')), to = obj.rfind('"');
    if (from == std::string::npos || to == std::string::npos || to < from) return "\"\"";
    return std::string(obj.begin() + static_cast<std::ptrdiff_t>(from), obj.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

// The fields, then further fields whose values are JSON texts of their own
// (an array, an object read from a file), as one JSON object.
std::string sidecar_text(const std::vector<sidecar::Field>& fields,
                         const std::vector<std::pair<std::string, std::string>>& raw)
{
    std::string text = sidecar::json_text(fields);
    const std::size_t close = text.rfind('}');
    std::string more;
    for (const auto& [name, value] : raw) more += ",\n  " + json_string(name) + ": " + value;
    std::size_t end = close;
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
    return text.substr(0, end) + more + "\n}\n";
}

// The provenance its program wrote beside a --float map, checked against
// what the map's header tells: a file written for another map (an earlier
// run's, left beside a map made since) must not describe this one.
std::optional<std::string> provenance(const std::string& base, const MapQuantity& q, VoxelType type)
{
    const std::string path = base + ".prov.json";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    Result<std::string> text = sidecar::read_text(path);
    if (!text) refuse(text.error().message);
    Result<sidecar::JsonObject> prov = sidecar::JsonObject::parse(text.value(), path);
    if (!prov) refuse(prov.error().message);
    if (type != VoxelType::f32)
        refuse(path + ": provenance of a --float map beside a map of " + form_name(type) +
               " values: it was written for another map");
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // The program by name; the form only as textbook or not, however the
    // provenance spells the other.
    auto agrees = [&](const char* field, const std::string& known, bool by_textbook) {
        if (!prov->has(field) || known == "unknown") return;
        Result<std::string> v = prov->text(field);
        if (!v) return;
        const bool same = by_textbook ? (lower(v.value()).find("textbook") != std::string::npos) ==
                                            (known == "textbook")
                                      : lower(v.value()) == known;
        if (!same)
            refuse(path + ": its " + field + " \"" + v.value() + "\" is not the map's (" + known +
                   "): it was written for another map");
    };
    agrees("Program", q.program, false);
    agrees("Form", q.form, true);
    std::string t = text.value();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc >= 2 && is_help(argv[1])) {
        std::printf("%s", kUsage);
        return 0;
    }
    std::string map, like, out;
    std::optional<int> gdmin;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--like" || a == "--out") {
            if (i + 1 >= argc) refuse_args(a + " needs a file name");
            (a == "--like" ? like : out) = argv[++i];
        } else if (a == "--gdmin") {
            char* end = nullptr;
            const long g = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 1;
            if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || g > 0 || g < -131070)
                refuse_args("--gdmin needs the run's GDmin as refmap printed it (a whole number, 0 or below)");
            gdmin = static_cast<int>(g);
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            refuse_args("unknown switch " + a);
        } else if (map.empty()) {
            map = a;
        } else {
            refuse_args("one map at a time: " + a);
        }
    }
    if (map.empty()) refuse_args("no map given");

    const std::string base = map_base(map);
    if (out.empty()) {
        std::string dir, name, sfx;
        split_path(base, dir, name, sfx);
        out = name + sfx + ".nii.gz";
    }
    if (!ends_with(out, ".nii") && !ends_with(out, ".nii.gz"))
        refuse_args("the output must be named .nii or .nii.gz: " + out);
    const std::string json_path = out.substr(0, out.size() - (ends_with(out, ".gz") ? 7 : 4)) + ".json";
    // No output may replace an input, nor the sidecar of the image whose
    // placement is copied (--out the same as --like).
    std::vector<std::string> inputs = {base + ".hdr", base + ".img"};
    if (!like.empty()) {
        inputs.push_back(like);
        const std::size_t cut = ends_with(like, ".nii.gz") ? 7 : ends_with(like, ".nii") ? 4 : 0;
        const std::string like_json = like.substr(0, like.size() - cut) + ".json";
        if (like_json != like) inputs.push_back(like_json);
    }
    for (const std::string& o : {out, json_path})
        for (const std::string& in : inputs)
            if (same_file(o, in))
                refuse_args("the output " + o + " would replace " + in +
                            ", which this run reads or keeps with it: choose another --out");

    const Result<dsr> header = read_analyze_header(base + ".hdr");
    if (!header) refuse(header.error().message);
    const dsr& h = header.value();
    Result<ImageInfo> info = info_from_analyze(h);
    if (!info) refuse(base + ".hdr: " + info.error().message);
    if (!std::isfinite(info->slope)) refuse(base + ".hdr: scale factor (funused1) not a number");
    const MapQuantity kind = map_quantity_of(base, h);
    const bool refmap_bytes = kind.program == "refmap" && info->type == VoxelType::u8;

    double offset = 0.0;
    std::string offset_note;
    if (refmap_bytes) {
        // refmap keeps GDmin only through the header's three values; when they
        // allow more than one, the GDmin it printed ("GDmin=...") is asked for.
        const mapcode::ByteHeader bh{h.dime.funused1, h.dime.glmax, h.dime.glmin};
        const mapcode::GdminCandidates o = mapcode::gdmin_candidates(bh);
        char text[320];
        if (o.count == 0) {
            std::snprintf(text, sizeof text, "%s.hdr: its glmin %d, glmax %d and funused1 %g are not those refmap writes",
                          base.c_str(), h.dime.glmin, h.dime.glmax, static_cast<double>(h.dime.funused1));
            refuse(text);
        }
        if (gdmin && !mapcode::gdmin_fits(bh, *gdmin)) {
            std::snprintf(text, sizeof text, "%s.hdr: GDmin=%d is not that of this map (its header allows %d to %d)",
                          base.c_str(), *gdmin, o.lo, o.hi);
            refuse(text);
        }
        // refmap's GDmin starts at 0 and goes below only with a negative
        // slope. A header that allows 0 (glmin 0, the common map of no
        // negative slope) is taken at 0: the other offsets it allows lie
        // within half a byte step of it, inside the map's own rounding.
        const bool zero = !gdmin && o.count > 1 && o.hi == 0;
        if (!gdmin && o.count > 1 && !zero) {
            std::snprintf(text, sizeof text,
                          "%s.hdr: an 8-bit refmap map whose offset the header gives only as one of %d values "
                          "(%g to %g); give the run's GDmin as refmap printed it (--gdmin), or make the map "
                          "with refmap --float",
                          base.c_str(), o.count, o.lo / 1000.0, o.hi / 1000.0);
            refuse(text);
        }
        offset = (gdmin ? *gdmin : zero ? 0 : o.lo) / 1000.0;
        if (zero) {
            std::snprintf(text, sizeof text,
                          "GDmin 0 taken (no negative slope); the header allows down to %d, within half a byte step",
                          o.lo);
            offset_note = text;
        }
    } else if (gdmin) {
        refuse_args("--gdmin belongs to 8-bit refmap maps only");
    }
    const std::optional<std::string> prov = provenance(base, kind, info->type);

    Volume v;
    v.info = info.value();
    nifti::WriteOptions opt;
    opt.descrip = kind.program + " " + (kind.method == "unknown" ? "map (method not recorded)" : kind.method) +
                  " " + form_name(info->type);
    std::string placement = "none (voxel sizes only)";
    if (!like.empty()) {
        Result<nifti::Image> src = nifti::read(like);
        if (!src) refuse(src.error().message);
        const nifti::Image& im = src.value();
        if (im.volume.info.dim[0] != v.info.dim[0] || im.volume.info.dim[1] != v.info.dim[1] ||
            im.volume.info.dim[2] != v.info.dim[2])
            refuse(like + ": its grid " + std::to_string(im.volume.info.dim[0]) + " x " +
                   std::to_string(im.volume.info.dim[1]) + " x " + std::to_string(im.volume.info.dim[2]) +
                   " is not the map's " + std::to_string(v.info.dim[0]) + " x " + std::to_string(v.info.dim[1]) +
                   " x " + std::to_string(v.info.dim[2]));
        // A transform that is not a number or has an axis of no length places
        // nothing: it is left out (code 0), and the map placed by the other
        // alone, or by neither, as an image without transforms places it.
        const bool sform_ok = im.sform && usable(*im.sform);
        const bool qform_ok = im.qform && usable(*im.qform);
        if (im.sform && !sform_ok)
            std::printf("petexport: %s: its sform places nothing (not numbers, or an axis of no length): left out; "
                        "%s\n",
                        like.c_str(), qform_ok ? "its qform alone is copied" : "the map is not placed");
        if (im.qform && !qform_ok)
            std::printf("petexport: %s: its qform places nothing (not numbers, or an axis of no length): left out; "
                        "%s\n",
                        like.c_str(), sform_ok ? "its sform alone is copied" : "the map is not placed");
        // The voxels must be the map's: its own pixdim and those of each transform.
        const std::array<double, 3> map_mm = v.info.voxel_mm;
        std::vector<std::pair<const char*, std::array<double, 3>>> sizes = {{"voxel sizes", im.volume.info.voxel_mm}};
        if (sform_ok) sizes.push_back({"sform's voxels", column_sizes(*im.sform)});
        if (qform_ok) sizes.push_back({"qform's voxels", column_sizes(*im.qform)});
        for (const auto& [what, mm] : sizes)
            if (!same_sizes(mm, map_mm))
                refuse(like + ": its " + what + " " + sizes_text(mm) + " are not the map's " + sizes_text(map_mm));
        opt.sform = sform_ok ? im.sform : std::nullopt;
        opt.sform_code = sform_ok ? im.sform_code : 0;
        opt.qform = qform_ok ? im.qform : std::nullopt;
        opt.qform_code = qform_ok ? im.qform_code : 0;
        if (sform_ok || qform_ok)
            placement = std::string(sform_ok ? "sform" : "") + (sform_ok && qform_ok ? " and " : "") +
                        (qform_ok ? "qform" : "") + " of " + like;
        else
            placement = "none: " + like + " has no usable sform or qform (voxel sizes only)";
    }
    Result<std::vector<float>> values = read_analyze_values<float>(base + ".img", v.info, v.info.dim[3]);
    if (!values) refuse(values.error().message);
    v.data = std::move(values.value());
    if (offset != 0.0)
        for (float& x : v.data) x = static_cast<float>(x + offset);

    std::vector<sidecar::Field> fields = {
        {"Description", std::string(kind.program == "unknown" ? "A map" : "A " + kind.program + " map") +
                            (kind.method == "unknown" ? "" : " (" + kind.method + ")") + " of " +
                            (kind.quantity == "unknown" ? "values whose quantity its header does not tell"
                                                        : kind.quantity + " in " + kind.units) +
                            ", exported from its ANALYZE pair as stored value x SuiteStoredScale + Offset"},
        {"Quantity", kind.quantity},
        {"Units", kind.units},
        {"Program", kind.program},
        {"Method", kind.method},
        {"Form", kind.form},
        {"StoredForm", form_name(info->type)},
        {"SuiteStoredScale", info->slope},
        {"Offset", offset},
        {"SourceMap", base},
        {"Placement", placement},
        {"SuiteVersion", std::string(SUITE_VERSION)},
    };
    if (!offset_note.empty()) fields.push_back({"OffsetNote", offset_note});
    std::vector<std::string> source_files = {base + ".img", base + ".hdr"};
    if (prov) source_files.push_back(base + ".prov.json");
    if (!like.empty()) source_files.push_back(like);
    std::string sources;
    for (const std::string& f : source_files) sources.append(sources.empty() ? "[" : ", ").append(json_string(f));
    sources.append("]");
    std::vector<std::pair<std::string, std::string>> raw = {{"Sources", sources}};
    if (prov) raw.push_back({"Provenance", *prov});
    // The image and its sidecar go into place together (FileSet): a stop on
    // the way leaves both as they were, or both new.
    FileSet set(out);
    if (const Status r = set.recover(); !r) refuse(r.error().message);
    if (const Status r = set.open(); !r) refuse(r.error().message);
    const std::string image_file = set.place(out);
    if (image_file.empty()) refuse("cannot write " + out);
    const Status s = nifti::write(image_file, v, opt);
    if (!s) refuse(s.error().message); // the set's files go with the run
    OutFile* json = set.add(json_path);
    if (!json) refuse("cannot write " + json_path);
    if (!json->write_text(sidecar_text(fields, raw))) refuse("cannot write " + json_path);
    if (const Status r = set.commit(); !r) refuse(r.error().message);
    if (!offset_note.empty()) std::printf("petexport: %s.hdr: %s\n", base.c_str(), offset_note.c_str());
    std::printf("petexport: %s -> %s (%s %s, %s) and %s\n", base.c_str(), out.c_str(), kind.program.c_str(),
                kind.quantity.c_str(), kind.units.c_str(), json_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, {.out_of_memory = "petexport: the map is too large to hold in memory"}, program);
}
