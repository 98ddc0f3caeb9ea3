// The sidecar adapter: typed JSON look-ups and tab-separated tables, and the
// messages that name the field, column and line at fault.
#include "sidecar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

using sidecar::JsonObject;
using sidecar::Table;

namespace {

// Each field serves one kind of lookup: a string, numeric arrays, a boolean, a number, an array
// mixing a number with a numeric string, and a null.
const char* const pet_json = R"({
  "Units": "Bq/mL",
  "FrameTimesStart": [0, 30, 60.5],
  "FrameDuration": [30, 30.5, 120],
  "ImageDecayCorrected": true,
  "DecayFactor": [1.01, "1.02"],
  "RadionuclideHalfLife": 6586.2,
  "Nothing": null
})";

} // namespace

TEST(SidecarJson, TypedLookups)
{
    // A Result tests true when it holds a value, and every typed getter returns a Result of its
    // own type.
    const Result<JsonObject> j = JsonObject::parse(pet_json, "s_pet.json");
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ(j->text("Units").value(), "Bq/mL");
    EXPECT_EQ(j->numbers("FrameTimesStart").value(), (std::vector<double>{0, 30, 60.5}));
    EXPECT_TRUE(j->boolean("ImageDecayCorrected").value());
    EXPECT_DOUBLE_EQ(j->number("RadionuclideHalfLife").value(), 6586.2);
    // A field holding null still counts as present.
    EXPECT_TRUE(j->has("Nothing"));
    EXPECT_FALSE(j->has("TracerRadionuclide"));
    EXPECT_EQ(j->fields().front(), "Units"); // the file's order
    // All seven fields are listed, the null one included.
    EXPECT_EQ(j->fields().size(), 7u);
}

// Every message follows one pattern: the source name, the field in quotes, then what the value is
// and what was asked for. Array elements count from 1, so the string "1.02" is element 2 of
// DecayFactor.
TEST(SidecarJson, ErrorsNameTheField)
{
    const Result<JsonObject> j = JsonObject::parse(pet_json, "s_pet.json");
    ASSERT_TRUE(j);
    struct Case {
        std::string got, want;
    } cases[] = {
        {j->number("TracerRadionuclide").error().message, "s_pet.json: field \"TracerRadionuclide\" is missing"},
        {j->number("Units").error().message, "s_pet.json: field \"Units\" is a string, not a number"},
        {j->text("FrameDuration").error().message, "s_pet.json: field \"FrameDuration\" is an array, not a string"},
        {j->boolean("RadionuclideHalfLife").error().message,
         "s_pet.json: field \"RadionuclideHalfLife\" is a number, not true or false"},
        {j->numbers("Units").error().message, "s_pet.json: field \"Units\" is a string, not an array of numbers"},
        {j->numbers("DecayFactor").error().message,
         "s_pet.json: field \"DecayFactor\", element 2 is a string, not a number"},
        {j->number("Nothing").error().message, "s_pet.json: field \"Nothing\" is null, not a number"},
        {j->object("Units").error().message, "s_pet.json: field \"Units\" is a string, not an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only an object is accepted at the top level. Empty text and text after a complete object are
// syntax errors, and for those only the message prefix is fixed; detail follows it.
TEST(SidecarJson, TextThatIsNoObjectIsRefused)
{
    struct Case {
        const char* text;
        const char* start; // of the message
    } cases[] = {
        {"[1, 2]", "x.json: the JSON text is an array, not an object"},
        {"\"Units\"", "x.json: the JSON text is a string, not an object"},
        {"{\"Units\": }", "x.json: not valid JSON: "},
        {"", "x.json: not valid JSON: "},
        {"{\"a\": 1} trailing", "x.json: not valid JSON: "},
    };
    for (const auto& c : cases) {
        const Result<JsonObject> j = JsonObject::parse(c.text, "x.json");
        ASSERT_FALSE(j) << c.text;
        // rfind from position 0 matches only at the start of the message.
        EXPECT_EQ(j.error().message.rfind(c.start, 0), 0u) << j.error().message;
    }
}

TEST(SidecarJson, WrittenTextReadsBackInOrderWithEscapes)
{
    // json_text writes name and value pairs in the order given. A quote and a newline in a string
    // must survive the round trip, and a NaN must not read back as a number.
    const std::string text = sidecar::json_text({{"Quantity", std::string("DVR \"Logan\"\n")},
                                                 {"Offset", -0.05},
                                                 {"Bad", std::nan("")}});
    EXPECT_EQ(text.back(), '\n');
    const Result<JsonObject> j = JsonObject::parse(text, "out.json");
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ(j->fields(), (std::vector<std::string>{"Quantity", "Offset", "Bad"}));
    EXPECT_EQ(j->text("Quantity").value(), "DVR \"Logan\"\n");
    EXPECT_DOUBLE_EQ(j->number("Offset").value(), -0.05);
    EXPECT_FALSE(j->number("Bad")); // not finite: null
}

TEST(SidecarTable, ColumnsByNameNumbersAndNa)
{
    // CRLF line ends and trailing empty lines are tolerated, leaving exactly three data rows.
    const Result<Table> t =
        Table::parse("time\tplasma_radioactivity\twhole_blood_radioactivity\r\n"
                     "0\t0\tn/a\r\n"
                     "15.5\t1.25e3\t900\r\n"
                     "-1\tn/a\t+2\r\n\r\n\n",
                     "s_blood.tsv");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->columns(), (std::vector<std::string>{"time", "plasma_radioactivity", "whole_blood_radioactivity"}));
    EXPECT_EQ(t->rows(), 3u);
    EXPECT_TRUE(t->has_column("time"));
    // Column names are matched case-sensitively.
    EXPECT_FALSE(t->has_column("Time"));
    const auto plasma = t->numbers("plasma_radioactivity");
    ASSERT_TRUE(plasma) << plasma.error().message;
    // numbers turns "n/a" into an empty optional and reads exponents such as 1.25e3 = 1250.
    EXPECT_EQ(plasma.value(), (std::vector<std::optional<double>>{0.0, 1250.0, std::nullopt}));
    EXPECT_EQ(t->numbers("time").value(), (std::vector<std::optional<double>>{0.0, 15.5, -1.0}));
    // texts returns the cells as written, "+2" and "n/a" included.
    EXPECT_EQ(t->texts("whole_blood_radioactivity").value(), (std::vector<std::string>{"n/a", "900", "+2"}));
}

TEST(SidecarTable, ErrorsNameColumnAndLine)
{
    struct Case {
        const char* text;
        const char* column; // looked up as numbers; nullptr: the parse fails
        const char* message;
    } cases[] = {
        {"", nullptr, "b.tsv: empty table, no header row"},
        {"\n\n", nullptr, "b.tsv: empty table, no header row"},
        {"time\t\tvalue\n", nullptr, "b.tsv: line 1: column 2 has no name"},
        {"time\tvalue\ttime\n", nullptr, "b.tsv: line 1: column \"time\" appears twice"},
        {"time\tvalue\n1\t2\n3\n", nullptr, "b.tsv: line 3: 1 cells, the header has 2"},
        {"time\tvalue\n1\t2\t3\n", nullptr, "b.tsv: line 2: 3 cells, the header has 2"},
        {"time\tvalue\n1\t2\n", "plasma", "b.tsv: no column \"plasma\""},
        {"time\tvalue\n1\t2\n1.5x\t3\n", "time", "b.tsv: column \"time\", line 3: \"1.5x\" is not a number"},
        {"time\tvalue\n 1\t2\n", "time", "b.tsv: column \"time\", line 2: \" 1\" is not a number"},
        {"time\tvalue\n0x10\t2\n", "time", "b.tsv: column \"time\", line 2: \"0x10\" is not a number"},
        {"time\tvalue\ninf\t2\n", "time", "b.tsv: column \"time\", line 2: \"inf\" is not a number"},
        {"time\tvalue\n1e999\t2\n", "time", "b.tsv: column \"time\", line 2: \"1e999\" is not a number"},
        {"time\tvalue\n\t2\n", "time", "b.tsv: column \"time\", line 2: \"\" is not a number"},
        {"time\tvalue\nNA\t2\n", "time", "b.tsv: column \"time\", line 2: \"NA\" is not a number"},
        {"time\tvalue\n1\t2\n3\tn/a\n", "value", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Table> t = Table::parse(c.text, "b.tsv");
        // A null column means the parse itself must fail; a null message means the lookup must
        // succeed.
        if (!c.column) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message, c.message);
            continue;
        }
        ASSERT_TRUE(t) << t.error().message;
        const auto n = t->numbers(c.column);
        if (!c.message) {
            EXPECT_TRUE(n);
            continue;
        }
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, c.message);
    }
}

TEST(SidecarFiles, ReadGoesThroughTheInputCheck)
{
    // Reading checks the path before parsing: a directory is refused as not a regular file, and a
    // missing file is reported with the system's error text.
    const Result<Table> t = Table::read("/");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "/: not a regular file");
    const Result<JsonObject> j = JsonObject::read("no-such-sidecar.json");
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message, "no-such-sidecar.json: cannot open: No such file or directory");
}

// What the library would take silently or crash on: a field given twice in
// one object (it kept the last), and nesting deep enough to exhaust the stack.
TEST(SidecarJson, DuplicateFieldsAndDeepNestingAreRefused)
{
    const auto nested = [](std::size_t levels) {
            // An object holding arrays: levels in all.
        return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    struct Case {
        std::string text;
        const char* message; // nullptr: read
    } cases[] = {
        {R"({"Units": "Bq/mL", "Units": "kBq/mL"})", "x.json: field \"Units\" appears twice in one object"},
        {R"({"time": {"Units": "s", "Units": "min"}})", "x.json: field \"Units\" appears twice in one object"},
        {R"({"time": {"Units": "s"}, "plasma": {"Units": "Bq/mL"}})", nullptr},
        {R"({"a": [{"b": 1}, {"b": 2}]})", nullptr},
        {nested(512), nullptr},
        {nested(513), "x.json: nested deeper than 512 levels"},
        {nested(100000), "x.json: nested deeper than 512 levels"},
        {std::string(200000, '['), "x.json: nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Even 200000 unclosed brackets are reported as too deep, not as invalid JSON, so the
        // depth limit is met before the end of the text. Duplicate names are caught only within
        // one object; the same name in sibling objects or in separate array elements passes.
        const Result<JsonObject> j = JsonObject::parse(c.text, "x.json");
        if (!c.message) {
            EXPECT_TRUE(j) << j.error().message;
            continue;
        }
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error().message, c.message);
    }
}

TEST(SidecarJson, ObjectFieldsKeepTheirOrderAndContext)
{
    const Result<JsonObject> j =
        JsonObject::parse(R"({"time": {"Units": "s", "Description": "from injection"}, "n": 1})", "b.json");
    ASSERT_TRUE(j) << j.error().message;
    // object returns a JsonObject of its own. It holds only the nested fields, in text order, and
    // its messages put the parent field's name after the source.
    const Result<JsonObject> time = j->object("time");
    ASSERT_TRUE(time) << time.error().message;
    EXPECT_EQ(time->fields(), (std::vector<std::string>{"Units", "Description"}));
    EXPECT_EQ(time->text("Units").value(), "s");
    EXPECT_FALSE(time->has("n"));
    EXPECT_EQ(time->number("Units").error().message, "b.json \"time\": field \"Units\" is a string, not a number");
}

// A document of many fields and a table of many columns are read, and every
// field or column looked up, in time linear in their number: a search per
// field or column (quadratic) takes tens of seconds here, the index about
// one.
TEST(SidecarScale, ManyFieldsAndColumnsInLinearTime)
{
    // Since 7919 and 100000 share no factor, i * 7919 % n takes every value below n exactly once,
    // so the names are distinct and out of sorted order.
    const std::size_t n = 100000;
    std::string json = "{", header, row;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = std::to_string(i * 7919 % n);
        name.insert(0, 1, 'f');
        if (i) {
            json += ", ";
            header += '\t';
            row += '\t';
        }
        // Field i and cell i both hold the number i.
        json.append("\"").append(name).append("\": ").append(std::to_string(i));
        header += name;
        row += std::to_string(i);
    }
    json += "}";
    const auto start = std::chrono::steady_clock::now();
    const Result<JsonObject> j = JsonObject::parse(json, "wide.json");
    ASSERT_TRUE(j) << j.error().message;
    double sum = 0;
    for (const std::string& f : j->fields()) sum += j->number(f).value();
    const Result<Table> t = Table::parse(header + "\n" + row + "\n", "wide.tsv");
    ASSERT_TRUE(t) << t.error().message;
    for (const std::string& c : t->columns()) sum += *t->numbers(c).value().at(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each of 0 … n − 1 is summed once from the JSON and once from the table, giving 2 × n(n − 1)
    // / 2.
    EXPECT_EQ(sum, 2.0 * (static_cast<double>(n) * (n - 1) / 2));
    EXPECT_LT(seconds, 10.0);
}
