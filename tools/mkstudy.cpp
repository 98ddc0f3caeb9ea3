// mkstudy DIR: writes an example ANALYZE study into DIR through the suite's
// own header writer, for demonstrations and interoperability tests.
//
// example.hdr/.img: one frame, 64 x 64 x 8 signed 16-bit voxels holding two
// smooth blobs; physical value = stored value x 0.01.
//
// dyn1..dyn6 .hdr/.img and dyn.blf: a dynamic FDG study for kinmap 7a, frames
// of 2, 8 and 4 x 10 min, 32 x 32 x 4 voxels. The tissue follows irreversible
// uptake, C(t) = Ki * integral of Cp + V * Cp(t), with Ki 0.04/min in a grey
// matter blob falling to 0.012/min at the edge of a disc of brain. dyn.blf
// holds the raw plasma curve; its first line gives the glucose level and the
// start of frame 3 (10 min), where the demonstration's frame range begins.
#include "analyze.h"
#include "console.h"
#include "driver.h"
#include "textutil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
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
    std::string descrip = "Example study: two smooth blobs";
    std::string start = "00:00:00"; // frame start after injection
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
    set_text(imhdr.Tim, v.start.c_str());

    NewHdr h;
    h.path = dir + "/" + v.name + ".hdr";
    h.planes = v.planes;
    h.plane_cm = v.cm_pln;
    h.scale_div = v.scale_div;
    h.glmax = hi;
    h.glmin = lo;
    h.db_name = "EXAMPLE";
    h.descrip = v.descrip;
    h.patient_id = v.name;
    return w_headinfo(h);
}

// The dynamic study's plasma input (per ml, time in min): a fast bolus and two
// clearance phases, 0 at injection.
double plasma(double t)
{
    return (851.1 * t - 21.88 - 20.81) * std::exp(-4.134 * t) + 21.88 * std::exp(-0.1191 * t) +
           20.81 * std::exp(-0.01043 * t);
}

constexpr int dyn_durations[] = {120, 480, 600, 600, 600, 600}; // s
constexpr double dyn_cpglu = 95.0;                                // mg/dl
constexpr double dyn_first = 10.0;                                // start of frame 3, min

// Frames dyn1..dyn6 of the dynamic study.
std::vector<Volume> dynamic_frames()
{
    const int wid = 32, hgt = 32, planes = 4;
    const double lambda = 0.693 / 109.7; // F-18 decay, 1/min
    // Per voxel Ki and plasma fraction V; 0 outside the brain disc.
    std::vector<double> ki, vb;
    for (int z = 0; z < planes; ++z)
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < wid; ++x) {
                const double dx = x - 15.5, dy = y - 15.5;
                const bool brain = dx * dx + dy * dy <= 13.0 * 13.0;
                const double blob = std::exp(-(std::pow(x - 12.0, 2) + std::pow(y - 14.0, 2)) / (2 * 4.0 * 4.0) -
                                             std::pow(z - 1.5, 2) / (2 * 1.5 * 1.5));
                ki.push_back(brain ? 0.012 + 0.028 * blob : 0.0);
                vb.push_back(brain ? 0.04 : 0.0);
            }

    // Frame means of the decay-uncorrected integral of Cp and of Cp, on a
    // fine grid.
    const double dt = 0.01;
    std::vector<Volume> frames;
    double t = 0.0, icp = 0.0;
    for (std::size_t f = 0; f < std::size(dyn_durations); ++f) {
        const int steps = dyn_durations[f] * 100 / 60;
        double mean_icp = 0.0, mean_cp = 0.0;
        for (int i = 0; i < steps; ++i, t += dt) {
            const double tm = t + dt / 2, w = std::exp(-lambda * tm) / steps;
            mean_icp += (icp + (plasma(t) + plasma(tm)) * dt / 4) * w;
            mean_cp += plasma(tm) * w;
            icp += (plasma(t) + plasma(t + dt)) * dt / 2;
        }
        const int start = static_cast<int>(std::lround(t * 60)) - dyn_durations[f];
        const std::string clock = hms_text(start);
        Volume v{"dyn" + std::to_string(f + 1), wid, hgt, planes, 0.2f, 0.425f, dyn_durations[f], 500.0, {},
                 "Dynamic FDG study, frame " + std::to_string(f + 1), clock};
        // kinmap reads tissue per gram as image value x 0.887 / 1.03.
        for (std::size_t i = 0; i < ki.size(); ++i) {
            const double c = (ki[i] * mean_icp + vb[i] * mean_cp) * 1.03 / 0.887;
            v.voxels.push_back(static_cast<int16_t>(std::lround(c * v.scale_div)));
        }
        frames.push_back(std::move(v));
    }
    return frames;
}

// dir/dyn.blf: glucose and first frame start, then the sampled plasma curve,
// dense over the bolus. 0, or -1 after a message.
int write_blood(const std::string& dir)
{
    const std::string path = dir + "/dyn.blf";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        sys_err(path.c_str());
        return -1;
    }
    std::fprintf(f, "FDG %.1f,%.1f start of frame 3\n", dyn_cpglu, dyn_first);
    for (int i = 0; i <= 40; ++i) std::fprintf(f, "%.2f %.4f\n", i * 0.05, plasma(i * 0.05));
    for (int i = 5; i <= 120; ++i) std::fprintf(f, "%.2f %.4f\n", i * 0.5, plasma(i * 0.5));
    if (std::fclose(f) != 0) {
        sys_err(path.c_str());
        return -1;
    }
    return 0;
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc != 2 || is_help(argv[1])) {
        std::printf("usage: mkstudy DIR\n"
                    "  writes DIR/example.hdr and DIR/example.img, an example study, and\n"
                    "  DIR/dyn1..dyn6 with DIR/dyn.blf, a dynamic FDG study for kinmap\n");
        return argc == 2 ? 0 : -1;
    }
    const std::string dir = argv[1];
    if (write_volume(dir, example_volume()) != 0) fatal("mkstudy: example study not written");
    std::printf("%s/example.hdr written\n", dir.c_str());
    for (const Volume& v : dynamic_frames())
        if (write_volume(dir, v) != 0) fatal("mkstudy: dynamic study not written");
    if (write_blood(dir) != 0) fatal("mkstudy: blood file not written");
    std::printf("%s/dyn1..dyn%zu.hdr and %s/dyn.blf written\n", dir.c_str(), std::size(dyn_durations),
                dir.c_str());
    return 0;
}

} // namespace

// A test fixture maker: it takes no list batch.
int main(int argc, char** argv) { return run_program(argc, argv, {.list = false}, program); }
