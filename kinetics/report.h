// What a kinetic step has to say, handed to the program that prints it:
// library code prints nothing itself.
#pragma once

#include <vector>

#include "console_out.h"
#include "error.h"

namespace kinetics {

// The console text of a step, its pieces in the order they were said; the
// program prints it with print_lines (console_out.h).
using Report = std::vector<ConsoleLine>;

// A set-up's values, or its refusal (the step that refused), with its
// report either way: on a refusal, what was said up to it.
template <class T>
struct Setup {
    Report report;
    Result<T> values = Error{};
};

} // namespace kinetics
