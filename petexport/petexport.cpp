// petexport: a map made by kinmap or refmap (an ANALYZE pair of 8-bit,
// 16-bit or float values) as a NIfTI-1 float32 image in physical units,
// with a JSON sidecar that says what the map is, so that other software
// reads the values as they are meant.
#include "analyze.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "filemove.h"
#include "imageinfo.h"
#include "logan.h"
#include "nifti.h"
#include "sidecar.h"
#include "textutil.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const kUsage = "usage: petexport <map> [--like image.nii[.gz]] [--out FILE.nii.gz] [--gdmin N]\n";

// Command-line errors end with 251, like the other programs; a map that
// cannot be exported with 255. Nothing is written in either case.
[[noreturn]] void refuse_args(const std::string& msg)
{
    std::printf("petexport: %s\n%s", msg.c_str(), kUsage);
    std::exit(251);
}

[[noreturn]] void refuse(const std::string& msg)
{
    std::printf("petexport: %s\n", msg.c_str());
    std::exit(255);
}

bool ends_with(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The map's base name: the argument less a ".hdr" or ".img" ending.
std::string map_base(const std::string& arg)
{
    if (ends_with(arg, ".hdr") || ends_with(arg, ".img")) return arg.substr(0, arg.size() - 4);
    return arg;
}

// What a map is, told by the names its program gives it (refmap:
// "<study>F_dvr", "<study>F_ki"; kinmap: "f<study>") and by the method a
// float map names in its description.
struct MapKind {
    std::string program = "unknown";
    std::string method = "unknown";
    std::string quantity = "unknown";
    std::string units = "unknown";
    bool refmap_bytes = false; // 8-bit refmap map: its values start at GDmin / 1000
};

MapKind map_kind(const std::string& base, const dsr& h, VoxelType type)
{
    std::string dir, name, sfx;
    split_path(base, dir, name, sfx);
    name += sfx;
    MapKind k;
    const std::string descrip(h.hist.descrip, strnlen(h.hist.descrip, sizeof h.hist.descrip));
    if (ends_with(name, "F_dvr")) {
        k.program = "refmap";
        k.method = "Logan reference-tissue plot";
        k.quantity = "DVR";
        k.units = "unitless";
    } else if (ends_with(name, "F_ki")) {
        k.program = "refmap";
        k.method = "Patlak reference-tissue plot";
        k.quantity = "Ki";
        k.units = "1/min";
    } else if (!name.empty() && name[0] == 'f') {
        k.program = "kinmap";
        // A float map names its method; a byte or 16-bit map does not.
        if (descrip.find("kinmap 7a") != std::string::npos) {
            k.method = "Patlak 7a";
            k.quantity = "MRGlu";
            k.units = "mg/100g/min";
        } else if (descrip.find("kinmap 7b") != std::string::npos) {
            k.method = "Patlak 7b";
            k.quantity = "uptake constant";
            k.units = "uL/g/min";
        } else if (descrip.find("kinmap 3") != std::string::npos) {
            k.method = "rCMRG";
            k.quantity = "rCMRG";
            k.units = "mg/100g/min";
        }
    }
    k.refmap_bytes = k.program == "refmap" && type == VoxelType::u8;
    return k;
}

// refmap stores an 8-bit map as byte x funused1 + GDmin / 1000 and keeps
// GDmin only through glmin = trunc(GDmin x 255 / (GDmax - GDmin) + 0.5).
// The span GDmax - GDmin comes back whole from funused1; every GDmin (a
// whole number, at most 0, with GDmax at least 0) that gives the header's
// three values is a candidate. One candidate: its offset; none or several:
// the offset cannot be told from the header, and the GDmin refmap printed
// for the run ("GDmin=...") is asked for (--gdmin), checked against it.
struct Offset {
    int candidates = 0;
    int lo = 0, hi = 0; // GDmin of the first and last candidate
};

// The span GDmax - GDmin that funused1 gives, or -1 for one refmap cannot write.
int refmap_span(const dsr& h)
{
    const double span = std::round(static_cast<double>(h.dime.funused1) * 255000.0);
    return span >= 0.0 && span <= 131070.0 ? static_cast<int>(span) : -1;
}

// True when GDmin g gives the header's three values.
bool gdmin_fits(const dsr& h, int g)
{
    const int d = refmap_span(h);
    if (d < 0 || g > 0 || g < -d) return false;
    const refmap::OutHeader oh = refmap::out_header(g, g + d);
    return oh.glmax == h.dime.glmax && oh.glmin == h.dime.glmin && static_cast<float>(oh.scale) == h.dime.funused1;
}

Offset refmap_offset(const dsr& h)
{
    Offset o;
    for (int g = -refmap_span(h); g <= 0; ++g)
        if (gdmin_fits(h, g)) {
            if (o.candidates++ == 0) o.lo = g;
            o.hi = g;
        }
    return o;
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

// The stored values of the map's image, as physical values (x slope).
std::vector<float> read_values(const std::string& path, const ImageInfo& info)
{
    const std::size_t n = info.voxels();
    const std::size_t bytes = static_cast<std::size_t>(voxel_bytes(info.type));
    std::FILE* f = fopen_input(path, "rb");
    if (!f) refuse(path + ": cannot open: " + std::strerror(errno));
    std::vector<unsigned char> raw;
    try {
        raw.resize(n * bytes);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        refuse(path + ": too large to hold in memory");
    }
    const std::size_t got = std::fread(raw.data(), 1, raw.size(), f);
    std::fclose(f);
    if (got != raw.size())
        refuse(path + " holds " + std::to_string(got) + " bytes, fewer than the " + std::to_string(raw.size()) +
               " of its header");
    std::vector<float> v(n);
    const double slope = info.slope;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = raw.data() + i * bytes;
        double s = 0.0;
        switch (info.type) {
        case VoxelType::u8: s = *p; break;
        case VoxelType::i16: { int16_t x; std::memcpy(&x, p, 2); s = x; break; }
        case VoxelType::i32: { int32_t x; std::memcpy(&x, p, 4); s = x; break; }
        case VoxelType::f32: { float x; std::memcpy(&x, p, 4); s = x; break; }
        case VoxelType::f64: { double x; std::memcpy(&x, p, 8); s = x; break; }
        }
        v[i] = static_cast<float>(s * slope);
    }
    return v;
}

int program(int argc, char** argv, const std::vector<bool>&)
{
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

    run_frames = 1;
    dsr h;
    if (r_framehdr(base, 1, h) < 0) refuse(base + ".hdr: not a readable map header");
    Result<ImageInfo> info = info_from_analyze(h);
    if (!info) refuse(base + ".hdr: " + info.error().message);
    if (!std::isfinite(info->slope)) refuse(base + ".hdr: scale factor (funused1) not a number");
    const MapKind kind = map_kind(base, h, info->type);

    double offset = 0.0;
    if (kind.refmap_bytes) {
        const Offset o = refmap_offset(h);
        char text[320];
        if (o.candidates == 0) {
            std::snprintf(text, sizeof text, "%s.hdr: its glmin %d, glmax %d and funused1 %g are not those refmap writes",
                          base.c_str(), h.dime.glmin, h.dime.glmax, static_cast<double>(h.dime.funused1));
            refuse(text);
        }
        if (gdmin && !gdmin_fits(h, *gdmin)) {
            std::snprintf(text, sizeof text, "%s.hdr: GDmin=%d is not that of this map (its header allows %d to %d)",
                          base.c_str(), *gdmin, o.lo, o.hi);
            refuse(text);
        }
        if (!gdmin && o.candidates > 1) {
            std::snprintf(text, sizeof text,
                          "%s.hdr: an 8-bit refmap map whose offset the header gives only as one of %d values "
                          "(%g to %g); give the run's GDmin as refmap printed it (--gdmin), or make the map "
                          "with refmap --float",
                          base.c_str(), o.candidates, o.lo / 1000.0, o.hi / 1000.0);
            refuse(text);
        }
        offset = (gdmin ? *gdmin : o.lo) / 1000.0;
    } else if (gdmin) {
        refuse_args("--gdmin belongs to 8-bit refmap maps only");
    }

    Volume v;
    v.info = info.value();
    v.data = read_values(base + ".img", v.info);
    if (offset != 0.0)
        for (float& x : v.data) x = static_cast<float>(x + offset);

    nifti::WriteOptions opt;
    opt.descrip = kind.program + " " + (kind.method == "unknown" ? "map (method not recorded)" : kind.method) +
                  " " + form_name(info->type);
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
        opt.sform = im.sform;
        opt.sform_code = im.sform_code;
        opt.qform = im.qform;
        opt.qform_code = im.qform_code;
    }

    const std::vector<sidecar::Field> fields = {
        {"Quantity", kind.quantity},
        {"Units", kind.units},
        {"Program", kind.program},
        {"Method", kind.method},
        {"StoredForm", form_name(info->type)},
        {"ScaleFactor", info->slope},
        {"Offset", offset},
        {"SourceMap", base},
        {"SuiteVersion", std::string(SUITE_VERSION)},
    };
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
    const std::string text = sidecar::json_text(fields);
    const bool put = std::fwrite(text.data(), 1, text.size(), json->stream()) == text.size();
    if (!json->finish() || !put) refuse("cannot write " + json_path);
    if (const Status r = set.commit(); !r) refuse(r.error().message);
    std::printf("petexport: %s -> %s (%s %s, %s) and %s\n", base.c_str(), out.c_str(), kind.program.c_str(),
                kind.quantity.c_str(), kind.units.c_str(), json_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
