// The sidecar readers: any bytes as a JSON object and as a tab-separated
// table, every field and column looked up in every typed form, every object
// within an object taken and looked through in turn. Inputs go up to
// 256 KB (libFuzzer's own cap is 4 KB), enough for nesting deep enough to
// exhaust the stack and for objects wide enough to show a search per field.
#include "sidecar.h"

#include "fuzz_util.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::quiet();
    // libFuzzer reads its flags after this returns: the cap goes in unless
    // the command line sets one.
    for (int i = 0; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
    static char max_len[] = "-max_len=262144";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(max_len);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
    return 0;
}

namespace {

// Every field of the object in every typed form; objects within it in turn.
void look_through(const sidecar::JsonObject& j)
{
    for (const std::string& field : j.fields()) {
        if (!j.has(field)) __builtin_trap();
        // A field is at most one of these; every refusal names it.
        const int kinds = j.number(field).ok() + j.text(field).ok() + j.boolean(field).ok() +
                          j.numbers(field).ok() + j.object(field).ok();
        if (kinds > 1) __builtin_trap();
        const auto n = j.number(field);
        if (!n && n.error().message.find("\"" + field + "\"") == std::string::npos) __builtin_trap();
        const auto o = j.object(field);
        if (o) look_through(o.value());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Result<sidecar::JsonObject> j = sidecar::JsonObject::parse(text, "f.json");
    if (j) {
        look_through(j.value());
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
