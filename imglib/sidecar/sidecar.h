// The sidecar adapter: JSON objects and tab-separated tables, the text files
// that travel beside images, read into plain values. The JSON library stays
// behind this header. Every error names the file and the field or column.
#pragma once

#include "error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sidecar {

// A JSON document whose top level is an object, with typed look-ups of its
// fields. A field that appears twice in one object, and nesting deeper than
// 512 levels, are refused with the document. Reading and each look-up take
// time linear in the text and constant in the number of fields.
class JsonObject {
public:
    // source names the text in messages (the file name).
    static Result<JsonObject> parse(const std::string& text, const std::string& source);
    static Result<JsonObject> read(const std::string& path);

    const std::string& source() const { return source_; }
    // The field names, in the file's order.
    std::vector<std::string> fields() const;
    bool has(const std::string& field) const;

    // Each refuses a missing field or one of another type:
    // "<source>: field "<field>" is missing", "... is a string, not a number".
    Result<double> number(const std::string& field) const;
    Result<std::string> text(const std::string& field) const;
    Result<bool> boolean(const std::string& field) const;
    // An array of numbers.
    Result<std::vector<double>> numbers(const std::string& field) const;
    // A field that is itself an object (a column's description, say); its
    // messages name the file and the field: <source> "<field>".
    Result<JsonObject> object(const std::string& field) const;
    // An array of strings, and an array of objects (each named in messages
    // as <source> "<field>" [n], from 1).
    Result<std::vector<std::string>> texts(const std::string& field) const;
    Result<std::vector<JsonObject>> objects(const std::string& field) const;

private:
    struct Doc;
    JsonObject(std::shared_ptr<const Doc> doc, std::string source) : doc_(std::move(doc)), source_(std::move(source)) {}
    std::shared_ptr<const Doc> doc_;
    std::string source_;
};

// A tab-separated table: a header row of unique column names, then rows of
// as many cells. Lines end in LF or CR LF; empty lines at the end are ignored.
// Columns are found by name through an index, in constant time.
class Table {
public:
    static Result<Table> parse(const std::string& text, const std::string& source);
    static Result<Table> read(const std::string& path);

    const std::string& source() const { return source_; }
    const std::vector<std::string>& columns() const { return columns_; }
    std::size_t rows() const { return cells_.size(); }
    bool has_column(const std::string& name) const;

    // The column's cells as written; refuses a column that is not there.
    Result<std::vector<std::string>> texts(const std::string& column) const;
    // The column's cells as numbers: each cell a whole decimal number (no
    // blanks, finite), or "n/a", which gives nullopt. The error names the
    // column, the line and the cell.
    Result<std::vector<std::optional<double>>> numbers(const std::string& column) const;

private:
    Table() = default;
    Result<std::size_t> index(const std::string& column) const;
    std::string source_;
    std::vector<std::string> columns_;
    std::unordered_map<std::string, std::size_t> index_; // column name: its place
    std::vector<std::vector<std::string>> cells_;
};

// One field of a JSON object to be written: a text or a number.
struct Field {
    std::string name;
    std::variant<std::string, double> value;
};

// The fields as a JSON object in the order given, indented by two blanks and
// ending in a newline. Numbers that are not finite are written as null.
std::string json_text(const std::vector<Field>& fields);

// The whole of a text file read through the suite's input check; the error
// names the file.
Result<std::string> read_text(const std::string& path);

} // namespace sidecar
