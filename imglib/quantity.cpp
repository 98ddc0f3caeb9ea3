#include "quantity.h"

#include "textutil.h"

#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string named_quantity(const std::string& name)
{
    static const struct {
        const char* key;
        const char* label;
    } known[] = {
        {"rcmrg", "rCMRG (mg/100g/min)"},
        {"7a", "Patlak 7a, metabolism (mg/100g/min)"},
        {"7b", "Patlak 7b, uptake (\u00b5l/g/min)"},
        {"dvr", "DVR (no units)"},
        {"ki", "Ki (1/min)"},
        {"activity", "activity (KBq/cc)"},
    };
    for (const auto& k : known)
        if (lower(name) == k.key) return k.label;
    return name;
}

std::string map_quantity(const std::string& name, const dsr& h)
{
    const std::string stem = lower(cut_ext(base_name(name)));
    if (ends_with(stem, "_dvr")) return named_quantity("dvr");
    if (ends_with(stem, "_ki")) return named_quantity("ki");
    // kinmap writes exactly these factors (as float) into its 16-bit maps;
    // its 8-bit maps scale them by the map's range and are not told apart.
    if (h.dime.datatype == 4) {
        const float f = h.dime.funused1;
        if (f == 0.001f) return named_quantity("rcmrg");
        if (f == 0.01f) return named_quantity("7a");
        if (f == 0.1f) return named_quantity("7b");
    }
    if (std::strncmp(h.hk.db_name, "KELM GE-IEE", 11) == 0) return named_quantity("activity");
    return "value (units not known)";
}
