#include "quantity.h"

#include "mapcode/mapcode.h"
#include "textutil.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Known {
    const char* key;
    const char* program;
    const char* method;
    const char* quantity;
    const char* units;
    const char* term;
    const char* lead; // what the label says before the term
};

// Each unit is spelled here once; labels and reports are made from these.
const Known kKnown[] = {
    {"rcmrg", "kinmap", "rCMRG", "rCMRG", "mg/100g/min", "rCMRG", ""},
    {"7a", "kinmap", "Patlak 7a", "MRGlu", "mg/100g/min", "metabolism", "Patlak 7a, "},
    {"7b", "kinmap", "Patlak 7b", "uptake constant", "uL/g/min", "uptake", "Patlak 7b, "},
    {"dvr", "refmap", "Logan reference-tissue plot", "DVR", "unitless", "DVR", ""},
    {"ki", "refmap", "Patlak reference-tissue plot", "Ki", "1/min", "Ki", ""},
    {"activity", "ieetrans", "scanner frame", "activity", "KBq/cc", "activity", ""},
};

MapQuantity from_known(const Known& k)
{
    const std::string units = k.units;
    return MapQuantity{k.program, k.method,  k.quantity,
                       units,     "unknown", k.term,
                       std::string(k.lead) + k.term + " (" + (units == "unitless" ? "no units" : units) + ")"};
}

} // namespace

MapQuantity named_map_quantity(const std::string& name)
{
    for (const Known& k : kKnown)
        if (lower(name) == k.key) return from_known(k);
    MapQuantity q;
    q.label = name;
    return q;
}

std::string named_quantity(const std::string& name) { return named_map_quantity(name).label; }

std::string quantity_value(const MapQuantity& q, double value)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", value);
    return q.term + " " + number + (q.units == "unitless" ? "" : " " + q.units);
}

MapQuantity map_quantity_of(const std::string& name, const dsr& h)
{
    const std::string file = cut_ext(base_name(name));
    const std::string stem = lower(file);
    const std::string descrip(h.hist.descrip, strnlen(h.hist.descrip, sizeof h.hist.descrip));
    MapQuantity q;
    q.label = "value (units not known)";
    if (ends_with(stem, "_dvr")) q = named_map_quantity("dvr");
    else if (ends_with(stem, "_ki")) q = named_map_quantity("ki");
    else if (descrip.find("kinmap 7a --float") != std::string::npos) q = named_map_quantity("7a");
    else if (descrip.find("kinmap 7b --float") != std::string::npos) q = named_map_quantity("7b");
    else if (descrip.find("kinmap 3 --float") != std::string::npos) q = named_map_quantity("rcmrg");
    else {
        // kinmap's 16-bit maps carry their method's factor (as float); its
        // 8-bit maps scale it by the map's range and are not told apart.
        const float f = h.dime.funused1;
        const auto kinmap_factor = [](double mult, bool uptake) {
            return static_cast<float>(mapcode::out_funused1(mult, uptake, false, 0));
        };
        if (h.dime.datatype == 4 && f == kinmap_factor(mapcode::rcmrg_mult, false)) q = named_map_quantity("rcmrg");
        else if (h.dime.datatype == 4 && f == kinmap_factor(mapcode::patlak_metabolism_mult, false))
            q = named_map_quantity("7a");
        else if (h.dime.datatype == 4 && f == kinmap_factor(mapcode::patlak_uptake_mult, true))
            q = named_map_quantity("7b");
        else if (file.size() > 1 && file[0] == 'f' && !std::isdigit(static_cast<unsigned char>(file.back()))) {
            q.program = "kinmap";
            q.label = "kinmap map (method not recorded)";
        } else if (std::strncmp(h.hk.db_name, "KELM GE-IEE", 11) == 0)
            q = named_map_quantity("activity");
    }
    if (q.program == "kinmap" || q.program == "refmap")
        q.form = descrip.find(q.program + " --textbook") != std::string::npos ? "textbook" : "documented";
    return q;
}

std::string map_quantity(const std::string& name, const dsr& h) { return map_quantity_of(name, h).label; }
