// The digital PET phantom: tracer kinetics with known parameters, a brain-like
// geometry with smooth edges, seeded count noise and the GE IEE export form in
// which a scanner hands over an image set. Plain functions on plain data; the
// petphantom program only chooses the studies and writes the files.
//
// Units: time in minutes, activity in KBq per ml (plasma) or per g (tissue)
// unless a name says otherwise.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace phantom {

// ---------------------------------------------------------------------------
// Plasma input of the published FDG form: a bolus rising linearly and falling
// exponentially, and two clearance exponentials, all starting at the delay:
//   Cp(t) = (a1 s - a2 - a3) e^(-l1 s) + a2 e^(-l2 s) + a3 e^(-l3 s),  s = t - delay,
// and 0 before the delay. Cp is continuous and 0 at the delay.
struct Input {
    double a1, a2, a3; // KBq/ml/min, KBq/ml, KBq/ml
    double l1, l2, l3; // 1/min
    double delay;      // min
};
double plasma(const Input& in, double t);
// Integral of Cp from 0 to t.
double plasma_integral(const Input& in, double t);

// ---------------------------------------------------------------------------
// Two-tissue compartment model (k3 = k4 = 0 gives one tissue compartment).
// Tissue activity C_T = Cp convolved with the impulse response
// phi1 e^(-b1 t) + phi2 e^(-b2 t).
struct Rates {
    double K1, k2, k3, k4; // ml/g/min, 1/min
};
// Net influx constant K1 k3 / (k2 + k3) (ml/g/min), meaningful when k4 = 0.
double influx(const Rates& r);
// Total distribution volume K1/k2 (1 + k3/k4), ml/g; k3 must be 0 when k4 is.
double distribution_volume(const Rates& r);

// Impulse response of the model; false when its exponents coincide (k3 = 0
// with k2 = k4, or k3 = 0 with k4 > 0), which the model does not describe.
struct Response {
    double phi1, b1, phi2, b2;
};
bool response(const Rates& r, Response& out);
// Tissue activity at time t for the input (analytic convolution).
double tissue(const Input& in, const Response& h, double t);

// ---------------------------------------------------------------------------
// Decay and frames.

constexpr double f18_half_life = 109.771; // min

// Fraction of the activity left after t minutes.
double decay(double t, double half_life);

struct Frame {
    double start, duration; // min
};
// Frames of (count, duration in s) groups, contiguous from time 0.
std::vector<Frame> schedule(const std::vector<std::pair<int, int>>& groups);
// Mean over the frame of c(t) x decay(t): what a scanner reports for a frame
// of an activity c that is not corrected for decay. Composite Simpson rule.
template <class F>
double frame_mean(F c, const Frame& f, double half_life, int steps = 400)
{
    const double h = f.duration / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double t = f.start + i * h;
        const double w = (i == 0 || i == steps) ? 1.0 : (i % 2 ? 4.0 : 2.0);
        sum += w * c(t) * decay(t, half_life);
    }
    return sum * h / 3.0 / f.duration;
}

// ---------------------------------------------------------------------------
// Geometry: 128 x 128 pixels of 2 mm and 35 planes of 4.25 mm around a brain
// (35 planes because an IEE set holds 35 images per frame). Every voxel holds
// a mix of the regions (fractions summing to 1); edges change over a few
// millimetres; outside the brain lies background tissue.

enum Region { grey, white, striatum, occipital, background, region_count };
// Short names, as in the truth files and the mask's legend.
extern const char* const region_names[region_count];

struct Geometry {
    int wid = 128, hgt = 128, planes = 35;
    double pixel_mm = 2.0, plane_mm = 4.25;
    double edge_mm = 3.0; // half width of the transition at a region border
};

// Region fractions of voxel (x, y, z); y grows towards the front of the head.
void fractions(const Geometry& g, int x, int y, int z, double (&f)[region_count]);
// Mask label of a voxel: the region number + 1 where that region alone fills
// the voxel (fraction above 0.999), else 0.
uint8_t mask_label(const double (&f)[region_count]);

// ---------------------------------------------------------------------------
// Count noise: Gaussian with the variance of a Poisson count, scaled so that
// `level` percent is the relative standard deviation of a voxel of 10 KBq/ml
// in a 5-minute frame. Deterministic for a seed (own Gaussian transform of the
// fully specified mt19937).
class Noise {
public:
    Noise(double level, uint32_t seed) : level_(level), gen_(seed) {}
    double add(double value, double frame_min);

private:
    double gaussian();
    double level_;
    std::mt19937 gen_;
    bool have_spare_ = false;
    double spare_ = 0.0;
};

// ---------------------------------------------------------------------------
// GE IEE image set: a text header block closed by an empty line, a scan
// record, then per image one record, a byte count line, a free line, the line
// "binary" and the pixels as big-endian signed 16-bit values.

struct IeeImage {
    int plane = 1;            // plane number, 1..35
    int frame_start_ms = 0;   // relative to the scan start
    int duration_s = 0;
    double thickness_mm = 0.0, pixel_mm = 0.0;
    int wid = 0, hgt = 0;
    std::string datetime;     // "YYYY-MM-DD hh:mm:ss"
    std::vector<double> kbq;  // wid x hgt values, row after row (KBq/ml)
};

// The file's opening: header block and scan record.
std::string iee_opening(const std::string& study, const std::string& scan_datetime);
// One image: record, count line, free line, marker and the pixel block. The
// values are stored so that the largest becomes 32767 and the record carries
// that largest and the smallest value in MBq/ml.
std::string iee_image(const IeeImage& im);
// "YYYY-MM-DD hh:mm:ss" of a start text plus whole seconds.
std::string clock_after(const std::string& datetime, int seconds);

} // namespace phantom
