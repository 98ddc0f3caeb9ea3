// anapng NAME[.hdr|.img] PICTURE.png [-p PLANE] [-c grey|hot|rainbow]
//        [-w LOW HIGH] [-b] [-z ZOOM] [-m COUNT] [-q QUANTITY]
// Writes one plane of an ANALYZE volume as a PNG picture, so that a result can
// be looked at without other software. Values are stored value x funused1;
// the window is given with -w or taken from the plane (0 to its largest
// value). With -b or -m the picture is a figure: title, the plane or a grid
// of planes, and a numbered colour bar with the map's quantity and units.
// The plot adapter draws and writes the picture.
#include "analyze.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "mapfigure.h"
#include "plot.h"
#include "quantity.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::printf("usage: anapng NAME[.hdr|.img] PICTURE.png [-p PLANE] [-c grey|hot|rainbow]\n"
                "              [-w LOW HIGH] [-b] [-z ZOOM] [-m COUNT] [-q QUANTITY]\n"
                "  -p  plane, from 1 (default: the middle plane)\n"
                "  -c  colour map (default grey)\n"
                "  -w  display window in the image's units (stored value x funused1);\n"
                "      default: from 0 (or the plane's smallest value) to its largest\n"
                "  -b  figure: title, numbered colour bar with quantity and units, window\n"
                "  -z  enlargement, 1 to 16 (default 2)\n"
                "  -m  montage of COUNT evenly spaced planes under one colour bar\n"
                "  -q  quantity of the colour bar: rcmrg, 7a, 7b, dvr, ki, activity or\n"
                "      any text (default: from the header and the name)\n"
                "  A name ending in .svg or .pdf gets an SVG or PDF picture.\n");
}

bool number(const char* text, double& v)
{
    char* end = nullptr;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && v - v == 0.0;
}

struct Options {
    int plane = 0, zoom = 2, montage = 0;
    bool bar = false, own_window = false;
    plot::Window window;
    plot::ColourMap map = plot::ColourMap::grey;
    std::string quantity;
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
    {"-m", 1,
     [](Options& o, char** v) {
         double x = 0.0;
         if (!number(v[0], x) || x < 1 || x > 1024 || x != std::floor(x)) return false;
         o.montage = static_cast<int>(x);
         return true;
     }},
    {"-q", 1,
     [](Options& o, char** v) {
         o.quantity = v[0];
         return !o.quantity.empty();
     }},
};

// COUNT planes of 1..planes, evenly spaced from the first to the last.
std::vector<int> montage_planes(int count, int planes)
{
    std::vector<int> list;
    if (count == 1) return {(planes + 1) / 2};
    for (int i = 0; i < count; ++i)
        list.push_back(1 + static_cast<int>(std::lround(static_cast<double>(i) * (planes - 1) / (count - 1))));
    return list;
}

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

int program(int argc, char** argv, const std::vector<bool>&)
{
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
    if (opt.montage > 0 && opt.plane > 0) {
        std::printf("anapng: -p and -m exclude each other\n");
        usage();
        return -1;
    }
    const int zoom = opt.zoom;
    const bool figure = opt.bar || opt.montage > 0;

    run_frames = 1;
    if (r_headinfo(base, 1, false) != 0) fatal("anapng: cannot read the header");
    const dsr header = Ahdr;
    const int planes = Ahdr.dime.dim[3];
    if (imhdr.Wid <= 0 || imhdr.Hgt <= 0 || planes <= 0) fatal("anapng: the header gives no image size");
    // A scale that is not a number would draw every voxel as nothing.
    if (!std::isfinite(header.dime.funused1)) {
        std::printf("anapng: %s.hdr: scale factor (funused1) %g\n", base.c_str(), static_cast<double>(header.dime.funused1));
        fatal("");
    }
    const int count = std::max(opt.montage, 1);
    const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int rows = (count + cols - 1) / cols;
    if (static_cast<long long>(imhdr.Wid) * zoom * cols > 16384 ||
        static_cast<long long>(imhdr.Hgt) * zoom * rows > 16384)
        fatal("anapng: picture larger than 16384 pixels; choose a smaller -z");
    std::vector<int> numbers;
    if (opt.montage > 0) {
        if (opt.montage > planes) {
            std::printf("anapng: -m %d asks for more planes than the volume's %d\n", opt.montage, planes);
            fatal("");
        }
        numbers = montage_planes(opt.montage, planes);
    } else {
        numbers = {opt.plane == 0 ? (planes + 1) / 2 : opt.plane};
        if (numbers[0] > planes) {
            std::printf("anapng: plane %d asked for, the volume has %d\n", numbers[0], planes);
            fatal("");
        }
    }

    // All planes are read first: the window of a montage is the range of all
    // of them, so that one colour means one value throughout. The image file
    // must hold the planes asked for before anything is sized by the header.
    const std::size_t size = static_cast<std::size_t>(imhdr.Wid) * imhdr.Hgt;
    {
        const std::string img = base + ".img";
        const InputFile in{img};
        const auto need = static_cast<unsigned long long>(size) * static_cast<unsigned long long>(numbers.back()) *
                          static_cast<unsigned long long>(std::max(header.dime.bitpix / 8, 1));
        if (in.ok() && static_cast<unsigned long long>(in.size()) < need) {
            std::printf("anapng: %s holds %lld bytes, fewer than the %llu of planes 1 to %d\n", img.c_str(), in.size(),
                        need, numbers.back());
            fatal("");
        }
    }
    std::vector<double> values;
    values.reserve(size * numbers.size());
    for (int p : numbers) {
        // The plane reader turns the descriptor to its 16-bit copy: each
        // plane is read from the header's own description.
        if (p != numbers.front() && r_headinfo(base, 1, false) != 0) fatal("anapng: cannot read the header");
        if (r_anazn(base, p - 1, 1) != 0) fatal("anapng: cannot read the plane");
        for (std::size_t i = 0; i < size; ++i) values.push_back(img_buf[i] * plane_scale);
    }
    const plot::Window window = opt.own_window ? opt.window : plot::auto_window(values);
    std::vector<plot::Picture> panels;
    for (std::size_t k = 0; k < numbers.size(); ++k)
        panels.push_back(plot::render(std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(k * size),
                                                          values.begin() + static_cast<std::ptrdiff_t>((k + 1) * size)),
                                      imhdr.Wid, imhdr.Hgt, window, opt.map, zoom, false));

    // Any other name gets a PNG picture, as it always has.
    const plot::PictureFormat format = plot::picture_format(out_path).value_or(plot::PictureFormat::png);
    std::string title = base_name(argv[1]);
    if (numbers.size() > 1)
        title += ", planes " + std::to_string(numbers.front()) + " to " + std::to_string(numbers.back()) + " (" +
                 std::to_string(numbers.size()) + " of " + std::to_string(planes) + ")";
    else
        title += ", plane " + std::to_string(numbers[0]) + " of " + std::to_string(planes);
    const std::string quantity = opt.quantity.empty() ? map_quantity(argv[1], header) : named_quantity(opt.quantity);
    std::unique_ptr<plot::Canvas> drawing;
    if (figure) {
        char window_text[128];
        std::snprintf(window_text, sizeof window_text, "window %g to %g (%s)", window.low, window.high,
                      opt.own_window ? "given" : "the planes' range");
        drawing = plot::draw_map_figure({panels, numbers, title, quantity, window_text, window, opt.map});
    }
    const int width = figure ? drawing->width() : panels[0].width;
    const int height = figure ? drawing->height() : panels[0].height;
    if (width > 16384 || height > 16384) fatal("anapng: picture larger than 16384 pixels; choose a smaller -z");

    OutFile out;
    if (!out.open(out_path)) fatal("");
    const Status written = figure ? drawing->write(out, format) : plot::write_picture(out, panels[0], format);
    if (!written) {
        std::printf("anapng: %s\n", written.error().message.c_str());
        fatal("");
    }
    if (!out.commit()) fatal("");
    if (numbers.size() > 1) {
        std::string list;
        for (int p : numbers) list += (list.empty() ? "" : ", ") + std::to_string(p);
        std::printf("%s: planes %s of %d, window %g to %g, %d x %d pixels\n", out_path.c_str(), list.c_str(), planes,
                    window.low, window.high, width, height);
    } else {
        std::printf("%s: plane %d of %d, window %g to %g, %d x %d pixels\n", out_path.c_str(), numbers[0], planes,
                    window.low, window.high, width, height);
    }
    return 0;
}

} // namespace

// anapng draws one volume a run; it takes no list batches.
int main(int argc, char** argv)
{
    return run_program(argc, argv, {.list = false, .out_of_memory = "anapng: not enough memory for the picture"},
                       program);
}
