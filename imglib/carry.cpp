// The list of per-thread records carried into plane workers.
#include "carry.h"

namespace {

// Filled while the program starts (by the registering files' initialisers),
// only read afterwards.
std::vector<CaptureRecord>& carried()
{
    static std::vector<CaptureRecord> list;
    return list;
}

} // namespace

bool carry_record(CaptureRecord capture)
{
    carried().push_back(capture);
    return true;
}

CarriedState CarriedState::capture()
{
    CarriedState s;
    s.puts_.reserve(carried().size());
    for (CaptureRecord c : carried()) s.puts_.push_back(c());
    return s;
}

void CarriedState::put() const
{
    for (const auto& p : puts_) p();
}
