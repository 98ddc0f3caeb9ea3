// mkstudy DIR: writes an example ANALYZE study into DIR through the suite's
// own header writer, for demonstrations and interoperability tests.
//
// example.hdr/.img: one frame, 64 x 64 x 8 signed 16-bit voxels holding two
// smooth blobs; physical value = stored value x 0.01.
#include "analyze.h"
#include "console.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One volume to write: geometry, header texts, and the voxel values.
struct Volume {
    std::string name; // base name inside the directory
    int wid, hgt, planes;
    float cm_pix, cm_pln;
    int duration; // s
    double scale_div;
    std::vector<int16_t> voxels; // planes x rows x columns
};

// A smooth blob and a smaller, fainter one beside it.
Volume example_volume()
{
    Volume v{"example", 64, 64, 8, 0.2f, 0.425f, 300, 100.0, {}};
    v.voxels.reserve(static_cast<std::size_t>(v.wid) * v.hgt * v.planes);
    for (int z = 0; z < v.planes; ++z)
        for (int y = 0; y < v.hgt; ++y)
            for (int x = 0; x < v.wid; ++x) {
                const double r1 = (std::pow(x - 30.0, 2) + std::pow(y - 32.0, 2)) / (2 * 9.0 * 9.0) +
                                  std::pow(z - 3.5, 2) / (2 * 2.5 * 2.5);
                const double r2 = (std::pow(x - 48.0, 2) + std::pow(y - 20.0, 2)) / (2 * 4.0 * 4.0) +
                                  std::pow(z - 5.0, 2) / (2 * 1.5 * 1.5);
                const double value = 20000.0 * std::exp(-r1) + 6000.0 * std::exp(-r2) + 100.0;
                v.voxels.push_back(static_cast<int16_t>(std::lround(value)));
            }
    return v;
}

// Writes dir/<name>.img and dir/<name>.hdr; 0, or -1 after a message.
int write_volume(const std::string& dir, const Volume& v)
{
    const std::string img = dir + "/" + v.name + ".img";
    std::vector<unsigned char> raw(v.voxels.size() * sizeof(int16_t));
    std::memcpy(raw.data(), v.voxels.data(), raw.size());
    std::FILE* f = std::fopen(img.c_str(), "wb");
    if (!f) {
        sys_err(img.c_str());
        return -1;
    }
    const bool written = std::fwrite(raw.data(), 1, raw.size(), f) == raw.size();
    if (std::fclose(f) != 0 || !written) {
        sys_err(img.c_str());
        return -1;
    }

    int16_t lo = v.voxels.front(), hi = v.voxels.front();
    for (int16_t s : v.voxels) {
        if (s < lo) lo = s;
        if (s > hi) hi = s;
    }
    imhdr.Wid = v.wid;
    imhdr.Hgt = v.hgt;
    imhdr.DatSiz = 2;
    imhdr.CmPix = v.cm_pix;
    imhdr.ScnTim = v.duration;
    set_text(imhdr.Asn, "240115");
    set_text(imhdr.Tim, "00:00:00");

    NewHdr h;
    h.path = dir + "/" + v.name + ".hdr";
    h.planes = v.planes;
    h.plane_cm = v.cm_pln;
    h.scale_div = v.scale_div;
    h.glmax = hi;
    h.glmin = lo;
    h.db_name = "EXAMPLE";
    h.descrip = "Example study: two smooth blobs";
    h.patient_id = "example";
    return w_headinfo(h);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || is_help(argv[1])) {
        std::printf("usage: mkstudy DIR\n"
                    "  writes DIR/example.hdr and DIR/example.img, an example study\n");
        return argc == 2 ? 0 : -1;
    }
    if (write_volume(argv[1], example_volume()) != 0) fatal("mkstudy: example study not written");
    std::printf("%s/example.hdr written\n", argv[1]);
    return 0;
}
