// petphantom DIR [--noise LEVEL] [--seed N]: writes two dynamic brain studies
// of a digital phantom whose kinetics are known, as a scanner exports them,
// with the side files the suite reads and the truth to compare with.
//
// FDG study (fdg.iee, 27 frames over 60 min): irreversible two-tissue model.
//   fdgF.blf     plasma curve for kinmap 7a over the late frames (its first
//                line: glucose and the start of the first late frame)
//   fdgF27.blf   plasma curve for kinmap 3 on the last frame (glucose, T1, T2)
//   fdg_mid.blf  plasma value and integral at the late frames' midpoints, for
//                kinmap 7b, whose frame times start at 0 with a raw curve
//   fdg_tac.txt  the regions' frame values, in the reference-file layout
//   fdg_truth.txt  rate constants, Ki and rCMRG of every region
// Reference-tissue study (ref.iee, 26 frames over 120 min): reversible
// two-tissue model with an occipital reference region free of binding.
//   refF.txt     refmap's reference file (regions and reference per frame)
//   ref_truth.txt  rate constants, distribution volumes and DVR
// phantom_mask.hdr/.img: 8-bit region labels (0 where regions mix), in the
// orientation of ieetrans' ANALYZE output of either study.
// Both studies also as BIDS-PET datasets, as a DICOM converter delivers them:
//   fdg_pet.nii.gz, ref_pet.nii.gz  the same measured frames, in Bq/mL and
//                decay-corrected to the scan start (frame-integrated factor)
//   fdg_pet.json, ref_pet.json  sidecars: frame times, units, decay state
//   fdg_blood.tsv, ref_blood.tsv (+ .json)  plasma curve (s, Bq/mL)
//   phantom_mask.nii.gz  the region labels on the images' grid
// And a BIDS-PET dataset of three participants in DIR/bids (write_dataset).
#include "analyze.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "nifti.h"
#include "phantom.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace phantom;

namespace {

// Unit conventions of the suite the studies are written for.
constexpr double plasma_density = 1.0251; // kinmap multiplies blood-file values by it
constexpr double tissue_density = 1.03;   // g/ml; images are per ml, the kinetics per g
constexpr double fdg_activity = 0.887;    // kinmap's FDG tissue activity factor

struct Study {
    std::string name;          // IEE seed name
    std::string scan_datetime; // clock start
    Input input;
    Rates rates[region_count];
    std::vector<Frame> frames;
    double image_per_tissue;   // image KBq/ml per tissue KBq/g
    // Noise-free frame values of each region as the images hold them.
    std::vector<std::vector<double>> tac;
};

Study fdg_study()
{
    Study s;
    s.name = "fdg";
    s.scan_datetime = "2024-03-12 09:30:00";
    // Published FDG input (KBq/ml, min) with a 6-second arrival delay.
    s.input = {851.1225, 21.8798, 20.8113, 4.1339, 0.1191, 0.0104, 0.1};
    s.rates[grey] = {0.1112, 0.1649, 0.1122, 0.0};
    s.rates[white] = {0.054, 0.109, 0.045, 0.0};
    s.rates[striatum] = {0.13, 0.17, 0.13, 0.0};
    s.rates[occipital] = {0.12, 0.165, 0.125, 0.0};
    s.rates[background] = {0.03, 0.10, 0.01, 0.0};
    s.frames = schedule({{6, 10}, {4, 30}, {4, 60}, {4, 120}, {9, 300}});
    // The scanner calibration that kinmap's FDG methods undo with 0.887.
    s.image_per_tissue = tissue_density / fdg_activity;
    return s;
}

// Reference-tissue study: the reference's efflux constant is refmap's F-18
// preset (0.037/min) and every region but white matter and background shares
// its non-displaceable distribution volume.
Study ref_study()
{
    Study s;
    s.name = "ref";
    s.scan_datetime = "2024-03-13 10:00:00";
    s.input = {300.0, 15.0, 10.0, 4.0, 0.2, 0.012, 0.1};
    const double vnd = 0.06 / 0.037;
    s.rates[occipital] = {0.06, 0.037, 0.0, 0.0};
    s.rates[striatum] = {0.09, 0.09 / vnd, 0.08, 0.04};
    s.rates[grey] = {0.07, 0.07 / vnd, 0.02, 0.08};
    s.rates[white] = {0.04, 0.04 / (0.9 * vnd), 0.0, 0.0};
    s.rates[background] = {0.02, 0.05, 0.0, 0.0};
    s.frames = schedule({{6, 30}, {4, 60}, {4, 120}, {3, 300}, {9, 600}});
    s.image_per_tissue = tissue_density;
    return s;
}

// Protocol of the FDG analyses: Patlak over frames 21..27 (25 to 60 min),
// rCMRG on frame 27 (55 to 60 min); DVR over frames 21..26 (60 to 120 min).
constexpr int fdg_late_first = 21, fdg_late_last = 27;
constexpr int ref_late_first = 21, ref_late_last = 26;
constexpr double cpglu = 100.0, lumped = 0.42;

void fill_tacs(Study& s)
{
    s.tac.assign(region_count, {});
    for (int r = 0; r < region_count; ++r) {
        Response h{};
        if (!response(s.rates[r], h)) fatal("petphantom: rate constants without a two-tissue response");
        for (const Frame& f : s.frames)
            s.tac[r].push_back(
                frame_mean([&](double t) { return tissue(s.input, h, t); }, f, f18_half_life) *
                s.image_per_tissue);
    }
}

// Writes text through a temporary renamed into place; false after a message.
bool write_text(const std::string& path, const std::string& text)
{
    OutFile out;
    if (!out.open(path)) return false;
    std::fwrite(text.data(), 1, text.size(), out.stream());
    return out.commit();
}

std::string fmt(const char* format, auto... v)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, format, v...);
    return buf;
}

// The region values per frame in refmap's reference-file layout: frame,
// label, duration and mid time (min), grey, white, striatum, background,
// occipital (KBq/ml, not corrected for decay).
std::string tac_text(const Study& s)
{
    std::string t;
    for (std::size_t k = 0; k < s.frames.size(); ++k) {
        const Frame& f = s.frames[k];
        t += fmt("%zu fr%02zu %.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", k + 1, k + 1, f.duration,
                 f.start + f.duration / 2, s.tac[grey][k], s.tac[white][k], s.tac[striatum][k],
                 s.tac[background][k], s.tac[occipital][k]);
    }
    return t;
}

// Blood sampling times: every 5 s over the bolus, every 15 s to 10 min, then
// every minute.
std::vector<double> sample_times(double end)
{
    std::vector<double> t;
    for (int i = 0; i < 24; ++i) t.push_back(i * 5 / 60.0);
    for (int i = 0; i < 32; ++i) t.push_back(2.0 + i * 0.25);
    for (int m = 10; m <= end + 1e-9; ++m) t.push_back(m);
    return t;
}

std::string raw_curve(const Study& s, const std::string& first_line)
{
    std::string t = first_line + "\n";
    for (double x : sample_times(60.0))
        t += fmt("%.6f %.6f\n", x, plasma(s.input, x) / plasma_density);
    return t;
}

std::string midpoint_curve(const Study& s)
{
    std::string t = fmt("FDG %.1f,%.1f plasma at frame midpoints\n", cpglu, s.frames[fdg_late_first - 1].start);
    for (int k = fdg_late_first; k <= fdg_late_last; ++k) {
        const Frame& f = s.frames[k - 1];
        const double mid = f.start + f.duration / 2;
        t += fmt("%.6f,%.6f,%.6f\n", f.start, plasma(s.input, mid) / plasma_density,
                 plasma_integral(s.input, mid) / plasma_density);
    }
    return t;
}

std::string rates_text(const Rates& r)
{
    return fmt("%.6f %.6f %.6f %.6f", r.K1, r.k2, r.k3, r.k4);
}

std::string fdg_truth(const Study& s)
{
    std::string t = "# FDG study fdg: irreversible two-tissue model, 27 frames over 60 min.\n"
                    "# Images: tissue KBq/g x 1.03 / 0.887 (per ml, in the calibration kinmap's\n"
                    "# FDG methods undo), decaying; blood files: plasma KBq/ml / 1.0251.\n"
                    "# region NAME K1 k2 k3 k4 Ki(ml/g/min) rCMRG(mg/100g/min)\n";
    t += fmt("cpglu %.1f\nlumped %.2f\n", cpglu, lumped);
    t += fmt("planes %d\nframes %zu\n", Geometry{}.planes, s.frames.size());
    t += fmt("patlak_frames %d %d\nrcmrg_frame %d\n", fdg_late_first, fdg_late_last, fdg_late_last);
    for (int r = 0; r < region_count; ++r) {
        const double ki = influx(s.rates[r]);
        t += fmt("region %s ", region_names[r]) + rates_text(s.rates[r]) +
             fmt(" %.6f %.4f\n", ki, cpglu * ki / lumped);
    }
    return t;
}

std::string ref_truth(const Study& s)
{
    std::string t = "# Reference-tissue study ref: reversible two-tissue model, 26 frames over\n"
                    "# 120 min; reference region occipital (k2 0.037/min, no binding).\n"
                    "# Images: tissue KBq/g x 1.03 (per ml), decaying.\n"
                    "# region NAME K1 k2 k3 k4 VT(ml/g) DVR\n";
    t += fmt("planes %d\nframes %zu\n", Geometry{}.planes, s.frames.size());
    t += fmt("dvr_frames %d %d\n", ref_late_first, ref_late_last);
    const double vt_ref = distribution_volume(s.rates[occipital]);
    for (int r = 0; r < region_count; ++r) {
        const double vt = distribution_volume(s.rates[r]);
        t += fmt("region %s ", region_names[r]) + rates_text(s.rates[r]) + fmt(" %.6f %.6f\n", vt, vt / vt_ref);
    }
    return t;
}

// Region fractions of every voxel, in the orientation of the ANALYZE output.
struct Mixture {
    Geometry g;
    std::vector<float> f[region_count];
    std::vector<uint8_t> labels;
};

Mixture mixture()
{
    Mixture m;
    const std::size_t n = static_cast<std::size_t>(m.g.wid) * m.g.hgt * m.g.planes;
    for (auto& v : m.f) v.resize(n);
    m.labels.resize(n);
    std::size_t i = 0;
    for (int z = 0; z < m.g.planes; ++z)
        for (int y = 0; y < m.g.hgt; ++y)
            for (int x = 0; x < m.g.wid; ++x, ++i) {
                double f[region_count];
                fractions(m.g, x, y, z, f);
                for (int r = 0; r < region_count; ++r) m.f[r][i] = static_cast<float>(f[r]);
                m.labels[i] = mask_label(f);
            }
    return m;
}

// A study's frames as the scanner measures them (KBq/ml, decaying, with the
// count noise), in the orientation of the ANALYZE output: the IEE set and
// the BIDS-PET image are both written from these values.
Volume measured(const Study& s, const Mixture& m, Noise& noise)
{
    const Geometry& g = m.g;
    Volume v;
    v.info.dim = {g.wid, g.hgt, g.planes, static_cast<int>(s.frames.size())};
    v.info.voxel_mm = {g.pixel_mm, g.pixel_mm, g.plane_mm};
    v.data.resize(v.info.voxels());
    const std::size_t n = v.info.voxels_per_frame();
    for (std::size_t k = 0; k < s.frames.size(); ++k)
        for (std::size_t i = 0; i < n; ++i) {
            double c = 0.0;
            for (int r = 0; r < region_count; ++r) c += m.f[r][i] * s.tac[r][k];
            v.data[k * n + i] = static_cast<float>(noise.add(c, s.frames[k].duration));
        }
    return v;
}

// The IEE set of a study. ieetrans stacks the highest plane number first and
// turns every slice upside down, so IEE plane p holds volume plane P - p with
// its rows reversed, and the ANALYZE frames come out in the volume's order.
bool write_iee(const std::string& dir, const Study& s, const Volume& v)
{
    OutFile out;
    if (!out.open(dir + "/" + s.name + ".iee")) return false;
    const std::string opening = iee_opening(s.name, s.scan_datetime);
    std::fwrite(opening.data(), 1, opening.size(), out.stream());

    const int wid = v.info.dim[0], hgt = v.info.dim[1], planes = v.info.dim[2];
    IeeImage im;
    im.wid = wid;
    im.hgt = hgt;
    im.pixel_mm = v.info.voxel_mm[0];
    im.thickness_mm = v.info.voxel_mm[2];
    im.kbq.resize(static_cast<std::size_t>(wid) * hgt);
    for (std::size_t k = 0; k < s.frames.size(); ++k) {
        const Frame& f = s.frames[k];
        const int start_s = static_cast<int>(std::lround(f.start * 60));
        im.frame_start_ms = start_s * 1000;
        im.duration_s = static_cast<int>(std::lround(f.duration * 60));
        im.datetime = clock_after(s.scan_datetime, start_s);
        for (int p = 1; p <= planes; ++p) {
            im.plane = p;
            for (int row = 0; row < hgt; ++row)
                for (int x = 0; x < wid; ++x)
                    im.kbq[static_cast<std::size_t>(row) * wid + x] =
                        v.at(x, hgt - 1 - row, planes - p, static_cast<int>(k));
            const std::string block = iee_image(im);
            std::fwrite(block.data(), 1, block.size(), out.stream());
        }
    }
    return out.commit();
}

// ---------------------------------------------------------------------------
// The same study as a BIDS-PET converter delivers it: NAME_pet.nii.gz in Bq/mL
// with every frame decay-corrected to the scan start by its frame-integrated
// factor, NAME_pet.json, and the plasma curve as NAME_blood.tsv (s, Bq/mL,
// decay-corrected) with its JSON.

constexpr double bids_half_life_s = 109.77 * 60; // F-18, as the converters' tables give it

std::string bids_numbers(const std::vector<Frame>& frames, bool start)
{
    std::string t;
    for (const Frame& f : frames) {
        if (!t.empty()) t += ", ";
        t += fmt("%.0f", 60 * (start ? f.start : f.duration));
    }
    return "[" + t + "]";
}

// A frame's decay-correction factor as a scanner applies it: the activity at
// ref_s over the frame's mean of the decaying activity (times in s from the
// injection, whole seconds as the sidecars hold them).
double correction_factor(const Frame& f, double ref_s)
{
    const double l = std::log(2.0) / bids_half_life_s;
    const double start = std::round(60 * f.start), d = std::round(60 * f.duration);
    return std::exp(l * (start - ref_s)) * l * d / -std::expm1(-l * d);
}

// The measured frames in calibrated Bq/mL (tissue KBq/g x 1.03, without the
// lab scanner's FDG calibration that the IEE set carries), each multiplied
// by its factor.
void to_bids_values(Volume& v, const Study& s, const std::vector<double>& factors)
{
    const std::size_t n = v.info.voxels_per_frame();
    const double calibrated = tissue_density / s.image_per_tissue;
    for (std::size_t k = 0; k < s.frames.size(); ++k)
        for (std::size_t i = 0; i < n; ++i)
            v.data[k * n + i] = static_cast<float>(v.data[k * n + i] * calibrated * factors[k] * 1000.0);
}

// The plasma curve as a BIDS blood table: s from the injection, Bq/mL,
// decay-corrected, sampled to the end of the scan.
std::string blood_table(const Study& s)
{
    std::string tsv = "time\tplasma_radioactivity\n";
    for (double t : sample_times(s.frames.back().start + s.frames.back().duration))
        tsv += fmt("%.6g\t%.6f\n", t * 60, plasma(s.input, t) * 1000.0);
    return tsv;
}

bool write_bids(const std::string& dir, const Study& s, Volume v, const Mixture& m)
{
    std::vector<double> factors;
    for (const Frame& f : s.frames) factors.push_back(correction_factor(f, 0.0));
    to_bids_values(v, s, factors);
    nifti::WriteOptions opt;
    opt.descrip = "digital brain phantom, " + s.name + " study";
    const std::string base = dir + "/" + s.name;
    if (!nifti::write(base + "_pet.nii.gz", v, opt)) return false;
    const std::string json =
        "{\n"
        "  \"Modality\": \"PT\",\n"
        "  \"TracerName\": \"" + std::string(s.name == "fdg" ? "FDG" : "reference-tissue tracer") + "\",\n"
        "  \"TracerRadionuclide\": \"F18\",\n"
        "  \"Units\": \"Bq/mL\",\n"
        "  \"ImageDecayCorrected\": true,\n"
        "  \"ImageDecayCorrectionTime\": 0,\n"
        "  \"TimeZero\": \"" + s.scan_datetime.substr(11) + "\",\n"
        "  \"ScanStart\": 0,\n"
        "  \"InjectionStart\": 0,\n"
        "  \"FrameTimesStart\": " + bids_numbers(s.frames, true) + ",\n"
        "  \"FrameDuration\": " + bids_numbers(s.frames, false) + "\n"
        "}\n";
    if (!write_text(base + "_pet.json", json)) return false;

    const std::string tsv = blood_table(s);
    const std::string blood_json = "{\n"
                                   "  \"time\": {\"Description\": \"sampling time from the scan start\", \"Units\": \"s\"},\n"
                                   "  \"plasma_radioactivity\": {\"Description\": \"arterial plasma, decay-corrected to the scan start\", \"Units\": \"Bq/mL\"}\n"
                                   "}\n";
    if (!write_text(base + "_blood.tsv", tsv) || !write_text(base + "_blood.json", blood_json)) return false;

    // Region labels on the image's grid; the occipital reference is label 4.
    Volume mask;
    mask.info = v.info;
    mask.info.dim[3] = 1;
    mask.data.assign(m.labels.begin(), m.labels.end());
    opt.descrip = "Region labels: 1 grey 2 white 3 striatum 4 occipital 5 background";
    return static_cast<bool>(nifti::write(dir + "/phantom_mask.nii.gz", mask, opt));
}

bool write_mask(const std::string& dir, const Mixture& m)
{
    const std::string base = dir + "/phantom_mask";
    OutFile img;
    if (!img.open(base + ".img")) return false;
    std::fwrite(m.labels.data(), 1, m.labels.size(), img.stream());
    if (!img.commit()) return false;

    imhdr.Wid = m.g.wid;
    imhdr.Hgt = m.g.hgt;
    imhdr.DatSiz = 1;
    imhdr.CmPix = static_cast<float>(m.g.pixel_mm / 10.0);
    imhdr.ScnTim = 0;
    set_text(imhdr.Asn, "240312");
    set_text(imhdr.Tim, "00:00:00");
    NewHdr h;
    h.path = base + ".hdr";
    h.planes = m.g.planes;
    h.plane_cm = m.g.plane_mm / 10.0;
    h.glmax = region_count;
    h.glmin = 0;
    h.db_name = "PHANTOM";
    h.descrip = "Region labels: 1 grey 2 white 3 striatum 4 occipital 5 background";
    h.patient_id = "mask";
    return w_headinfo(h) == 0;
}

// ---------------------------------------------------------------------------
// A BIDS-PET dataset of several participants in DIR/bids, as a lab's archive
// holds one: per participant an FDG session with its arterial blood (an
// autosampler and manual draws) and a reference-tissue session (trc-FDOPA), the region labels as a segmentation
// derivative, glucose in participants.tsv, and truth.tsv (not part of BIDS)
// with every region's model values. Frames in Bq/mL, decay-corrected as each
// sidecar says; blood times in s from the injection, plasma decay-corrected.

// Participants differ in their rate constants (so in Ki and DVR), dose and
// glucose, and in how their sidecars state time and decay, as scanners do:
// 01 starts at the injection and is corrected to it; 02 starts 30 s after
// the injection and is corrected to its own start; 03 carries the scanner's
// factors per frame (DecayCorrectionFactor), to the injection.
struct Participant {
    const char* label;
    int age;
    const char* sex;
    double glucose;        // mg/dL
    double dose;           // factor on the input curve
    double fdg_K1, fdg_k3; // factors on every region's FDG K1 and k3
    double ref_k3;         // factor on the reference study's binding (k3)
    int scan_start_s;      // after the injection
    bool scanner_factors;
};
constexpr Participant participants[] = {
    {"01", 34, "F", 92.0, 1.0, 1.0, 1.0, 1.0, 0, false},
    {"02", 58, "M", 104.0, 0.8, 0.9, 0.75, 0.7, 30, false},
    {"03", 71, "F", 121.0, 1.2, 1.1, 1.3, 1.35, 0, true},
};

struct Session {
    const char* name;   // ses- entity
    const char* tracer; // trc- entity and TracerName
    bool fdg;           // the FDG study with its blood, else the reference-tissue study
};
constexpr Session sessions[] = {{"fdg", "FDG", true}, {"dopa", "FDOPA", false}};

Study participant_study(const Participant& p, bool fdg)
{
    Study s = fdg ? fdg_study() : ref_study();
    // Calibrated images: tissue KBq/g x 1.03.
    s.image_per_tissue = tissue_density;
    for (double* a : {&s.input.a1, &s.input.a2, &s.input.a3}) *a *= p.dose;
    for (Rates& r : s.rates) {
        if (fdg) {
            r.K1 *= p.fdg_K1;
            r.k3 *= p.fdg_k3;
        } else {
            r.k3 *= p.ref_k3;
        }
    }
    for (Frame& f : s.frames) f.start += p.scan_start_s / 60.0;
    fill_tacs(s);
    return s;
}

// The images' placement: voxel sizes, the grid's centre at the origin.
Affine dataset_affine(const Geometry& g)
{
    Affine a{};
    a[0] = {g.pixel_mm, 0, 0, -(g.wid - 1) * 0.5 * g.pixel_mm};
    a[1] = {0, g.pixel_mm, 0, -(g.hgt - 1) * 0.5 * g.pixel_mm};
    a[2] = {0, 0, g.plane_mm, -(g.planes - 1) * 0.5 * g.plane_mm};
    return a;
}

bool make_dir(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) std::fprintf(stderr, "%s: cannot create: %s\n", path.c_str(), ec.message().c_str());
    return !ec;
}

std::string json_numbers(const std::vector<double>& v, const char* format)
{
    std::string t;
    for (double x : v) t += (t.empty() ? "" : ", ") + fmt(format, x);
    return "[" + t + "]";
}

// The arterial sampling of an FDG session, as a lab records it: an
// autosampler of whole blood over the first 10 minutes and manual draws of
// plasma, whole blood and the parent fraction (two within the autosampler's
// span, for the ratio and the early fraction, then every 2 minutes). The
// phantom's input is the parent plasma; the total plasma is it over a Hill
// parent fraction, whole blood the total over a constant plasma-to-whole-
// blood ratio, so that combining the two recordings gives the input back.
constexpr double blood_ratio = 1.15;
constexpr double parent_a = 0.3, parent_b = 2.5, parent_c = 900.0; // f(t) = 1 - a t^b / (c + t^b), t in min
constexpr double autosampler_end = 10.0;                           // min

double parent_fraction(double t) { return 1 - parent_a * std::pow(t, parent_b) / (parent_c + std::pow(t, parent_b)); }

bool write_blood_pair(const std::string& base, const Study& s)
{
    const double end = s.frames.back().start + s.frames.back().duration;
    std::string autosampler = "time\twhole_blood_radioactivity\n";
    for (double t : sample_times(end))
        if (t <= autosampler_end + 1e-9)
            autosampler += fmt("%.6g\t%.6f\n", t * 60, plasma(s.input, t) / parent_fraction(t) / blood_ratio * 1000.0);
    std::vector<double> draws = {3.0, 7.0};
    for (double t = autosampler_end + 2; t <= end + 1e-9; t += 2) draws.push_back(t);
    if (draws.back() < std::floor(end)) draws.push_back(std::floor(end));
    std::string manual = "time\tplasma_radioactivity\twhole_blood_radioactivity\tmetabolite_parent_fraction\n";
    for (double t : draws) {
        const double total = plasma(s.input, t) / parent_fraction(t) * 1000.0;
        manual += fmt("%.6g\t%.6f\t%.6f\t%.6f\n", t * 60, total, total / blood_ratio, parent_fraction(t));
    }
    const std::string time = "  \"time\": {\"Description\": \"sampling time from the injection\", \"Units\": \"s\"},\n";
    const std::string whole = "  \"whole_blood_radioactivity\": {\"Description\": \"arterial whole blood, decay-corrected "
                              "to the injection\", \"Units\": \"Bq/mL\"}";
    const std::string auto_json = "{\n  \"PlasmaAvail\": false,\n  \"MetaboliteAvail\": false,\n"
                                  "  \"WholeBloodAvail\": true,\n  \"DispersionCorrected\": false,\n" +
                                  time + whole + "\n}\n";
    const std::string manual_json =
        "{\n  \"PlasmaAvail\": true,\n  \"MetaboliteAvail\": true,\n  \"WholeBloodAvail\": true,\n"
        "  \"DispersionCorrected\": false,\n" + time +
        "  \"plasma_radioactivity\": {\"Description\": \"arterial plasma, decay-corrected to the injection\", "
        "\"Units\": \"Bq/mL\"},\n" + whole + ",\n"
        "  \"metabolite_parent_fraction\": {\"Description\": \"parent fraction of the plasma activity\", "
        "\"Units\": \"arbitrary\"}\n}\n";
    return write_text(base + "_recording-autosampler_blood.tsv", autosampler) &&
           write_text(base + "_recording-autosampler_blood.json", auto_json) &&
           write_text(base + "_recording-manual_blood.tsv", manual) &&
           write_text(base + "_recording-manual_blood.json", manual_json);
}

// One scan: image, sidecar and (FDG) the blood recordings, in dir/pet.
bool write_scan(const std::string& pet, const std::string& entities, const Study& s, const Participant& p,
                const Session& ses, Volume v)
{
    const double scan_start = p.scan_start_s;
    std::vector<double> factors, starts, durations;
    for (const Frame& f : s.frames) {
        // The factors as the sidecar writes them, so that undoing them is exact.
        factors.push_back(std::stod(fmt("%.9g", correction_factor(f, p.scanner_factors ? 0.0 : scan_start))));
        starts.push_back(std::round(60 * f.start));
        durations.push_back(std::round(60 * f.duration));
    }
    to_bids_values(v, s, factors);
    nifti::WriteOptions opt;
    opt.descrip = std::string("digital brain phantom, sub-") + p.label + " " + ses.tracer;
    const std::string base = pet + "/" + entities;
    if (!nifti::write(base + "_pet.nii.gz", v, opt)) return false;

    const double activity = (ses.fdg ? 185.0 : 150.0) * p.dose;
    std::string json = "{\n"
                       "  \"Modality\": \"PT\",\n"
                       "  \"Manufacturer\": \"digital phantom\",\n"
                       "  \"TracerName\": \"" + std::string(ses.tracer) + "\",\n"
                       "  \"TracerRadionuclide\": \"F18\",\n"
                       "  \"InjectedRadioactivity\": " + fmt("%g", activity) + ",\n"
                       "  \"InjectedRadioactivityUnits\": \"MBq\",\n"
                       "  \"ModeOfAdministration\": \"bolus\",\n"
                       "  \"TimeZero\": \"" + s.scan_datetime.substr(11) + "\",\n"
                       "  \"InjectionStart\": 0,\n"
                       "  \"ScanStart\": " + fmt("%g", scan_start) + ",\n"
                       "  \"FrameTimesStart\": " + json_numbers(starts, "%.0f") + ",\n"
                       "  \"FrameDuration\": " + json_numbers(durations, "%.0f") + ",\n"
                       "  \"Units\": \"Bq/mL\",\n"
                       "  \"AttenuationCorrection\": \"measured\",\n"
                       "  \"ReconMethodName\": \"OSEM\",\n"
                       "  \"ImageDecayCorrected\": true,\n"
                       "  \"ImageDecayCorrectionTime\": " + fmt("%g", p.scanner_factors ? 0.0 : scan_start);
    if (p.scanner_factors) json += ",\n  \"DecayCorrectionFactor\": " + json_numbers(factors, "%.9g");
    json += "\n}\n";
    if (!write_text(base + "_pet.json", json)) return false;
    if (!ses.fdg) return true;
    return write_blood_pair(pet + "/" + entities, s);
}

std::string truth_rows(const Participant& p, const Session& ses, const Study& s)
{
    const double vt_ref = distribution_volume(s.rates[occipital]);
    std::string t;
    for (int r = 0; r < region_count; ++r) {
        const Rates& k = s.rates[r];
        // Ki per mL of tissue, as the images are (per g x 1.03).
        const double value = ses.fdg ? influx(k) * tissue_density : distribution_volume(k) / vt_ref;
        t += fmt("sub-%s\tses-%s\t%s\t%s\t%d\t%s\t%.6f\t%s\t%.9g\t%.9g\t%.9g\t%.9g\n", p.label, ses.name, ses.tracer,
                 region_names[r], r + 1, ses.fdg ? "Ki" : "DVR", value, ses.fdg ? "1/min" : "ratio", k.K1, k.k2,
                 k.k3, k.k4);
    }
    return t;
}

bool write_dataset(const std::string& dir, const Mixture& m, Noise& noise)
{
    const std::string root = dir + "/bids", seg = root + "/derivatives/segmentation";
    if (!make_dir(root) || !make_dir(seg)) return false;
    std::string labels = "index\tname\n";
    for (int r = 0; r < region_count; ++r) labels += fmt("%d\t%s\n", r + 1, region_names[r]);
    std::string people = "participant_id\tage\tsex\tglucose\n";
    for (const Participant& p : participants)
        people += fmt("sub-%s\t%d\t%s\t%.1f\n", p.label, p.age, p.sex, p.glucose);
    bool ok =
        write_text(root + "/dataset_description.json",
                   "{\n  \"Name\": \"Digital brain phantom, FDG and reference-tissue studies\",\n"
                   "  \"BIDSVersion\": \"1.9.0\",\n  \"DatasetType\": \"raw\"\n}\n") &&
        write_text(root + "/participants.tsv", people) &&
        write_text(root + "/participants.json",
                   "{\n  \"age\": {\"Description\": \"age at the scans\", \"Units\": \"year\"},\n"
                   "  \"sex\": {\"Description\": \"sex\", \"Levels\": {\"F\": \"female\", \"M\": \"male\"}},\n"
                   "  \"glucose\": {\"Description\": \"plasma glucose at the FDG scan\", \"Units\": \"mg/dL\"}\n}\n") &&
        write_text(root + "/.bidsignore", "truth.tsv\n") &&
        write_text(seg + "/dataset_description.json",
                   "{\n  \"Name\": \"Region labels of the digital brain phantom\",\n"
                   "  \"BIDSVersion\": \"1.9.0\",\n  \"DatasetType\": \"derivative\",\n"
                   "  \"GeneratedBy\": [{\"Name\": \"petphantom\"}]\n}\n") &&
        write_text(seg + "/dseg.tsv", labels);
    std::string truth = "participant_id\tsession\ttracer\tregion\tindex\tquantity\ttrue_value\tunits\tK1\tk2\tk3\tk4\n";

    Volume mask;
    mask.info.dim = {m.g.wid, m.g.hgt, m.g.planes, 1};
    mask.info.voxel_mm = {m.g.pixel_mm, m.g.pixel_mm, m.g.plane_mm};
    mask.info.affine = dataset_affine(m.g);
    mask.data.assign(m.labels.begin(), m.labels.end());
    nifti::WriteOptions opt;
    opt.descrip = "Region labels: 1 grey 2 white 3 striatum 4 occipital 5 background";
    for (const Participant& p : participants) {
        for (const Session& ses : sessions) {
            if (!ok) return false;
            const std::string sub = std::string("sub-") + p.label, folder = sub + "/ses-" + ses.name + "/pet";
            const std::string entities = sub + "_ses-" + ses.name;
            const Study s = participant_study(p, ses.fdg);
            Volume v = measured(s, m, noise);
            v.info.affine = mask.info.affine;
            ok = make_dir(root + "/" + folder) && make_dir(seg + "/" + folder) &&
                 write_scan(root + "/" + folder, entities + "_trc-" + ses.tracer, s, p, ses, std::move(v)) &&
                 nifti::write(seg + "/" + folder + "/" + entities + "_space-pet_dseg.nii.gz", mask, opt);
            truth += truth_rows(p, ses, s);
        }
    }
    return ok && write_text(root + "/truth.tsv", truth);
}

void usage()
{
    std::printf("usage: petphantom DIR [--noise LEVEL] [--seed N]\n"
                "  writes a dynamic FDG study and a reference-tissue study of a digital\n"
                "  brain phantom into DIR as GE IEE image sets, with their blood and\n"
                "  reference files, the true kinetic values and a region mask, and both\n"
                "  studies as BIDS-PET datasets (NIfTI image, JSON sidecar, blood table,\n"
                "  region mask); and in DIR/bids a BIDS-PET dataset of three participants,\n"
                "  each with an FDG and a reference-tissue session, their segmentation\n"
                "  and the true Ki and DVR of every region (truth.tsv).\n"
                "  LEVEL: count noise in percent of a 10 KBq/ml voxel in a 5-minute frame\n"
                "  (default 0, none); N: noise seed (default 1).\n");
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc < 2 || is_help(argv[1])) {
        usage();
        return argc < 2 ? -1 : 0;
    }
    const std::string dir = argv[1];
    double level = 0.0;
    unsigned long seed = 1;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--noise") == 0 && i + 1 < argc) {
            level = std::strtod(argv[++i], &end);
            if (*end || !(level >= 0.0 && level <= 1000.0)) fatal("petphantom: noise level must be 0 to 1000");
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoul(argv[++i], &end, 10);
            if (*end || seed > 0xffffffffUL) fatal("petphantom: seed must be a whole number below 2^32");
        } else {
            usage();
            return -1;
        }
    }

    const Mixture m = mixture();
    Noise noise(level, static_cast<uint32_t>(seed));

    Study fdg = fdg_study();
    fill_tacs(fdg);
    const Frame& last = fdg.frames[fdg_late_last - 1];
    Volume fdg_frames = measured(fdg, m, noise);
    const bool fdg_ok =
        write_iee(dir, fdg, fdg_frames) && write_bids(dir, fdg, std::move(fdg_frames), m) &&
        write_text(dir + "/fdgF.blf",
                   raw_curve(fdg, fmt("FDG %.1f,%.1f start of frame %d", cpglu, fdg.frames[fdg_late_first - 1].start,
                                      fdg_late_first))) &&
        write_text(dir + "/fdgF" + std::to_string(fdg_late_last) + ".blf",
                   raw_curve(fdg, fmt("FDG %.1f,%.1f,%.1f frame%d", cpglu, last.start, last.start + last.duration,
                                      fdg_late_last))) &&
        write_text(dir + "/fdg_mid.blf", midpoint_curve(fdg)) && write_text(dir + "/fdg_tac.txt", tac_text(fdg)) &&
        write_text(dir + "/fdg_truth.txt", fdg_truth(fdg));
    if (!fdg_ok) fatal("petphantom: FDG study not written");
    std::printf("%s/fdg.iee: FDG study, %zu frames over 60 min, with fdgF.blf, fdgF%d.blf, fdg_mid.blf\n",
                dir.c_str(), fdg.frames.size(), fdg_late_last);

    Study ref = ref_study();
    fill_tacs(ref);
    Volume ref_frames = measured(ref, m, noise);
    const bool ref_ok = write_iee(dir, ref, ref_frames) && write_bids(dir, ref, std::move(ref_frames), m) && write_text(dir + "/refF.txt", tac_text(ref)) &&
                        write_text(dir + "/ref_truth.txt", ref_truth(ref));
    if (!ref_ok) fatal("petphantom: reference-tissue study not written");
    std::printf("%s/ref.iee: reference-tissue study, %zu frames over 120 min, with refF.txt\n", dir.c_str(),
                ref.frames.size());

    if (!write_mask(dir, m)) fatal("petphantom: region mask not written");
    std::printf("%s/phantom_mask.hdr: region labels 1 grey, 2 white, 3 striatum, 4 occipital, 5 background\n",
                dir.c_str());
    std::printf("%s/fdg_pet.nii.gz, ref_pet.nii.gz: the studies as BIDS-PET (decay-corrected, Bq/mL) with\n"
                "  their .json sidecars, fdg_blood.tsv, ref_blood.tsv and phantom_mask.nii.gz\n",
                dir.c_str());
    if (!write_dataset(dir, m, noise)) fatal("petphantom: BIDS-PET dataset not written");
    std::printf("%s/bids: BIDS-PET dataset of %zu participants, sessions fdg (plasma input) and dopa\n"
                "  (reference region occipital), derivatives/segmentation and truth.tsv\n",
                dir.c_str(), std::size(participants));
    if (level > 0.0) std::printf("count noise %g%%, seed %lu\n", level, seed);
    return 0;
}

} // namespace

// A developer tool: no --version and no list batch.
int main(int argc, char** argv) { return run_program(argc, argv, {.version = false, .list = false}, program); }
