#include "sidecar.h"

#include "fileio.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sidecar {

struct JsonObject::Doc {
    nlohmann::ordered_json json;
};

namespace {

// Files beside an image are small; a larger one is refused rather than read.
constexpr long max_text_bytes = 64L << 20;

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string kind(const nlohmann::ordered_json& j)
{
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "true or false";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a string";
    if (j.is_array()) return "an array";
    return "an object";
}

} // namespace

Result<std::string> read_text(const std::string& path)
{
    std::FILE* f = fopen_input(path, "rb");
    if (!f) return Error{path + ": cannot open: " + std::strerror(errno)};
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (static_cast<long>(text.size()) > max_text_bytes) {
            std::fclose(f);
            return Error{path + ": larger than " + std::to_string(max_text_bytes >> 20) + " MB"};
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Error{path + ": cannot read"};
    return text;
}

Result<JsonObject> JsonObject::parse(const std::string& text, const std::string& source)
{
    auto doc = std::make_shared<Doc>();
    try {
        doc->json = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The library's text names the line and column of the fault.
        std::string why = e.what();
        const std::size_t at = why.find("] ");
        if (at != std::string::npos) why.erase(0, at + 2);
        return Error{source + ": not valid JSON: " + why};
    }
    if (!doc->json.is_object()) return Error{source + ": the JSON text is " + kind(doc->json) + ", not an object"};
    return JsonObject(std::move(doc), source);
}

Result<JsonObject> JsonObject::read(const std::string& path)
{
    Result<std::string> text = read_text(path);
    if (!text) return text.error();
    return parse(text.value(), path);
}

std::vector<std::string> JsonObject::fields() const
{
    std::vector<std::string> names;
    for (const auto& item : doc_->json.items()) names.push_back(item.key());
    return names;
}

bool JsonObject::has(const std::string& field) const { return doc_->json.contains(field); }

namespace {

// The field's value, or the error for a missing one.
Result<const nlohmann::ordered_json*> find(const nlohmann::ordered_json& obj, const std::string& source,
                                           const std::string& field)
{
    const auto it = obj.find(field);
    if (it == obj.end()) return Error{source + ": field " + in_quotes(field) + " is missing"};
    return &*it;
}

Error wrong(const std::string& source, const std::string& field, const nlohmann::ordered_json& j, const char* want)
{
    return Error{source + ": field " + in_quotes(field) + " is " + kind(j) + ", not " + want};
}

} // namespace

Result<double> JsonObject::number(const std::string& field) const
{
    auto v = find(doc_->json, source_, field);
    if (!v) return v.error();
    const auto& j = *v.value();
    if (!j.is_number()) return wrong(source_, field, j, "a number");
    return j.get<double>();
}

Result<std::string> JsonObject::text(const std::string& field) const
{
    auto v = find(doc_->json, source_, field);
    if (!v) return v.error();
    const auto& j = *v.value();
    if (!j.is_string()) return wrong(source_, field, j, "a string");
    return j.get<std::string>();
}

Result<bool> JsonObject::boolean(const std::string& field) const
{
    auto v = find(doc_->json, source_, field);
    if (!v) return v.error();
    const auto& j = *v.value();
    if (!j.is_boolean()) return wrong(source_, field, j, "true or false");
    return j.get<bool>();
}

Result<std::vector<double>> JsonObject::numbers(const std::string& field) const
{
    auto v = find(doc_->json, source_, field);
    if (!v) return v.error();
    const auto& j = *v.value();
    if (!j.is_array()) return wrong(source_, field, j, "an array of numbers");
    std::vector<double> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        if (!j[i].is_number())
            return Error{source_ + ": field " + in_quotes(field) + ", element " + std::to_string(i + 1) + " is " +
                         kind(j[i]) + ", not a number"};
        out.push_back(j[i].get<double>());
    }
    return out;
}

Result<JsonObject> JsonObject::object(const std::string& field) const
{
    auto v = find(doc_->json, source_, field);
    if (!v) return v.error();
    const auto& j = *v.value();
    if (!j.is_object()) return wrong(source_, field, j, "an object");
    auto doc = std::make_shared<Doc>();
    doc->json = j;
    return JsonObject(std::move(doc), source_ + " " + in_quotes(field));
}

// ---------------------------------------------------------------------------

namespace {

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        cells.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return cells;
        from = tab + 1;
    }
}

} // namespace

Result<Table> Table::parse(const std::string& text, const std::string& source)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        from = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return Error{source + ": empty table, no header row"};

    Table t;
    t.source_ = source;
    t.columns_ = split_tabs(lines[0]);
    for (std::size_t c = 0; c < t.columns_.size(); ++c) {
        if (t.columns_[c].empty())
            return Error{source + ": line 1: column " + std::to_string(c + 1) + " has no name"};
        for (std::size_t k = 0; k < c; ++k)
            if (t.columns_[k] == t.columns_[c])
                return Error{source + ": line 1: column " + in_quotes(t.columns_[c]) + " appears twice"};
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> cells = split_tabs(lines[i]);
        if (cells.size() != t.columns_.size())
            return Error{source + ": line " + std::to_string(i + 1) + ": " + std::to_string(cells.size()) +
                         " cells, the header has " + std::to_string(t.columns_.size())};
        t.cells_.push_back(std::move(cells));
    }
    return t;
}

Result<Table> Table::read(const std::string& path)
{
    Result<std::string> text = read_text(path);
    if (!text) return text.error();
    return parse(text.value(), path);
}

bool Table::has_column(const std::string& name) const { return index(name).ok(); }

Result<std::size_t> Table::index(const std::string& column) const
{
    for (std::size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c] == column) return c;
    return Error{source_ + ": no column " + in_quotes(column)};
}

Result<std::vector<std::string>> Table::texts(const std::string& column) const
{
    const auto c = index(column);
    if (!c) return c.error();
    std::vector<std::string> out;
    for (const auto& row : cells_) out.push_back(row[c.value()]);
    return out;
}

Result<std::vector<std::optional<double>>> Table::numbers(const std::string& column) const
{
    const auto c = index(column);
    if (!c) return c.error();
    std::vector<std::optional<double>> out;
    for (std::size_t r = 0; r < cells_.size(); ++r) {
        const std::string& cell = cells_[r][c.value()];
        if (cell == "n/a") {
            out.emplace_back();
            continue;
        }
        // strtod alone would take blanks in front, hexadecimal and "inf".
        bool plain = !cell.empty() && cell.find_first_not_of("0123456789+-.eE") == std::string::npos;
        char* end = nullptr;
        const double v = plain ? std::strtod(cell.c_str(), &end) : 0.0;
        if (!plain || end != cell.c_str() + cell.size() || !std::isfinite(v))
            return Error{source_ + ": column " + in_quotes(column) + ", line " + std::to_string(r + 2) + ": " +
                         in_quotes(cell) + " is not a number"};
        out.emplace_back(v);
    }
    return out;
}

std::string json_text(const std::vector<Field>& fields)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const Field& f : fields) {
        if (const double* d = std::get_if<double>(&f.value))
            j[f.name] = std::isfinite(*d) ? nlohmann::ordered_json(*d) : nlohmann::ordered_json(nullptr);
        else
            j[f.name] = std::get<std::string>(f.value);
    }
    return j.dump(2) + "\n";
}

} // namespace sidecar
