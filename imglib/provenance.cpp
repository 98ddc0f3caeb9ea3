#include "provenance.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>

std::string json_number(double v)
{
    if (!std::isfinite(v)) return "null";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// A JSON array of values already in JSON form.
std::string array(std::initializer_list<std::string> items)
{
    std::string out = "[";
    for (const std::string& v : items) {
        if (out.size() > 1) out.append(", ");
        out.append(v);
    }
    out.append("]");
    return out;
}

// "name": value lines, joined with commas when the object is closed.
class Object {
public:
    void add(const char* name, const std::string& json)
    {
        text_.append(text_.empty() ? "{\n  " : ",\n  ").append(json_string(name)).append(": ").append(json);
    }
    std::string close() const { return (text_.empty() ? std::string("{") : text_ + "\n") + "}\n"; }

private:
    std::string text_;
};

} // namespace

std::string provenance_json(const Provenance& p)
{
    Object o;
    if (!p.program.empty()) o.add("Program", json_string(p.program));
    if (!p.option.empty()) o.add("Option", json_string(p.option));
    if (!p.form.empty()) o.add("Form", json_string(p.form));
    if (p.fit_frames)
        o.add("FitFrames", array({std::to_string((*p.fit_frames)[0]), std::to_string((*p.fit_frames)[1])}));
    if (p.fit_minutes) o.add("FitMinutes", array({json_number((*p.fit_minutes)[0]), json_number((*p.fit_minutes)[1])}));
    if (p.lumped_constant) o.add("LumpedConstant", json_number(*p.lumped_constant));
    if (p.glucose) o.add("Glucose", json_number(*p.glucose));
    if (p.tissue_activity_factor) o.add("TissueActivityFactor", json_number(*p.tissue_activity_factor));
    if (p.rate_constants) {
        const auto& k = *p.rate_constants;
        std::string rates = "{";
        const char* const names[] = {"k1", "k2", "k3", "k4"};
        for (int i = 0; i < 4; ++i) {
            if (i > 0) rates.append(", ");
            rates.append(json_string(names[i])).append(": ").append(json_number(k[static_cast<std::size_t>(i)]));
        }
        rates.append("}");
        o.add("RateConstants", rates);
    }
    if (p.k2_prime) o.add("K2Prime", json_number(*p.k2_prime));
    if (!p.preset.empty()) o.add("Preset", json_string(p.preset));
    if (!p.plasma_file.empty()) o.add("PlasmaFile", json_string(p.plasma_file));
    if (!p.reference_file.empty()) o.add("ReferenceFile", json_string(p.reference_file));
    if (p.header_times) o.add("HeaderTimes", *p.header_times ? "true" : "false");
    o.add("SuiteVersion", json_string(SUITE_VERSION));
    return o.close();
}
