// anapng NAME[.hdr|.img] PICTURE.png [-p PLANE] [-c grey|hot|rainbow]
//        [-w LOW HIGH] [-b] [-z ZOOM]
// Writes one plane of an ANALYZE volume as a PNG picture, so that a result can
// be looked at without other software. Values are stored value x funused1;
// the window is given with -w or taken from the plane (0 to its largest
// value). The picture is written by libpng.
#include "analyze.h"
#include "console.h"
#include "fileio.h"
#include "pngmap.h"
#include "textutil.h"

#include <png.h>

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

// Writes the picture as an 8-bit RGB PNG to an open stream; false after a
// message. libpng reports its errors by a long jump back to here; no object
// with a destructor is created between the jump's set-up and its target.
bool write_png(std::FILE* f, const pngmap::Picture& pic)
{
    std::vector<png_bytep> rows(static_cast<std::size_t>(pic.height));
    for (int y = 0; y < pic.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(&pic.rgb[static_cast<std::size_t>(y) * pic.width * 3]);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool number(const char* text, double& v)
{
    char* end = nullptr;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && v - v == 0.0;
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
    int plane = 0, zoom = 2;
    bool bar = false, own_window = false;
    pngmap::Window window;
    pngmap::ColourMap map = pngmap::ColourMap::grey;
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        double v = 0.0;
        if (opt == "-p" && i + 1 < argc && number(argv[i + 1], v) && v >= 1 && v <= 32767) {
            plane = static_cast<int>(v);
            ++i;
        } else if (opt == "-z" && i + 1 < argc && number(argv[i + 1], v) && v >= 1 && v <= 16) {
            zoom = static_cast<int>(v);
            ++i;
        } else if (opt == "-c" && i + 1 < argc && pngmap::parse_colour_map(argv[i + 1], map)) {
            ++i;
        } else if (opt == "-w" && i + 2 < argc && number(argv[i + 1], window.low) &&
                   number(argv[i + 2], window.high) && window.high > window.low) {
            own_window = true;
            i += 2;
        } else if (opt == "-b") {
            bar = true;
        } else {
            std::printf("anapng: invalid option or value: %s\n", argv[i]);
            usage();
            return -1;
        }
    }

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
    if (!own_window) window = pngmap::auto_window(values);
    const pngmap::Picture pic = pngmap::render(values, imhdr.Wid, imhdr.Hgt, window, map, zoom, bar);

    OutFile out;
    if (!out.open(out_path)) fatal("");
    if (!write_png(out.stream(), pic)) {
        std::printf("anapng: the PNG library failed to write %s\n", out_path.c_str());
        fatal("");
    }
    if (!out.commit()) fatal("");
    std::printf("%s: plane %d of %d, window %g to %g, %d x %d pixels\n", out_path.c_str(), plane, planes, window.low,
                window.high, pic.width, pic.height);
    return 0;
}
