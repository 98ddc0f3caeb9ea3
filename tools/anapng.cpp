// anapng NAME[.hdr|.img] PICTURE.png [-p PLANE] [-c grey|hot|rainbow]
//        [-w LOW HIGH] [-b] [-z ZOOM]
// Writes one plane of an ANALYZE volume as a PNG picture, so that a result can
// be looked at without other software. Values are stored value x funused1;
// the window is given with -w or taken from the plane (0 to its largest
// value). The plot adapter draws and writes the picture.
#include "analyze.h"
#include "console.h"
#include "fileio.h"
#include "plot.h"
#include "textutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::printf("usage: anapng NAME[.hdr|.img] PICTURE.png [-p PLANE] [-c grey|hot|rainbow]\n"
                "              [-w LOW HIGH] [-b] [-z ZOOM]\n"
                "  -p  plane, from 1 (default: the middle plane)\n"
                "  -c  colour map (default grey)\n"
                "  -w  display window in the image's units (stored value x funused1);\n"
                "      default: from 0 (or the plane's smallest value) to its largest\n"
                "  -b  colour bar beside the image, low at the bottom\n"
                "  -z  enlargement, 1 to 16 (default 2)\n");
}

bool number(const char* text, double& v)
{
    char* end = nullptr;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && v - v == 0.0;
}

struct Options {
    int plane = 0, zoom = 2;
    bool bar = false, own_window = false;
    plot::Window window;
    plot::ColourMap map = plot::ColourMap::grey;
};

// One option: its name, the number of values after it, and what it does with
// them; false when a value is not acceptable.
struct OptionDef {
    const char* name;
    int values;
    bool (*take)(Options& o, char** v);
};

const OptionDef option_table[] = {
    {"-p", 1,
     [](Options& o, char** v) {
         double x = 0.0;
         if (!number(v[0], x) || x < 1 || x > 32767) return false;
         o.plane = static_cast<int>(x);
         return true;
     }},
    {"-z", 1,
     [](Options& o, char** v) {
         double x = 0.0;
         if (!number(v[0], x) || x < 1 || x > 16) return false;
         o.zoom = static_cast<int>(x);
         return true;
     }},
    {"-c", 1, [](Options& o, char** v) { return plot::parse_colour_map(v[0], o.map); }},
    {"-w", 2,
     [](Options& o, char** v) {
         if (!number(v[0], o.window.low) || !number(v[1], o.window.high) || !(o.window.high > o.window.low))
             return false;
         o.own_window = true;
         return true;
     }},
    {"-b", 0,
     [](Options& o, char**) {
         o.bar = true;
         return true;
     }},
};

// Parses the options from argv[first] on; false after the message and usage.
bool parse_options(int argc, char** argv, int first, Options& o)
{
    for (int i = first; i < argc; ++i) {
        const OptionDef* def = nullptr;
        for (const auto& s : option_table)
            if (std::strcmp(argv[i], s.name) == 0) def = &s;
        if (!def || i + def->values >= argc || !def->take(o, argv + i + 1)) {
            std::printf("anapng: invalid option or value: %s\n", argv[i]);
            usage();
            return false;
        }
        i += def->values;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    safe_std_fds();
    guard_stdout();
    if (show_version(argc, argv)) return 0;
    if (argc >= 2 && is_help(argv[1])) {
        usage();
        return 0;
    }
    if (argc < 3) {
        usage();
        return -1;
    }
    const std::string base = cut_ext(argv[1]);
    const std::string out_path = argv[2];
    Options opt;
    if (!parse_options(argc, argv, 3, opt)) return -1;
    int plane = opt.plane;
    const int zoom = opt.zoom;
    plot::Window window = opt.window;

    run_frames = 1;
    if (r_headinfo(base, 1, false) != 0) fatal("anapng: cannot read the header");
    const int planes = Ahdr.dime.dim[3];
    if (imhdr.Wid <= 0 || imhdr.Hgt <= 0 || planes <= 0) fatal("anapng: the header gives no image size");
    if (static_cast<long long>(imhdr.Wid) * zoom > 16384 || static_cast<long long>(imhdr.Hgt) * zoom > 16384)
        fatal("anapng: picture larger than 16384 pixels; choose a smaller -z");
    if (plane == 0) plane = (planes + 1) / 2;
    if (plane > planes) {
        std::printf("anapng: plane %d asked for, the volume has %d\n", plane, planes);
        fatal("");
    }
    if (r_anazn(base, plane - 1, 1) != 0) fatal("anapng: cannot read the plane");

    const std::size_t count = static_cast<std::size_t>(imhdr.Wid) * imhdr.Hgt;
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = img_buf[i] * plane_scale;
    if (!opt.own_window) window = plot::auto_window(values);
    const plot::Picture pic = plot::render(values, imhdr.Wid, imhdr.Hgt, window, opt.map, zoom, opt.bar);

    OutFile out;
    if (!out.open(out_path)) fatal("");
    // Any name gets a PNG picture, as it always has.
    const Status written =
        plot::write_picture(out, pic, plot::picture_format(out_path).value_or(plot::PictureFormat::png));
    if (!written) {
        std::printf("anapng: %s\n", written.error().message.c_str());
        fatal("");
    }
    if (!out.commit()) fatal("");
    std::printf("%s: plane %d of %d, window %g to %g, %d x %d pixels\n", out_path.c_str(), plane, planes, window.low,
                window.high, pic.width, pic.height);
    return 0;
}
