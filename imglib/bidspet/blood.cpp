// Blood recordings to one plasma curve: each table read and checked, the
// recordings merged on one time axis, plasma from whole blood where only
// whole blood was measured, and the parent fraction (measured, or a model
// fitted to it) applied at every sample.
#include "bidspet.h"

#include "textutil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace bidspet {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// ---------------------------------------------------------------------------
// The parent-fraction models.

// Parameters searched: hill (a, ln b, ln t50) with c = t50^b, so that every
// parameter is of one scale; exponential (a, ln b).
struct Shape {
    std::size_t size;
    std::array<double, 3> lower, upper;
};
const Shape hill_shape{3, {0.0, std::log(0.1), std::log(1e-3)}, {1.0, std::log(20.0), std::log(1e5)}};
const Shape exponential_shape{2, {0.0, std::log(1e-6), 0.0}, {1.0, std::log(1e3), 0.0}};

double hill(double a, double b, double ln_c, double t)
{
    // t^b / (c + t^b) as 1 / (1 + c t^-b): no overflow for large t or b.
    return t <= 0 ? 1.0 : 1.0 - a / (1.0 + std::exp(ln_c - b * std::log(t)));
}

double exponential(double a, double b, double t) { return t <= 0 ? 1.0 : 1.0 - a + a * std::exp(-b * t); }

double model_at(ParentModel m, const std::vector<double>& x, double t)
{
    if (m == ParentModel::hill) {
        const double b = std::exp(x[1]);
        return hill(x[0], b, b * x[2], t);
    }
    return exponential(x[0], std::exp(x[1]), t);
}

struct Search {
    std::vector<double> x;
    double fx = 0.0;
    bool settled = false;
};

// Nelder-Mead's simplex search for the least fn within the box [lower,
// upper] (each point tried is moved into it). Settled when the values of the
// simplex and its extent in every coordinate are within tolerance.
Search nelder_mead(const std::function<double(const std::vector<double>&)>& fn, const std::vector<double>& x0,
                   const std::vector<double>& step, const Shape& box)
{
    const std::size_t n = x0.size();
    auto inside = [&](std::vector<double> x) {
        for (std::size_t i = 0; i < n; ++i) x[i] = std::clamp(x[i], box.lower[i], box.upper[i]);
        return x;
    };
    std::vector<std::vector<double>> p(n + 1, inside(x0));
    for (std::size_t i = 0; i < n; ++i) {
        p[i + 1][i] += p[i + 1][i] + step[i] <= box.upper[i] ? step[i] : -step[i];
        p[i + 1] = inside(p[i + 1]);
    }
    std::vector<double> f(n + 1);
    for (std::size_t i = 0; i <= n; ++i) f[i] = fn(p[i]);
    std::vector<std::size_t> order(n + 1);
    auto along = [&](const std::vector<double>& c, const std::vector<double>& w, double t) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = c[i] + t * (w[i] - c[i]);
        return inside(x);
    };
    for (int evals = 0; evals < 20000;) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return f[a] < f[b]; });
        const std::size_t best = order.front(), worst = order.back(), second = order[n - 1];
        double extent = 0.0;
        for (std::size_t k = 0; k <= n; ++k)
            for (std::size_t i = 0; i < n; ++i) extent = std::max(extent, std::fabs(p[k][i] - p[best][i]));
        if (f[worst] - f[best] <= 1e-12 * f[best] + 1e-24 && extent <= 1e-9) return {p[best], f[best], true};
        std::vector<double> centre(n, 0.0);
        for (std::size_t k = 0; k <= n; ++k)
            if (k != worst)
                for (std::size_t i = 0; i < n; ++i) centre[i] += p[k][i] / static_cast<double>(n);
        const std::vector<double> r = along(centre, p[worst], -1.0);
        const double fr = fn(r);
        ++evals;
        if (fr < f[best]) {
            const std::vector<double> e = along(centre, p[worst], -2.0);
            const double fe = fn(e);
            ++evals;
            if (fe < fr)
                p[worst] = e, f[worst] = fe;
            else
                p[worst] = r, f[worst] = fr;
        } else if (fr < f[second]) {
            p[worst] = r, f[worst] = fr;
        } else {
            const bool outside = fr < f[worst];
            const std::vector<double> c = along(centre, outside ? r : p[worst], 0.5);
            const double fc = fn(c);
            ++evals;
            if (fc < (outside ? fr : f[worst])) {
                p[worst] = c, f[worst] = fc;
            } else {
                for (std::size_t k = 0; k <= n; ++k) {
                    if (k == best) continue;
                    p[k] = along(p[best], p[k], 0.5);
                    f[k] = fn(p[k]);
                    ++evals;
                }
            }
        }
    }
    return {p[order.front()], f[order.front()], false};
}

} // namespace

const char* parent_model_name(ParentModel m)
{
    switch (m) {
    case ParentModel::hill: return "hill";
    case ParentModel::exponential: return "exponential";
    case ParentModel::linear: return "linear";
    case ParentModel::none: return "none";
    }
    return "";
}

std::optional<ParentModel> parent_model_from_name(const std::string& name)
{
    for (ParentModel m : {ParentModel::hill, ParentModel::exponential, ParentModel::linear, ParentModel::none})
        if (name == parent_model_name(m)) return m;
    return std::nullopt;
}

double ParentFit::at(double t) const
{
    const double a = parameters.at(0).second, b = parameters.at(1).second;
    if (model == ParentModel::hill) return hill(a, b, std::log(parameters.at(2).second), t);
    return exponential(a, b, t);
}

Result<ParentFit> fit_parent_fraction(ParentModel m, const std::vector<double>& t, const std::vector<double>& f)
{
    if (m != ParentModel::hill && m != ParentModel::exponential)
        return Error{std::string("the ") + parent_model_name(m) + " parent-fraction model is not fitted"};
    const Shape& shape = m == ParentModel::hill ? hill_shape : exponential_shape;
    if (t.size() != f.size()) return Error{text_printf("%zu times for %zu parent fractions", t.size(), f.size())};
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!std::isfinite(t[i]) || !std::isfinite(f[i])) return Error{"a parent fraction or its time is not a number"};
    if (f.size() < shape.size + 1)
        return Error{text_printf("%zu parent fractions, too few for the %s model (%zu at least)", f.size(),
                                 parent_model_name(m), shape.size + 1)};
    auto rss = [&](const std::vector<double>& x) {
        double s = 0.0;
        for (std::size_t i = 0; i < f.size(); ++i) s += std::pow(model_at(m, x, t[i]) - f[i], 2);
        return std::isfinite(s) ? s : HUGE_VAL;
    };
    // Start: the share metabolised by the last fraction, half of it by the
    // first time the fractions fall to half way.
    const double a0 = std::clamp(1.0 - *std::min_element(f.begin(), f.end()), 0.05, 1.0);
    double half = t[t.size() / 2];
    for (std::size_t i = 0; i < f.size(); ++i)
        if (t[i] > 0 && f[i] <= 1.0 - a0 / 2) {
            half = t[i];
            break;
        }
    half = std::max(half, 1e-2);
    std::vector<double> x0 = {a0, std::log(2.0), std::log(half)}, step = {0.1, 0.5, 0.5};
    if (m == ParentModel::exponential) x0 = {a0, std::log(std::log(2.0) / half)}, step = {0.1, 0.5};
    // A second search from the first one's end: a simplex can settle on a
    // slope where it has shrunk too early.
    Search s = nelder_mead(rss, x0, step, shape);
    if (s.settled) s = nelder_mead(rss, s.x, step, shape);
    if (!s.settled || !std::isfinite(s.fx))
        return Error{text_printf("the %s fit of %zu parent fractions does not converge", parent_model_name(m), f.size())};
    // A shape parameter held at its limit means the fractions do not take
    // the model's form: its curve would be a plausible guess, not a fit.
    // (With next to nothing metabolised the shape does not matter.)
    const char* names[] = {"a", "b", m == ParentModel::hill ? "t50" : ""};
    for (std::size_t k = 1; k < shape.size && s.x[0] > 0.01; ++k)
        if (s.x[k] <= shape.lower[k] + 1e-6 || s.x[k] >= shape.upper[k] - 1e-6)
            return Error{text_printf("the %s fit of %zu parent fractions ends at the limit of %s (%g to %g): the "
                                     "fractions do not follow the model (--blood-model linear takes them as measured)",
                                     parent_model_name(m), f.size(), names[k], std::exp(shape.lower[k]),
                                     std::exp(shape.upper[k]))};
    ParentFit fit;
    fit.model = m;
    const double b = std::exp(s.x[1]);
    fit.parameters = {{"a", s.x[0]}, {"b", b}};
    if (m == ParentModel::hill) fit.parameters.emplace_back("c", std::exp(b * s.x[2]));
    fit.rms = std::sqrt(s.fx / static_cast<double>(f.size()));
    return fit;
}

namespace {

// ---------------------------------------------------------------------------
// One recording read and checked.

// A column's units as its object in the sidecar gives them, and kBq/mL per unit.
struct Units {
    std::string text;
    double kbq = 1.0;
};
Result<Units> column_units(const sidecar::JsonObject& j, const std::string& column)
{
    auto col = j.object(column);
    if (!col) return col.error();
    auto units = col->text("Units");
    if (!units) return units.error();
    const auto per = kbq_per_unit(units.value());
    if (!per)
        return Error{col->source() + ": field \"Units\": unknown units " + quoted(units.value()) +
                     " (Bq/mL, kBq/mL or MBq/mL)"};
    return Units{units.value(), *per};
}

// An activity column into s (kBq/mL, NaN where n/a): values within bounds,
// times after the value before, none but 0 before the injection.
Status read_activity(const sidecar::Table& t, const sidecar::JsonObject& j, const std::string& column,
                     const BloodOptions& o, const std::vector<std::optional<double>>& times, std::vector<double>& out)
{
    const std::string& src = t.source();
    auto units = column_units(j, column);
    if (!units) return units.error();
    auto values = t.numbers(column);
    if (!values) return values.error();
    out.assign(t.rows(), nan);
    double before = -HUGE_VAL;
    for (std::size_t i = 0; i < t.rows(); ++i) {
        const auto& raw = values.value()[i];
        if (!raw) continue;
        const std::string line = src + ": line " + std::to_string(i + 2) + ": ";
        const double ts = *times[i], v = *raw * units->kbq;
        if (std::fabs(v) > max_plasma_kbq_ml)
            return Error{line + column + " " + text_printf("%g", *raw) + " " + units->text + ", beyond 1e+06 kBq/mL"};
        const double from_injection = ts - o.injection_s;
        if (std::fabs(from_injection) > max_time_s)
            return Error{line + "time " + text_printf("%g", ts) + " s, not within 100 hours of the injection"};
        if (!(ts > before)) return Error{line + "time " + text_printf("%g", ts) + " s, not after the sample before"};
        before = ts;
        // A baseline sample before the injection holds nothing; one that
        // holds activity says the times are not on the frames' axis.
        if (from_injection < 0 && v != 0)
            return Error{line + column + " " + text_printf("%g", *raw) + " at time " + text_printf("%g", ts) + " s, " +
                         text_printf("%g", -from_injection) +
                         " s before the injection: the table's times are not from \"TimeZero\"?"};
        out[i] = v;
    }
    return ok_status();
}

Result<BloodSamples> read_recording(const sidecar::Table& t, const sidecar::JsonObject& j, const BloodOptions& o)
{
    const std::string& src = t.source();
    if (!t.has_column("time")) return Error{src + ": no column \"time\""};
    const bool plasma = t.has_column("plasma_radioactivity");
    // Whole blood is read where it makes the plasma, or where its units are
    // given beside plasma (for the ratio).
    const bool whole = t.has_column("whole_blood_radioactivity") && (!plasma || j.has("whole_blood_radioactivity"));
    if (!plasma && !whole) return Error{src + ": no column \"plasma_radioactivity\" or \"whole_blood_radioactivity\""};
    if (j.has("time")) {
        auto time = j.object("time");
        if (!time) return time.error();
        if (time->has("Units")) {
            auto u = time->text("Units");
            if (!u) return u.error();
            if (u.value() != "s") return Error{time->source() + ": field \"Units\": " + quoted(u.value()) + ", not \"s\""};
        }
    }
    auto times = t.numbers("time");
    if (!times) return times.error();
    for (std::size_t i = 0; i < t.rows(); ++i)
        if (!times.value()[i]) return Error{src + ": line " + std::to_string(i + 2) + ": column \"time\" is n/a"};

    BloodSamples s;
    s.source = src;
    for (const auto& ts : times.value()) {
        s.t_s.push_back(*ts);
        s.t_min.push_back((*ts - o.injection_s) / 60.0);
    }
    s.plasma.assign(t.rows(), nan);
    s.whole_blood.assign(t.rows(), nan);
    s.parent_fraction.assign(t.rows(), nan);
    if (plasma)
        if (Status st = read_activity(t, j, "plasma_radioactivity", o, times.value(), s.plasma); !st) return st.error();
    if (whole)
        if (Status st = read_activity(t, j, "whole_blood_radioactivity", o, times.value(), s.whole_blood); !st)
            return st.error();

    // The parent fraction, when measured; a table said to hold it must.
    if (o.model != ParentModel::none && t.has_column("metabolite_parent_fraction")) {
        auto col = t.numbers("metabolite_parent_fraction");
        if (!col) return col.error();
        double before = -HUGE_VAL;
        for (std::size_t i = 0; i < t.rows(); ++i) {
            if (!col.value()[i]) continue;
            const std::string line = src + ": line " + std::to_string(i + 2) + ": ";
            const double f = *col.value()[i], tm = s.t_s[i];
            if (!(f >= 0 && f <= 1))
                return Error{line + "metabolite_parent_fraction " + text_printf("%g", f) + ", not within 0 to 1" +
                             (f > 1 && f <= 100 ? " (a percentage?)" : "")};
            if (!(tm > before))
                return Error{line + "time " + text_printf("%g", tm) + " s, not after the parent fraction before"};
            before = tm;
            s.parent_fraction[i] = f;
        }
    }
    return s;
}

// A recording whose sidecar says metabolites were measured, when no
// recording of the scan holds a fraction: the parent curve cannot be made.
// (The fractions of a pair are often in the manual draws' table alone.)
Status check_metabolites(const std::vector<BloodTable>& tables, const std::vector<BloodSamples>& recs,
                         const BloodOptions& o)
{
    if (o.model == ParentModel::none) return ok_status();
    for (const BloodSamples& r : recs)
        if (std::any_of(r.parent_fraction.begin(), r.parent_fraction.end(), [](double f) { return !std::isnan(f); }))
            return ok_status();
    for (const BloodTable& t : tables) {
        if (!t.json.has("MetaboliteAvail")) continue;
        auto avail = t.json.boolean("MetaboliteAvail");
        if (!avail) return avail.error();
        if (avail.value())
            return Error{t.json.source() + ": field \"MetaboliteAvail\" is true, but " + t.table.source() +
                         " has no metabolite_parent_fraction value: the parent plasma curve cannot be made "
                         "(--no-parent-fraction keeps the total plasma)"};
    }
    return ok_status();
}

bool measured(double v) { return !std::isnan(v); }

bool any_measured(const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), measured); }

// A sample of the merged curve: its recording and row.
struct Sample {
    std::size_t rec, row;
};

std::string names(const std::vector<BloodSamples>& recs, const std::vector<std::size_t>& which)
{
    std::string s;
    for (std::size_t k = 0; k < which.size(); ++k)
        s += (k == 0 ? "" : k + 1 == which.size() ? " and " : ", ") + base_name(recs[which[k]].source);
    return s;
}

// The parent fraction at each sample's table time: linear between the
// measured fractions, held beyond the first and last. times rise.
std::vector<double> interpolated(const std::vector<double>& pt, const std::vector<double>& pf,
                                 const std::vector<double>& times)
{
    std::vector<double> out;
    std::size_t seg = 0; // the fraction segment of the sample before
    for (double ts : times) {
        while (seg + 1 < pt.size() && pt[seg + 1] <= ts) ++seg;
        if (ts <= pt.front())
            out.push_back(pf.front());
        else if (seg + 1 >= pt.size())
            out.push_back(pf.back());
        else
            out.push_back(pf[seg] + (pf[seg + 1] - pf[seg]) * (ts - pt[seg]) / (pt[seg + 1] - pt[seg]));
    }
    return out;
}

} // namespace

Result<BloodTable> read_blood_table(const std::string& tsv)
{
    auto table = sidecar::Table::read(tsv);
    if (!table) return table.error();
    auto json = sidecar::JsonObject::read(json_path(tsv));
    if (!json) return json.error();
    return BloodTable{std::move(table.value()), std::move(json.value())};
}

Result<BloodCurve> read_blood(const std::vector<BloodTable>& tables, const BloodOptions& o)
{
    if (tables.empty()) return Error{"no blood recording"};
    BloodCurve c;
    for (const BloodTable& t : tables) {
        auto r = read_recording(t.table, t.json, o);
        if (!r) return r.error();
        c.recordings.push_back(std::move(r.value()));
    }
    if (Status st = check_metabolites(tables, c.recordings, o); !st) return st.error();
    const std::vector<BloodSamples>& recs = c.recordings;
    // The recordings as refusals name them: one by its path, several by their names.
    std::vector<std::size_t> all(recs.size());
    std::iota(all.begin(), all.end(), 0);
    const std::string src = recs.size() == 1 ? recs[0].source : names(recs, all);

    // Each recording's samples: its plasma values where it measured plasma,
    // else its whole-blood values.
    auto activity = [&](std::size_t r) -> const std::vector<double>& {
        return any_measured(recs[r].plasma) ? recs[r].plasma : recs[r].whole_blood;
    };
    auto count = [&](std::size_t r) { return std::count_if(activity(r).begin(), activity(r).end(), measured); };
    // The autosampler: the one recording BIDS labels so ("recording-autosampler"),
    // else the recording of most samples (the first of equals).
    auto labelled = [&](std::size_t r) { return base_name(recs[r].source).find("_recording-autosampler_") != std::string::npos; };
    const auto by_label = std::count_if(all.begin(), all.end(), labelled);
    std::size_t early = 0;
    for (std::size_t r = 1; r < recs.size(); ++r)
        if (by_label == 1 ? labelled(r) : count(r) > count(early)) early = r;
    // Its span: its samples up to a gap in them that another recording's
    // sample falls into, many times its usual spacing (a lone late row, a
    // flush or a restart, does not hide the draws before it); else all.
    std::vector<double> own;
    for (std::size_t i = 0; i < recs[early].t_s.size(); ++i)
        if (measured(activity(early)[i])) own.push_back(recs[early].t_s[i]);
    std::vector<double> spacing;
    for (std::size_t k = 1; k < own.size(); ++k) spacing.push_back(own[k] - own[k - 1]);
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    const double wide = spacing.empty() ? HUGE_VAL : std::max(4.0 * spacing[spacing.size() / 2], 60.0);
    auto other_sample_in = [&](double from, double to) {
        for (std::size_t r = 0; r < recs.size(); ++r)
            for (std::size_t i = 0; r != early && i < recs[r].t_s.size(); ++i)
                if (measured(activity(r)[i]) && recs[r].t_s[i] > from && recs[r].t_s[i] < to) return true;
        return false;
    };
    double last_s = own.empty() ? -HUGE_VAL : own.back();
    bool gap = false;
    for (std::size_t k = 1; k < own.size() && !gap; ++k)
        if (own[k] - own[k - 1] > wide && other_sample_in(own[k - 1], own[k])) {
            last_s = own[k - 1];
            gap = true;
        }
    std::vector<Sample> merged, later;
    std::vector<std::size_t> others;
    std::size_t unused = 0;
    for (std::size_t r = 0; r < recs.size(); ++r) {
        if (r != early) others.push_back(r);
        for (std::size_t i = 0; i < recs[r].t_s.size(); ++i) {
            if (!measured(activity(r)[i])) continue;
            if (recs[r].t_s[i] > last_s)
                later.push_back({r, i});
            else if (r == early)
                merged.push_back({r, i});
            else
                ++unused;
        }
    }
    std::stable_sort(later.begin(), later.end(),
                     [&](const Sample& a, const Sample& b) { return recs[a.rec].t_s[a.row] < recs[b.rec].t_s[b.row]; });
    for (std::size_t k = 1; k < later.size(); ++k)
        if (recs[later[k].rec].t_s[later[k].row] == recs[later[k - 1].rec].t_s[later[k - 1].row])
            return Error{base_name(recs[later[k - 1].rec].source) + " and " + base_name(recs[later[k].rec].source) +
                         ": both sample at time " + text_printf("%g", recs[later[k].rec].t_s[later[k].row]) +
                         " s: which one is the curve's is not known"};
    merged.insert(merged.end(), later.begin(), later.end());
    if (recs.size() == 1)
        c.merge = "one recording, " + base_name(recs[0].source) + ": its samples as measured";
    else
        c.merge = base_name(recs[early].source) + (by_label == 1 ? " (the autosampler)" : " (the recording of most samples)") +
                  " up to its last sample at " + text_printf("%g", (last_s - o.injection_s) / 60.0) + " min" +
                  (gap ? " before a gap in its sampling that the others fill" : "") + ", then the samples of " +
                  names(recs, others) + (gap ? " and its own" : "") +
                  " after it; where both cover a time the former's sample is used (the denser record of the "
                  "curve's shape), the others' serve the plasma-to-whole-blood ratio and the parent fraction" +
                  (unused ? text_printf(" (%zu of their samples within that span not on the curve)", unused) : "");

    // Plasma from whole blood: the mean ratio of every sample after the
    // injection that measured both.
    std::vector<std::size_t> whole_only;
    for (std::size_t r = 0; r < recs.size(); ++r)
        if (!any_measured(recs[r].plasma) &&
            std::any_of(merged.begin(), merged.end(), [&](const Sample& s) { return s.rec == r; }))
            whole_only.push_back(r);
    if (!whole_only.empty()) {
        double sum = 0.0;
        int n = 0;
        for (const BloodSamples& s : recs)
            for (std::size_t i = 0; i < s.t_s.size(); ++i)
                if (measured(s.plasma[i]) && s.whole_blood[i] > 0 && s.t_min[i] >= 0) {
                    sum += s.plasma[i] / s.whole_blood[i];
                    ++n;
                }
        if (n == 0)
            return Error{names(recs, whole_only) + ": whole blood only (no column \"plasma_radioactivity\" with a "
                         "value), and no recording measures plasma and whole blood together: the plasma-to-whole-blood "
                         "ratio is not known"};
        c.plasma_ratio = sum / n;
        c.plasma_text = "plasma = whole blood x " + text_printf("%.6g", *c.plasma_ratio) +
                        ", the mean plasma-to-whole-blood ratio of " + std::to_string(n) + " sample" +
                        (n > 1 ? "s" : "") + ", for the samples of " + names(recs, whole_only);
    } else {
        c.plasma_text = "plasma as measured";
    }

    // The parent fraction: every recording's, pooled in time order.
    std::vector<double> pt_s, pt_min, pf;
    {
        std::vector<Sample> fractions;
        for (std::size_t r = 0; r < recs.size(); ++r)
            for (std::size_t i = 0; i < recs[r].t_s.size(); ++i)
                if (measured(recs[r].parent_fraction[i])) fractions.push_back({r, i});
        std::stable_sort(fractions.begin(), fractions.end(), [&](const Sample& a, const Sample& b) {
            return recs[a.rec].t_s[a.row] < recs[b.rec].t_s[b.row];
        });
        for (const Sample& s : fractions) {
            pt_s.push_back(recs[s.rec].t_s[s.row]);
            pt_min.push_back(recs[s.rec].t_min[s.row]);
            pf.push_back(recs[s.rec].parent_fraction[s.row]);
        }
    }
    c.model = pf.empty() ? ParentModel::none : o.model;
    c.parent = c.model != ParentModel::none;
    if (o.model == ParentModel::none)
        c.parent_text = "the total plasma (parent-fraction model none)";
    else if (pf.empty())
        c.parent_text = "the total plasma (no parent fraction measured)";
    else if (c.model == ParentModel::linear)
        c.parent_text = "the parent plasma curve, times metabolite_parent_fraction interpolated at each sample";
    else {
        auto fit = fit_parent_fraction(c.model, pt_min, pf);
        if (!fit)
            return Error{src + ": " + fit.error().message +
                         " (--blood-model: hill, exponential, linear or none)"};
        c.fit = fit.value();
        std::string params;
        for (const auto& [name, value] : c.fit->parameters)
            params += (params.empty() ? "" : ", ") + name + " " + text_printf("%.6g", value);
        c.parent_text = "the parent plasma curve, times the " + std::string(parent_model_name(c.model)) + " fit of " +
                        std::to_string(pf.size()) + " parent fractions at each sample (" + params +
                        text_printf("; rms residual %.3g)", c.fit->rms);
    }

    std::vector<double> sample_s;
    for (const Sample& s : merged) sample_s.push_back(recs[s.rec].t_s[s.row]);
    const std::vector<double> linear =
        c.model == ParentModel::linear ? interpolated(pt_s, pf, sample_s) : std::vector<double>();
    for (std::size_t k = 0; k < merged.size(); ++k) {
        const BloodSamples& r = recs[merged[k].rec];
        const std::size_t i = merged[k].row;
        const double v = measured(r.plasma[i]) ? r.plasma[i] : r.whole_blood[i] * *c.plasma_ratio;
        c.peak_kbq_ml = std::max(c.peak_kbq_ml, v);
        if (r.t_s[i] - o.injection_s < 0) {
            ++c.before_injection;
            continue;
        }
        const double f = c.model == ParentModel::linear ? linear[k] : c.fit ? c.fit->at(r.t_min[i]) : 1.0;
        c.t_min.push_back(r.t_min[i]);
        c.plasma_kbq_ml.push_back(v);
        c.parent_fraction.push_back(f);
        c.kbq_ml.push_back(v * f);
        c.kbq_per_g.push_back(v * f / plasma_density);
    }
    if (c.t_min.size() < 2) return Error{src + ": fewer than two plasma_radioactivity values"};
    if (!(c.peak_kbq_ml > 0)) return Error{src + ": no plasma_radioactivity value above 0"};
    return c;
}

} // namespace bidspet
