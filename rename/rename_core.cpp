/*
 * Builds the plans behind rename: it reads numeric answers, steps running numbers, forms each name
 * of a numbered set or a Plexar plane range, and lists the moves as from/to pairs. plan_seq and
 * plan_planes give a Plan. When they get a park name, each file gets a temp move to the park name
 * and a final move on from there. free_park finds that park name by building whole candidate plans
 * through plan_as and testing their parking names with taken(). read_range and read_start split a
 * typed answer into the digit characters and names that the plane helpers and plan_planes use.
 */
#include "rename_core.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "plexar.h"

long lead_num(const std::string& text)
{
    constexpr long cap = 999999999;
    // Leading blanks and tabs are skipped and one sign is read, so " -42x" gives -42 and "+-5"
    // gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    long v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        v = std::min(cap, v * 10 + (text[i] - '0'));
    return neg ? -v : v;
}

std::string step_num(const std::string& num, long step)
{
    const int width = static_cast<int>(num.size());
    // An empty text or one of five or more characters is returned unchanged, so such a number
    // never advances.
    if (width < 1 || width > 4) return num;
    // "009" with step 1 gives 10, written "010"; "999" gives "1000", since the width is only a
    // minimum; "001" with step -2 gives -1, written "-01".
    const long long v = static_cast<long long>(lead_num(num)) + step;
    char buf[32];
    if (width == 1)
        std::snprintf(buf, sizeof buf, "%lld", v);
    else
        std::snprintf(buf, sizeof buf, "%0*lld", width, v);
    return buf;
}

std::string seq_name(Form form, const std::string& dir, const std::string& name, const std::string& num)
{
    // dir "", name "I", num "001" gives "I001.MR" for NumberMR and "I.001" for DotSuffix.
    return form == Form::NumberMR ? dir + name + num + ".MR" : dir + name + "." + num;
}

Plan plan_seq(const NameSeq& in, const NameSeq& out, long n, const std::string& park)
{
    Plan plan;
    const bool parked = !park.empty();
    std::string in_num = in.num, out_num = out.num;
    for (long i = 0; i < n; ++i) {
        const std::string from = seq_name(in.form, in.dir, in.name, in_num);
        const std::string to = seq_name(out.form, out.dir, out.name, out_num);
        if (parked) {
            // The parked name keeps the input form, directory and number and changes only the
            // name: "I.001" parks as "XXX.001".
            const std::string mid = seq_name(in.form, in.dir, park, in_num);
            plan.temp.push_back({from, mid});
            plan.moves.push_back({mid, to});
        } else {
            plan.moves.push_back({from, to});
        }
        // Both numbers advance after every file, each by its own step; a step of 0 repeats the
        // same number.
        in_num = step_num(in_num, in.step);
        out_num = step_num(out_num, out.step);
    }
    return plan;
}

std::string free_park(const std::string& set_name, const std::function<Plan(const std::string&)>& plan_as,
                      const std::function<bool(const std::string&)>& taken)
{
    // Candidates are "XXX", then "XXX1" to "XXX999". The set's own name is skipped, because
    // parking onto it would move each file onto itself.
    for (int i = 0; i < 1000; ++i) {
        const std::string park = i == 0 ? std::string(park_name) : park_name + std::to_string(i);
        if (park == set_name) continue;
        const Plan plan = plan_as(park);
        if (std::none_of(plan.temp.begin(), plan.temp.end(), [&](const Move& m) { return taken(m.to); }))
            return park;
    }
    return park_name;
}

namespace {

// From the fourth character on, up to the first blank or '-', at most max characters.
std::string zone_name(const std::string& ans, std::size_t max)
{
    // For "11/name-z1", the text from the fourth character is "name-z1", which is cut at '-' to
    // "name" and then held to len - 6 = 4 characters.
    std::string name = ans.size() > 3 ? ans.substr(3) : std::string();
    name = name.substr(0, name.find_first_of(" -"));
    return name.substr(0, std::min(max, name.size()));
}

} // namespace

bool read_range(const std::string& ans, ZoneRange& r)
{
    const std::size_t len = ans.size();
    if (len < 6) return false;
    // For "11/name-z1", p0 and f0 are the first two characters ('1', '1') and p1 and f1 are the
    // last two ('z', '1').
    r = {ans[0], ans[1], ans[len - 2], ans[len - 1], zone_name(ans, len - 6)};
    return true;
}

bool read_start(const std::string& ans, ZoneStart& z)
{
    const std::size_t len = ans.size();
    if (len < 3) return false;
    z = {ans[0], ans[1], zone_name(ans, len - 3)};
    return true;
}

std::size_t bad_digit(const std::string& digits)
{
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (val62(static_cast<unsigned char>(digits[i])) < 0) return i;
    return std::string::npos;
}

int plane_dir(int p0, int p1) { return p1 > p0 ? 1 : p1 < p0 ? -1 : 0; }

// For p0 = 1, p1 = 10 and s = 3, (10 - 1 + 3) / 3 = 4 planes: 1, 4, 7 and 10. With s = 4, (9 + 4)
// / 4 = 3 planes: 1, 5 and 9. Downward, p0 = 10, p1 = 1 and s = -3 gives -12 / -3 = 4.
int plane_count(int p0, int p1, int s) { return s == 0 ? 1 : (p1 - p0 + s) / s; }

// The product is formed in long long, so a large typed t cannot overflow int; q0 = 2, k = 4 and t
// = 3 give 11.
long long last_plane(int q0, int k, long t) { return q0 + static_cast<long long>(k - 1) * t; }

// 0 to 61 are the values of the 62 single-character plane digits.
bool plane_ok(long long q) { return q >= 0 && q <= 61; }

Plan plan_planes(const std::string& name, int p0, int s, int k, int f, const std::string& new_name, int q0,
                 long t, int g, const std::string& park)
{
    Plan plan;
    const bool parked = !park.empty();
    for (int i = 0; i < k; ++i) {
        const int p = p0 + i * s;
        const int q = static_cast<int>(q0 + static_cast<long long>(i) * t);
        const std::string from = sav_name(name, p, f), to = sav_name(new_name, q, g);
        if (parked) {
            const std::string mid = sav_name(park, p, f);
            plan.temp.push_back({from, mid});
            plan.moves.push_back({mid, to});
        } else {
            plan.moves.push_back({from, to});
        }
    }
    // The moves run from the lowest input plane upward; each input plane
    // keeps its output plane.
    if (s < 0) {
        // Both lists are reversed together, so temp[i] still pairs with moves[i], as the skip and
        // put-back steps of run_plan need.
        std::reverse(plan.temp.begin(), plan.temp.end());
        std::reverse(plan.moves.begin(), plan.moves.end());
    }
    return plan;
}
