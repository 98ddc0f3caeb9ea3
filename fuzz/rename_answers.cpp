// rename's answers: lines of input taken as the answers of one dialogue, in
// the order rename asks them, through the checks and the planning of moves
// that the dialogue applies. Every planned move must name real files.
#include "fuzz_util.h"
#include "plexar.h"
#include "rename_core.h"

#include <string>
#include <vector>

namespace {

// Splits the text at line feeds, dropping each '\n'; a final piece without one still counts, but a
// trailing line feed adds no empty answer. For example, "a\n\nb" gives "a", "", "b", "a\n" gives
// only "a", and empty text gives no answers.
std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Traps when the plan has a different number of moves than files, when a non-empty temp list
// differs in size from the file count, or when any move in either list has an empty source or
// target.
void check_plan(const Plan& plan, std::size_t files)
{
    if (plan.moves.size() != files) __builtin_trap();
    if (!plan.temp.empty() && plan.temp.size() != files) __builtin_trap();
    for (const auto* list : {&plan.temp, &plan.moves})
        for (const Move& m : *list)
            if (m.from.empty() || m.to.empty()) __builtin_trap();
}

// Modes 0 and 1 (numbered sets); the number of files is kept small here.
void numbered(const std::vector<std::string>& a, bool mr)
{
    // Nine answers are needed: the count, then four answers for the input sequence and four for
    // the output sequence.
    if (a.size() < 9) return;
    const long n = lead_num(a[0]);
    if (n < 1 || n > max_files) return;
    // The count may reach max_files, but at most 64 moves are planned; an answer of 500 plans 64.
    const long files = std::min(n, 64L);
    const NameSeq in{mr ? Form::NumberMR : Form::DotSuffix, a[1], a[2], a[3], lead_num(a[4])};
    const NameSeq out{Form::DotSuffix, a[5], a[6], a[7], lead_num(a[8])};
    if (in.name.empty() || in.num.empty() || out.name.empty() || out.num.empty()) return;
    check_plan(plan_seq(in, out, files, park_name), static_cast<std::size_t>(files));
}

// Mode 2: a range of Plexar planes.
void planes(const std::vector<std::string>& a)
{
    if (a.size() < 4) return;
    ZoneRange r;
    if (!read_range(a[0], r) || bad_digit({r.p0, r.f0, r.p1, r.f1}) != std::string::npos) return;
    ZoneStart z;
    if (!read_start(a[1], z) || bad_digit({z.q0, z.g}) != std::string::npos) return;
    // Only ranges that begin and end in the same frame go on to planning.
    if (r.f1 != r.f0) return;
    const int p0 = val62(r.p0), p1 = val62(r.p1), q0 = val62(z.q0);
    int s = plane_dir(p0, p1);
    // When plane_dir gives a direction, a step answer must be nonzero and have the same sign, or
    // the dialogue stops; that answer then replaces the direction.
    if (s != 0 && !a[2].empty()) {
        const long v = lead_num(a[2]);
        if (v == 0 || (v > 0) != (s > 0)) return;
        s = static_cast<int>(v);
    }
    long t = s;
    // The second step starts as s and is replaced by the answer only when s is nonzero.
    if (t != 0 && !a[3].empty()) t = lead_num(a[3]);
    const int k = plane_count(p0, p1, s);
    const long long qz = last_plane(q0, k, t);
    if (!plane_ok(qz) || (t == 0 && k > 1)) return;
    // Any range that passes the checks above must cover at least one plane.
    if (k < 1) __builtin_trap();
    check_plan(plan_planes(r.name, p0, s, k, val62(r.f0), z.name, q0, t, val62(z.g)), static_cast<std::size_t>(k));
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
    const uint8_t mode = in.byte() % 3;
    const std::vector<std::string> answers = lines(in.take(in.left()));
    // Every answer also goes through the step and .sav code parsers, whatever the mode.
    for (const std::string& ans : answers) {
        step_num(ans, lead_num(ans));
        int plane = 0, frame = 0;
        sav_code(ans, plane, frame);
    }
    // Mode 2 plans planes; mode 0 plans numbered sets with the NumberMR input form, and mode 1
    // with DotSuffix.
    if (mode == 2)
        planes(answers);
    else
        numbered(answers, mode == 0);
    return 0;
}
