// Picture files: PNG through libpng (the plain picture, byte for byte as
// before), SVG and PDF through a canvas.
#include "plot.h"

#include "fileio.h"

#include <png.h>

#include <cctype>

namespace plot {

namespace {

// Writes the picture as an 8-bit RGB PNG to an open stream; false when
// libpng fails. libpng reports its errors by a long jump back to here; no
// object with a destructor is created between the jump's set-up and its target.
bool write_png(std::FILE* f, const Picture& pic)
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

} // namespace

std::optional<PictureFormat> picture_format(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return PictureFormat::png;
    if (ext == "svg") return PictureFormat::svg;
    if (ext == "pdf") return PictureFormat::pdf;
    return std::nullopt;
}

Status write_picture(OutFile& out, const Picture& pic, PictureFormat format)
{
    switch (format) {
    case PictureFormat::png:
        if (write_png(out.stream(), pic)) return ok_status();
        return Error{"the PNG library failed to write " + out.target()};
    case PictureFormat::svg:
    case PictureFormat::pdf: {
        Canvas c(pic.width, pic.height);
        c.picture(pic, 0, 0);
        return c.write(out, format);
    }
    }
    return Error{"no writer for the picture format of " + out.target()};
}

} // namespace plot
