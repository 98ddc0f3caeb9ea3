#include "sidecar.h"

#include "fileio.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace sidecar {

using Json = nlohmann::ordered_json;
// The members of an object in the file's order, as the ordered map keeps them.
using Members = Json::object_t::Container;

// One object of a parsed document: the document, kept alive by every object
// taken from it, and an index of the object's fields, so that a look-up
// costs the same in an object of ten fields or of a hundred thousand.
struct JsonObject::Doc {
    std::shared_ptr<const Json> root;
    const Json* obj = nullptr;
    std::unordered_map<std::string, std::size_t> index; // field: its place among the members

    Doc(std::shared_ptr<const Json> r, const Json* o) : root(std::move(r)), obj(o)
    {
        const Members& m = members();
        index.reserve(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) index.emplace(m[i].first, i);
    }
    const Members& members() const { return obj->get_ref<const Json::object_t&>(); }
    const Json* find(const std::string& field) const
    {
        const auto it = index.find(field);
        return it == index.end() ? nullptr : &members()[it->second].second;
    }
};

namespace {

// Files beside an image are small; a larger one is refused rather than read.
constexpr long max_text_bytes = 64L << 20;

// Sidecars nest a few levels; far deeper nesting is refused before it can
// exhaust the stack of the recursive copies and comparisons of a document.
constexpr std::size_t max_depth = 512;

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string kind(const Json& j)
{
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "true or false";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a string";
    if (j.is_array()) return "an array";
    return "an object";
}

// Builds the document from the parser's events as the library's own builder
// does, with three differences: a field that appears twice in one object is
// refused (the library keeps the last silently), nesting deeper than
// max_depth is refused, and members are appended without the ordered map's
// search for an earlier one (a hash set per open object finds those), so
// that an object of n fields is built in time linear in n.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k)
    {
        if (!open_.back().keys.insert(k).second) {
            error_ = "field " + in_quotes(k) + " appears twice in one object";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e)
    {
        // The library's text names the line and column of the fault.
        error_ = e.what();
        const std::size_t at = error_.find("] ");
        if (at != std::string::npos) error_.erase(0, at + 2);
        error_ = "not valid JSON: " + error_;
        return false;
    }

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    struct Open {
        Json* value;
        std::unordered_set<std::string> keys; // of an object
    };

    // Places v in the innermost open container, or as the document; where
    // it went. An open container is never moved: its parent grows only
    // after it closes.
    Json* place(Json&& v)
    {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& c = *open_.back().value;
        if (c.is_array()) {
            auto& items = c.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        Members& m = c.get_ref<Json::object_t&>();
        m.emplace_back(std::move(key_), std::move(v));
        return &m.back().second;
    }
    bool put(Json&& v)
    {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v)
    {
        if (open_.size() >= max_depth) {
            error_ = "nested deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        open_.push_back({place(std::move(v)), {}});
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Open> open_;
    std::string key_;
    std::string error_;
};

} // namespace

Result<std::string> read_text(const std::string& path)
{
    std::string refusal;
    std::FILE* f = fopen_input(path, "rb", &refusal);
    if (!f) return input_error(path, std::move(refusal), "cannot open");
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
    Builder b;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &b);
    } catch (const nlohmann::json::exception& e) {
        b.parse_error(0, "", e);
    }
    if (!parsed) return Error{source + ": " + b.error()};
    if (!b.root().is_object()) return Error{source + ": the JSON text is " + kind(b.root()) + ", not an object"};
    auto root = std::make_shared<const Json>(std::move(b.root()));
    return JsonObject(std::make_shared<const Doc>(root, root.get()), source);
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
    names.reserve(doc_->members().size());
    for (const auto& m : doc_->members()) names.push_back(m.first);
    return names;
}

bool JsonObject::has(const std::string& field) const { return doc_->find(field) != nullptr; }

namespace {

Error missing(const std::string& source, const std::string& field)
{
    return Error{source + ": field " + in_quotes(field) + " is missing"};
}

Error wrong(const std::string& source, const std::string& field, const Json& j, const char* want)
{
    return Error{source + ": field " + in_quotes(field) + " is " + kind(j) + ", not " + want};
}

} // namespace

Result<double> JsonObject::number(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_number()) return wrong(source_, field, j, "a number");
    return j.get<double>();
}

Result<std::string> JsonObject::text(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_string()) return wrong(source_, field, j, "a string");
    return j.get<std::string>();
}

Result<bool> JsonObject::boolean(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_boolean()) return wrong(source_, field, j, "true or false");
    return j.get<bool>();
}

Result<std::vector<double>> JsonObject::numbers(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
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
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_object()) return wrong(source_, field, j, "an object");
    return JsonObject(std::make_shared<const Doc>(doc_->root, &j), source_ + " " + in_quotes(field));
}

Result<std::vector<std::string>> JsonObject::texts(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_array()) return wrong(source_, field, j, "an array of strings");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        if (!j[i].is_string())
            return Error{source_ + ": field " + in_quotes(field) + ", element " + std::to_string(i + 1) + " is " +
                         kind(j[i]) + ", not a string"};
        out.push_back(j[i].get<std::string>());
    }
    return out;
}

Result<std::vector<JsonObject>> JsonObject::objects(const std::string& field) const
{
    const Json* v = doc_->find(field);
    if (!v) return missing(source_, field);
    const Json& j = *v;
    if (!j.is_array()) return wrong(source_, field, j, "an array of objects");
    std::vector<JsonObject> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        if (!j[i].is_object())
            return Error{source_ + ": field " + in_quotes(field) + ", element " + std::to_string(i + 1) + " is " +
                         kind(j[i]) + ", not an object"};
        out.push_back(JsonObject(std::make_shared<const Doc>(doc_->root, &j[i]),
                                 source_ + " " + in_quotes(field) + " [" + std::to_string(i + 1) + "]"));
    }
    return out;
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
    t.index_.reserve(t.columns_.size());
    for (std::size_t c = 0; c < t.columns_.size(); ++c) {
        if (t.columns_[c].empty())
            return Error{source + ": line 1: column " + std::to_string(c + 1) + " has no name"};
        if (!t.index_.emplace(t.columns_[c], c).second)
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

bool Table::has_column(const std::string& name) const { return index_.count(name) > 0; }

Result<std::size_t> Table::index(const std::string& column) const
{
    const auto it = index_.find(column);
    if (it != index_.end()) return it->second;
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
    Json j = Json::object();
    for (const Field& f : fields) {
        if (const double* d = std::get_if<double>(&f.value))
            j[f.name] = std::isfinite(*d) ? Json(*d) : Json(nullptr);
        else
            j[f.name] = std::get<std::string>(f.value);
    }
    return j.dump(2) + "\n";
}

} // namespace sidecar
