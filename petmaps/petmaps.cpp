// petmaps: a BIDS-PET dataset to parametric maps with the published
// graphical methods, as BIDS derivatives with a quality-control page per
// participant (participant level), and the table and page of every scan's
// region values (group level).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "maps.h"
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
        "               [--decay-corrected yes|no] [--accept-tissue-ratio] [--no-parent-fraction] [--jobs N]\n"
        "       petmaps BIDS_DIR OUT_DIR group\n");
}

int bad_args(const std::string& what)
{
    std::printf("petmaps: %s\n", what.c_str());
    usage();
    return 251;
}

bool to_number(const char* text, double& v)
{
    char* end = nullptr;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(v);
}

std::string command_line(int argc, char** argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const bool quote = a.empty() || a.find_first_of(" \t'\"\\$") != std::string::npos;
        s += (i ? " " : "") + (quote ? "'" + a + "'" : a);
    }
    return s;
}

// The whole text as the file path, put in place when complete.
bool write_file(const std::string& path, const std::string& text)
{
    OutFile f;
    if (!f.open(path)) return false;
    if (const Status st = f.write_text(text); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        f.discard();
        return false;
    }
    return f.commit();
}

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
    std::vector<std::string> subjects;
    for (const petmaps::Scan& s : scans)
        if (std::find(subjects.begin(), subjects.end(), s.subject) == subjects.end()) subjects.push_back(s.subject);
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
    if (argc < 2 || is_help(argv[1])) {
        usage();
        return argc < 2 ? 251 : 0;
    }
    if (argc < 4) return bad_args("BIDS_DIR, OUT_DIR and the level (participant or group) are needed");
    const std::string level = argv[3];
    if (level != "participant" && level != "group") return bad_args("unknown level " + level + " (participant or group)");

    petmaps::Options o;
    petmaps::Selection sel;
    std::optional<g::Model> model;
    std::optional<double> tstar;
    int jobs = worker_count();
    bool k2_given = false, lc_given = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (level == "group") return bad_args("the group level takes no option: " + a);
        if (a == "--participant-label" || a == "--session-label") {
            auto& list = a == "--participant-label" ? sel.participants : sel.sessions;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) list.push_back(argv[++i]);
            if (list.empty()) return bad_args(a + " takes one label or more");
            continue;
        }
        if (a == "--accept-glucose" || a == "--accept-tissue-ratio" || a == "--no-parent-fraction") {
            if (a == "--accept-glucose") o.accept_glucose = true;
            if (a == "--accept-tissue-ratio") o.accept_tissue_ratio = true;
            if (a == "--no-parent-fraction") o.parent_fraction = false;
            continue;
        }
        if (i + 1 >= argc) return bad_args("no value after " + a);
        const char* v = argv[++i];
        double x = 0;
        if (a == "--model") {
            model = g::model_from_name(v);
            if (!model) return bad_args(std::string("--model takes patlak, logan, logan-ref or ki-ref, not ") + v);
        } else if (a == "--tstar") {
            if (!to_number(v, x) || x < 0) return bad_args(std::string("--tstar takes minutes from 0, not ") + v);
            tstar = x;
        } else if (a == "--tracer") {
            sel.tracer = v;
        } else if (a == "--seg") {
            o.seg = v;
        } else if (a == "--ref-region") {
            o.ref_region = v;
        } else if (a == "--k2prime") {
            if (!to_number(v, x) || x < 0) return bad_args(std::string("--k2prime takes 1/min from 0, not ") + v);
            o.k2prime = x;
            k2_given = true;
        } else if (a == "--glucose-column") {
            o.glucose_column = v;
        } else if (a == "--glucose") {
            if (!to_number(v, x) || !(x > 0) || x > 1e4) return bad_args(std::string("--glucose takes mg/dL above 0, not ") + v);
            o.glucose = x;
        } else if (a == "--lc") {
            if (!to_number(v, x) || !(x > 0) || x > 10) return bad_args(std::string("--lc takes a value above 0 up to 10, not ") + v);
            o.lumped_constant = x;
            lc_given = true;
        } else if (a == "--decay-corrected") {
            if (std::strcmp(v, "yes") == 0)
                o.decay = bidspet::DecayOption::yes;
            else if (std::strcmp(v, "no") == 0)
                o.decay = bidspet::DecayOption::no;
            else
                return bad_args(std::string("--decay-corrected takes yes or no, not ") + v);
        } else if (a == "--jobs") {
            if (!to_number(v, x) || x != std::floor(x) || x < 1 || x > 1024)
                return bad_args(std::string("--jobs takes a whole number from 1, not ") + v);
            jobs = static_cast<int>(x);
        } else {
            return bad_args("unknown option " + a);
        }
    }

    std::error_code ec;
    const std::string bids_arg = argv[1], out_arg = argv[2];
    if (!fs::is_directory(bids_arg, ec)) return bad_args(bids_arg + ": not a folder");
    const fs::path bids = fs::canonical(bids_arg, ec);
    const fs::path out = fs::weakly_canonical(fs::absolute(out_arg), ec);
    if (ec) return bad_args(out_arg + ": " + ec.message());
    const fs::path rel = out.lexically_relative(bids);
    if (!rel.empty() && *rel.begin() != "..")
        return bad_args(out_arg + ": OUT_DIR is " + (rel == "." ? "BIDS_DIR itself" : "inside BIDS_DIR") +
                        "; nothing is written inside the raw dataset");
    if (level == "group") return group(out.string());

    if (!model) return bad_args("--model is needed");
    if (!tstar) return bad_args("--tstar is needed");
    o.model = *model;
    o.tstar_min = *tstar;
    const bool plasma = g::plasma_input(o.model);
    if (!plasma && (o.seg.empty() || o.ref_region.empty()))
        return bad_args(std::string(g::model_name(o.model)) + " needs --seg and --ref-region");
    if (plasma && !o.ref_region.empty()) return bad_args("--ref-region is for logan-ref and ki-ref");
    if (k2_given && o.model != g::Model::logan_ref) return bad_args("--k2prime is for logan-ref");
    if (o.model != g::Model::patlak && (o.glucose || !o.glucose_column.empty() || lc_given || o.accept_glucose))
        return bad_args("--glucose, --glucose-column, --lc and --accept-glucose are for patlak");
    o.command_line = command_line(argc, argv);

    auto scans = petmaps::find_scans(bids.string(), sel);
    if (!scans) {
        std::fprintf(stderr, "%s\n", scans.error().message.c_str());
        return 255;
    }
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot be made: %s\n", out.c_str(), ec.message().c_str());
        return 255;
    }
    if (!write_file((out / "dataset_description.json").string(), petmaps::dataset_description(bids.string())))
        return 255;

    // Scans in flight, each with its share of the threads for its voxels.
    const auto& list = scans.value();
    const int in_flight = std::max(1, std::min(jobs, static_cast<int>(list.size())));
    const int threads = std::max(1, jobs / in_flight);
    std::mutex console;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    auto worker = [&] {
        for (std::size_t k; (k = next++) < list.size();) {
            const petmaps::Scan& s = list[k];
            auto step = [&](const std::string& line) {
                std::lock_guard<std::mutex> lock(console);
                std::printf("%s: %s\n", s.name.c_str(), line.c_str());
                std::fflush(stdout);
            };
            const Status st = petmaps::map_scan(bids.string(), out.string(), s, o, threads, step);
            if (st) continue;
            ++failed;
            const std::string& msg = st.error().message;
            const Status rec = petmaps::write_failure(out.string(), s, o.model, msg);
            std::lock_guard<std::mutex> lock(console);
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), msg.c_str());
            if (!rec) std::fprintf(stderr, "%s: %s\n", s.name.c_str(), rec.error().message.c_str());
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < in_flight; ++w) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    const bool pages = write_pages(out.string(), list);
    std::printf("%zu scans, %d mapped, %d failed\n", list.size(), static_cast<int>(list.size()) - failed.load(),
                failed.load());
    return failed > 0 || !pages ? 255 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Startup s;
    s.list = false;
    return run_program(argc, argv, s, program);
}
