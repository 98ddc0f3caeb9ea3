// List batches: each entry of a ".lst" file becomes one run of the program,
// started directly (never through a shell), its output collected in
// lstoutput.txt.
#include "listbatch.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console.h"
#include "fileio.h"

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

// Starts this program with words, its stdout on lstoutput.txt, and waits.
// True when the run ended with status 0.
//
// The run is started with posix_spawn of /proc/self/exe, the running
// program's own executable, and the argument words as an argument vector:
// one list entry is one argument word, whatever characters it holds. No shell
// is involved, so an entry such as "a;rm x" or "$(cmd)" is only a strange
// study name and is never interpreted or executed; the redirection a shell
// would do is done by the spawn's file action on descriptor 1.
bool run_entry(const std::vector<std::string>& words, int log_fd, const std::string& chain)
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

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        sys_err("do_lst: cannot start the run");
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int do_lst(int argc, char** argv)
{
    int li = -1;
    for (int i = 0; i < argc; ++i)
        if (argv[i] && is_list_name(argv[i])) {
            li = i;
            break;
        }
    if (li < 0) return 0;

    std::string chain;
    if (const char* inherited = std::getenv(chain_var)) chain = inherited;
    const std::string own = file_id(argv[li]);
    if (!own.empty() && !in_chain(chain, own)) chain += (chain.empty() ? "" : ";") + own;

    int runs = 0, failed = 0;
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
        if (log_fd < 0) fatal("do_lst: lstoutput.txt cannot be created; batch stopped");
        std::printf("%s", line.c_str());
        std::fflush(stdout);

        if (!run_entry(words, log_fd, chain)) ++failed;
        ::close(log_fd);
        ++runs;
    }
    if (failed > 0) {
        std::printf("do_lst: %d of %d runs failed\n", failed, runs);
        std::fflush(stdout);
        std::exit(1);
    }
    return runs > 0 ? 1 : 0;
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
    // never collected, and reported.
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
        if (length <= max_entry) break;
        std::printf("nxt_arg: list entry %.20s... of %zu characters skipped (longer than %zu)\n", word.c_str(),
                    length, max_entry);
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
