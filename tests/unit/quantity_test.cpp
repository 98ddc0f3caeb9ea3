// The quantity and units of a map, from its name and header.
#include "quantity.h"

#include <gtest/gtest.h>

#include <cstring>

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
        {"fdg_7b", 4, 0.1f, "KELM GE-IEE", "Patlak 7b, uptake (\u00b5l/g/min)"},
        {"ffdgF", 2, 0.1f, "KELM GE-IEE", "activity (KBq/cc)"},       // 8-bit: not kinmap's factor
        {"fdgF27", 4, 0.00163f, "KELM GE-IEE", "activity (KBq/cc)"},
        {"mri", 4, 1.0f, "GENESIS", "value (units not known)"},
    };
    for (const Case& c : cases) {
        dsr h{};
        h.dime.datatype = c.datatype;
        h.dime.funused1 = c.funused1;
        std::memcpy(h.hk.db_name, c.db_name, std::strlen(c.db_name));
        EXPECT_EQ(map_quantity(c.name, h), c.label) << c.name;
    }
}

TEST(MapQuantity, NamedByShortNameOrOwnText)
{
    EXPECT_EQ(named_quantity("DVR"), "DVR (no units)");
    EXPECT_EQ(named_quantity("ki"), "Ki (1/min)");
    EXPECT_EQ(named_quantity("Activity"), "activity (KBq/cc)");
    EXPECT_EQ(named_quantity("SUV (g/ml)"), "SUV (g/ml)");
}
