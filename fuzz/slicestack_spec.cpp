// slicestack's image specifications: the first line as the directory answer,
// the second as the interactive specification, the third as a command-line
// specification. Each parsed range is walked as a pass walks it: every plane
// read lies within the range and has a file name.
#include "fuzz_util.h"
#include "imgspec.h"

#include <string>

namespace {

std::string next_line(fuzz::Input& in)
{
    std::string line;
    while (in.left() > 0) {
        const char c = static_cast<char>(in.byte());
        if (c == '\n') break;
        line += c;
    }
    return line;
}

void walk(const slicestack::ImgSpec& s)
{
    if (s.zones < 1 || s.delta == 0) __builtin_trap();
    if (!s.single.empty()) return;
    const int lo = std::min(s.p1, s.pmax), hi = std::max(s.p1, s.pmax);
    const int step = s.delta < 0 ? -s.delta : s.delta;
    int plane = s.p1;
    // The first planes of the pass (a range may name up to 10^9 of them).
    for (int r = 0, n = 0; r < s.zones && n < s.zones && n < 64; r += step, ++n) {
        if (n > 0) plane += s.delta;
        if (plane < lo || plane > hi) __builtin_trap();
        if (slicestack::slice_name(s, plane).empty()) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::string answer = next_line(in);
    const std::string spec = next_line(in);
    const std::string arg = next_line(in);
    std::string dir;
    slicestack::ImgSpec s;
    if (slicestack::dir_answer(answer, dir) == 0 && slicestack::parse_spec(spec, dir, s) == 0) walk(s);
    if (slicestack::parse_arg_spec(arg, s) == 0) walk(s);
    return 0;
}
