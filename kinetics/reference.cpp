#include "reference.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "constants.h"
#include "decay.h"
#include "fileio.h"
#include "textutil.h"

namespace kinetics {

Tracer tracer_preset(int opt2)
{
    if (opt2 == 2) return {lab::c11_half_life_min, lab::raclopride_k2_per_min};
    return {lab::f18_half_life_min, lab::fdopa_occipital_k2_per_min};
}

const char* preset_nuclide(int opt2) { return opt2 == 2 ? "C-11" : "F-18"; }

std::string recorded_nuclide(const char* aux_file, std::size_t n)
{
    std::string text(aux_file, std::find(aux_file, aux_file + n, '\0'));
    const std::string key = "nuclide ";
    if (text.compare(0, key.size(), key) != 0) return "";
    std::string name = text.substr(key.size());
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
    return name;
}

namespace {

// Element (upper case) and mass number of a nuclide name; both empty when
// the name is not of that form.
std::pair<std::string, std::string> nuclide_parts(const std::string& name)
{
    std::string element, mass;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) element += static_cast<char>(std::toupper(u));
        else if (std::isdigit(u)) mass += c;
        else if (c != '-' && c != ' ') return {};
    }
    return {element, mass};
}

} // namespace

bool same_nuclide(const std::string& a, const std::string& b)
{
    const auto pa = nuclide_parts(a), pb = nuclide_parts(b);
    if (pa.first.empty() || pa.second.empty()) return a == b;
    return pa == pb;
}

Result<std::string> nuclide_check(const std::string& header, const std::string& recorded, int opt2, bool ignore)
{
    const char* preset = preset_nuclide(opt2);
    if (recorded.empty() || same_nuclide(recorded, preset)) return std::string();
    if (ignore)
        return text_printf("%s records the nuclide %s; the %s preset is used as asked (%s)", header.c_str(),
                           recorded.c_str(), preset, ignore_nuclide_flag);
    return Error{text_printf("%s records the nuclide %s, but Opt2 %d is the %s preset (half-life %.1f min), which would "
                             "correct every frame with the wrong half-life. Most likely Opt2 names another tracer than "
                             "the study's (1 = F-18, 2 = C-11); %s runs the %s preset on these frames anyway",
                             header.c_str(), recorded.c_str(), opt2, preset, tracer_preset(opt2).half_life,
                             ignore_nuclide_flag, preset)};
}

namespace {

// Characters of the reference text, a chunk at a time: 0 at its end.
using ChunkSource = std::function<std::size_t(char* buf, std::size_t n)>;

// Character cursor over a source with a bounded look-ahead window, so that
// numbers can be converted with the C library's own conversions without
// reading the whole file.
class Cursor {
public:
    explicit Cursor(ChunkSource source) : source_(std::move(source)) {}

    int peek()
    {
        fill(1);
        return pos_ < buf_.size() ? static_cast<unsigned char>(buf_[pos_]) : EOF;
    }
    int get()
    {
        int c = peek();
        if (c != EOF) ++pos_;
        return c;
    }
    void skip_space()
    {
        while (peek() != EOF && std::isspace(peek())) ++pos_;
    }
    // One word up to the next white space; false when there is none.
    bool skip_word()
    {
        skip_space();
        int n = 0;
        while (peek() != EOF && !std::isspace(peek())) {
            ++pos_;
            ++n;
        }
        return n > 0;
    }
    bool integer(int& v)
    {
        skip_space();
        fill(kWindow);
        const std::size_t used = scan_dec(buf_.c_str() + pos_, v);
        pos_ += used;
        return used > 0;
    }
    bool number(double& v)
    {
        skip_space();
        fill(kWindow);
        const char* s = buf_.c_str() + pos_;
        if (*s == '\0') return false;
        char* end = nullptr;
        v = std::strtod(s, &end);
        if (end == s) return false;
        pos_ += static_cast<std::size_t>(end - s);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 512;

    // Makes at least `want` characters available after the cursor, unless
    // the source ends first. Characters already consumed are dropped.
    void fill(std::size_t want)
    {
        if (buf_.size() - pos_ >= want || ended_) return;
        buf_.erase(0, pos_);
        pos_ = 0;
        char chunk[4096];
        while (buf_.size() < want && !ended_) {
            const std::size_t got = source_(chunk, sizeof chunk);
            buf_.append(chunk, got);
            ended_ = got == 0;
        }
    }

    ChunkSource source_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// One record: frame number, label, seven numbers, each of the first six
// followed by one separator character of any kind.
bool scan_record(Cursor& cur, RefRecord& r)
{
    if (!cur.integer(r.frame) || !cur.skip_word()) return false;
    double* fields[7] = {&r.dt, &r.t, &r.region[0], &r.region[1], &r.region[2], &r.region[3], &r.cref};
    for (int k = 0; k < 7; ++k) {
        if (!cur.number(*fields[k])) return false;
        if (k < 6 && cur.get() == EOF) return false;
    }
    cur.skip_space();
    return true;
}

std::vector<RefRecord> scan_records(Cursor& cur, int frames)
{
    std::vector<RefRecord> recs;
    for (int i = 0; i < frames; ++i) {
        RefRecord r{};
        if (!scan_record(cur, r)) break;
        recs.push_back(r);
    }
    return recs;
}

} // namespace

std::vector<RefRecord> scan_reference(std::string_view text, int frames)
{
    Cursor cur([&text](char* buf, std::size_t n) {
        const std::size_t k = std::min(n, text.size());
        std::memcpy(buf, text.data(), k);
        text.remove_prefix(k);
        return k;
    });
    return scan_records(cur, frames);
}

ReferenceFile read_reference(const std::string& path, int frames)
{
    ReferenceFile file;
    std::string refusal;
    std::FILE* f = fopen_input(path, "rb", &refusal);
    if (!f) {
        if (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
        file.error = ReadError{errno, std::move(refusal)};
        return file;
    }
    // A read error ends the text like its end: the records read so far are complete.
    Cursor cur([f](char* buf, std::size_t n) { return std::fread(buf, 1, n, f); });
    file.recs = scan_records(cur, frames);
    std::fclose(f);
    return file;
}

FrameSchedule frame_schedule(const std::vector<RefRecord>& recs, double tol)
{
    FrameSchedule fs;
    const std::size_t n = recs.size();
    fs.gap.assign(n, 0.0);
    bool mid_contiguous = true, start_contiguous = true;
    int overlap = -1;
    for (std::size_t i = 1; i < n; ++i) {
        const RefRecord &a = recs[i - 1], &b = recs[i];
        const double mid_gap = (b.t - b.dt * 0.5) - (a.t + a.dt * 0.5);
        const double start_gap = b.t - (a.t + a.dt);
        if (std::fabs(mid_gap) > tol) mid_contiguous = false;
        if (std::fabs(start_gap) > tol) start_contiguous = false;
        if (!(mid_gap >= -tol) && overlap < 0) overlap = static_cast<int>(i);
        fs.gap[i] = mid_gap > tol ? mid_gap : 0.0;
    }
    if (mid_contiguous || start_contiguous) {
        fs.gap.assign(n, 0.0);
        fs.starts = !mid_contiguous;
        return fs;
    }
    if (overlap >= 0) {
        fs.reading = FrameSchedule::Reading::unknown;
        fs.frame = overlap;
        fs.gap.assign(n, 0.0);
        return fs;
    }
    fs.reading = FrameSchedule::Reading::gaps;
    for (std::size_t i = 1; i < n; ++i)
        if (fs.gap[i] > 0.0) {
            fs.frame = static_cast<int>(i);
            break;
        }
    return fs;
}
Result<RunGaps> run_gaps(const std::vector<RefRecord>& recs, const std::string& ref_path, const HeaderTimes& header)
{
    const FrameSchedule fs = frame_schedule(recs);
    RunGaps g;
    if (fs.reading == FrameSchedule::Reading::gaps) {
        for (std::size_t i = 1; i < fs.gap.size(); ++i)
            if (fs.gap[i] > 0.0)
                g.lines.push_back(text_printf("Gap of %.4f min before frame %zu: integrals take the trapezoid across it",
                                              fs.gap[i], i + 1));
        g.gap = fs.gap;
        return g;
    }
    if (fs.reading == FrameSchedule::Reading::contiguous) return g;
    double end = 0.0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        Result<HeaderTime> h = header(i);
        if (!h) return h.error();
        if (!h->start) return g; // no record of the frames' times: taken as contiguous, as always
        const double t = *h->start / 60.0;
        // Header times are whole seconds: a second between frames is no gap.
        if (i > 0 && t - end > 1.0 / 60.0)
            return Error{text_printf("Reference file %s: the times of frames %d and %d are neither midpoints nor starts "
                                 "of frames one after another, and the frame headers put a gap of %.4f min before "
                                     "frame %zu: refmap cannot integrate over it (give each frame's midpoint in the "
                                     "reference file)",
                                     ref_path.c_str(), fs.frame, fs.frame + 1, t - end, i + 1)};
        end = t + h->duration / 60.0;
    }
    return g;
}

RefCurve prepare_reference(const std::vector<RefRecord>& recs, const Tracer& tracer, bool ki,
                           const std::vector<double>& gap)
{
    const std::size_t n = recs.size();
    RefCurve c;
    if (std::any_of(gap.begin(), gap.end(), [](double g) { return g > 0.0; })) c.gap = gap;
    c.gap.resize(c.gap.empty() ? 0 : n, 0.0);
    c.dt.resize(n);
    c.decay.resize(n);
    c.cref.resize(n);
    c.iref.resize(n);
    c.y.resize(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        c.dt[i] = recs[i].dt;
        c.decay[i] = decay_undo_factor_min(recs[i].t, tracer.half_life);
        c.cref[i] = recs[i].cref * c.decay[i];
        if (!c.gap.empty() && i > 0 && c.gap[i] > 0.0) sum = gap_integral(sum, c.cref[i - 1], c.cref[i], c.gap[i]);
        sum = sum + c.cref[i] * c.dt[i];
        c.iref[i] = sum;
        const double logan = c.cref[i] / tracer.k2 + c.iref[i];
        // The Ki abscissa is the Logan one with the k2 term taken off again,
        // kept in this form so that both maps share the same rounding.
        c.y[i] = ki ? logan - c.cref[i] / tracer.k2 : logan;
    }
    return c;
}

} // namespace kinetics
