#include "args.h"

#include <cctype>
#include <climits>

namespace refmap {

int arg_int(const char* text)
{
    if (!text) return 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*s)) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    long long v = 0;
    // Accumulate with a ceiling just past int's range so that long digit runs
    // cannot overflow; the result is clamped below.
    for (; std::isdigit(*s); ++s) {
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*s - '0');
    }
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace refmap
