// The quantity and units of a map, from its name and header.
#include "quantity.h"

#include <gtest/gtest.h>

#include <cstring>

// Each case sets the header's datatype, its scale factor in funused1 and db_name. The name then
// picks the label. For example, a datatype 4 factor of 0.01 gives Patlak 7a and 0.1 gives 7b.
// "ffdgF27" gives rCMRG, but "fdgF27" gives activity, because a trailing frame number with no
// leading f marks a frame. A header that matches nothing, as "mri" does, gets the generic label.
TEST(MapQuantity, FromNameScaleFactorAndSourceLabel)
{
    struct Case {
        const char* name;
        int16_t datatype;
        float funused1;
        const char* db_name;
        const char* label;
    } cases[] = {
        {"s01FF_dvr", 2, 0.0095f, "KELM GE-IEE", "DVR (no units)"},   // refmap's names come first
        {"dir/ref_DVR.hdr", 4, 0.001f, "", "DVR (no units)"},
        {"s01FF_ki.img", 2, 0.02f, "KELM GE-IEE", "Ki (1/min)"},
        {"ffdgF27", 4, 0.001f, "KELM GE-IEE", "rCMRG (mg/100g/min)"}, // kinmap's 16-bit factors
        {"fdg_7a", 4, 0.01f, "KELM GE-IEE", "Patlak 7a, metabolism (mg/100g/min)"},
        {"fdg_7b", 4, 0.1f, "KELM GE-IEE", "Patlak 7b, uptake (uL/g/min)"},
        // kinmap's 8-bit map of study fdgF: kinmap's name, its method not told.
        {"ffdgF", 2, 0.1f, "KELM GE-IEE", "kinmap map (method not recorded)"},
        {"fdgF3", 2, 0.1f, "KELM GE-IEE", "activity (KBq/cc)"},       // a frame: its number ends the name
        {"fdgF27", 4, 0.00163f, "KELM GE-IEE", "activity (KBq/cc)"},
        {"mri", 4, 1.0f, "GENESIS", "value (units not known)"},
    };
    for (const Case& c : cases) {
        // The header is zeroed so that the memcpy below, which copies no terminator, leaves a
        // NUL-ended text, as long as it is shorter than the field.
        dsr h{};
        h.dime.datatype = c.datatype;
        h.dime.funused1 = c.funused1;
        std::memcpy(h.hk.db_name, c.db_name, std::strlen(c.db_name));
        EXPECT_EQ(map_quantity(c.name, h), c.label) << c.name;
    }
}

// A short name matches regardless of case and expands to its full label. A text that matches no
// short name, such as "SUV (g/ml)", is kept as the label itself.
TEST(MapQuantity, NamedByShortNameOrOwnText)
{
    EXPECT_EQ(named_quantity("DVR"), "DVR (no units)");
    EXPECT_EQ(named_quantity("ki"), "Ki (1/min)");
    EXPECT_EQ(named_quantity("Activity"), "activity (KBq/cc)");
    EXPECT_EQ(named_quantity("SUV (g/ml)"), "SUV (g/ml)");
}

// A report's value names the quantity and its units as the label does.
TEST(MapQuantity, ValueInItsUnits)
{
    // The value has six significant digits, so 12.345678 becomes 12.3457. It sits between the
    // quantity's term and its units, and DVR has no units after it.
    EXPECT_EQ(quantity_value(named_map_quantity("7a"), 12.345678), "metabolism 12.3457 mg/100g/min");
    EXPECT_EQ(quantity_value(named_map_quantity("7b"), 0.5), "uptake 0.5 uL/g/min");
    EXPECT_EQ(quantity_value(named_map_quantity("dvr"), 1.25), "DVR 1.25");
    EXPECT_EQ(quantity_value(named_map_quantity("ki"), 0.0125), "Ki 0.0125 1/min");
    // Each label must contain "term (units)", with "unitless" shown as "no units", so that a
    // report's wording matches the figure's label.
    for (const char* name : {"rcmrg", "7a", "7b", "dvr", "ki", "activity"}) {
        const MapQuantity q = named_map_quantity(name);
        const std::string units = q.units == "unitless" ? "no units" : q.units;
        EXPECT_NE(q.label.find(q.term + " (" + units + ")"), std::string::npos) << name;
    }
}

// The description text is read as well as the name. The form comes from --textbook, and for float
// maps (datatype 16) the method comes from the option in that text, 7b or 3. A kinmap name with an
// unknown factor still gives the program, but an unknown method.
TEST(MapQuantity, ProgramMethodFormAndUnitsForTheSidecar)
{
    struct Case {
        const char* name;
        int16_t datatype;
        float funused1;
        const char* descrip;
        const char* program;
        const char* method;
        const char* quantity;
        const char* units;
        const char* form;
    } cases[] = {
        // A 16-bit 7a map is a kinmap map of known method, not "unknown".
        {"fs01F", 4, 0.01f, "", "kinmap", "Patlak 7a", "MRGlu", "mg/100g/min", "documented"},
        {"fs01F", 4, 0.1f, "kinmap --textbook", "kinmap", "Patlak 7b", "uptake constant", "uL/g/min", "textbook"},
        {"fs01F", 16, 1.0f, "x kinmap --textbook kinmap 7b --float", "kinmap", "Patlak 7b", "uptake constant",
         "uL/g/min", "textbook"},
        {"fs01F", 16, 1.0f, "kinmap 3 --float", "kinmap", "rCMRG", "rCMRG", "mg/100g/min", "documented"},
        {"fs01F", 2, 0.37f, "", "kinmap", "unknown", "unknown", "unknown", "documented"},
        {"s01FF_dvr", 2, 0.0095f, "refmap --textbook", "refmap", "Logan reference-tissue plot", "DVR", "unitless",
         "textbook"},
        {"s01FF_ki", 16, 1.0f, "", "refmap", "Patlak reference-tissue plot", "Ki", "1/min", "documented"},
        {"mri", 4, 1.0f, "", "unknown", "unknown", "unknown", "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        dsr h{};
        h.dime.datatype = c.datatype;
        h.dime.funused1 = c.funused1;
        std::memcpy(h.hist.descrip, c.descrip, std::strlen(c.descrip));
        const MapQuantity q = map_quantity_of(c.name, h);
        EXPECT_EQ(q.program, c.program) << c.name << " " << c.descrip;
        EXPECT_EQ(q.method, c.method) << c.name << " " << c.descrip;
        EXPECT_EQ(q.quantity, c.quantity) << c.name << " " << c.descrip;
        EXPECT_EQ(q.units, c.units) << c.name << " " << c.descrip;
        EXPECT_EQ(q.form, c.form) << c.name << " " << c.descrip;
        // The sidecar's label must equal map_quantity's for the same name and header, so the two
        // paths cannot disagree.
        EXPECT_EQ(q.label, map_quantity(c.name, h));
    }
}
