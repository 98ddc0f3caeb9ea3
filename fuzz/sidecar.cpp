// The sidecar readers: any bytes as a JSON object and as a tab-separated
// table, every field and column looked up in every typed form.
#include "sidecar.h"

#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Result<sidecar::JsonObject> j = sidecar::JsonObject::parse(text, "f.json");
    if (j) {
        for (const std::string& field : j->fields()) {
            if (!j->has(field)) __builtin_trap();
            // A field is at most one of these; every refusal names it.
            const int kinds = j->number(field).ok() + j->text(field).ok() + j->boolean(field).ok() +
                              j->numbers(field).ok();
            if (kinds > 1) __builtin_trap();
            const auto n = j->number(field);
            if (!n && n.error().message.find("\"" + field + "\"") == std::string::npos) __builtin_trap();
        }
    } else if (j.error().message.rfind("f.json: ", 0) != 0) {
        __builtin_trap();
    }

    const Result<sidecar::Table> t = sidecar::Table::parse(text, "f.tsv");
    if (t) {
        for (const std::string& column : t->columns()) {
            const auto cells = t->texts(column);
            if (!cells || cells.value().size() != t->rows()) __builtin_trap();
            const auto numbers = t->numbers(column);
            if (numbers ? numbers.value().size() != t->rows()
                        : numbers.error().message.find("column \"" + column + "\"") == std::string::npos)
                __builtin_trap();
        }
    }
    return 0;
}
