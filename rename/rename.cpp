// rename: renames numbered file sets (GINX image sets, Genesis MR files) and
// Plexar plane ranges, asking its questions on the console. Every file is
// moved by name directly; no move replaces an existing file.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coninput.h"
#include "console.h"
#include "driver.h"
#include "error.h"
#include "fileio.h"
#include "filemove.h"
#include "plexar.h"
#include "rename_core.h"

namespace {

// Ends the run with status -1: the user gave up or an answer was refused.
[[noreturn]] void quit() { throw status_error(-1); }

std::string ask(const char* prompt)
{
    std::printf("%s", prompt);
    std::fflush(stdout);
    std::string ans;
    get_line(ans);
    return ans;
}

// A "<q>" prompt: an empty answer or "q" ends the program.
std::string ask_q(const char* prompt)
{
    std::string ans = ask(prompt);
    if (ans.empty() || ans == "q") quit();
    return ans;
}

// A "<current>" prompt: an empty answer is the current directory.
std::string ask_dir(const char* prompt)
{
    std::string ans = ask(prompt);
    if (ans == "q") quit();
    return ans;
}

// A "<no increment>" prompt: an empty answer is a step of 0.
long ask_step(const char* prompt)
{
    const std::string ans = ask(prompt);
    if (ans == "q") quit();
    return lead_num(ans);
}

bool do_move(const Move& m)
{
    std::printf("move %s %s\n", m.from.c_str(), m.to.c_str());
    return move_file(m.from, m.to) == 0;
}

// Whether a name is taken by any file (a dangling symbolic link included).
bool taken(const std::string& name)
{
    struct stat st {};
    return ::lstat(native_path(name).c_str(), &st) == 0;
}

// The plan of a set, through free park names when it is renamed onto its own
// names (same_set).
Plan plan_with_park(bool same_set, const std::string& set_name, const std::function<Plan(const std::string&)>& plan_as)
{
    return plan_as(same_set ? free_park(set_name, plan_as, taken) : std::string());
}

// Runs the moves of a plan; the number of files that did not reach their new name.
long run_plan(const Plan& plan)
{
    std::printf("PROCESSING\n");
    long failed = 0;
    std::vector<char> parked(plan.temp.size(), 0);
    if (!plan.temp.empty()) {
        std::printf("Temporarily moving same named files\n");
        for (std::size_t i = 0; i < plan.temp.size(); ++i) parked[i] = do_move(plan.temp[i]);
    }
    for (std::size_t i = 0; i < plan.moves.size(); ++i) {
        // The parked name may belong to some other file when parking failed.
        if (!plan.temp.empty() && !parked[i]) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s not moved to %s\n", plan.temp[i].from.c_str(), plan.moves[i].to.c_str());
            ++failed;
            continue;
        }
        if (do_move(plan.moves[i])) continue;
        ++failed;
        // A parked file goes back to its own name, or is named where it lies.
        if (!plan.temp.empty() && !do_move({plan.temp[i].to, plan.temp[i].from})) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s left as %s\n", plan.temp[i].from.c_str(), plan.temp[i].to.c_str());
        }
    }
    return failed;
}

int finish(long failed, long files)
{
    std::printf("\r                      \n");
    if (failed == 0) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "%ld of %ld files not moved\n", failed, files);
    return -1;
}

// Modes 0 and 1: n files with a running number or suffix.
int run_numbered(int mode)
{
    const long n = lead_num(ask_q("Key in no. of files <q> : "));
    if (n < 1 || n > max_files) {
        std::printf("invalid number of files %ld (1 to %ld)\n", n, max_files);
        quit();
    }
    NameSeq in{mode == 0 ? Form::NumberMR : Form::DotSuffix, "", "", "", 0};
    in.dir = ask_dir("Key in input directory  <current> : ");
    if (mode == 0) {
        in.name = ask_q("Key in input name (without variable numbers) <q> : ");
        in.num = ask_q("Key in initial input number  <q> : ");
        in.step = ask_step("Key in digital increment of input number <no increment> : ");
    } else {
        in.name = ask_q("Key in input name (without suffix) <q> : ");
        in.num = ask_q("Key in initial input suffix  <q> : ");
        in.step = ask_step("Key in digital increment of input sfx <no increment> : ");
    }
    NameSeq out{Form::DotSuffix, "", "", "", 0};
    out.dir = ask_dir("Key in output directory  <current> : ");
    out.name = ask_q("Key in output name (without suffix) <q> : ");
    out.num = ask_q("Key in initial output suffix  <q> : ");
    out.step = ask_step("Key in digital increment of output sfx <no increment> : ");
    // The same set, however its directory is spelt ("" and "./"), is renamed
    // through park names.
    const bool same = same_place(in.dir + in.name, out.dir + out.name);
    const Plan plan = plan_with_park(same, in.name, [&](const std::string& park) {
        return plan_seq(in, out, n, park);
    });
    return finish(run_plan(plan), n);
}

// Mode 3: 504 GINX files <name>.001 ... in the current directory become I.001 ...
int run_dti()
{
    constexpr long dti_files = 504;
    std::printf("\nThe DTI Option will automatically rename 504 GINX format files.\n");
    const std::string name = ask_q("Key in input name (without suffix) <q> : ");
    const NameSeq in{Form::DotSuffix, "", name, "001", 1};
    const NameSeq out{Form::DotSuffix, "", "I", "001", 1};
    return finish(run_plan(plan_seq(in, out, dti_files)), dti_files);
}

void check_digits(const std::string& digits)
{
    if (const std::size_t bad = bad_digit(digits); bad != std::string::npos) {
        std::printf("invalid plane or frame digit %c (0-9, a-z, A-Z)\n", digits[bad]);
        quit();
    }
}

// Mode 2: a range of Plexar planes of one frame, renamed and renumbered.
int run_planes()
{
    const std::string a = ask_q("Key in initial zone/name to final zone, e.g. 11/name-z1  <q> : ");
    ZoneRange r;
    if (!read_range(a, r)) {
        std::printf("invalid zone/name %s, e.g. 11/name-z1\n", a.c_str());
        quit();
    }
    check_digits({r.p0, r.f0, r.p1, r.f1});
    const std::string b = ask_q("Key in changed initial zone/name, e.g. z1/rename  <q> : ");
    ZoneStart z;
    if (!read_start(b, z)) {
        std::printf("invalid zone/name %s, e.g. z1/rename\n", b.c_str());
        quit();
    }
    check_digits({z.q0, z.g});
    if (r.f1 != r.f0) {
        std::printf("Cannot process different frame numbers %c - %c\n", r.f0, r.f1);
        quit();
    }

    const int p0 = val62(r.p0), p1 = val62(r.p1), q0 = val62(z.q0);
    int s = plane_dir(p0, p1);
    if (s != 0) {
        std::printf("Increment for input file <%d> : ", s);
        const std::string ans = ask("");
        if (ans == "q") quit();
        if (!ans.empty()) {
            const long v = lead_num(ans);
            // A step of 0 would never reach the last plane.
            if (v == 0 || (v > 0) != (s > 0)) {
                std::printf("invalid increment %ld\n", v);
                quit();
            }
            s = static_cast<int>(v);
        }
    }
    long t = s;
    if (t != 0) {
        std::printf("Increment(+/-) for output file <%ld> : ", t);
        const std::string ans = ask("");
        if (ans == "q") quit();
        if (!ans.empty()) t = lead_num(ans);
    }

    const int k = plane_count(p0, p1, s);
    const long long qz = last_plane(q0, k, t);
    if (!plane_ok(qz)) {
        std::printf("invalid increment %ld for output file.\n", t);
        std::printf("final plane %lld should be in range [0-Z]\n", qz);
        quit();
    }
    if (t == 0 && k > 1) {
        std::printf("invalid increment %ld for output file.\n", t);
        std::printf("%d planes would get the same name\n", k);
        quit();
    }

    std::printf("\n(%s%c%c - %c%c) --> (%s%c%c - %c%c)  [yes|no]  < yes > : ", r.name.c_str(), r.p0, r.f0, r.p1,
                r.f1, z.name.c_str(), z.q0, z.g, dig62(static_cast<int>(qz)), z.g);
    std::fflush(stdout);
    if (get_ans('y') != 'y') return 0;

    const Plan plan = plan_with_park(r.name == z.name, r.name, [&](const std::string& park) {
        return plan_planes(r.name, p0, s, k, val62(r.f0), z.name, q0, t, val62(z.g), park);
    });
    return finish(run_plan(plan), k);
}

void describe()
{
    std::printf("\nThis utility allows the user to change the name&order of a set of\n");
    std::printf("files that have digitally incremented names such as GE-GINX,\n");
    std::printf("e.g.,I.001,I.002,...,I.061.\n");
    std::printf("\nFor Plexar format, it enables the renaming of file names or frame\n");
    std::printf("number, the ability to skip planes and to reverse, order of planes.\n");
    std::printf("\nUsage: rename <prompts> \n\n");
}

int program(int argc, char**, const std::vector<bool>&)
{
    if (argc > 1) {
        describe();
        return -1;
    }

    std::printf("\nSelect image type [0=nameno.sfx incr. prefix | 1=name.incr. suffix | 2=Plexar incremented "
                "plane | 3=DTI]\t<%d> : ",
                3);
    const std::string ans = ask("");
    if (ans == "q") quit();
    const long mode = ans.empty() ? 3 : lead_num(ans);
    switch (mode) {
    case 0:
    case 1: return run_numbered(static_cast<int>(mode));
    case 2: return run_planes();
    case 3: return run_dti();
    default: return finish(0, 0);
    }
}

} // namespace

// rename asks for its names: it takes no list batch.
int main(int argc, char** argv) { return run_program(argc, argv, {.list = false}, program); }
