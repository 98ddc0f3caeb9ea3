// petmaps: a BIDS-PET dataset to parametric maps with the published
// graphical methods, as BIDS derivatives with a quality-control page per
// participant (participant level), and the table and page of every scan's
// region values (group level).
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "maps.h"
#include "textutil.h"
#include "qc.h"
#include "workers.h"

namespace fs = std::filesystem;
namespace g = kinetics::graphical;

namespace {

void usage()
{
    std::printf(
        "Usage: petmaps BIDS_DIR OUT_DIR participant --model patlak|logan|logan-ref|ki-ref --tstar MINUTES\n"
        "               [--participant-label L ...] [--session-label S ...] [--tracer LABEL]\n"
        "               [--seg DIR|PATTERN] [--ref-region NAME|INDEX] [--k2prime PER_MIN]\n"
        "               [--glucose-column NAME] [--glucose MG_DL] [--lc VALUE] [--accept-glucose]\n"
        "               [--decay-corrected yes|no] [--accept-tissue-ratio]\n"
        "               [--blood-model hill|exponential|linear|none] [--no-parent-fraction] [--jobs N]\n"
        "               [--tstar-tolerance FRACTION]\n"
        "       petmaps BIDS_DIR OUT_DIR group\n");
}

// Every argument error goes through here: the message and the usage on stdout, and 251 as the exit
// status. That is the same code `program` returns for a bare call, and it is kept apart from the
// 255 of a failed run.
int bad_args(const std::string& what)
{
    std::printf("petmaps: %s\n", what.c_str());
    usage();
    return 251;
}

// The command as a shell would take it back: a word of anything but
// letters, digits and @%+=:,./-_ in single quotes, a quote in it as '\''.
std::string command_line(int argc, char** argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // An empty argument is not plain, so it comes out as '' and still counts as a word when
        // the line is read back.
        const bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](unsigned char c) {
            return std::isalnum(c) || std::strchr("@%+=:,./-_", c);
        });
        std::string word = plain ? a : "'";
        if (!plain) {
            // Example: it's becomes 'it'\''s'. The quote closes the word, \' gives the quote, and
            // a new quote reopens the rest.
            for (char c : a) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
            word += "'";
        }
        s += (i ? " " : "") + word;
    }
    return s;
}

// The whole text as the file path, put in place when complete.
bool write_file(const std::string& path, const std::string& text)
{
    // Nothing is printed here when open or commit fail. Only a failed write prints its message,
    // and it discards what was written so far.
    OutFile f;
    if (!f.open(path)) return false;
    if (const Status st = f.write_text(text); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        f.discard();
        return false;
    }
    return f.commit();
}

// The console of the participant level. In a log: a line per step and
// warning of a scan as it comes. On a terminal: one line redrawn in place
// (scans done of all, the scan last heard of, its last step or the bar of
// its voxel loop), at most ten times a second; warnings, failures and each
// scan's last step are written above it and stay. One lock for both
// streams, so that threads never mix their bytes.
class Console {
public:
    // `scans` is only the total shown in the [done/total] counter. `tty` chooses between the log
    // mode and the redrawn line for every method.
    Console(std::size_t scans, bool tty) : scans_(scans), tty_(tty) {}

    // In a log the line is printed at once under the lock. On a terminal it is remembered in
    // last_, so that `mapped` can make it stay, and it becomes the status line.
    void step(const std::string& scan, const std::string& line)
    {
        const std::lock_guard<std::mutex> lock(m_);
        if (!tty_) {
            std::printf("%s: %s\n", scan.c_str(), line.c_str());
            std::fflush(stdout);
            return;
        }
        last_[scan] = line;
        show(scan, line);
        draw(false);
    }

    // `program` sets this callback only on a terminal. Example: 45 of 180 voxels gives f 0.25, 7
    // of 30 cells filled (7.5 truncated) and 25%. A total of 0 draws a full bar.
    void voxels(const std::string& scan, std::size_t done, std::size_t total)
    {
        const std::lock_guard<std::mutex> lock(m_);
        constexpr int width = 30;
        const double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        const int filled = static_cast<int>(f * width);
        show(scan, "voxels [" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), '-') + "] " +
                       std::to_string(static_cast<int>(100.0 * f)) + "%");
        draw(false);
    }

    // A line that stays.
    void keep(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(m_);
        put(text, stdout);
    }

    // A scan mapped: on a terminal its last step stays.
    void mapped(const std::string& scan)
    {
        // finish runs before put so that the redraw after the kept line already shows the new
        // count and no longer this scan. last_[scan] is an empty step if the scan reported none.
        const std::lock_guard<std::mutex> lock(m_);
        finish(scan);
        if (tty_) put(scan + ": " + last_[scan], stdout);
        last_.erase(scan);
    }

    // A scan refused: its message stays, on stderr.
    void failed(const std::string& scan, const std::string& message)
    {
        // The count and the status line are updated as for a mapped scan. The scan's step is
        // dropped, and only the message stays, on stderr.
        const std::lock_guard<std::mutex> lock(m_);
        finish(scan);
        last_.erase(scan);
        put(message, stderr);
    }

    // The status line taken off before the closing line.
    void close()
    {
        // Only a line actually drawn is wiped, so a log or a run that never drew gets no escape
        // codes.
        const std::lock_guard<std::mutex> lock(m_);
        if (tty_ && drawn_) {
            std::fputs("\r\x1b[K", stdout);
            std::fflush(stdout);
            drawn_ = false;
        }
    }

private:
    // The scan that spoke last owns the status line. Other scans keep working but are not shown
    // until they speak again.
    void show(const std::string& scan, const std::string& text)
    {
        shown_ = scan;
        status_ = scan + ": " + text;
    }

    // A scan done no longer shows on the line.
    void finish(const std::string& scan)
    {
        // Every mapped or failed scan counts once. The status text is cleared only when it belongs
        // to this scan, so another scan's step stays shown.
        ++done_;
        if (shown_ == scan) status_.clear();
    }

    // The status row is cleared before the kept text so they never share a row. stdout is flushed
    // even when writing to stderr, so the two streams appear in order. The forced redraw then puts
    // the status line back under the text.
    void put(const std::string& text, FILE* to)
    {
        if (tty_ && drawn_) std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
        std::fprintf(to, "%s\n", text.c_str());
        std::fflush(to);
        if (tty_) draw(true);
    }

    void draw(bool now)
    {
        using clock = std::chrono::steady_clock;
        const clock::time_point t = clock::now();
        // Unforced redraws closer than 100 ms to the last one are skipped. Kept lines always
        // redraw, so the screen is never left without a status line.
        if (!now && drawn_ && t - drawn_at_ < std::chrono::milliseconds(100)) return;
        std::string line = text_printf("[%zu/%zu] ", done_, scans_) + status_;
        // One row: a longer line would wrap and the next redraw start below it.
        winsize ws{};
        // When the width cannot be read, or is 1 or less, 80 columns are assumed, so cols - 1 is
        // never 0.
        const std::size_t cols = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
        if (line.size() > cols - 1) {
            // The line stops one column short of the edge so the cursor never wraps. The cut then
            // steps back over UTF-8 continuation bytes (10xxxxxx), for example out of the middle
            // of a three-byte ∫.
            std::size_t cut = cols - 1;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut; // not within a character
            line.resize(cut);
        }
        std::fputs("\r", stdout);
        std::fputs(line.c_str(), stdout);
        std::fputs("\x1b[K", stdout);
        std::fflush(stdout);
        drawn_ = true;
        drawn_at_ = t;
    }

    // Guards every member below, and both output streams, across the worker threads.
    std::mutex m_;
    const std::size_t scans_;
    const bool tty_;
    std::size_t done_ = 0;
    std::string shown_, status_; // the scan on the line, and the line's text after the counts
    std::map<std::string, std::string> last_; // a scan's last step, on a terminal
    bool drawn_ = false;
    std::chrono::steady_clock::time_point drawn_at_;
};

// For each model of which OUT holds participant-level outputs: read its outcomes, count those
// carrying a message as failed, and write the model's table. The group page follows. The first
// read or write failure returns 255, and tables already written stay.
int group(const std::string& out)
{
    const auto models = petmaps::models_found(out);
    if (models.empty()) {
        std::fprintf(stderr, "%s: no participant-level outputs of petmaps\n", out.c_str());
        return 255;
    }
    for (g::Model m : models) {
        auto outcomes = petmaps::read_outcomes(out, m);
        if (!outcomes) {
            std::fprintf(stderr, "%s\n", outcomes.error().message.c_str());
            return 255;
        }
        int failed = 0;
        // An outcome with a non-empty message is a scan that was refused at the participant level.
        for (const auto& o : outcomes.value()) failed += !o.message.empty();
        const std::string path = out + "/" + petmaps::group_name(m);
        if (!write_file(path, petmaps::group_tsv(outcomes.value(), m))) return 255;
        std::printf("%s: %zu scans, %d failed\n", path.c_str(), outcomes.value().size(), failed);
    }
    auto page = petmaps::group_page(out);
    if (!page) {
        std::fprintf(stderr, "%s\n", page.error().message.c_str());
        return 255;
    }
    const std::string path = out + "/group.html";
    if (!write_file(path, page.value())) return 255;
    std::printf("%s: the group's quality-control page\n", path.c_str());
    return 0;
}

// The pages of the participants whose scans were mapped, each from all that
// OUT holds of them; false after a message when one cannot be written.
bool write_pages(const std::string& out, const std::vector<petmaps::Scan>& scans)
{
    // Participants in the order first seen, each once, so a participant with several scans gets
    // one page.
    std::vector<std::string> subjects;
    for (const petmaps::Scan& s : scans)
        if (std::find(subjects.begin(), subjects.end(), s.subject) == subjects.end()) subjects.push_back(s.subject);
    // A page that fails does not stop the others. Only the returned flag records it.
    bool all = true;
    for (const std::string& sub : subjects) {
        auto page = petmaps::participant_page(out, sub);
        const std::string path = out + "/" + petmaps::participant_page_name(sub);
        if (!page) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), page.error().message.c_str());
            all = false;
        } else if (!write_file(path, page.value())) {
            all = false;
        } else {
            std::printf("%s: quality-control page\n", path.c_str());
        }
    }
    return all;
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    // A bare call prints the usage and returns 251. A help word in the first place returns 0.
    if (argc < 2 || is_help(argv[1])) {
        usage();
        return argc < 2 ? 251 : 0;
    }
    // The level is the third word, after both folders.
    if (argc < 4) return bad_args("BIDS_DIR, OUT_DIR and the level (participant or group) are needed");
    const std::string level = argv[3];
    if (level != "participant" && level != "group") return bad_args("unknown level " + level + " (participant or group)");

    petmaps::Options o;
    petmaps::Selection sel;
    std::optional<g::Model> model;
    std::optional<double> tstar;
    int jobs = worker_count();
    bool k2_given = false, lc_given = false, tolerance_given = false, no_parent = false;
    std::optional<bidspet::ParentModel> blood_model;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        // Checked inside the loop, so any word after "group" is refused, even a known option.
        if (level == "group") return bad_args("the group level takes no option: " + a);
        if (a == "--participant-label" || a == "--session-label") {
            auto& list = a == "--participant-label" ? sel.participants : sel.sessions;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) list.push_back(argv[++i]);
            // A label option directly followed by another option, or left last, has an empty list
            // and is refused.
            if (list.empty()) return bad_args(a + " takes one label or more");
            continue;
        }
        // These flags take no value, so they are handled before the check that a value follows.
        if (a == "--accept-glucose" || a == "--accept-tissue-ratio" || a == "--no-parent-fraction") {
            if (a == "--accept-glucose") o.accept_glucose = true;
            if (a == "--accept-tissue-ratio") o.accept_tissue_ratio = true;
            if (a == "--no-parent-fraction") no_parent = true;
            continue;
        }
        // Every other option takes the next word as its value, even one starting with "--".
        if (i + 1 >= argc) return bad_args("no value after " + a);
        // `i` is advanced here, so the loop goes on after the value.
        const char* v = argv[++i];
        double x = 0;
        if (a == "--model") {
            model = g::model_from_name(v);
            if (!model) return bad_args(std::string("--model takes patlak, logan, logan-ref or ki-ref, not ") + v);
        } else if (a == "--tstar") {
            if (!parse_number(v, x) || x < 0) return bad_args(std::string("--tstar takes minutes from 0, not ") + v);
            tstar = x;
        } else if (a == "--blood-model") {
            blood_model = bidspet::parent_model_from_name(v);
            if (!blood_model)
                return bad_args(std::string("--blood-model takes hill, exponential, linear or none, not ") + v);
        } else if (a == "--tracer") {
            sel.tracer = v;
        } else if (a == "--seg") {
            o.seg = v;
        } else if (a == "--ref-region") {
            o.ref_region = v;
        } else if (a == "--k2prime") {
            if (!parse_number(v, x) || x < 0) return bad_args(std::string("--k2prime takes 1/min from 0, not ") + v);
            o.k2prime = x;
            k2_given = true;
        } else if (a == "--glucose-column") {
            o.glucose_column = v;
        } else if (a == "--glucose") {
            // Accepts values above 0 up to 1e4 mg/dL. !(x > 0) also refuses a NaN.
            if (!parse_number(v, x) || !(x > 0) || x > 1e4) return bad_args(std::string("--glucose takes mg/dL above 0, not ") + v);
            o.glucose = x;
        } else if (a == "--lc") {
            if (!parse_number(v, x) || !(x > 0) || x > 10) return bad_args(std::string("--lc takes a value above 0 up to 10, not ") + v);
            o.lumped_constant = x;
            lc_given = true;
        } else if (a == "--decay-corrected") {
            const auto decay = bidspet::decay_option_from_name(v);
            if (!decay) return bad_args(std::string("--decay-corrected takes yes or no, not ") + v);
            o.decay = *decay;
        } else if (a == "--tstar-tolerance") {
            if (!parse_number(v, x) || !(x > 0) || x > 1)
                return bad_args(std::string("--tstar-tolerance takes a fraction above 0 up to 1, not ") + v);
            o.tstar_tolerance = x;
            tolerance_given = true;
        } else if (a == "--jobs") {
            // Whole numbers from 1 to 1024 only, so 2.5 or 0 is refused before the cast.
            if (!parse_number(v, x) || x != std::floor(x) || x < 1 || x > 1024)
                return bad_args(std::string("--jobs takes a whole number from 1, not ") + v);
            jobs = static_cast<int>(x);
        } else {
            return bad_args("unknown option " + a);
        }
    }

    std::error_code ec;
    const std::string bids_arg = argv[1], out_arg = argv[2];
    if (!fs::is_directory(bids_arg, ec)) return bad_args(bids_arg + ": not a folder");
    // The error code of canonical is overwritten by the next call. Only the out path's error is
    // checked, after both calls.
    const fs::path bids = fs::canonical(bids_arg, ec);
    const fs::path out = fs::weakly_canonical(fs::absolute(out_arg), ec);
    if (ec) return bad_args(out_arg + ": " + ec.message());
    const fs::path rel = out.lexically_relative(bids);
    // An empty result (no relative path) or one starting with ".." puts OUT_DIR outside BIDS_DIR.
    // "." means the same folder, anything else means inside it.
    if (!rel.empty() && *rel.begin() != "..")
        return bad_args(out_arg + ": OUT_DIR is " + (rel == "." ? "BIDS_DIR itself" : "inside BIDS_DIR") +
                        "; nothing is written inside the raw dataset");
    // The group level returns before the participant checks, which need --model and --tstar.
    if (level == "group") return group(out.string());

    if (!model) return bad_args("--model is needed");
    if (!tstar) return bad_args("--tstar is needed");
    o.model = *model;
    o.tstar_min = *tstar;
    // Plasma-input models (patlak, logan) take no --ref-region. Reference models need both --seg
    // and --ref-region.
    const bool plasma = g::plasma_input(o.model);
    if (!plasma && (o.seg.empty() || o.ref_region.empty()))
        return bad_args(std::string(g::model_name(o.model)) + " needs --seg and --ref-region");
    if (plasma && !o.ref_region.empty()) return bad_args("--ref-region is for logan-ref and ki-ref");
    if (!plasma && blood_model) return bad_args("--blood-model is for patlak and logan");
    if (k2_given && o.model != g::Model::logan_ref) return bad_args("--k2prime is for logan-ref");
    if (tolerance_given && o.seg.empty()) return bad_args("--tstar-tolerance is for the regions of --seg");
    if (no_parent && blood_model && *blood_model != bidspet::ParentModel::none)
        return bad_args("--no-parent-fraction and --blood-model " + std::string(bidspet::parent_model_name(*blood_model)) +
                        " exclude each other");
    if (no_parent) o.blood_model = bidspet::ParentModel::none;
    if (blood_model) o.blood_model = *blood_model;
    // Any of the glucose options, given with a model other than patlak, is refused.
    if (o.model != g::Model::patlak && (o.glucose || !o.glucose_column.empty() || lc_given || o.accept_glucose))
        return bad_args("--glucose, --glucose-column, --lc and --accept-glucose are for patlak");
    // The command as a shell would take it back, kept in the options for the outputs.
    o.command_line = command_line(argc, argv);

    auto scans = petmaps::find_scans(bids.string(), sel);
    if (!scans) {
        std::fprintf(stderr, "%s\n", scans.error().message.c_str());
        return 255;
    }
    // OUT_DIR is made only after the scans are found, so a failed search leaves nothing behind.
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot be made: %s\n", out.c_str(), ec.message().c_str());
        return 255;
    }
    if (!write_file((out / "dataset_description.json").string(), petmaps::dataset_description(bids.string())))
        return 255;

    // Scans in flight, each with its share of the threads for its voxels.
    const auto& list = scans.value();
    // Example: jobs 8 and 3 scans give 3 scans in flight with 8/3 = 2 threads each. Jobs 8 and 20
    // scans give 8 in flight with 1 thread each. No scans still gives 1 in flight.
    const int in_flight = std::max(1, std::min(jobs, static_cast<int>(list.size())));
    const int threads = std::max(1, jobs / in_flight);
    const bool tty = isatty(STDOUT_FILENO) == 1;
    Console console(list.size(), tty);
    // Each post-increment hands one scan index to exactly one worker. A worker stops at the first
    // index past the list.
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    auto worker = [&] {
        for (std::size_t k; (k = next++) < list.size();) {
            const petmaps::Scan& s = list[k];
            petmaps::Tell tell;
            // The callbacks capture the scan by reference. They are used only during this
            // iteration's map_scan call.
            tell.step = [&](const std::string& line) { console.step(s.name, line); };
            tell.warning = [&](const std::string& line) { console.keep(s.name + ": " + line); };
            if (tty) tell.voxels = [&](std::size_t done, std::size_t total) { console.voxels(s.name, done, total); };
            const Status st = petmaps::map_scan(bids.string(), out.string(), s, o, threads, tell);
            if (st) {
                console.mapped(s.name);
                continue;
            }
            ++failed;
            const std::string& msg = st.error().message;
            // A failure is also recorded in OUT for the group level. If that record cannot be
            // written, its error is appended to the same message.
            const Status rec = petmaps::write_failure(out.string(), s, o.model, msg);
            console.failed(s.name, s.name + ": " + msg + (rec ? "" : "\n" + s.name + ": " + rec.error().message));
        }
    };
    std::vector<std::thread> pool;
    // The calling thread is itself a worker, so only in_flight - 1 threads are started.
    for (int w = 1; w < in_flight; ++w) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    // The status line is removed before the pages and the summary are printed, so they do not land
    // on it.
    console.close();
    const bool pages = write_pages(out.string(), list);
    std::printf("%zu scans, %d mapped, %d failed\n", list.size(), static_cast<int>(list.size()) - failed.load(),
                failed.load());
    // Any failed scan or unwritten page makes the exit status 255.
    return failed > 0 || !pages ? 255 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Startup s;
    s.list = false;
    return run_program(argc, argv, s, program);
}
