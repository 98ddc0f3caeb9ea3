/*
 * Computes the phantom's data as plain functions: the plasma input and its integral, the
 * compartment model's impulse response and the analytic tissue curve built on it, decay and frame
 * timing, the voxel region mix, seeded noise, and the image-set text and pixel records. A caller
 * turns Rates into a Response with response(), checks the result, then evaluates tissue() with an
 * Input. The only state lives in Noise, whose generator and stored spare Gaussian make results
 * depend on seed and call order. Image records follow the text from iee_opening and carry
 * datetimes from clock_after.
 */
#include "phantom.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace phantom {

double plasma(const Input& in, double t)
{
    // At s = 0 the terms give (-a2 - a3) + a2 + a3 = 0, so the curve joins the zero before the
    // delay without a jump.
    const double s = t - in.delay;
    if (s < 0.0) return 0.0;
    return (in.a1 * s - in.a2 - in.a3) * std::exp(-in.l1 * s) + in.a2 * std::exp(-in.l2 * s) +
           in.a3 * std::exp(-in.l3 * s);
}

double plasma_integral(const Input& in, double t)
{
    const double s = t - in.delay;
    if (s <= 0.0) return 0.0;
    const double e1 = std::exp(-in.l1 * s);
    // Closed form of the integral of each term from 0 to s; the bolus term uses the integral of s
    // e^(-l1 s), which is (1 - e^(-l1 s)(1 + l1 s)) / l1^2. All three l must be nonzero.
    return in.a1 * (1.0 - e1 * (1.0 + in.l1 * s)) / (in.l1 * in.l1) - (in.a2 + in.a3) * (1.0 - e1) / in.l1 -
           in.a2 * std::expm1(-in.l2 * s) / in.l2 - in.a3 * std::expm1(-in.l3 * s) / in.l3;
}

double influx(const Rates& r)
{
    return r.K1 * r.k3 / (r.k2 + r.k3);
}

double distribution_volume(const Rates& r)
{
    // With k4 = 0 the bound term is dropped, giving K1/k2.
    return r.K1 / r.k2 * (1.0 + (r.k4 > 0.0 ? r.k3 / r.k4 : 0.0));
}

bool response(const Rates& r, Response& out)
{
    // b1 and b2 are the roots of b^2 - s b + k2 k4 = 0; writing !(d > 0) also rejects a NaN d.
    const double s = r.k2 + r.k3 + r.k4;
    const double d = s * s - 4.0 * r.k2 * r.k4;
    if (!(d > 0.0)) return false;
    const double root = std::sqrt(d);
    out.b1 = (s - root) * 0.5;
    out.b2 = (s + root) * 0.5;
    // Example: K1 = 0.1, k2 = 0.1, k3 = 0.05, k4 = 0 gives s = 0.15, root 0.15, b1 = 0, b2 = 0.15,
    // phi1 = 0.1/3, phi2 = 0.2/3; phi1 + phi2 always equals K1.
    out.phi1 = r.K1 * (r.k3 + r.k4 - out.b1) / (out.b2 - out.b1);
    out.phi2 = r.K1 * (out.b2 - r.k3 - r.k4) / (out.b2 - out.b1);
    return true;
}

namespace {

// Integral from 0 to s of (a + b u) e^(-l u) e^(-beta (s - u)) du: one term of
// the input convolved with one exponential of the impulse response.
double conv_term(double a, double b, double l, double beta, double s)
{
    // d = 0, where the input and response exponents match, takes the limit s for the first factor
    // instead of dividing by zero.
    const double d = beta - l, ds = d * s, el = std::exp(-l * s);
    const double first = std::fabs(ds) < 1e-300 ? s : -std::expm1(-ds) / d; // (1 - e^(-ds)) / d
    // s/d - (1 - e^(-ds))/d^2, by its series where the two terms nearly cancel.
    const double second = std::fabs(ds) < 1e-3 ? s * s * (0.5 - ds / 6.0 + ds * ds / 24.0)
                                               : s / d + std::expm1(-ds) / (d * d);
    return el * (a * first + b * second);
}

} // namespace

double tissue(const Input& in, const Response& h, double t)
{
    const double s = t - in.delay;
    if (s <= 0.0) return 0.0;
    double c = 0.0;
    // For k3 = k4 = 0, response() gives phi1 = 0 with b1 = 0, so only the b2 = k2 term
    // contributes.
    for (const auto& [phi, beta] : {std::pair{h.phi1, h.b1}, std::pair{h.phi2, h.b2}}) {
        if (phi == 0.0) continue;
        // Cp is split into (-(a2+a3) + a1 u) e^(-l1 u), a2 e^(-l2 u) and a3 e^(-l3 u), and each
        // part is convolved separately.
        c += phi * (conv_term(-(in.a2 + in.a3), in.a1, in.l1, beta, s) + conv_term(in.a2, 0.0, in.l2, beta, s) +
                    conv_term(in.a3, 0.0, in.l3, beta, s));
    }
    return c;
}

double decay(double t, double half_life)
{
    // t equal to the half life gives exactly 0.5.
    return std::exp(-std::log(2.0) * t / half_life);
}

std::vector<Frame> schedule(const std::vector<std::pair<int, int>>& groups)
{
    std::vector<Frame> frames;
    int start_s = 0;
    // Start times are summed in whole seconds, and each frame is converted to minutes separately;
    // groups {2, 30}, {1, 60} give frames (0, 0.5), (0.5, 0.5) and (1, 1).
    for (const auto& [count, seconds] : groups)
        for (int i = 0; i < count; ++i, start_s += seconds) frames.push_back({start_s / 60.0, seconds / 60.0});
    return frames;
}

// ---------------------------------------------------------------------------

const char* const region_names[region_count] = {"grey", "white", "striatum", "occipital", "background"};

namespace {

// 1 well inside, 0 well outside, a smooth cubic step across the border
// (signed distance d, negative inside, half width w).
double soft_inside(double d, double w)
{
    if (d <= -w) return 1.0;
    if (d >= w) return 0.0;
    const double u = d / w;
    // u = -1 gives 1, u = 0 gives 0.5 and u = 1 gives 0, with zero slope at both ends, so the step
    // joins the constant parts smoothly.
    return 0.5 - 0.75 * u + 0.25 * u * u * u;
}

// Soft membership of an ellipsoid; the distance to its surface is taken along
// the ray from its centre.
double ellipsoid(double x, double y, double z, double cx, double cy, double cz, double ax, double ay, double az,
                 double w)
{
    const double dx = x - cx, dy = y - cy, dz = z - cz;
    // rho is 1 on the surface; the surface point on the ray lies at r/rho, so r(1 - 1/rho) is the
    // signed distance to it.
    const double rho = std::sqrt(dx * dx / (ax * ax) + dy * dy / (ay * ay) + dz * dz / (az * az));
    if (rho == 0.0) return 1.0;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    return soft_inside(r * (1.0 - 1.0 / rho), w);
}

} // namespace

void fractions(const Geometry& g, int x, int y, int z, double (&f)[region_count])
{
    // Coordinates are centred on the volume; x = 0 with width 128 and 2 mm pixels gives -127 mm.
    const double mx = (x - (g.wid - 1) * 0.5) * g.pixel_mm;
    const double my = (y - (g.hgt - 1) * 0.5) * g.pixel_mm;
    const double mz = (z - (g.planes - 1) * 0.5) * g.plane_mm;
    const double w = g.edge_mm;

    const double brain = ellipsoid(mx, my, mz, 0, 0, 0, 62, 78, 55, w);
    const double inner = std::min(brain, ellipsoid(mx, my, mz, 0, 0, 0, 47, 62, 44, w));
    const double nuclei = std::max(ellipsoid(mx, my, mz, -22, 12, 0, 9, 15, 18, w),
                                   ellipsoid(mx, my, mz, 22, 12, 0, 9, 15, 18, w));
    const double back_of_head = soft_inside(my + 50.0, w); // behind y = -50 mm
    const double cortex = brain - inner;

    // The five fractions add up to (brain - inner) + inner + (1 - brain) = 1.
    f[occipital] = cortex * back_of_head;
    f[grey] = cortex - f[occipital];
    f[striatum] = inner * nuclei;
    f[white] = inner - f[striatum];
    f[background] = 1.0 - brain;
}

uint8_t mask_label(const double (&f)[region_count])
{
    for (int r = 0; r < region_count; ++r)
        if (f[r] > 0.999) return static_cast<uint8_t>(r + 1);
    return 0;
}

// ---------------------------------------------------------------------------

double Noise::gaussian()
{
    if (have_spare_) {
        have_spare_ = false;
        return spare_;
    }
    // Marsaglia's polar method on uniform numbers in (-1, 1).
    double u, v, s;
    do {
        // gen_() returns 0 to 2^32 - 1, so adding 0.5 keeps u and v strictly inside (-1, 1).
        u = 2.0 * (gen_() + 0.5) / 4294967296.0 - 1.0;
        v = 2.0 * (gen_() + 0.5) / 4294967296.0 - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double m = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * m;
    have_spare_ = true;
    return u * m;
}

double Noise::add(double value, double frame_min)
{
    if (level_ <= 0.0 || frame_min <= 0.0) return value;
    // The variance grows with value / frame_min; for value 10 and a 5-minute frame the root is 1,
    // so sd is level percent of 10. Negative values are treated as 0.
    const double sd = level_ / 100.0 * 10.0 * std::sqrt(std::max(value, 0.0) / 10.0 * 5.0 / frame_min);
    return value + sd * gaussian();
}

// ---------------------------------------------------------------------------

std::string iee_opening(const std::string& study, const std::string& scan_datetime)
{
    std::string s = "GE PET image set export (IEE)\n";
    s += "study " + study + ": digital brain phantom\n";
    s += "\n";
    // Field 8 is the clock start of the scan.
    s += "scan|1|" + study + "|PHANTOM|PET|3D|0|" + scan_datetime + "|0|\n";
    return s;
}

namespace {

std::string number(const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

} // namespace

std::string iee_image(const IeeImage& im)
{
    const std::size_t n = static_cast<std::size_t>(im.wid) * im.hgt;
    // Both extremes start at 0, so lo stays 0 when all pixels are positive and hi stays 0 when
    // none is.
    double hi = 0.0, lo = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        hi = std::max(hi, im.kbq[i]);
        lo = std::min(lo, im.kbq[i]);
    }
    // Stored value x unit = KBq/ml; the largest value is stored as 32767.
    const double unit = hi > 0.0 ? hi / 32767.0 : 1.0;

    // Index 0 is unused, so the loop writes 40 fields, each followed by '|'.
    std::vector<std::string> field(41, "0");
    field[1] = "image";
    field[10] = im.datetime;
    field[12] = std::to_string(im.frame_start_ms);
    field[14] = number("%.4f", im.thickness_mm);
    field[15] = std::to_string(im.hgt);
    field[16] = std::to_string(im.wid);
    field[17] = "16";
    field[21] = number("%.9g", hi / 1000.0); // MBq/ml
    field[22] = number("%.9g", lo / 1000.0);
    field[24] = number("%.9g", unit / 1000.0);
    field[30] = number("%.4f", im.pixel_mm);
    field[31] = number("%.4f", im.pixel_mm);
    field[33] = std::to_string(im.plane);
    field[39] = std::to_string(im.duration_s);

    std::string s;
    for (std::size_t i = 1; i < field.size(); ++i) {
        s += field[i];
        s += '|';
    }
    s += '\n';
    s += std::to_string(n * 2);
    s += "\npixel data\nbinary\n";
    s.reserve(s.size() + n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::clamp(std::round(im.kbq[i] / unit), -32768.0, 32767.0);
        // Casting through int16_t keeps the two's-complement bits, and writing the high byte first
        // makes the values big-endian.
        const auto w = static_cast<uint16_t>(static_cast<int16_t>(v));
        s += static_cast<char>(w >> 8);
        s += static_cast<char>(w & 0xff);
    }
    return s;
}

std::string clock_after(const std::string& datetime, int seconds)
{
    int yr = 2000, mo = 1, dy = 1, h = 0, mi = 0, se = 0;
    // Fields that sscanf cannot read keep their defaults.
    std::sscanf(datetime.c_str(), "%d-%d-%d %d:%d:%d", &yr, &mo, &dy, &h, &mi, &se);
    using namespace std::chrono;
    const sys_days day{year{yr} / month{static_cast<unsigned>(mo)} / dy};
    const auto when = day + hours{h} + minutes{mi} + std::chrono::seconds{se + seconds};
    // Adding the seconds may cross midnight or a month end; floor<days> separates the new date
    // from the time of day.
    const auto new_day = floor<days>(when);
    const year_month_day ymd{new_day};
    const hh_mm_ss hms{when - new_day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace phantom
