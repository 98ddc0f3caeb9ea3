// The BIDS-PET readers on what a dataset holds: a PET sidecar, a blood table
// with its sidecar (alone and as a pair of recordings), and a file name. The input is split at form feeds into
// the PET sidecar, the blood table and the blood sidecar; its first byte
// chooses the frame count and the decay option. Every refusal is an Error
// naming its source; what is accepted holds finite times in order.
#include "bidspet.h"
#include "maps.h"
#include "sidecar.h"

#include "fuzz_util.h"

#include <cmath>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

namespace {

std::vector<std::string> parts(const std::string& text)
{
    std::vector<std::string> p(1);
    for (char c : text) {
        if (c == '\f' && p.size() < 3)
            p.emplace_back();
        else
            p.back() += c;
    }
    p.resize(3);
    return p;
}

void check_timing(const bidspet::Timing& t, int frames)
{
    if (t.start_s.size() != static_cast<std::size_t>(frames) || t.duration_s.size() != t.start_s.size() ||
        t.undo.size() != t.start_s.size() || t.order.size() != t.start_s.size())
        __builtin_trap();
    for (std::size_t k = 0; k < t.start_s.size(); ++k)
        if (!std::isfinite(t.start_s[k]) || !(t.duration_s[k] > 0.0) || !(t.undo[k] > 0.0)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const int frames = 1 + data[0] % 40;
    const auto option = static_cast<bidspet::DecayOption>((data[0] / 40) % 3);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> p = parts(text);

    const auto pet = sidecar::JsonObject::parse(p[0], "pet.json");
    if (pet) {
        const auto t = bidspet::read_timing(pet.value(), frames, option);
        if (t)
            check_timing(t.value(), frames);
        else if (t.error().message.empty())
            __builtin_trap();
    }
    const auto table = sidecar::Table::parse(p[1], "blood.tsv");
    const auto blood_json = sidecar::JsonObject::parse(p[2], "blood.json");
    if (table && blood_json) {
        const bidspet::BloodTable one{table.value(), blood_json.value()};
        using bidspet::ParentModel;
        for (const ParentModel m : {ParentModel::hill, ParentModel::linear, ParentModel::none}) {
            // The table alone, and as both recordings of a pair.
            for (const std::size_t n : {1, 2}) {
                const auto b = bidspet::read_blood(std::vector<bidspet::BloodTable>(n, one), {.injection_s = 0.0, .model = m});
                if (!b) continue;
                const auto& c = b.value();
                const std::size_t size = c.t_min.size();
                if (c.kbq_ml.size() != size || c.kbq_per_g.size() != size || c.plasma_kbq_ml.size() != size ||
                    c.parent_fraction.size() != size || c.recordings.size() != n)
                    __builtin_trap();
                for (std::size_t k = 0; k < size; ++k)
                    if ((k > 0 && !(c.t_min[k] >= c.t_min[k - 1])) || !(c.parent_fraction[k] >= 0.0) ||
                        !(c.parent_fraction[k] <= 1.0))
                        __builtin_trap();
            }
        }
    }
    // The first part as a file name of a dataset.
    if (const auto e = petmaps::parse_entities(p[0]))
        for (const auto& [key, value] : e->pairs)
            if (key.empty() || key.find('_') != std::string::npos || value.find('_') != std::string::npos)
                __builtin_trap();
    return 0;
}
