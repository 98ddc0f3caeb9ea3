// List batches: each entry of a ".lst" file becomes one run of the program,
// started directly (never through a shell), its output collected in
// lstoutput.txt.
#include "listbatch.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console.h"
#include "error.h"
#include "fileio.h"
#include "signals.h"

extern char** environ;

namespace {

bool is_list_name(const char* arg)
{
    const std::size_t n = std::strlen(arg);
    return n > 4 && std::strcmp(arg + n - 4, ".lst") == 0;
}

// A word a POSIX shell takes literally as one word needs no quotes; any other
// is printed in single quotes so the printed line can be pasted into a shell.
std::string shell_word(const std::string& w)
{
    static const char safe[] = "_@%+:,./-";
    bool plain = !w.empty();
    for (unsigned char c : w)
        if (!(std::isalnum(c) && c < 0x80) && !std::strchr(safe, c)) plain = false;
    if (plain) return w;
    std::string q = "'";
    for (char c : w) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += '\'';
    return q;
}

// Lists being expanded by this run and the runs that started it, as
// "dev:ino" identities; handed down so that lists naming each other in a
// circle are refused like a list naming itself.
const char* const chain_var = "SUITE_LIST_CHAIN";

std::string file_id(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

bool in_chain(const std::string& chain, const std::string& id)
{
    if (id.empty()) return false;
    const std::string padded = ';' + chain + ';';
    return padded.find(';' + id + ';') != std::string::npos;
}

const char* const log_name = "lstoutput.txt";

// Opens lstoutput.txt for a run: the first run of a batch gets a fresh empty
// file put in place of any earlier one (a link is replaced, never followed),
// later runs append. Anything but a regular file is refused without
// blocking. The descriptor, or -1 after a message.
int open_log(bool first)
{
    if (first) {
        OutFile fresh;
        if (!fresh.open(log_name) || !fresh.commit()) return -1;
    }
    const int fd = ::open(log_name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sys_err(log_name);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::printf("%s: not a regular file\n", log_name);
        return -1;
    }
    return fd;
}

// The run in progress, for the stop signals: a stopped batch passes SIGINT,
// SIGTERM and SIGHUP on to it and waits for it, so that no run goes on (and
// later replaces an output) after its batch has ended.
volatile std::sig_atomic_t running_child = 0; // 0: none
volatile std::sig_atomic_t batch_stopped = 0; // the stop signal that came, or 0

void pass_on(int sig)
{
    batch_stopped = sig;
    const pid_t child = running_child;
    if (child > 0) ::kill(child, sig);
}

// How a run ended, for the list of failed runs: "status 255" or "signal 9".
std::string ending(int status)
{
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status unknown";
}

// Starts this program with words, its stdout on lstoutput.txt, and waits.
// The run's wait status, or -1 when it could not be started.
//
// The run is started with posix_spawn of /proc/self/exe, the running
// program's own executable, and the argument words as an argument vector:
// one list entry is one argument word, whatever characters it holds. No shell
// is involved, so an entry such as "a;rm x" or "$(cmd)" is only a strange
// study name and is never interpreted or executed; the redirection a shell
// would do is done by the spawn's file action on descriptor 1.
int run_entry(const std::vector<std::string>& words, int log_fd, const std::string& chain)
{
    std::vector<std::string> env_text{std::string(chain_var) + '=' + chain};
    const std::string prefix = std::string(chain_var) + '=';
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<char*> args;
    for (const std::string& w : words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, log_fd, STDOUT_FILENO);

    // The stop signals are held from before the start until the run is
    // known, and passed on while it runs; the run itself starts with the
    // caller's mask and, for the signals caught here, their default action
    // (ignored ones, as under nohup, stay ignored).
    int rc = 0;
    int status = -1;
    {
        const StopSignalHold held;
        const sigset_t& old_mask = held.before();
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setsigmask(&attr, &old_mask);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

        constexpr int n_stops = static_cast<int>(std::size(stop_signals));
        struct sigaction old_act[n_stops];
        for (int i = 0; i < n_stops; ++i) {
            sigaction(stop_signals[i], nullptr, &old_act[i]);
            if (old_act[i].sa_handler == SIG_IGN) continue;
            struct sigaction sa {};
            sa.sa_handler = pass_on;
            sigemptyset(&sa.sa_mask);
            sigaction(stop_signals[i], &sa, nullptr);
        }

        pid_t pid = 0;
        rc = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc == 0) {
            running_child = pid;
            sigprocmask(SIG_SETMASK, &old_mask, nullptr);
            // Waited for without reaping it, so that a signal passed on never
            // reaches another process that took over its number.
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            const sigset_t stops = stop_set();
            sigprocmask(SIG_BLOCK, &stops, nullptr);
            running_child = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        for (int i = 0; i < n_stops; ++i)
            if (old_act[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &old_act[i], nullptr);
    }
    if (rc != 0) {
        errno = rc;
        sys_err("do_lst: cannot start the run");
    }
    return status;
}

} // namespace

std::optional<int> do_lst(int argc, char** argv)
{
    int li = -1;
    for (int i = 0; i < argc; ++i)
        if (argv[i] && is_list_name(argv[i])) {
            li = i;
            break;
        }
    if (li < 0) return std::nullopt;

    std::string chain;
    if (const char* inherited = std::getenv(chain_var)) chain = inherited;
    const std::string own = file_id(argv[li]);
    if (!own.empty() && !in_chain(chain, own)) chain += (chain.empty() ? "" : ";") + own;

    int runs = 0;
    std::vector<std::string> failed; // "<entry> (status 255)", in the order of the runs
    std::string entry;
    ListReader list(argv[li]);
    while (list.next(entry) == 1) {
        if (entry == argv[li] || in_chain(chain, file_id(entry))) {
            std::printf("do_lst: list entry %s names a list already being run; skipped\n", entry.c_str());
            continue;
        }
        std::vector<std::string> words;
        for (int i = 0; i < argc; ++i) words.emplace_back(i == li ? entry.c_str() : argv[i]);

        std::string line;
        for (const std::string& w : words) line += shell_word(w) + ' ';
        line += runs > 0 ? " >> lstoutput.txt\n" : " > lstoutput.txt\n";

        // Without lstoutput.txt no run can be collected: the batch stops.
        const int log_fd = open_log(runs == 0);
        if (log_fd < 0) throw stop_error("do_lst: lstoutput.txt cannot be created; batch stopped");
        std::printf("%s", line.c_str());
        std::fflush(stdout);

        const int status = run_entry(words, log_fd, chain);
        ::close(log_fd);
        ++runs;
        if (status != 0) failed.push_back(shell_word(entry) + " (" + (status < 0 ? "not started" : ending(status)) + ")");
        // A stopped batch ends with the signal that stopped it, after the
        // run it was passed on to.
        if (const int sig = batch_stopped) {
            std::printf("do_lst: batch stopped by signal %d during the run for %s\n", sig, shell_word(entry).c_str());
            std::fflush(stdout);
            std::raise(sig);
        }
    }
    if (!failed.empty()) {
        // The failed entries one per line, so that they can be found without
        // searching lstoutput.txt.
        for (const std::string& f : failed) std::printf("do_lst: failed: %s\n", f.c_str());
        std::printf("do_lst: %zu of %d runs failed\n", failed.size(), runs);
        std::fflush(stdout);
        return 1;
    }
    if (runs == 0) return std::nullopt;
    return 0;
}


ListReader::~ListReader() { close(); }

void ListReader::close()
{
    if (file_) std::fclose(file_);
    file_ = nullptr;
    calls_ = 0;
}

int ListReader::next(std::string& word)
{
    if (calls_ == 0) {
        // Only a regular file has an end: a FIFO could block and a device
        // such as /dev/zero would never end.
        file_ = fopen_input(path_, "r");
        if (!file_) {
            if (errno == EINVAL)
                std::fprintf(stderr, "nxt_arg list error: not a regular file\n");
            else
                sys_err("nxt_arg list error");
            return -1;
        }
    }
    ++calls_;

    // An entry longer than any path cannot name a study: it is read past,
    // never collected, and reported. One holding a zero byte would run
    // another study (a run gets only the part before it): reported, skipped.
    for (;;) {
        word.clear();
        std::size_t length = 0;
        int c;
        while ((c = std::getc(file_)) != EOF && std::isspace(c)) {
        }
        while (c != EOF && !std::isspace(c)) {
            if (++length <= max_entry) word += static_cast<char>(c);
            c = std::getc(file_);
        }
        while (c != EOF && std::isspace(c)) c = std::getc(file_);
        if (c != EOF) std::ungetc(c, file_);
        if (length > max_entry) {
            std::printf("nxt_arg: list entry %.20s... of %zu characters skipped (longer than %zu)\n", word.c_str(),
                        length, max_entry);
        } else if (has_zero_byte(word)) {
            std::printf("nxt_arg: list entry %s... holding a zero byte skipped\n", word.c_str());
        } else {
            break;
        }
    }

    if (word.empty()) {
        // A list that cannot be read (an I/O error) is reported
        // like one that cannot be opened.
        const bool failed = std::ferror(file_) && calls_ == 1;
        const int err = errno;
        close();
        if (failed) {
            errno = err;
            sys_err("nxt_arg list error");
        }
        return -1;
    }
    return 1;
}

int nxt_arg(const char* list_path, std::string& word)
{
    // The one list this interface walks between calls.
    static std::unique_ptr<ListReader> list;
    if (!list) list = std::make_unique<ListReader>(list_path ? list_path : "");
    const int rc = list->next(word);
    if (rc < 0) list.reset();
    return rc;
}
