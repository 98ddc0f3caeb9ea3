// The quality-control pages: static HTML with inline style and relative
// links only, assembled from the records OUT holds, so that a page is whole
// however its scans were mapped (one run, reruns of single scans, jobs of a
// workflow).
#include "qc.h"

#include "sidecar.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;
namespace g = kinetics::graphical;

namespace petmaps {

// Replaces the five characters that carry meaning in HTML with entity references and passes every
// other byte unchanged, multi-byte UTF-8 included, so a value can stand in element text or inside
// a double- or single-quoted attribute without closing it. For example, `a<b & "c"` becomes
// `a&lt;b &amp; &quot;c&quot;`.
std::string html_escape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Returns one flag per input value, in the same order. A value is flagged when it is finite and
// lies more than kOutlierScale robust deviations from the median of the finite values. Non-finite
// values are never flagged and are not counted. With fewer than kOutlierMinimum finite values,
// nothing is flagged.
std::vector<bool> outliers(const std::vector<double>& values)
{
    std::vector<bool> flagged(values.size(), false);
    std::vector<double> finite;
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.size() < kOutlierMinimum) return flagged;
    // The 0.5 quantile is the median of the finite values. Every deviation below is measured from
    // it.
    const double median = plot::quantiles(finite, {0.5})[0];
    std::vector<double> deviation;
    double sum = 0.0;
    for (double v : finite) {
        deviation.push_back(std::fabs(v - median));
        sum += deviation.back();
    }
    // 1.4826 times the median absolute deviation estimates the standard deviation for normally
    // distributed data.
    double scale = 1.4826 * plot::quantiles(deviation, {0.5})[0];
    // More than half the values equal: the mean deviation still tells a
    // value apart from them.
    if (!(scale > 0.0)) scale = 1.2533 * sum / static_cast<double>(finite.size());
    // Every finite value is equal, so the mean deviation is 0 too and no value can stand apart.
    // The negated comparison also catches a NaN scale.
    if (!(scale > 0.0)) return flagged;
    for (std::size_t i = 0; i < values.size(); ++i)
        flagged[i] = std::isfinite(values[i]) && std::fabs(values[i] - median) > kOutlierScale * scale;
    return flagged;
}

// The group page links to this same name, relative to itself. The written file and those links
// must agree.
std::string participant_page_name(const std::string& subject) { return "sub-" + subject + ".html"; }

namespace {

// The classes name, failed, warning and outlier are the ones the markup below sets. Renaming one
// means changing both places.
const char* kStyle = R"(body { font-family: sans-serif; margin: 1.5em auto; max-width: 76em; padding: 0 1em; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.3em; border-bottom: 1px solid #ccc; margin-top: 2em; } h3 { font-size: 1.1em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: right; }
th { background: #eee; } td.name, th.name { text-align: left; }
.failed { background: #f8d7da; } .warning { background: #fff3cd; } .outlier { background: #ffd8a8; font-weight: bold; }
ul.warnings li, p.warning, p.failed { padding: 0.2em 0.4em; }
figure { display: inline-block; margin: 0.5em 1em 1em 0; vertical-align: top; max-width: 100%; }
figure img { max-width: 100%; height: auto; border: 1px solid #ddd; }
figcaption { font-size: 0.9em; color: #444; max-width: 60em; }
)";

// Opens every page. The title is escaped. Each page ends by appending kTail.
std::string head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + html_escape(title) +
           "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
}

const char* kTail = "</body>\n</html>\n";

// A cell as a number; NaN for "n/a" or any text that is not one.
double cell_value(const std::string& cell)
{
    char* end = nullptr;
    const double v = std::strtod(cell.c_str(), &end);
    // strtod must consume the whole cell for it to count as a number. "" gives NaN, and so do
    // "n/a" and "0.5x" because parsing stops early. "inf" parses, but the outlier test skips it as
    // not finite.
    return !cell.empty() && end == cell.c_str() + cell.size() ? v : NAN;
}

// A number of a record, NaN where it is null or missing.
double record_number(const sidecar::JsonObject& o, const std::string& field)
{
    // A missing field, or one that number() cannot give (null, for example), becomes NaN. shown()
    // then prints it as "n/a".
    if (!o.has(field)) return NAN;
    auto v = o.number(field);
    return v ? v.value() : NAN;
}

// Four significant digits for values: 0.0123456 shows as "0.01235". Counts are shown as whole
// numbers. Anything non-finite shows as "n/a".
std::string shown(double v) { return std::isfinite(v) ? text_printf("%.4g", v) : "n/a"; }
std::string shown_count(double v) { return std::isfinite(v) ? text_printf("%.0f", v) : "n/a"; }

// The param of a model named by its desc; nullopt for a column of none.
std::optional<Param> param_of(g::Model m, const std::string& desc)
{
    // Asks for the params with MRGlu included, so an MRGlu column is found whichever scan wrote
    // it.
    for (const Param& p : model_params(m, true))
        if (desc == p.desc) return p;
    return std::nullopt;
}

std::string heading_of(g::Model m, const std::string& desc)
{
    const auto p = param_of(m, desc);
    // A column that no param of the model names keeps its raw desc as its heading.
    return p ? param_heading(*p) : desc;
}

std::string scan_folder(const ScanOutcome& o)
{
    // Mirrors the dataset's folder layout. Subject 01 with session fdg gives "sub-01/ses-fdg/pet".
    // With no session, the ses- level is left out.
    return "sub-" + o.subject + (o.session.empty() ? "" : "/ses-" + o.session) + "/pet";
}

std::string qc_record_name(const ScanOutcome& o, g::Model m)
{
    return o.name + "_model-" + g::model_label(m) + "_qc.json";
}

// The region values of a mapped scan as a table.
std::string region_table(const ScanOutcome& o, g::Model m)
{
    // With no rows, this note stands in for the table.
    if (o.rows.empty()) return "<p>No region table (mapped without a segmentation).</p>\n";
    std::string h = "<table>\n<tr><th class=\"name\">region</th><th>label</th><th>voxels</th>";
    for (const std::string& c : o.columns) h += "<th>" + html_escape(heading_of(m, c)) + "</th>";
    h += "</tr>\n";
    for (const auto& row : o.rows) {
        // row[0] is the region's name. The remaining cells follow in the order the region TSV
        // wrote them, each escaped as text. Each row needs at least one cell.
        h += "<tr><td class=\"name\">" + html_escape(row[0]) + "</td>";
        for (std::size_t k = 1; k < row.size(); ++k) h += "<td>" + html_escape(row[k]) + "</td>";
        h += "</tr>\n";
    }
    return h + "</table>\n";
}

// What a scan's record holds, as the page shows it.
Result<std::string> record_sections(const std::string& out_dir, const ScanOutcome& o, g::Model m)
{
    // A missing record is not a refusal: the section shows a warning and the region table only. A
    // record that exists but cannot be read, or has a field that cannot be read, returns an error
    // that ends the whole participant page.
    const std::string path = out_dir + "/" + scan_folder(o) + "/" + qc_record_name(o, m);
    std::error_code ec;
    if (!fs::exists(path, ec))
        return std::string("<p class=\"warning\">No quality-control record beside the maps (") +
               html_escape(qc_record_name(o, m)) + ").</p>\n" + region_table(o, m);
    auto rec = sidecar::JsonObject::read(path);
    if (!rec) return rec.error();
    const sidecar::JsonObject& r = rec.value();
    std::string h;
    // Every field is fetched before any is checked. An error from any one of them is returned as
    // it stands.
    auto input = r.text("Input");
    auto frames = r.numbers("FramesUsed");
    auto warnings = r.texts("Warnings");
    auto summaries = r.objects("Summaries");
    auto fits = r.objects("RegionFits");
    auto figures = r.objects("Figures");
    auto slope = r.text("SlopeQuantity");
    if (!input) return input.error();
    if (!frames) return frames.error();
    if (!warnings) return warnings.error();
    if (!summaries) return summaries.error();
    if (!fits) return fits.error();
    if (!figures) return figures.error();
    if (!slope) return slope.error();
    std::string used;
    // Reports the first and last frame number and the count. [12, 13, 14, 15] gives "frames 12 to
    // 15 (4)". With no frames, nothing is printed after the t* value.
    if (!frames->empty())
        used = text_printf("frames %g to %g (%zu)", frames->front(), frames->back(), frames->size());
    h += "<p>Input: " + html_escape(input.value()) + ". t* " + html_escape(shown(record_number(r, "TStar"))) +
         " min: " + used + ".</p>\n";

    h += "<h3>Warnings</h3>\n";
    if (warnings->empty()) {
        h += "<p>None.</p>\n";
    } else {
        h += "<ul class=\"warnings\">\n";
        for (const std::string& w : warnings.value()) h += "<li class=\"warning\">" + html_escape(w) + "</li>\n";
        h += "</ul>\n";
    }

    // The last column gives each map's fraction of voxels whose R² is under kR2Threshold.
    h += "<h3>Maps</h3>\n<table>\n<tr><th class=\"name\">map</th><th>voxels</th><th>median</th><th>5 %</th>"
         "<th>95 %</th><th>R&sup2; below " +
         html_escape(shown(kR2Threshold)) + "</th></tr>\n";
    for (const sidecar::JsonObject& s : summaries.value()) {
        auto quantity = s.text("Quantity");
        auto units = s.text("Units");
        if (!quantity) return quantity.error();
        if (!units) return units.error();
        // BelowThreshold is a fraction shown as a percentage: 0.034 gives "3.4 %". When the field
        // is absent, the cell is left empty rather than "n/a".
        const double below = record_number(s, "BelowThreshold");
        // Units of "1" mark a dimensionless quantity and are not printed after its name.
        h += "<tr><td class=\"name\">" + html_escape(quantity.value()) +
             (units.value() == "1" ? "" : " (" + html_escape(units.value()) + ")") + "</td><td>" +
             shown_count(record_number(s, "Voxels")) + "</td><td>" + shown(record_number(s, "Median")) + "</td><td>" +
             shown(record_number(s, "P5")) + "</td><td>" + shown(record_number(s, "P95")) + "</td><td>" +
             (std::isfinite(below) ? text_printf("%.1f %%", 100.0 * below) : std::string()) + "</td></tr>\n";
    }
    h += "</table>\n";

    h += "<h3>Regions</h3>\n<p>Means of the voxels' maps:</p>\n" + region_table(o, m);
    if (!fits->empty()) {
        // Without a finite TStarTolerance in the record, the "linear from" column is dropped from
        // both the header and every row. A tolerance of 0.1 gives the header "within 10 %".
        const double tolerance = record_number(r, "TStarTolerance");
        const std::string linear = std::isfinite(tolerance)
                                       ? "<th>linear from (min; within " + shown(100.0 * tolerance) + " %)</th>"
                                       : std::string();
        h += "<p>The fit of each region's mean curve (the plots below), and the earliest start from which its "
             "plot stays within the tolerance of its line, beside t* " +
             html_escape(shown(record_number(r, "TStar"))) + " min:</p>\n<table>\n<tr><th class=\"name\">region"
             "</th><th>label</th><th>voxels</th><th>" +
             html_escape(slope.value()) + "</th><th>SE</th><th>intercept</th><th>R&sup2;</th>" + linear + "</tr>\n";
        for (const sidecar::JsonObject& f : fits.value()) {
            auto name = f.text("Name");
            if (!name) return name.error();
            h += "<tr><td class=\"name\">" + html_escape(name.value()) + "</td>";
            for (const char* k : {"Index", "Voxels"}) h += "<td>" + shown_count(record_number(f, k)) + "</td>";
            for (const char* k : {"Slope", "SE", "Intercept", "R2"}) h += "<td>" + shown(record_number(f, k)) + "</td>";
            if (!linear.empty()) {
                const double from = record_number(f, "LinearFrom");
                // A missing or non-finite LinearFrom means no start kept the plot within
                // tolerance.
                h += "<td>" + (std::isfinite(from) ? shown(from) : std::string("no start")) + "</td>";
            }
            h += "</tr>\n";
        }
        h += "</table>\n";
    }

    h += "<h3>Figures</h3>\n";
    for (const sidecar::JsonObject& f : figures.value()) {
        auto file = f.text("File");
        auto caption = f.text("Caption");
        if (!file) return file.error();
        if (!caption) return caption.error();
        // The figure path is relative to OUT. The existence check joins it to out_dir, so the link
        // resolves only from a page written at OUT's top level.
        const std::string rel = "sub-" + o.subject + "/figures/" + file.value();
        // A missing figure is reported on the page, and the page is still built.
        if (!fs::exists(out_dir + "/" + rel, ec)) {
            h += "<p class=\"warning\">Figure " + html_escape(file.value()) + " is missing.</p>\n";
            continue;
        }
        // url_path percent-encodes the path for the URI. html_escape then makes it fit inside the
        // attribute.
        h += "<figure><img src=\"" + html_escape(url_path(rel)) + "\" alt=\"" + html_escape(caption.value()) +
             "\"><figcaption>" + html_escape(caption.value()) + "</figcaption></figure>\n";
    }
    return h;
}

// Pairs each outcome with its model, because one participant page lists the scans of every model.
struct Entry {
    ScanOutcome outcome;
    g::Model model;
};

} // namespace

// Only the subject's folder is read, per model found there. The subject check on each outcome
// keeps any other subject out.
Result<std::string> participant_page(const std::string& out_dir, const std::string& subject)
{
    std::vector<Entry> entries;
    for (g::Model m : models_found(out_dir, subject)) {
        auto found = read_outcomes(out_dir, m, subject);
        if (!found) return found.error();
        for (ScanOutcome& o : found.value())
            if (o.subject == subject) entries.push_back({std::move(o), m});
    }
    // Orders the sections by session, then scan name, then model, comparing the Model enum by its
    // underlying order. The stable sort keeps equal keys in the order they were read.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.outcome.session, a.outcome.name, a.model) < std::tie(b.outcome.session, b.outcome.name, b.model);
    });

    const std::string who = "sub-" + subject;
    std::string h = head("petmaps quality control: " + who);
    h += "<h1>Participant " + html_escape(who) + "</h1>\n";
    h += "<p>Every scan and model petmaps mapped for this participant, with its fit, warnings, map summaries, region "
         "values and figures. The <a href=\"group.html\">group page</a> sets them beside the other participants'.</p>\n";
    if (entries.empty()) h += "<p>No scan of this participant has been mapped.</p>\n";
    h += "<ul>\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ScanOutcome& o = entries[i].outcome;
        // The anchor numbers follow the sorted order. The list and the sections use the same index
        // i, so each link reaches its section.
        h += "<li><a href=\"#scan-" + std::to_string(i + 1) + "\">" + html_escape(o.name) + ", " +
             g::model_name(entries[i].model) + "</a>" +
             (o.message.empty() ? "" : " <span class=\"failed\">failed</span>") + "</li>\n";
    }
    h += "</ul>\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ScanOutcome& o = entries[i].outcome;
        h += "<section id=\"scan-" + std::to_string(i + 1) + "\">\n<h2>" + html_escape(o.name) + ", " +
             g::model_name(entries[i].model) + "</h2>\n";
        // A failed scan shows only its message. No record is read for it.
        if (!o.message.empty()) {
            h += "<p class=\"failed\">Failed: " + html_escape(o.message) + "</p>\n</section>\n";
            continue;
        }
        auto body = record_sections(out_dir, o, entries[i].model);
        // One unreadable record fails the whole page, not just its section.
        if (!body) return body.error();
        h += body.value() + "</section>\n";
    }
    return h + kTail;
}

// Unlike the participant page, this reads every subject's outcomes in OUT for each model found.
Result<std::string> group_page(const std::string& out_dir)
{
    std::string h = head("petmaps quality control: group");
    h += "<h1>Group</h1>\n";
    h += text_printf("<p>Every scan petmaps mapped, with its region values per model. A value is flagged as an "
                     "outlier when it lies more than %g robust standard deviations from the median of its region and "
                     "map across the scans of the model: 1.4826 times the median absolute deviation, or 1.2533 times "
                     "the mean absolute deviation where that is 0; at least %zu values.</p>\n",
                     kOutlierScale, kOutlierMinimum);
    const std::vector<g::Model> models = models_found(out_dir);
    if (models.empty()) h += "<p>No scan has been mapped.</p>\n";
    for (g::Model m : models) {
        auto found = read_outcomes(out_dir, m);
        if (!found) return found.error();
        const std::vector<ScanOutcome>& outs = found.value();
        // The region columns are the union of every scan's regions, in first-seen order across the
        // outcomes. Any scan that lacks one gets an empty cell.
        std::vector<std::string> regions, columns;
        std::size_t failed = 0;
        for (const ScanOutcome& o : outs) {
            failed += !o.message.empty();
            for (const auto& row : o.rows)
                if (std::find(regions.begin(), regions.end(), row[0]) == regions.end()) regions.push_back(row[0]);
        }
        // Keeps the model's params, in model_params order, that at least one scan's region table
        // has as a column.
        for (const Param& p : model_params(m, true))
            for (const ScanOutcome& o : outs)
                if (std::find(o.columns.begin(), o.columns.end(), p.desc) != o.columns.end()) {
                    columns.push_back(p.desc);
                    break;
                }
        auto link = [](const ScanOutcome& o) {
            const std::string who = "sub-" + o.subject;
            return "<a href=\"" + html_escape(url_path(participant_page_name(o.subject))) + "\">" + html_escape(who) +
                   "</a>";
        };

        h += std::string("<section>\n<h2>Model ") + g::model_name(m) + "</h2>\n";
        h += text_printf("<p>%zu scans, %zu failed.</p>\n", outs.size(), failed);
        if (failed > 0) {
            h += "<ul>\n";
            for (const ScanOutcome& o : outs)
                if (!o.message.empty())
                    h += "<li class=\"failed\">" + link(o) + " " + html_escape(o.name) + ": failed: " +
                         html_escape(o.message) + "</li>\n";
            h += "</ul>\n";
        }
        std::string tables, flagged;
        for (const std::string& c : columns) {
            // values[scan][region], NaN where there is none.
            std::vector<std::vector<double>> values(outs.size(), std::vector<double>(regions.size(), NAN));
            std::vector<std::vector<std::string>> cells(outs.size(), std::vector<std::string>(regions.size()));
            for (std::size_t i = 0; i < outs.size(); ++i) {
                const ScanOutcome& o = outs[i];
                const auto col = std::find(o.columns.begin(), o.columns.end(), c);
                // A scan without this column keeps empty cells and NaN values. It neither counts
                // toward the outlier statistics nor is flagged.
                if (col == o.columns.end()) continue;
                for (const auto& row : o.rows) {
                    const auto r = static_cast<std::size_t>(std::find(regions.begin(), regions.end(), row[0]) -
                                                            regions.begin());
                    // A row holds region, index and voxels before the param cells. The k-th column
                    // of o.columns (from 0) is therefore at row[3 + k]: the second column is at
                    // row[4].
                    cells[i][r] = row[3 + static_cast<std::size_t>(col - o.columns.begin())];
                    values[i][r] = cell_value(cells[i][r]);
                }
            }
            std::vector<std::vector<bool>> flags(outs.size(), std::vector<bool>(regions.size(), false));
            // Outliers are judged per region and map across the scans of this model. NaN entries,
            // such as failed or unfitted ones, are left out by outliers().
            for (std::size_t r = 0; r < regions.size(); ++r) {
                std::vector<double> column;
                for (std::size_t i = 0; i < outs.size(); ++i) column.push_back(values[i][r]);
                const std::vector<bool> f = outliers(column);
                for (std::size_t i = 0; i < outs.size(); ++i) flags[i][r] = f[i];
            }
            const std::string heading = heading_of(m, c);
            tables += "<h3>" + html_escape(heading) + "</h3>\n<table>\n<tr><th class=\"name\">participant</th>"
                      "<th class=\"name\">session</th><th class=\"name\">scan</th>";
            for (const std::string& r : regions) tables += "<th>" + html_escape(r) + "</th>";
            tables += "</tr>\n";
            for (std::size_t i = 0; i < outs.size(); ++i) {
                const ScanOutcome& o = outs[i];
                tables += std::string("<tr") + (o.message.empty() ? "" : " class=\"failed\"") + "><td class=\"name\">" +
                          link(o) + "</td><td class=\"name\">" +
                          (o.session.empty() ? "" : html_escape("ses-" + o.session)) + "</td><td class=\"name\">" +
                          html_escape(o.name) + "</td>";
                if (!o.message.empty()) {
                    // One cell spans every region column. It spans at least 1, so the row stays
                    // well formed when no region exists.
                    tables += "<td class=\"name\" colspan=\"" + std::to_string(std::max<std::size_t>(1, regions.size())) +
                              "\">failed: " + html_escape(o.message) + "</td></tr>\n";
                    continue;
                }
                for (std::size_t r = 0; r < regions.size(); ++r) {
                    // A flagged value is marked in its cell and also added to the outlier list for
                    // this model.
                    if (!flags[i][r]) {
                        tables += "<td>" + html_escape(cells[i][r]) + "</td>";
                        continue;
                    }
                    tables += "<td class=\"outlier\" title=\"outlier\">" + html_escape(cells[i][r]) + " (outlier)</td>";
                    flagged += "<li class=\"outlier\">" + link(o) + " " + html_escape(o.name) + ", " +
                               html_escape(regions[r]) + ", " + html_escape(heading) + ": " +
                               html_escape(cells[i][r]) + "</li>\n";
                }
                tables += "</tr>\n";
            }
            tables += "</table>\n";
        }
        // The outlier list is placed above the tables, though it is built while they are.
        h += flagged.empty() ? "<p>No outliers.</p>\n" : "<p>Outliers:</p>\n<ul>\n" + flagged + "</ul>\n";
        h += tables + "</section>\n";
    }
    return h + kTail;
}

} // namespace petmaps
