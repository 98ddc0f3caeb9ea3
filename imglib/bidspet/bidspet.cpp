/*
 * Reads a PET image's JSON sidecar into a Timing, and checks the inputs a kinetic analysis uses.
 * read_timing fills one Timing in a fixed order: injection time, frames, units, radionuclide, the
 * scanner's decay factors, the decay state, and then the factors that undo the correction. The
 * order matters because later steps read what earlier ones stored: read_decay_state uses start_s
 * and order, and undo_factors uses ref_s and half_life_s. The plausibility checks, the
 * reference-region means and the path helpers stand apart from that chain. Every refusal comes
 * back as an Error text naming the file and field.
 */
#include "bidspet.h"

#include "decay.h"
#include "textutil.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace bidspet {

// The match is exact and case-sensitive, so "Yes" or "YES" gives nullopt; unset is never returned.
std::optional<DecayOption> decay_option_from_name(const std::string& text)
{
    if (text == "yes") return DecayOption::yes;
    if (text == "no") return DecayOption::no;
    return std::nullopt;
}

namespace {

// Formats one double through a printf format such as "%g" into a 64-byte buffer, and snprintf
// truncates anything longer; f must hold exactly one conversion that takes a double.
std::string fmt(const char* f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Wraps the text in double quotes, leaving any quotes inside it as they are.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Half-lives as evaluated in ENSDF/NUBASE, in minutes.
namespace ev = kinetics::evaluated;
// The list that nuclide_table exposes, and that find_nuclide and nuclide_by_half_life search in
// this order; the first entry that matches wins.
const Nuclide nuclides[] = {
    {"F-18", ev::f18_half_life_min},   {"C-11", ev::c11_half_life_min},   {"O-15", ev::o15_half_life_min},
    {"N-13", ev::n13_half_life_min},   {"Ga-68", ev::ga68_half_life_min}, {"Cu-64", ev::cu64_half_life_min},
    {"Zr-89", ev::zr89_half_life_min}, {"Rb-82", ev::rb82_half_life_min}, {"I-124", ev::i124_half_life_min},
};

// "F18" from "F-18", "18F", "[18F]", "f18".
std::string nuclide_key(const std::string& text)
{
    // Letters are uppercased and digits kept in two separate strings, so letters always come first
    // and interleaved text collapses too: "1F8" also gives "F18". Any character other than the
    // four skipped ones, such as '.' or '_', makes the key empty, which find_nuclide takes as no
    // match.
    std::string letters, digits;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
            letters += static_cast<char>(std::toupper(u));
        else if (std::isdigit(u))
            digits += c;
        else if (c != '-' && c != '[' && c != ']' && c != ' ')
            return "";
    }
    return letters + digits;
}

} // namespace

// A view of the static array, valid for the whole run.
std::span<const Nuclide> nuclide_table() { return nuclides; }

std::optional<Nuclide> find_nuclide(const std::string& text)
{
    // Empty text, or text with an unexpected character, normalizes to "" and is refused before any
    // table entry is compared.
    const std::string key = nuclide_key(text);
    if (key.empty()) return std::nullopt;
    for (const Nuclide& n : nuclides) {
        const std::string k = nuclide_key(n.name);
        // Symbol and mass in either order: "F18" or "18F".
        const std::size_t split = k.find_first_of("0123456789");
        const std::string other = k.substr(split) + k.substr(0, split);
        std::string key_digits_first;
        const std::size_t kd = key.find_first_not_of("0123456789");
        if (kd != std::string::npos && kd > 0) key_digits_first = key.substr(kd) + key.substr(0, kd);
        // Each table name is normalized the same way as the input, so "[18F]" gives the key "F18",
        // which equals the key of "F-18"; a match returns a copy of that table entry.
        if (key == k || key_digits_first == k || key == other) return n;
    }
    return std::nullopt;
}

std::optional<Nuclide> nuclide_by_half_life(double half_life_s)
{
    for (const Nuclide& n : nuclides)
        if (std::fabs(half_life_s / 60.0 - n.half_life_min) <= 0.005 * n.half_life_min) return n;
    return std::nullopt;
}

std::optional<double> kbq_per_unit(const std::string& units)
{
    // Spaces are dropped and letters lowercased, so "kBq / mL" becomes "kbq/ml" and gives 1.0.
    std::string u;
    for (char c : units)
        if (c != ' ') u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u == "bqml") return 1e-3; // dcm2niix's name for Bq/mL
    // The three volume suffixes count as one and the same volume. The result multiplies image
    // values into kBq/mL: Bq gives 1e-3 and MBq gives 1e3, while "Bq" with no volume or "Bq/L"
    // gives nullopt.
    for (const char* per : {"/ml", "/cc", "/cm3"}) {
        if (!ends_with(u, per)) continue;
        // The quantity left after the suffix must be exactly bq, kbq or mbq.
        const std::string q = u.substr(0, u.size() - std::string(per).size());
        if (q == "bq") return 1e-3;
        if (q == "kbq") return 1.0;
        if (q == "mbq") return 1e3;
    }
    return std::nullopt;
}

Result<Injection> injection_time(const sidecar::JsonObject& j, std::optional<double> given)
{
    const std::string& src = j.source();
    std::optional<double> stated;
    // A stated InjectionStart is range-checked even when the command line's value will be used: it
    // must be finite and within max_time_s (100 h) of TimeZero.
    if (j.has("InjectionStart")) {
        auto v = j.number("InjectionStart");
        if (!v) return v.error();
        if (!std::isfinite(v.value()) || std::fabs(v.value()) > max_time_s)
            return Error{src + ": field \"InjectionStart\": " + fmt("%g", v.value()) +
                         " s from \"TimeZero\", not within 100 hours of it"};
        stated = v.value();
    }
    if (given) {
        // The two must agree within 1 ms. With InjectionStart 30, a given 30.0005 is accepted and
        // used as given, while 30.01 is refused.
        if (stated && std::fabs(*stated - *given) > 1e-3)
            return Error{src + ": field \"InjectionStart\" is " + fmt("%g", *stated) + " s, --injection-start says " +
                         fmt("%g", *given) + " s"};
        return Injection{*given, "--injection-start"};
    }
    if (stated) return Injection{*stated, "InjectionStart"};
    // Only a finite, non-zero ScanStart gives the fallback of 0. A ScanStart of 0 or a missing one
    // ends in the refusal below.
    if (j.has("ScanStart")) {
        auto v = j.number("ScanStart");
        if (!v) return v.error();
        // BIDS sets TimeZero at the scan start or at the injection: a scan
        // that does not start at TimeZero leaves the injection there.
        if (std::isfinite(v.value()) && v.value() != 0) return Injection{0.0, "TimeZero (\"ScanStart\" is not 0)"};
    }
    return Error{src + ": the injection time is not known: field \"InjectionStart\" is missing" +
                 (j.has("ScanStart") ? std::string(" and \"ScanStart\" is 0") : std::string()) +
                 "; give --injection-start SECONDS (from \"TimeZero\"; 0 when TimeZero is the injection)"};
}

namespace {

// FrameTimesStart and FrameDuration: every frame's start (from the
// injection, t.injection set) and duration, and the frames' time order,
// which must not overlap. inj_text names the injection in refusals.
Status read_frames(const sidecar::JsonObject& j, int frames, const std::string& inj_text, Timing& t)
{
    const std::string& src = j.source();
    // zero is the injection on the sidecar's axis. With InjectionStart 60, a frame written as
    // starting at 120 s is stored as 60 s, and one written at 30 s would become -30 s and is
    // refused.
    const double zero = t.injection.s;
    auto starts = j.numbers("FrameTimesStart");
    if (!starts) {
        // Older dcm2niix releases write only the DICOM frame reference time:
        // the time the frame's values stand for, not when the frame began.
        if (!j.has("FrameTimesStart") && j.has("FrameReferenceTime"))
            return Error{starts.error().message + " (\"FrameReferenceTime\" is a time within each frame, not its "
                                                  "start: add the frames' start times)"};
        return starts.error();
    }
    auto durations = j.numbers("FrameDuration");
    if (!durations) return durations.error();
    t.start_s = starts.value();
    t.duration_s = durations.value();
    // Both counts are checked against frames before the loop below indexes start_s and duration_s
    // by frame.
    for (const char* f : {"FrameTimesStart", "FrameDuration"}) {
        const std::size_t n = std::string(f) == "FrameDuration" ? t.duration_s.size() : t.start_s.size();
        if (n != static_cast<std::size_t>(frames))
            return Error{src + ": field " + quoted(f) + " has " + std::to_string(n) + " values, the image " +
                         std::to_string(frames) + " frames"};
    }
    for (int k = 0; k < frames; ++k) {
        const double s = t.start_s[k], d = t.duration_s[k];
        const std::string at = ", frame " + std::to_string(k + 1) + ": ";
        if (!std::isfinite(s))
            return Error{src + ": field \"FrameTimesStart\"" + at + fmt("%g", s) + " s, not a time from time zero"};
        // Every time is written from the injection; the header holds none before it.
        t.start_s[k] = s - zero;
        if (t.start_s[k] < 0)
            return Error{src + ": field \"FrameTimesStart\"" + at + fmt("%g", s) + " s, " +
                         fmt("%g", -t.start_s[k]) + " s before the injection" + inj_text +
                         ": the frame headers hold no time before it"};
        // Written as !(d > 0) so that NaN is refused as well.
        if (!std::isfinite(d) || !(d > 0))
            return Error{src + ": field \"FrameDuration\"" + at + fmt("%g", d) + " s, not above 0"};
        // The header holds the duration in whole seconds (dim[5]): a shorter
        // frame would read as one of no time.
        if (d < min_frame_s)
            return Error{src + ": field \"FrameDuration\"" + at + fmt("%g", d) +
                         " s, under 1 s: the frame header holds whole seconds"};
        // The header holds the duration in 16 bits and the start as hh:mm:ss.
        if (d > 32767 || t.start_s[k] >= max_time_s)
            return Error{src + ": frame " + std::to_string(k + 1) + " starts or lasts too long for the header"};
    }
    t.order.resize(frames);
    std::iota(t.order.begin(), t.order.end(), 0);
    // order lists frame indices by stored start, and stable_sort keeps frames with equal starts in
    // image order: starts {60, 0, 30} give order {1, 2, 0}.
    std::stable_sort(t.order.begin(), t.order.end(), [&](int a, int b) { return t.start_s[a] < t.start_s[b]; });
    // Each frame is compared only with its predecessor in time order. After a frame starting at 0
    // s and lasting 30 s, the next may start at 29.9995 s but not at 29.99 s. The message adds
    // zero back so that it shows times as the sidecar wrote them.
    for (int n = 1; n < frames; ++n) {
        const int a = t.order[n - 1], b = t.order[n];
        // A small tolerance: sidecars round times to milliseconds.
        if (t.start_s[b] < t.start_s[a] + t.duration_s[a] - 1e-3)
            return Error{src + ": fields \"FrameTimesStart\" and \"FrameDuration\": frame " + std::to_string(b + 1) +
                         " starts at " + fmt("%g", t.start_s[b] + zero) + " s, before frame " + std::to_string(a + 1) +
                         " ends at " + fmt("%g", t.start_s[a] + t.duration_s[a] + zero) + " s"};
    }
    return ok_status();
}

// Units and their factor to kBq/mL.
Status read_units(const sidecar::JsonObject& j, Timing& t)
{
    // Units is required; t.units keeps the text as written and to_kbq holds its factor from
    // kbq_per_unit.
    auto units = j.text("Units");
    if (!units) return units.error();
    t.units = units.value();
    const auto per = kbq_per_unit(t.units);
    if (!per)
        return Error{j.source() + ": field \"Units\": unknown units " + quoted(t.units) + " (Bq/mL, kBq/mL or MBq/mL)"};
    t.to_kbq = *per;
    return ok_status();
}

// The radionuclide and its half-life: by name, by half-life, or both (then
// they must agree).
Status read_nuclide(const sidecar::JsonObject& j, Timing& t)
{
    const std::string& src = j.source();
    std::optional<double> half_life_s;
    // Both fields are optional. With neither, half_life_s and nuclide stay empty, and undo_factors
    // refuses only if the frames turn out to be corrected without the scanner's factors.
    if (j.has("TracerRadionuclide")) {
        auto name = j.text("TracerRadionuclide");
        if (!name) return name.error();
        t.nuclide = find_nuclide(name.value());
        if (!t.nuclide)
            return Error{src + ": field \"TracerRadionuclide\": unknown radionuclide " + quoted(name.value())};
        // The table holds minutes, and everything after this works in seconds.
        half_life_s = t.nuclide->half_life_min * 60;
    }
    if (j.has("RadionuclideHalfLife")) {
        auto h = j.number("RadionuclideHalfLife");
        if (!h) return h.error();
        // Written as !(h > 0) so that NaN is refused too.
        if (!(h.value() > 0) || !std::isfinite(h.value()))
            return Error{src + ": field \"RadionuclideHalfLife\": " + fmt("%g", h.value()) + " s, not above 0"};
        if (h.value() < min_half_life_s || h.value() > max_half_life_s)
            return Error{src + ": field \"RadionuclideHalfLife\": " + fmt("%g", h.value()) +
                         " s, not within 10 s to 1e8 s (a half-life in seconds?)"};
        // Agreement is within 0.5% of the named radionuclide's half-life; t.nuclide is set
        // whenever half_life_s is, so the message can use its name.
        if (half_life_s && std::fabs(h.value() - *half_life_s) > 0.005 * *half_life_s)
            return Error{src + ": fields \"RadionuclideHalfLife\" (" + fmt("%g", h.value()) +
                         " s) and \"TracerRadionuclide\" (" + t.nuclide->name + ", " + fmt("%g", *half_life_s) +
                         " s) disagree"};
        // Without a name the radionuclide is looked up from the half-life and may stay nullopt,
        // but half_life_s is still taken from the field.
        if (!t.nuclide) t.nuclide = nuclide_by_half_life(h.value());
        // The scanner's own number undoes the scanner's correction.
        half_life_s = h.value();
    }
    t.half_life_s = half_life_s;
    return ok_status();
}

using Factors = std::optional<std::vector<double>>;

// The scanner's own decay factors, per frame: BIDS-PET's, dcm2niix's, or
// both (then they must agree); t.factor_source names the field taken.
Result<Factors> read_decay_factors(const sidecar::JsonObject& j, int frames, Timing& t)
{
    const std::string& src = j.source();
    Factors factors;
    // Both fields are read in this order. The first one present is kept and factor_source names
    // it, and a second is compared with it frame by frame; with neither, the result is nullopt.
    for (const char* field : {"DecayCorrectionFactor", "DecayFactor"}) {
        if (!j.has(field)) continue;
        auto f = j.numbers(field);
        if (!f) return f.error();
        if (f.value().size() != static_cast<std::size_t>(frames))
            return Error{src + ": field " + quoted(field) + " has " + std::to_string(f.value().size()) +
                         " values, the image " + std::to_string(frames) + " frames"};
        for (std::size_t k = 0; k < f.value().size(); ++k) {
            const double v = f.value()[k];
            const std::string at = src + ": field " + quoted(field) + ", frame " + std::to_string(k + 1) + ": ";
            // !(v > 0) also catches NaN, so each factor is a finite number from 1e-6 to 1e6.
            if (!(v > 0) || !std::isfinite(v)) return Error{at + fmt("%g", v) + ", not above 0"};
            if (v < min_decay_factor || v > max_decay_factor)
                return Error{at + fmt("%g", v) + ", not within 1e-06 to 1e+06 (no scanner corrects by it)"};
            // factors is filled only after the first field's loop ends, so this comparison applies
            // only to the second field. Agreement is within 1e-4 of the second field's value: 1.2
            // and 1.20005 agree, while 1.2 and 1.21 do not.
            if (factors && std::fabs(v - (*factors)[k]) > 1e-4 * v)
                return Error{src + ": fields \"DecayCorrectionFactor\" and \"DecayFactor\" disagree at frame " +
                             std::to_string(k + 1) + " (" + fmt("%g", (*factors)[k]) + ", " + fmt("%g", v) + ")"};
        }
        if (!factors) {
            factors = f.value();
            t.factor_source = field;
        }
    }
    return factors;
}

// The decay state: BIDS-PET's field, else dcm2niix's, else the option; and
// the reference time of the correction where it is needed (not with the
// scanner's factors). Sets t.corrected, t.decay_source and t.ref_s.
Status read_decay_state(const sidecar::JsonObject& j, DecayOption opt, bool has_factors, const std::string& inj_text,
                        Timing& t)
{
    const std::string& src = j.source();
    const double zero = t.injection.s;
    std::optional<bool> stated;
    // The reference time on the sidecar's axis, when the sidecar names one.
    auto correction_time = [&](bool required) -> Status {
        if (!j.has("ImageDecayCorrectionTime")) {
            if (!required) return ok_status();
            return Error{src + ": field \"ImageDecayCorrectionTime\" is missing (needed with \"ImageDecayCorrected\" true)"};
        }
        auto ref = j.number("ImageDecayCorrectionTime");
        if (!ref) return ref.error();
        if (!std::isfinite(ref.value())) return Error{src + ": field \"ImageDecayCorrectionTime\" is not finite"};
        if (std::fabs(ref.value() - zero) > max_time_s)
            return Error{src + ": field \"ImageDecayCorrectionTime\": " + fmt("%g", ref.value()) +
                         " s, not within 100 hours of the injection" + inj_text};
        t.ref_s = ref.value() - zero;
        return ok_status();
    };
    // ImageDecayCorrected takes precedence, and DecayCorrection is read only when it is absent.
    if (j.has("ImageDecayCorrected")) {
        auto b = j.boolean("ImageDecayCorrected");
        if (!b) return b.error();
        stated = b.value();
        t.decay_source = "ImageDecayCorrected";
        // With the scanner's factors the reference time is not needed.
        if (b.value()) {
            // The reference time is required only when there are no scanner factors to undo the
            // correction with.
            auto st = correction_time(!has_factors);
            if (!st) return st.error();
        }
    } else if (j.has("DecayCorrection")) {
        auto d = j.text("DecayCorrection");
        if (!d) return d.error();
        t.decay_source = "DecayCorrection";
        std::string v;
        // The value is uppercased, so "start" and "Start" are accepted too.
        for (char c : d.value()) v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (v == "NONE") {
            stated = false;
        } else if (v == "START" || v == "ADMIN") {
            stated = true;
            // Without the scanner's factors: START is the first frame's start.
            if (!has_factors && v == "START") t.ref_s = t.start_s[t.order[0]];
            if (!has_factors && v == "ADMIN")
                return Error{src + ": field \"DecayCorrection\" is ADMIN but \"DecayFactor\" is missing: the "
                                   "time of administration is not known"};
        } else {
            return Error{src + ": field \"DecayCorrection\": unknown value " + quoted(d.value()) +
                         " (START, ADMIN or NONE)"};
        }
    }
    if (stated) {
        // The option may only confirm what a field states; an unset option always passes.
        if (opt != DecayOption::unset && (opt == DecayOption::yes) != *stated)
            return Error{src + ": field " + quoted(t.decay_source) + " says the frames are " +
                         (*stated ? "" : "not ") + "decay-corrected, --decay-corrected says otherwise"};
        t.corrected = *stated;
        return ok_status();
    }
    if (opt == DecayOption::unset)
        return Error{src + ": no field states whether the frames are decay-corrected (\"ImageDecayCorrected\" "
                           "or \"DecayCorrection\"): give --decay-corrected yes or no"};
    t.corrected = opt == DecayOption::yes;
    t.decay_source = "--decay-corrected";
    // Corrected to time zero unless the sidecar names another time.
    if (t.corrected) {
        // The default reference is TimeZero on the injection axis: with InjectionStart 45, ref_s
        // is -45, unless ImageDecayCorrectionTime names another time.
        t.ref_s = -zero;
        auto st = correction_time(false);
        if (!st) return st.error();
    }
    return ok_status();
}

// t.undo, the factor that undoes each frame's correction (1: not corrected):
// the scanner's own factors, else those of the half-life and reference time.
Status undo_factors(const std::string& src, int frames, const Factors& factors, Timing& t)
{
    // Every frame starts at 1, which is what an uncorrected frame keeps.
    t.undo.assign(frames, 1.0);
    if (!t.corrected) {
        // Scanner factors on frames said to be uncorrected must all be 1 within 1e-6; otherwise
        // the two fields contradict each other.
        if (factors)
            for (int k = 0; k < frames; ++k)
                if (std::fabs((*factors)[k] - 1.0) > 1e-6)
                    return Error{src + ": field " + quoted(t.factor_source) + " gives frame " + std::to_string(k + 1) +
                                 " the factor " + fmt("%g", (*factors)[k]) + ", but field " + quoted(t.decay_source) +
                                 " says the frames are not decay-corrected"};
        // Cleared so that factor_source names only factors that are actually undone.
        t.factor_source.clear();
        return ok_status();
    }
    if (factors) {
        // The scanner's factors are used as given, per image frame.
        t.undo = *factors;
        return ok_status();
    }
    t.factor_source.clear();
    if (!t.half_life_s)
        return Error{src + ": the frames are decay-corrected but no field names the radionuclide "
                           "(\"TracerRadionuclide\" or \"RadionuclideHalfLife\")"};
    // Every path that reaches this point has set ref_s: a required ImageDecayCorrectionTime, START
    // without factors, or the option's default. Start, duration and reference are all seconds from
    // the injection, as is the half-life's unit.
    for (int k = 0; k < frames; ++k) {
        t.undo[k] = kinetics::frame_decay_correction_s(t.start_s[k], t.duration_s[k], *t.ref_s, *t.half_life_s);
        // Written as a negated range test so that a NaN factor is refused too. The message adds
        // the injection back to show the reference on the sidecar's axis.
        if (!(t.undo[k] >= min_decay_factor && t.undo[k] <= max_decay_factor))
            return Error{src + ": frame " + std::to_string(k + 1) + ": the decay correction to " +
                         fmt("%g", *t.ref_s + t.injection.s) + " s with a half-life of " + fmt("%g", *t.half_life_s) +
                         " s is a factor of " + fmt("%g", t.undo[k]) +
                         ", not within 1e-06 to 1e+06 (\"ImageDecayCorrectionTime\" or the half-life wrong?)"};
    }
    return ok_status();
}

} // namespace

Result<Timing> read_timing(const sidecar::JsonObject& j, int frames, DecayOption opt, std::optional<double> injection)
{
    Timing t;
    auto inj = injection_time(j, injection);
    if (!inj) return inj.error();
    t.injection = inj.value();
    // Only an injection from a field or the option is named in refusals, for example "
    // (InjectionStart 60 s)"; the TimeZero fallback adds nothing.
    const std::string inj_text = t.injection.source == "InjectionStart" || t.injection.source == "--injection-start"
                                     ? " (" + t.injection.source + " " + fmt("%g", t.injection.s) + " s)"
                                     : "";
    if (Status st = read_frames(j, frames, inj_text, t); !st) return st.error();
    if (Status st = read_units(j, t); !st) return st.error();
    if (Status st = read_nuclide(j, t); !st) return st.error();
    // The factors are read before the decay state because their presence decides whether a
    // reference time is needed.
    auto factors = read_decay_factors(j, frames, t);
    if (!factors) return factors.error();
    if (Status st = read_decay_state(j, opt, factors->has_value(), inj_text, t); !st) return st.error();
    // factors.value() is the optional itself, which is empty when the sidecar gives no factors.
    if (Status st = undo_factors(j.source(), frames, factors.value(), t); !st) return st.error();
    return t;
}

Status check_glucose(double g)
{
    // The bounds are inclusive. NaN fails both tests and gets the second message.
    if (g >= 40 && g <= 400) return ok_status();
    char buf[320];
    // For example, 5.5 gives the hint 5.5 x 18.016 = 99.1 mg/dL.
    if (g < 40)
        std::snprintf(buf, sizeof buf,
                      "--glucose %g mg/dL is not within 40 to 400 mg/dL: a value in mmol/L? (%g mmol/L x 18.016 = "
                      "%.1f mg/dL); --accept-glucose takes it as given",
                      g, g, g * 18.016);
    else
        std::snprintf(buf, sizeof buf,
                      "--glucose %g mg/dL is not within 40 to 400 mg/dL: a value in another unit?; "
                      "--accept-glucose takes it as given",
                      g);
    return Error{buf};
}

Status check_tissue_ratio(double tissue, double plasma, const std::string& image, const std::string& blood)
{
    // A tissue peak of 20 over a plasma peak of 40 gives 0.5, which passes. Bq/mL taken as kBq/mL
    // makes that 20000 / 40 = 500, which is refused. A plasma peak of 0 gives an infinite or NaN
    // ratio, which fails the range too.
    const double r = tissue / plasma;
    if (r >= min_tissue_ratio && r <= max_tissue_ratio) return ok_status();
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s: peak tissue %g kBq/mL over the peak plasma of %s, %g kBq/mL, is %g, not within %g to %g as in "
                  "any study: the units of the image (\"Units\") or of the plasma (its JSON) are off (Bq/mL "
                  "taken for kBq/mL, or the reverse?); --accept-tissue-ratio takes them as given",
                  image.c_str(), tissue, blood.c_str(), plasma, r, min_tissue_ratio, max_tissue_ratio);
    return Error{buf};
}

Status check_mask(const Volume& mask, std::optional<int> label, bool all_labels, const std::string& mask_name)
{
    const ImageInfo& m = mask.info;
    // Each size is clamped to at least 1 so the index arithmetic below never divides by zero;
    // voxel i is then x = i % nx, y = i / nx % ny, z = i / (nx * ny).
    const std::size_t nx = static_cast<std::size_t>(std::max(m.dim[0], 1));
    const std::size_t ny = static_cast<std::size_t>(std::max(m.dim[1], 1));
    std::vector<float> labels; // the first six, in the order met
    for (std::size_t i = 0; i < mask.data.size(); ++i) {
        const float v = mask.data[i];
        if (!std::isfinite(v)) {
            char buf[256];
            std::snprintf(buf, sizeof buf, ": voxel (%zu, %zu, %zu) is %g: a mask holds labels, not missing values",
                          i % nx, i / nx % ny, i / (nx * ny), static_cast<double>(v));
            return Error{mask_name + buf};
        }
        // Zeros are skipped, and with a label or all_labels only the finiteness check runs.
        if (v == 0.0f || label || all_labels) continue;
        // Up to six distinct values are kept, so the list below can show five and add "..." when
        // there are more.
        if (labels.size() < 6 && std::find(labels.begin(), labels.end(), v) == labels.end()) labels.push_back(v);
    }
    // A mask of a single label, or with no non-zero voxel, passes here.
    if (label || all_labels || labels.size() < 2) return ok_status();
    std::sort(labels.begin(), labels.end());
    std::string list;
    // The list is sorted: labels met as 3, 1, 2 are listed as "1, 2, 3".
    for (std::size_t k = 0; k < labels.size() && k < 5; ++k) list += (k ? ", " : "") + fmt("%g", labels[k]);
    if (labels.size() > 5) list += ", ...";
    return Error{mask_name + ": labels " + list +
                 " and no --ref-label: the reference would be every labelled voxel; give --ref-label N for the "
                 "reference region, or --ref-all-labels for every non-zero voxel"};
}

Status check_grid(const Volume& image, const Volume& mask, const std::string& mask_name)
{
    const ImageInfo& a = image.info;
    const ImageInfo& m = mask.info;
    // dim[3] is the number of volumes, which must be exactly one.
    if (m.dim[3] != 1) return Error{mask_name + ": " + std::to_string(m.dim[3]) + " volumes, a mask has one"};
    bool same = a.dim[0] == m.dim[0] && a.dim[1] == m.dim[1] && a.dim[2] == m.dim[2];
    for (int i = 0; i < 3 && same; ++i)
        same = std::fabs(a.voxel_mm[i] - m.voxel_mm[i]) <= 1e-4 * std::max(1.0, std::fabs(a.voxel_mm[i]));
    if (!same) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      ": grid %d x %d x %d of %g x %g x %g mm, the image's %d x %d x %d of %g x %g x %g mm", m.dim[0],
                      m.dim[1], m.dim[2], m.voxel_mm[0], m.voxel_mm[1], m.voxel_mm[2], a.dim[0], a.dim[1], a.dim[2],
                      a.voxel_mm[0], a.voxel_mm[1], a.voxel_mm[2]);
        return Error{mask_name + buf};
    }
    // Placement is compared only when both have an affine, each of the 3 x 4 entries within 1e-3.
    if (a.affine && m.affine)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                if (std::fabs((*a.affine)[r][c] - (*m.affine)[r][c]) > 1e-3)
                    return Error{mask_name + ": the image's grid, but placed elsewhere (its affine differs)"};
    return ok_status();
}

Result<std::vector<double>> reference_means(const Volume& image, const Volume& mask, std::optional<int> label,
                                            const std::string& mask_name)
{
    // The grid check comes first, so the mask holds one volume with the image's voxel count per
    // frame, which the indexing below relies on.
    if (Status st = check_grid(image, mask, mask_name); !st) return st.error();
    const ImageInfo& a = image.info;
    const std::size_t n = a.voxels_per_frame();
    std::vector<std::size_t> in;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = mask.data[i];
        // With a label, voxels equal to it as a float are taken; without one, every non-zero voxel
        // is.
        if (label ? v == static_cast<float>(*label) : v != 0.0f) in.push_back(i);
    }
    if (in.empty())
        return Error{mask_name + ": " + (label ? "no voxel of label " + std::to_string(*label) : std::string("no non-zero voxel"))};
    std::vector<double> means(a.dim[3]);
    // The image data holds frames one after another, frame f starting at f * n. Sums are kept in
    // double: voxels of 2 and 4 give a mean of 3.
    for (int f = 0; f < a.dim[3]; ++f) {
        double sum = 0;
        for (std::size_t i : in) sum += image.data[f * n + i];
        means[f] = sum / static_cast<double>(in.size());
    }
    return means;
}

std::string nifti_stem(const std::string& path)
{
    // The match is case-sensitive, and any other name comes back unchanged.
    for (const char* tail : {".nii.gz", ".nii"})
        if (ends_with(path, tail)) return path.substr(0, path.size() - std::string(tail).size());
    return path;
}

std::string json_path(const std::string& path)
{
    // "blood.tsv" gives "blood.json" and "pet.nii.gz" gives "pet.json"; any other name gets
    // ".json" appended, so "pet.img" gives "pet.img.json".
    if (ends_with(path, ".tsv")) return path.substr(0, path.size() - 4) + ".json";
    return nifti_stem(path) + ".json";
}

} // namespace bidspet
