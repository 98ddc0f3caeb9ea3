// A scan's quality-control figures and record, made while its curves and
// maps are in memory.
#include "qc.h"

#include "chart.h"
#include "fileio.h"
#include "provenance.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace g = kinetics::graphical;

namespace petmaps {

// For each voxel axis k, share is |x component| / length of column k: how much of that axis points
// along the world x axis. The axis with the largest share (ties go to columns, then rows) carries
// the L/R letters. Planes, or no x component at all, give no marks. Example: column 0 = (-2, 0, 0)
// gives share 1 for columns with x falling, so ahead is "L" and behind "R".
plot::EdgeMarks side_marks(const std::optional<Affine>& affine)
{
    if (!affine) return {};
    const Affine& a = *affine;
    // The share of x in the direction of each axis: columns, rows, planes.
    double share[3];
    for (int k = 0; k < 3; ++k) {
        const double n = std::sqrt(a[0][k] * a[0][k] + a[1][k] * a[1][k] + a[2][k] * a[2][k]);
        share[k] = n > 0.0 ? std::fabs(a[0][k]) / n : 0.0;
    }
    const int axis = share[0] >= share[1] && share[0] >= share[2] ? 0 : share[1] >= share[2] ? 1 : 2;
    if (axis == 2 || share[axis] == 0.0) return {};
    // Where the index grows, towards the patient's right (x grows) or left.
    const std::string ahead = a[0][axis] > 0.0 ? "R" : "L", behind = a[0][axis] > 0.0 ? "L" : "R";
    if (axis == 0) return {behind, ahead, "", ""};
    return {"", "", ahead, behind}; // rows are drawn upwards
}

// Planes are 1-based: at most kMontagePlanes of them, evenly spaced by step, with the leftover
// halved before the first. Example, for 47 planes and a limit of 10: step 5, count 10, first 1 +
// (46 - 45) / 2 = 1, giving 1, 6, …, 46.
std::vector<int> montage_planes(int planes)
{
    std::vector<int> list;
    if (planes < 1) return list;
    // step is planes / kMontagePlanes rounded up, so count never exceeds kMontagePlanes.
    const int step = (planes + kMontagePlanes - 1) / kMontagePlanes;
    const int count = (planes - 1) / step + 1;
    const int first = 1 + (planes - 1 - (count - 1) * step) / 2;
    for (int i = 0; i < count; ++i) list.push_back(first + i * step);
    return list;
}

BloodView blood_view(const bidspet::BloodCurve& b)
{
    BloodView v;
    // Every recording's samples as measured, named by its recording entity.
    auto measured = [](const std::vector<double>& t, const std::vector<double>& y, BloodSeries s) {
        for (std::size_t k = 0; k < t.size() && k < y.size(); ++k)
            if (std::isfinite(y[k]) && std::isfinite(t[k])) {
                s.t_min.push_back(t[k]);
                s.value.push_back(y[k]);
            }
        return s;
    };
    for (const bidspet::BloodSamples& r : b.recordings) {
        std::string name = base_name(r.source);
        // 11 is the length of "_recording-". Example: sub-01_recording-manual_blood.tsv gives
        // "manual". With no later '_', the rest of the name is taken.
        if (const auto e = name.find("_recording-"); e != std::string::npos)
            name = name.substr(e + 11, name.find('_', e + 11) - (e + 11));
        // The third member sends the parent fraction to the Fractions panel of blood_chart. A
        // recording without finite samples of a kind adds no series for it.
        for (auto [values, what, fraction] : {std::tuple{&r.whole_blood, " whole blood", false},
                                              std::tuple{&r.plasma, " plasma", false},
                                              std::tuple{&r.parent_fraction, " parent fraction", true}}) {
            BloodSeries s = measured(r.t_min, *values, {name + what, {}, {}, true, false, fraction});
            if (!s.t_min.empty()) v.series.push_back(std::move(s));
        }
    }
    // The curves used: the total plasma at the merged times, the parent
    // fraction applied (the fitted model drawn smooth) and the input the
    // fits take, from 0 at the injection when the first sample is later.
    // (A curve read without them has its input only.)
    if (b.parent && b.plasma_kbq_ml.size() == b.t_min.size() && b.parent_fraction.size() == b.t_min.size()) {
        v.series.push_back({"plasma used", b.t_min, b.plasma_kbq_ml, false, true, false});
        BloodSeries f{std::string("parent fraction (") + bidspet::parent_model_name(b.model) + ")", {}, {}, false, true, true};
        if (b.fit && !b.t_min.empty()) {
            const double last = b.t_min.back();
            // The fitted fraction is sampled at 201 even times from 0 to the last sample. Example:
            // a last sample at 90 min gives a point every 0.45 min.
            for (int k = 0; k <= 200; ++k) {
                f.t_min.push_back(last * k / 200.0);
                f.value.push_back(b.fit->at(f.t_min.back()));
            }
        } else {
            f.t_min = b.t_min;
            f.value = b.parent_fraction;
        }
        v.series.push_back(std::move(f));
    }
    const std::string what = b.parent ? "parent plasma" : "plasma";
    BloodSeries input{what + " input", b.t_min, b.kbq_ml, b.recordings.empty(), true, false};
    // Example: a first sample at 0.5 min draws the input from (0, 0), so the curve starts at the
    // injection.
    if (!b.t_min.empty() && b.t_min[0] > 0.0) {
        input.t_min.insert(input.t_min.begin(), 0.0);
        input.value.insert(input.value.begin(), 0.0);
    }
    v.series.push_back(std::move(input));
    v.notes.push_back(text_printf("%zu samples, linear between them", b.t_min.size()));
    if (b.plasma_ratio) v.notes.push_back(text_printf("plasma = %.4g x whole blood (whole-blood samples)", *b.plasma_ratio));
    if (b.parent && b.fit) {
        std::string params;
        for (const auto& [name, value] : b.fit->parameters) params += text_printf("%s%s %.4g", params.empty() ? "" : ", ", name.c_str(), value);
        v.notes.push_back(std::string("parent fraction: ") + bidspet::parent_model_name(b.model) + " fit, " + params +
                          text_printf(", rms %.3g", b.fit->rms));
    } else {
        v.notes.push_back(b.parent ? std::string("parent fraction: ") + bidspet::parent_model_name(b.model)
                                   : "total plasma (no parent fraction)");
    }
    // Only a positive count is reported.
    if (b.before_injection > 0)
        v.notes.push_back(text_printf("%d samples of 0 before the injection left out", b.before_injection));
    return v;
}

// Example: the units "1" give the quantity alone. Any other units are added in parentheses after
// the quantity.
std::string param_heading(const Param& p)
{
    // A ratio's "1" says nothing to a reader.
    return std::string(p.quantity) + (std::string(p.units) == "1" ? "" : std::string(" (") + p.units + ")");
}

std::string figures_dir(const std::string& out_dir, const Scan& s) { return out_dir + "/sub-" + s.subject + "/figures"; }

namespace {

// Ten colours, cycled by series index in every chart.
constexpr plot::Rgb kPalette[] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},  {148, 103, 189},
                                  {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}};
constexpr std::size_t kColours = sizeof kPalette / sizeof kPalette[0];
constexpr plot::Rgb kGrey{110, 110, 110}, kFitColour{200, 30, 30};

// NaN and infinities print as "n/a" in the notes.
std::string number(double v) { return std::isfinite(v) ? text_printf("%.4g", v) : "n/a"; }

// Frames first to first + count - 1 are filled and the rest hollow. The end is clamped to the
// number of frames.
std::vector<plot::Marker> fit_marks(const g::Setup& su)
{
    std::vector<plot::Marker> m(su.t_mid.size(), plot::Marker::hollow);
    for (std::size_t f = su.first; f < su.first + su.count && f < m.size(); ++f) m[f] = plot::Marker::filled;
    return m;
}

// A vertical dashed line at x over the finite y of the curves.
plot::Curve vertical(const std::string& label, double x, const std::vector<plot::Curve>& curves)
{
    double low = INFINITY, high = -INFINITY;
    for (const plot::Curve& c : curves)
        for (double y : c.y)
            if (std::isfinite(y)) {
                low = std::min(low, y);
                high = std::max(high, y);
            }
    plot::Curve v;
    v.label = label;
    v.x = {x, x};
    v.y = {std::min(low, 0.0), high};
    v.dashed = true;
    v.colour = kGrey;
    return v;
}

// The plot's x at time t (min), linear between the frames' midpoints.
double x_at(const std::vector<double>& t, const std::vector<double>& x, double at)
{
    if (t.empty()) return NAN;
    if (at <= t[0]) return x[0];
    for (std::size_t f = 1; f < t.size(); ++f)
        if (at <= t[f]) return x[f - 1] + (at - t[f - 1]) / (t[f] - t[f - 1]) * (x[f] - x[f - 1]);
    return x.back();
}

// The axes of each model's plot. logan-ref adds C_ref / k2' to x only when k2' is positive.
std::pair<std::string, std::string> plot_labels(const g::Setup& su)
{
    switch (su.model) {
    case g::Model::patlak:
        return {"\u222bCp dt / Cp (min)", "C_T / Cp (mL/mL)"};
    case g::Model::logan:
        return {"\u222bCp dt / C_T (min)", "\u222bC_T dt / C_T (min)"};
    case g::Model::logan_ref:
        return {su.k2prime > 0.0 ? "(\u222bC_ref dt + C_ref / k2') / C_T (min)" : "\u222bC_ref dt / C_T (min)",
                "\u222bC_T dt / C_T (min)"};
    case g::Model::ki_ref:
        return {"\u222bC_ref dt / C_ref (min)", "C_T / C_ref"};
    }
    return {};
}

// 1-based and inclusive. Example: first 5 and count 8 give "frames 6-13".
std::string frames_text(const g::Setup& su)
{
    return text_printf("frames %zu-%zu", su.first + 1, su.first + su.count);
}

// Two panels: every region's curve with the fit frames filled and t*, and the input curve
// (reference region or plasma) at the frame midpoints.
plot::Chart tacs_chart(const Scan& s, const ScanQC& qc)
{
    const g::Setup& su = qc.setup;
    plot::Panel regions{"Regions of " + s.name, "time (min)", "kBq/mL, decay-corrected", {}, {}};
    for (std::size_t i = 0; i < qc.regions.size(); ++i) {
        plot::Curve c;
        c.label = qc.regions[i].label.name;
        c.x = su.t_mid;
        c.y = qc.regions[i].mean;
        c.marks = fit_marks(su);
        c.colour = kPalette[i % kColours];
        // Regions 10 to 19 repeat the palette dashed, and 20 to 29 solid again.
        c.dashed = (i / kColours) % 2 == 1;
        regions.series.push_back(std::move(c));
    }
    // Built after all regions, so the t* line spans every region curve.
    regions.series.push_back(vertical(text_printf("t* %g min", qc.tstar_min), qc.tstar_min, regions.series));
    regions.notes.push_back("filled: fit frames (" + frames_text(su) + ")");
    plot::Panel input;
    input.x_label = "time (min)";
    input.y_label = "kBq/mL, decay-corrected";
    input.title = qc.reference ? "Reference region " + qc.reference->name : std::string("Plasma input");
    plot::Curve c;
    c.label = qc.reference ? "reference region mean" : "plasma at the frames' midpoints";
    c.x = su.t_mid;
    c.y = su.input.value;
    c.marks = fit_marks(su);
    input.series.push_back(std::move(c));
    return plot::Chart{1100, 460, {std::move(regions), std::move(input)}};
}

// params[0] names the slope shown in the notes. The plot's x and y are taken as computed for
// region r.
plot::Chart region_chart(const Scan& s, const ScanQC& qc, std::size_t r, const std::vector<Param>& params)
{
    const g::Setup& su = qc.setup;
    const g::Plot& p = qc.plots[r];
    const Label& l = qc.regions[r].label;
    const auto [x_label, y_label] = plot_labels(su);
    plot::Panel panel{text_printf("%s (label %d), %s plot of %s", l.name.c_str(), l.index, g::model_name(su.model),
                                  s.name.c_str()),
                      x_label, y_label, {}, {}};
    plot::Curve points;
    points.label = "frames (filled: fitted)";
    points.x = p.x;
    points.y = p.y;
    points.marks = fit_marks(su);
    points.line = false;
    panel.series.push_back(std::move(points));
    // The fitted line is drawn only over the x range of the fit frames with a finite x, and only
    // when the slope is finite.
    if (std::isfinite(p.fit.slope)) {
        double low = INFINITY, high = -INFINITY;
        for (std::size_t f = su.first; f < su.first + su.count; ++f)
            if (std::isfinite(p.x[f])) {
                low = std::min(low, p.x[f]);
                high = std::max(high, p.x[f]);
            }
        plot::Curve line;
        line.label = "fitted line";
        line.x = {low, high};
        line.y = {p.fit.intercept + p.fit.slope * low, p.fit.intercept + p.fit.slope * high};
        line.colour = kFitColour;
        panel.series.push_back(std::move(line));
    }
    // t* is a time. The plot's x is not, so the dashed line goes at the x interpolated at t*, and
    // is left out when that is not finite.
    const double xt = x_at(su.t_mid, p.x, qc.tstar_min);
    if (std::isfinite(xt))
        panel.series.push_back(vertical(text_printf("t* %g min", qc.tstar_min), xt, panel.series));
    panel.notes = {param_heading(params[0]) + ": " + number(p.fit.slope),
                   "SE " + number(p.fit.se) + ", intercept " + number(p.fit.intercept),
                   "R\u00b2 " + (std::isfinite(p.fit.r2) ? text_printf("%.4f", p.fit.r2) : std::string("n/a")) +
                       ", " + frames_text(su)};
    return plot::Chart{720, 480, {std::move(panel)}};
}

// Up to three panels: all non-fraction series with the notes, the first 10 min, and the fractions.
// Colours follow the series' order across panels, so a fraction keeps a colour of its own.
plot::Chart blood_chart(const Scan& s, const BloodView& v)
{
    plot::Panel all{"Blood of " + s.name, "time (min)", "kBq/mL, decay-corrected", {}, v.notes};
    plot::Panel early{"The first 10 min", "time (min)", "kBq/mL, decay-corrected", {}, {}};
    plot::Panel fraction{"Fractions", "time (min)", "fraction", {}, {}};
    double last = 0.0;
    for (std::size_t i = 0; i < v.series.size(); ++i) {
        const BloodSeries& b = v.series[i];
        plot::Curve c;
        c.label = b.label;
        c.x = b.t_min;
        c.y = b.value;
        c.line = b.line;
        if (b.marks) c.marks.assign(c.x.size(), plot::Marker::filled);
        c.colour = kPalette[i % kColours];
        // last is the latest finite time of any series, fractions included. It decides whether the
        // early panel is drawn.
        for (double t : b.t_min)
            if (std::isfinite(t)) last = std::max(last, t);
        (b.fraction ? fraction : all).series.push_back(std::move(c));
    }
    plot::Chart chart{1100, 440, {}};
    chart.panels.push_back(std::move(all));
    // The peak is seen apart where the recording is long.
    if (last > 20.0) {
        for (const plot::Curve& c : chart.panels[0].series) {
            plot::Curve e = c;
            e.label.clear();
            e.x.clear();
            e.y.clear();
            std::vector<plot::Marker> marks;
            for (std::size_t k = 0; k < c.x.size(); ++k)
                if (c.x[k] <= 10.0) {
                    e.x.push_back(c.x[k]);
                    e.y.push_back(c.y[k]);
                    if (k < c.marks.size()) marks.push_back(c.marks[k]);
                }
            e.marks = std::move(marks);
            early.series.push_back(std::move(e));
        }
        chart.panels.push_back(std::move(early));
    }
    if (!fraction.series.empty()) chart.panels.push_back(std::move(fraction));
    return chart;
}

// A path the set refuses becomes an error naming it. Otherwise the chart is written as PNG into
// that file.
Status add_chart(FileSet& set, const std::string& path, const plot::Chart& chart)
{
    OutFile* f = set.add(path);
    if (!f) return Error{path + ": cannot be written"};
    return plot::write_chart(*f, chart, plot::PictureFormat::png);
}

} // namespace

// Figures are made and returned in a fixed order: one montage per parameter, then the region
// curves, one plot per region, then the blood. The first file that fails returns its error, and
// files already added stay in the set.
Result<std::vector<Figure>> write_figures(FileSet& set, const std::string& dir, const std::string& prefix,
                                          const Scan& s, const ScanQC& qc, const std::vector<Param>& params,
                                          const std::vector<std::vector<float>>& maps, const ImageInfo& info)
{
    std::vector<Figure> figures;
    auto name = [&](const std::string& kind) { return prefix + kind + ".png"; };

    // The map is read as planes of wid × hgt voxels, with columns running fastest.
    const int wid = info.dim[0], hgt = info.dim[1];
    const std::size_t plane = static_cast<std::size_t>(wid) * static_cast<std::size_t>(hgt);
    const std::vector<int> planes = montage_planes(info.dim[2]);
    // Small planes are enlarged to about 128 pixels across.
    const int zoom = std::clamp(128 / std::max({wid, hgt, 1}), 1, 16);
    const plot::EdgeMarks marks = side_marks(info.affine);
    std::string planes_text;
    for (int p : planes) planes_text += (planes_text.empty() ? "" : ", ") + std::to_string(p);
    for (std::size_t k = 0; k < params.size(); ++k) {
        // Copied to double for the window and the renderer. The window comes from the whole map,
        // so every plane shares one colour scale.
        const std::vector<double> values(maps[k].begin(), maps[k].end());
        const plot::Window w = plot::quantile_window(values, kWindowLow, kWindowHigh);
        plot::MapFigure f;
        for (int p : planes) {
            // Plane p is 1-based, so it starts (p - 1) × wid × hgt values into the map.
            const auto from = values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(p - 1) * plane);
            f.panels.push_back(plot::render(std::vector<double>(from, from + static_cast<std::ptrdiff_t>(plane)), wid,
                                            hgt, w, plot::ColourMap::hot, zoom, false));
        }
        f.numbers = planes;
        f.title = s.name + ", " + g::model_name(qc.setup.model) + ": " + params[k].quantity;
        f.label = param_heading(params[k]);
        f.window_text = text_printf("window %.4g to %.4g: the 1st to 99th percentile of the map's finite voxels", w.low,
                                    w.high);
        f.window = w;
        f.map = plot::ColourMap::hot;
        f.marks = marks;
        const Figure fig{name(std::string("montage-") + params[k].desc), std::string("montage-") + params[k].desc,
                         param_heading(params[k]) + ", planes " + planes_text + " of " + std::to_string(info.dim[2]) +
                             ", " + f.window_text +
                             (marks.left.empty() && marks.top.empty() ? "; the patient's sides are not known"
                                                                      : "; L and R: the patient's left and right")};
        const std::string path = dir + "/" + fig.file;
        OutFile* out = set.add(path);
        if (!out) return Error{path + ": cannot be written"};
        if (Status st = plot::draw_map_figure(f)->write(*out, plot::PictureFormat::png); !st) return st.error();
        figures.push_back(fig);
    }

    // Without region curves there is neither the curve chart nor any region plot.
    if (!qc.regions.empty()) {
        const Figure fig{name("tacs"), "tacs",
                         "Region curves and the input; filled marks are the fit frames, the dashed line is t*"};
        if (Status st = add_chart(set, dir + "/" + fig.file, tacs_chart(s, qc)); !st) return st.error();
        figures.push_back(fig);
        // Bounded by both lists, so a region without a plot gets no figure.
        for (std::size_t r = 0; r < qc.regions.size() && r < qc.plots.size(); ++r) {
            const Label& l = qc.regions[r].label;
            // Named by the label's index, not its position, so the file name follows the
            // segmentation's numbering.
            const std::string kind = "plot-" + std::to_string(l.index);
            const Figure rf{name(kind), kind,
                            std::string(g::model_name(qc.setup.model)) + " plot of " + l.name +
                                ": the fit frames filled, the fitted line, t* dashed"};
            if (Status st = add_chart(set, dir + "/" + rf.file, region_chart(s, qc, r, params)); !st) return st.error();
            figures.push_back(rf);
        }
    }
    if (qc.blood) {
        const Figure fig{name("blood"), "blood", "Blood samples and the plasma curve the fits used"};
        if (Status st = add_chart(set, dir + "/" + fig.file, blood_chart(s, blood_view(*qc.blood))); !st)
            return st.error();
        figures.push_back(fig);
    }
    return figures;
}

// Only finite voxels count, and with a segmentation only those whose label is not 0. The median,
// 5th and 95th percentiles come from that set.
MapSummary summarise(const Param& p, const std::vector<float>& map, const std::vector<float>* seg)
{
    MapSummary m{p.desc, p.quantity, p.units, 0, NAN, NAN, NAN, std::nullopt};
    std::vector<double> values;
    for (std::size_t v = 0; v < map.size(); ++v)
        if (std::isfinite(map[v]) && (!seg || voxel_label((*seg)[v]) != 0)) values.push_back(map[v]);
    m.voxels = static_cast<long>(values.size());
    const std::vector<double> q = plot::quantiles(values, {0.5, 0.05, 0.95});
    m.median = q[0];
    m.p5 = q[1];
    m.p95 = q[2];
    // Only the r2 map gets the fraction of voxels below kR2Threshold. For any other map `below`
    // stays unset, and qc_json leaves it out.
    if (std::string(p.desc) == "r2" && !values.empty()) {
        const auto below = std::count_if(values.begin(), values.end(), [](double v) { return v < kR2Threshold; });
        m.below = static_cast<double>(below) / static_cast<double>(values.size());
    }
    return m;
}

namespace {

// Members of a JSON object, one a line at the indentation.
struct JsonMembers {
    std::string indent, text;
    void add(const std::string& name, const std::string& json)
    {
        text += (text.empty() ? "" : ",\n") + indent + json_string(name) + ": " + json;
    }
    std::string close(const std::string& outer) const { return "{\n" + text + "\n" + outer + "}"; }
};

// The items are already JSON. The closing bracket sits two spaces left of the items, so callers
// pass four spaces and the bracket lands at two, under the member name.
std::string json_list(const std::vector<std::string>& items, const std::string& indent)
{
    if (items.empty()) return "[]";
    std::string t = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) t += indent + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return t + indent.substr(2) + "]";
}

} // namespace

// Builds the scan's record with top-level members at two spaces. Each list is indented four, and
// each object in a list has its members at six.
std::string qc_json(const Scan& s, const ScanQC& qc, const std::vector<Param>& params,
                    const std::vector<MapSummary>& summaries, const std::vector<Figure>& figures)
{
    const g::Setup& su = qc.setup;
    JsonMembers o{"  ", ""};
    o.add("Scan", json_string(s.name));
    o.add("Participant", json_string(s.subject));
    o.add("Session", json_string(s.session));
    o.add("Model", json_string(g::model_name(su.model)));
    std::string input = "arterial plasma";
    // A reference region is named with its label index. Plasma notes the parent fraction only when
    // one was applied.
    if (qc.reference) input = "reference region " + qc.reference->name + " (" + std::to_string(qc.reference->index) + ")";
    else if (qc.blood && qc.blood->parent) input += ", parent fraction applied";
    o.add("Input", json_string(input));
    o.add("TStar", json_number(qc.tstar_min));
    // Every check shares one tolerance, so it is read from the first. It is absent when no check
    // was made.
    if (!qc.tstar_checks.empty()) o.add("TStarTolerance", json_number(qc.tstar_checks.front().tolerance));
    std::vector<std::string> frames;
    // FramesUsed lists the fit frames 1-based on one line. Example: first 5 and count 3 give [6,
    // 7, 8].
    for (std::size_t f = su.first; f < su.first + su.count; ++f) frames.push_back(std::to_string(f + 1));
    std::string used = "[";
    for (std::size_t i = 0; i < frames.size(); ++i) used += (i ? ", " : "") + frames[i];
    o.add("FramesUsed", used + "]");
    std::vector<std::string> warnings;
    for (const std::string& w : qc.warnings) warnings.push_back(json_string(w));
    o.add("Warnings", json_list(warnings, "    "));
    std::vector<std::string> sums;
    for (const MapSummary& m : summaries) {
        JsonMembers e{"      ", ""};
        e.add("Map", json_string(m.desc));
        e.add("Quantity", json_string(m.quantity));
        e.add("Units", json_string(m.units));
        e.add("Voxels", json_number(static_cast<double>(m.voxels)));
        e.add("Median", json_number(m.median));
        e.add("P5", json_number(m.p5));
        e.add("P95", json_number(m.p95));
        // Present only for the r2 map, with the threshold beside it.
        if (m.below) {
            e.add("BelowThreshold", json_number(*m.below));
            e.add("Threshold", json_number(kR2Threshold));
        }
        sums.push_back(e.close("    "));
    }
    o.add("Summaries", json_list(sums, "    "));
    std::vector<std::string> regions;
    for (std::size_t r = 0; r < qc.regions.size() && r < qc.plots.size(); ++r) {
        const g::Fit& f = qc.plots[r].fit;
        JsonMembers e{"      ", ""};
        e.add("Name", json_string(qc.regions[r].label.name));
        e.add("Index", json_number(qc.regions[r].label.index));
        e.add("Voxels", json_number(static_cast<double>(qc.regions[r].voxels)));
        e.add("Slope", json_number(f.slope));
        e.add("SE", json_number(f.se));
        e.add("Intercept", json_number(f.intercept));
        e.add("R2", json_number(f.r2));
        // Where the region's plot becomes linear (null: from no start).
        if (r < qc.tstar_checks.size()) {
            const g::TStarCheck& c = qc.tstar_checks[r];
            // c.earliest indexes the candidate starts, and the time of that start is written.
            e.add("LinearFrom", json_number(c.earliest ? c.starts[*c.earliest].t_min : NAN));
        }
        regions.push_back(e.close("    "));
    }
    o.add("SlopeQuantity", json_string(param_heading(params[0])));
    o.add("RegionFits", json_list(regions, "    "));
    std::vector<std::string> figs;
    for (const Figure& f : figures) {
        JsonMembers e{"      ", ""};
        e.add("File", json_string(f.file));
        e.add("Kind", json_string(f.kind));
        e.add("Caption", json_string(f.caption));
        figs.push_back(e.close("    "));
    }
    o.add("Figures", json_list(figs, "    "));
    // The record ends with a newline after the closing brace.
    return o.close("") + "\n";
}

} // namespace petmaps
