// Frame time order and the renumbering of slice files.
//
// A re-sort runs as phases; in each, every slice is at one of two names (the
// phase's source or target), so the journal's phase alone tells where each
// slice lies should the run be killed:
//   forward: written name -> temporary -> new name -> header (Plexar only);
//   back (after a failure): header reset -> temporary -> written name.
#include "resort.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "blockio.h"
#include "console.h"
#include "fileio.h"
#include "filemove.h"
#include "outputs.h"
#include "pixbuf.h"
#include "plexar.h"
#include "signals.h"
#include "slices.h"

std::vector<int> time_order(const int* starts, int nframes)
{
    std::vector<int> order;
    std::vector<bool> chosen(static_cast<std::size_t>(nframes) + 1, false);
    for (int k = 1; k <= nframes; ++k) {
        int best = 0;
        for (int f = 1; f <= nframes; ++f)
            if (!chosen[f] && (best == 0 || starts[f] < starts[best])) best = f;
        chosen[best] = true;
        order.push_back(best);
    }
    return order;
}

std::vector<int> frame_ranks(const std::vector<int>& order)
{
    std::vector<int> rank(order.size() + 1, 0);
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<int>(k) + 1;
    return rank;
}

std::string temp_slice_name(const std::string& name)
{
    std::string t = name;
    if (t.size() > 6)
        for (std::size_t i = 0; i < t.size() - 6; ++i) t[i] = 'X';
    return t;
}

std::string resort_journal(const std::string& base) { return "." + base + ".ieetrans-resort"; }

namespace {

enum class Phase { temp, renamed, header, unheader, back_temp, back_orig, done };

const char* const phase_words[] = {"temp", "renamed", "header", "unheader", "back-temp", "back-orig"};

// Stop signals wait while the slices change names: a stop then takes effect
// once the re-sort is complete (or undone). A closed output pipe stops the
// run the same way instead of in the middle.
class StopsHeld {
public:
    StopsHeld() = default;
    // The console text is out before a held stop takes effect.
    ~StopsHeld() { std::fflush(stdout); }
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

private:
    const StopSignalHold held_{SIGQUIT, SIGPIPE};
};

struct Plan {
    long run = 0; // process that wrote the journal
    std::string base;
    char type = '1';
    std::vector<SliceMove> moves;
    std::set<std::string> written; // names the slices were written under

    std::string name(int plane, int frame) const
    {
        const char p = dig62(plane), f = dig62(frame);
        return base + p + f + (type == '2' ? ".img" : ".sav");
    }
    std::string orig(const SliceMove& m) const { return name(m.plane, m.frame); }
    std::string final_name(const SliceMove& m) const { return name(m.plane, m.to_frame); }
    std::string temp(const SliceMove& m) const
    {
        const std::string t = temp_slice_name(orig(m));
        return m.variant ? t + "." + std::to_string(m.variant) : t;
    }
};

bool exists(const std::string& name)
{
    struct stat st {};
    return lstat(name.c_str(), &st) == 0;
}

bool write_journal(const Plan& plan, Phase ph)
{
    OutFile out;
    if (!out.open(resort_journal(plan.base))) return false;
    std::FILE* f = out.stream();
    std::fprintf(f, "ieetrans re-sort journal\nrun %ld\ntype %c\nphase %s\n", static_cast<long>(getpid()),
                 plan.type, phase_words[static_cast<int>(ph)]);
    for (const SliceMove& m : plan.moves)
        std::fprintf(f, "%d %d %d %d\n", m.plane, m.frame, m.to_frame, m.variant);
    return out.commit();
}

// Sets the frame number and file name in the header of the Plexar slice
// name; the file is replaced as a whole, so a failure leaves it as it was.
int set_header(const std::string& name, int frame, const std::string& file_text)
{
    const int fd = open_input(name);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        sys_err("open pname: ");
        return -1;
    }
    std::vector<char> data(static_cast<std::size_t>(st.st_size));
    const long got = r_fbuf(fd, 0, data.data(), data.size());
    r_imhdr(fd);
    close(fd);
    if (got != static_cast<long>(data.size()) || data.size() < IMHDR_LEN) {
        std::printf("%s: cannot read the slice\n", name.c_str());
        return -1;
    }
    imhdr.Frm = frame;
    set_text(imhdr.File, file_text.c_str());
    char text[IMHDR_LEN + 1];
    if (fmt_imhdr(text) < 0) return -1;
    std::memcpy(data.data(), text, IMHDR_LEN);
    OutFile out;
    if (!open_output(out, name)) return -1;
    if (std::fwrite(data.data(), 1, data.size(), out.stream()) != data.size()) {
        out.discard();
        std::printf("%s: cannot write the slice\n", name.c_str());
        return -1;
    }
    return out.commit() ? 0 : -1;
}

// One slice from one name to the other. Forward phases find a slice still at
// its source and move it; the phases back look at the target first, since a
// source name may hold an earlier run's slice. A slice at neither name is
// reported and passed by. may_replace: the target may hold an earlier run's
// slice, which the output replaces, as every output does.
int step(const std::string& from, const std::string& to, bool forward, bool may_replace = false)
{
    const bool at_from = exists(from);
    if (forward ? !at_from && exists(to) : exists(to)) return 0;
    if (!at_from) {
        std::printf("\n%s: not found, not moved to %s\n", from.c_str(), to.c_str());
        return 0;
    }
    if (may_replace && exists(to)) {
        if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
        sys_err((from + ": cannot move to " + to).c_str());
        return -1;
    }
    return move_file(from, to);
}

int run_phase(const Plan& plan, Phase ph, bool verbose)
{
    switch (ph) {
    case Phase::temp:
        if (verbose) std::printf("\nMove to temporary names");
        break;
    case Phase::renamed:
        if (verbose) std::printf("\nMove to correct frames");
        break;
    case Phase::header:
        if (verbose) std::printf("\nModify frame no in header\n");
        break;
    default: break;
    }
    int frame = 0, nzz = 0;
    for (const SliceMove& m : plan.moves) {
        int r = 0;
        switch (ph) {
        case Phase::temp: r = step(plan.orig(m), plan.temp(m), true); break;
        case Phase::renamed:
            // A new name no slice of this run was written under (a frame with
            // fewer planes) may hold a slice of an earlier run.
            r = step(plan.temp(m), plan.final_name(m), true, !plan.written.count(plan.final_name(m)));
            break;
        case Phase::header:
            nzz = m.frame == frame ? nzz + 1 : 0;
            frame = m.frame;
            if (verbose) std::printf(" nz, nzz %d %d\n", m.plane, nzz);
            if (exists(plan.final_name(m)))
                r = set_header(plan.final_name(m), m.to_frame, plan.final_name(m));
            break;
        case Phase::unheader:
            if (exists(plan.final_name(m))) r = set_header(plan.final_name(m), m.frame, plan.orig(m));
            break;
        case Phase::back_temp: r = step(plan.final_name(m), plan.temp(m), false); break;
        case Phase::back_orig: r = step(plan.temp(m), plan.orig(m), false); break;
        case Phase::done: break;
        }
        if (r < 0) return -1;
    }
    return 0;
}

Phase next_phase(const Plan& plan, Phase ph)
{
    switch (ph) {
    case Phase::temp: return Phase::renamed;
    case Phase::renamed: return plan.type == '1' ? Phase::header : Phase::done;
    case Phase::unheader: return Phase::back_temp;
    case Phase::back_temp: return Phase::back_orig;
    default: return Phase::done;
    }
}

// Where the way back starts when phase ph fails.
Phase back_from(Phase ph)
{
    switch (ph) {
    case Phase::temp: return Phase::back_orig;
    case Phase::renamed: return Phase::back_temp;
    case Phase::header: return Phase::unheader;
    default: return Phase::done; // a failure on the way back
    }
}

bool is_back(Phase ph) { return ph == Phase::unheader || ph == Phase::back_temp || ph == Phase::back_orig; }

// Runs the phases from ph on, the journal recording each before it starts;
// a failure going forward turns back. 0 when the re-sort is complete, 1 when
// it was undone, -1 when the way back failed too (the journal stays).
int run_from(const Plan& plan, Phase ph, bool verbose)
{
    bool back = is_back(ph);
    while (ph != Phase::done) {
        const bool noted = write_journal(plan, ph);
        if (!back && !noted) {
            // Without the journal nothing further may move; what moved goes back.
            back = true;
            ph = back_from(ph);
            continue;
        }
        if (run_phase(plan, ph, verbose && !back) < 0) {
            if (back) {
                std::printf("\nthe slices could not all be moved back; %s tells where each lies\n",
                            resort_journal(plan.base).c_str());
                return -1;
            }
            back = true;
            ph = back_from(ph);
            std::printf("\nmoving the slices back to the names they were written under\n");
            continue;
        }
        ph = next_phase(plan, ph);
    }
    if (unlink(resort_journal(plan.base).c_str()) != 0 && errno != ENOENT)
        sys_err(("cannot remove " + resort_journal(plan.base)).c_str());
    return back ? 1 : 0;
}

// The journal of base; false when there is none, or after a message when it
// cannot be read. Every line must be whole and exactly as write_journal
// writes it: a move line cut short or followed by anything is damage, not
// a move to be made.
bool read_journal(Plan& plan, Phase& ph, bool& damaged)
{
    damaged = false;
    const std::string name = resort_journal(plan.base);
    if (!exists(name)) return false;
    damaged = true;
    std::FILE* f = fopen_input(name, "r");
    if (!f) return false;
    std::string text;
    char buf[4096];
    std::size_t got;
    // One short line a slice: a journal never comes near this.
    constexpr std::size_t most = std::size_t(16) << 20;
    while (text.size() <= most && (got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool read_ok = !std::ferror(f) && text.size() <= most;
    std::fclose(f);
    if (!read_ok || text.empty() || text.back() != '\n' || text.find('\0') != std::string::npos) return false;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // A line matches fmt when sscanf fills all its fields and %n lands on the end.
    const auto whole = [](const std::string& line, int used) { return used == static_cast<int>(line.size()); };
    if (lines.size() < 4 || lines[0] != "ieetrans re-sort journal") return false;
    char type = 0, word[32] = {};
    int used = -1;
    if (std::sscanf(lines[1].c_str(), "run %ld%n", &plan.run, &used) != 1 || !whole(lines[1], used)) return false;
    used = -1;
    if (std::sscanf(lines[2].c_str(), "type %c%n", &type, &used) != 1 || !whole(lines[2], used) ||
        (type != '1' && type != '2'))
        return false;
    used = -1;
    if (std::sscanf(lines[3].c_str(), "phase %31s%n", word, &used) != 1 || !whole(lines[3], used)) return false;
    ph = Phase::done;
    for (int i = 0; i < 6; ++i)
        if (std::strcmp(word, phase_words[i]) == 0) ph = static_cast<Phase>(i);
    if (ph == Phase::done) return false;
    plan.type = type;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        SliceMove m;
        used = -1;
        if (std::sscanf(lines[i].c_str(), "%d %d %d %d%n", &m.plane, &m.frame, &m.to_frame, &m.variant, &used) != 4 ||
            !whole(lines[i], used) || !dig62(m.plane) || !dig62(m.frame) || !dig62(m.to_frame) || m.variant < 0 ||
            m.variant >= 1000)
            return false;
        plan.moves.push_back(m);
    }
    for (const SliceMove& mv : plan.moves) plan.written.insert(plan.orig(mv));
    damaged = false;
    return true;
}

} // namespace

int resort_slices(const std::string& base, char type, std::vector<SliceMove> moves)
{
    Plan plan;
    plan.base = base;
    plan.type = type;
    plan.moves = std::move(moves);
    for (const SliceMove& m : plan.moves) plan.written.insert(plan.orig(m));
    // Temporary names are chosen before anything moves, so that the journal
    // names them all: a name taken by another file gets a free variant.
    std::set<std::string> taken;
    for (SliceMove& m : plan.moves) {
        while (m.variant < 1000 && (exists(plan.temp(m)) || taken.count(plan.temp(m)))) ++m.variant;
        if (m.variant == 1000) {
            std::printf("\nno free temporary name for %s\n", plan.orig(m).c_str());
            return -1;
        }
        taken.insert(plan.temp(m));
    }
    StopsHeld held;
    return run_from(plan, Phase::temp, true) == 0 ? 0 : -1;
}

int repair_resort(const std::string& base)
{
    Plan plan;
    plan.base = base;
    Phase ph = Phase::done;
    bool damaged = false;
    const std::string journal = resort_journal(base);
    StopsHeld held;
    if (!read_journal(plan, ph, damaged)) {
        if (!damaged) return 0;
        std::printf("%s: damaged re-sort journal of an earlier run; see where the slices of %s lie, then "
                    "remove it\n",
                    journal.c_str(), base.c_str());
        return -1;
    }
    // A run that is still going owns its journal (two runs of one base at once).
    if (plan.run > 0 && plan.run != getpid() && (kill(static_cast<pid_t>(plan.run), 0) == 0 || errno == EPERM)) {
        std::printf("%s: a re-sort of %s slices is under way in run %ld; run again when it has ended (if no "
                    "such run is going, remove the journal)\n",
                    journal.c_str(), base.c_str(), plan.run);
        return -1;
    }
    std::printf("%s: a re-sort of %s slices was stopped in an earlier run; %s it\n", journal.c_str(),
                base.c_str(), is_back(ph) ? "undoing" : "finishing");
    // Only the outcome is told, not a header trace line for every slice.
    const bool echo = echo_range;
    echo_range = false;
    const int r = run_from(plan, ph, false);
    echo_range = echo;
    if (r < 0) return -1;
    std::printf("%d slices %s\n", static_cast<int>(plan.moves.size()),
                r == 0 ? "re-sorted as the earlier run meant" : "back under the names they were written under");
    return 0;
}
