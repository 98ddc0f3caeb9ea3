#include "plasma.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "constants.h"
#include "textutil.h"

namespace kinetics {

namespace {

// Appends printf-formatted text to the report, when there is one.
__attribute__((format(printf, 2, 3))) void say(std::string* report, const char* fmt, ...)
{
    if (!report) return;
    va_list ap;
    va_start(ap, fmt);
    append_vprintf(*report, fmt, ap);
    va_end(ap);
}

// Data end at the end of the file or at the first line whose first field is
// not a number (a closing "END" or a remark): a read that assigns nothing.
// A line that starts with a number but does not complete its record is
// refused instead, since its record would be kept half read.
bool data_end(int got) { return got == EOF || got == 0; }

// Rest of a data line. The character that ended the last number counts: when
// it was the line end itself, nothing more is read.
void end_line(std::FILE* f, int got, int want, char last)
{
    if (got == want && last == '\n') return;
    skip_to(f, "\n");
}

int incomplete(std::string* report, std::size_t line, const char* what)
{
    say(report, "Blood file data line %zu: %s\n", line, what);
    return -1;
}

// A NaN or infinite number in a data line would give a constant map.
bool finite_value(std::string* report, std::size_t line, const char* what, double v)
{
    if (std::isfinite(v)) return true;
    say(report, "Blood file data line %zu: %s %.4f\n", line, what, v);
    return false;
}

const char* const no_value = "a time without its value";
const char* const no_integral = "start time, Cp and integral of Cp expected";

} // namespace

int read_par(std::FILE* f, int opt, BloodPar& par, std::string* report)
{
    char* label = nullptr;
    int got = 0;
    if (opt == 3) {
        got = std::fscanf(f, "%ms%lf%*c%lf%*c%lf%*s", &label, &par.CPGLU, &par.T1, &par.T2);
    } else if (opt == 7) {
        got = std::fscanf(f, "%ms%lf%*c%lf*s", &label, &par.CPGLU, &par.T1);
    } else {
        return 0;
    }
    if (label) {
        par.label = label;
        std::free(label);
    }
    if (got < 1) return -1;
    if (opt == 3)
        say(report, "%s CPGLU %.4f T1 %.4f T2 %.4f\n", par.label.c_str(), par.CPGLU, par.T1, par.T2);
    else
        say(report, "%s CPGLU %.4f T1 %.4f\n", par.label.c_str(), par.CPGLU, par.T1);
    // Damaged numbers would give a constant map: a glucose that is missing
    // (text in its place), NaN, infinite, 0 or below scales every voxel to
    // nothing, and so do scan times that are not numbers or a scan of no time.
    if (got < 2) {
        char* word = nullptr;
        const bool text = std::fscanf(f, "%ms", &word) == 1;
        say(report, "Invalid plasma glucose in the blood file: %s\n", text ? word : "none");
        std::free(word);
        return -1;
    }
    if (!(std::isfinite(par.CPGLU) && par.CPGLU > 0.0)) {
        say(report, "Invalid plasma glucose in the blood file: %.4f\n", par.CPGLU);
        return -1;
    }
    if (!std::isfinite(par.T1) || (opt == 3 && !std::isfinite(par.T2))) {
        say(report, "Invalid scan time in the blood file: T1 %.4f T2 %.4f\n", par.T1, par.T2);
        return -1;
    }
    if (opt == 3 && par.T1 == par.T2) {
        say(report, "Invalid scan time in the blood file: T1 %.4f equals T2, a scan of no time\n", par.T1);
        return -1;
    }
    return 0;
}

// Reads "time,value" lines until the data end, the first one possibly read
// already by the caller (got > 0).
static int read_samples(std::FILE* f, std::vector<Sample>& curve, double t, double c, char last, int got,
                        std::string* report)
{
    for (;;) {
        if (data_end(got)) return 0;
        if (got == 1) return incomplete(report, curve.size() + 1, no_value);
        say(report, "%.4f %.4f\n", t, c);
        const std::size_t line = curve.size() + 1;
        if (!finite_value(report, line, "time", t) || !finite_value(report, line, "plasma value", c)) return -1;
        // The curve is a polyline in time order: a time going back would
        // fold it over itself (equal times are passed over).
        if (!curve.empty() && t < curve.back().t) {
            say(report, "Blood file data line %zu: time %.4f before the %.4f of the line before\n", line, t,
                        curve.back().t);
            return -1;
        }
        curve.push_back({t, c});
        end_line(f, got, 3, last);
        got = std::fscanf(f, "%lf%*c%lf%c", &t, &c, &last);
    }
}

int read_blf(std::FILE* f, std::vector<Sample>& curve, std::string* report)
{
    if (skip_to(f, "\n") < 0) {
        say(report, "Empty Blood File\n");
        return -1;
    }
    double t = 0, c = 0;
    char last = 0;
    int got = std::fscanf(f, "%lf%*c%lf%c", &t, &c, &last);
    return read_samples(f, curve, t, c, last, got, report);
}

int read_back(std::FILE* f, std::vector<float>& bak, std::string* report)
{
    if (skip_to(f, "\n") < 0) {
        say(report, "Empty Background File\n");
        return -1;
    }
    for (;;) {
        double v = 0;
        char last = 0;
        int got = std::fscanf(f, "%lf%c", &v, &last);
        if (data_end(got)) break;
        bak.push_back(static_cast<float>(v));
        say(report, "%d: %.4f \n", static_cast<int>(bak.size() - 1), static_cast<double>(bak.back()));
        if (!std::isfinite(bak.back())) {
            say(report, "Background file data line %zu: background %.4f\n", bak.size(), v);
            return -2;
        }
        end_line(f, got, 2, last);
    }
    return static_cast<int>(bak.size());
}

int read_opt7(std::FILE* f, std::vector<double>& tp, std::vector<PlasmaPt>& plasma,
              std::vector<Sample>& curve, std::string* report)
{
    double t = 0, cp = 0;
    char last = 0;
    int got = std::fscanf(f, "%lf%*c%lf%c", &t, &cp, &last);
    if (data_end(got)) {
        say(report, "No blood data in the blood file\n");
        return -1;
    }
    if (got == 1) return incomplete(report, 1, no_value);

    if (got == 3 && last == ',') {
        say(report, "Option 1 File Found:  START TIMES,CP,INTEGRAL CP\n");
        say(report, "Blood File Contains Cp & Integral at scan midpoint.\n");
        double icp = 0;
        got = std::fscanf(f, "%lf%c", &icp, &last);
        if (got < 1) return incomplete(report, 1, no_integral);
        int want = 2;
        for (;;) {
            say(report, "%.4f %.4f %.4f\n", t, cp, icp);
            const std::size_t line = plasma.size() + 1;
            if (!finite_value(report, line, "start time", t) || !finite_value(report, line, "Cp", cp) ||
                !finite_value(report, line, "integral of Cp", icp))
                return -1;
            tp.push_back(t);
            plasma.push_back({cp, icp});
            end_line(f, got, want, last);
            got = std::fscanf(f, "%lf%*c%lf%*c%lf%c", &t, &cp, &icp, &last);
            want = 4;
            if (data_end(got)) return 1;
            if (got < 3) return incomplete(report, plasma.size() + 1, no_integral);
        }
    }

    say(report, "Option 2 Blood file found :   TIME,CP\n");
    if (read_samples(f, curve, t, cp, last, got, report) < 0) return -1;
    return 2;
}

void apply_plasma_density(std::vector<Sample>& curve)
{
    for (Sample& s : curve) s.c = s.c * plasma_density_g_per_ml;
}

void apply_plasma_density(std::vector<PlasmaPt>& plasma)
{
    for (PlasmaPt& p : plasma) {
        p.cp = p.cp * plasma_density_g_per_ml;
        p.icp = p.icp * plasma_density_g_per_ml;
    }
}

std::string time_axis_fault(const std::vector<Sample>& curve, double start, bool check_start, bool first_sample)
{
    std::string why;
    for (std::size_t i = 0; i < curve.size(); ++i)
        if (curve[i].t < 0.0 && curve[i].c != 0.0) {
            say(&why, "plasma sample %zu at %.4f min holds %.4f before the injection at time 0", i + 1, curve[i].t,
                curve[i].c);
            return why;
        }
    if (!check_start) return why;
    if (start < 0.0)
        say(&why, "the first frame starts at %.4f min, before the injection at time 0", start);
    else if (first_sample && !curve.empty() && start < curve.front().t)
        say(&why, "the first frame starts at %.4f min, before the plasma curve's first sample at %.4f min", start,
            curve.front().t);
    return why;
}

int mid_plasma(const std::vector<Sample>& curve, const std::vector<double>& tp,
               std::vector<PlasmaPt>& plasma, std::string* report)
{
    const std::vector<double> ends(tp.begin() + (tp.empty() ? 0 : 1), tp.end());
    return mid_plasma(curve, tp, ends, plasma, report);
}

int mid_plasma(const std::vector<Sample>& curve, const std::vector<double>& tp, const std::vector<double>& ends,
               std::vector<PlasmaPt>& plasma, std::string* report)
{
    say(report, "npts=%d\n", static_cast<int>(curve.size()));
    plasma.clear();
    for (std::size_t k = 0; k < ends.size() && k < tp.size(); ++k) {
        double tmid = (tp[k] + ends[k]) * 0.5;
        double sum = 0.0;
        std::size_t j = 0;
        for (; j < curve.size() && !(curve[j].t >= tmid); ++j)
            if (j >= 1) sum += (curve[j].c + curve[j - 1].c) * (curve[j].t - curve[j - 1].t) * 0.5;
        if (j == curve.size()) {
            say(report, "Mid time point falls outside of input curve range\n");
            return -1;
        }
        if (j == 0) {
            say(report, "Mid time point falls before input curve range\n");
            return -1;
        }
        const Sample& a = curve[j - 1];
        const Sample& b = curve[j];
        if (a.t == b.t) {
            say(report, "two plasma time points are identical\n");
            return -1;
        }
        double cp = a.c + (b.c - a.c) * (tmid - a.t) / (b.t - a.t);
        plasma.push_back({cp, sum + (cp + a.c) * (tmid - a.t) * 0.5});
    }
    return 0;
}

} // namespace kinetics
