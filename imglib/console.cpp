// Command-line frame, list batches, shared image state and text/file utilities.
#include "console.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ImHdr imhdr{};

std::vector<int16_t> img_buf;
std::vector<uint8_t> byte_buf;

// ---------------------------------------------------------------------------
// Work buffers

namespace {

// Enlarges buf to at least n elements; false when memory fails.
template <class T>
bool grow(std::vector<T>& buf, std::size_t n)
{
    if (buf.size() >= n) return true;
    try {
        buf.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

} // namespace

bool grow_img_buf(std::size_t bytes) { return grow(img_buf, bytes / 2 + bytes % 2); }

bool grow_byte_buf(std::size_t bytes) { return grow(byte_buf, bytes); }

long alloc_bufs(std::size_t size16, std::size_t size8)
{
    if (!grow_img_buf(size16) || !grow_byte_buf(size8)) return -1;
    return static_cast<long>(size16);
}

// ---------------------------------------------------------------------------
// Errors and stops

void sys_err(const char* text)
{
    const int err = errno;
    std::fflush(stdout); // keep the console's order of lines
    if (text && *text)
        std::fprintf(stderr, "%s: %s\n", text, std::strerror(err));
    else
        std::fprintf(stderr, "%s\n", std::strerror(err));
    errno = err;
}

void fatal(const char* msg)
{
    std::printf("%s\n\n", msg ? msg : "");
    std::fflush(stdout);
    std::exit(-1);
}

// ---------------------------------------------------------------------------
// Command line

bool is_help(const char* arg)
{
    if (!arg) return false;
    for (const char* h : {"h", "help", "-h", "--help"})
        if (std::strcmp(arg, h) == 0) return true;
    return false;
}

bool show_version(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
    const std::string prog = argv[0] ? base_name(argv[0]) : std::string("suite");
    std::printf("%s (PET imaging suite) %s\n", prog.c_str(), SUITE_VERSION);
    return true;
}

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

// Starts this program with words, its stdout on lstoutput.txt, and waits.
void run_entry(const std::vector<std::string>& words, bool first, const std::string& chain)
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
    const int mode = O_WRONLY | O_CREAT | (first ? O_TRUNC : O_APPEND);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "lstoutput.txt", mode, 0666);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        sys_err("do_lst: cannot start the run");
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

    bool ran = false;
    std::string entry;
    while (nxt_arg(argv[li], entry) == 1) {
        if (entry == argv[li] || in_chain(chain, file_id(entry))) {
            std::printf("do_lst: list entry %s names a list already being run; skipped\n", entry.c_str());
            continue;
        }
        std::vector<std::string> words;
        for (int i = 0; i < argc; ++i) words.emplace_back(i == li ? entry.c_str() : argv[i]);

        std::string line;
        for (const std::string& w : words) line += shell_word(w) + ' ';
        line += ran ? " >> lstoutput.txt\n" : " > lstoutput.txt\n";
        std::printf("%s", line.c_str());
        std::fflush(stdout);

        run_entry(words, !ran, chain);
        ran = true;
    }
    return ran ? 1 : 0;
}

namespace {
std::FILE* lst_file = nullptr;
int lst_calls = 0;
} // namespace

int nxt_arg(const char* list_path, std::string& word)
{
    if (lst_calls == 0) {
        lst_file = std::fopen(list_path, "r");
        if (!lst_file) {
            sys_err("nxt_arg list error");
            return -1;
        }
    }
    ++lst_calls;

    word.clear();
    int c;
    while ((c = std::getc(lst_file)) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c)) {
        word += static_cast<char>(c);
        c = std::getc(lst_file);
    }
    while (c != EOF && std::isspace(c)) c = std::getc(lst_file);
    if (c != EOF) std::ungetc(c, lst_file);

    if (word.empty()) {
        // A list that cannot be read (a directory, an I/O error) is reported
        // like one that cannot be opened.
        const bool failed = std::ferror(lst_file) && lst_calls == 1;
        const int err = errno;
        std::fclose(lst_file);
        lst_file = nullptr;
        lst_calls = 0;
        if (failed) {
            errno = err;
            sys_err("nxt_arg list error");
        }
        return -1;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Console input

int get_line(std::string& buf, std::FILE* in)
{
    buf.clear();
    int c;
    while ((c = std::getc(in)) == ' ' || c == '\t') {
    }
    while (c != EOF && c != '\n') {
        buf += static_cast<char>(c);
        c = std::getc(in);
    }
    // A reply typed in a file written with CR LF line ends carries no CR.
    if (!buf.empty() && buf.back() == '\r') buf.pop_back();
    return static_cast<int>(buf.size());
}

int get_ans(int dflt, std::FILE* in)
{
    std::string line;
    if (get_line(line, in) == 0) return dflt;
    return static_cast<unsigned char>(line[0]);
}

bool input_closed(std::FILE* in)
{
    return std::feof(in) || std::ferror(in);
}

// ---------------------------------------------------------------------------
// Text utilities

int cp_bytes(const void* src, void* dst, int n)
{
    if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n));
    return n;
}

int cnt_chr(const char* text, char c)
{
    int n = 0;
    for (; text && *text; ++text)
        if (*text == c) ++n;
    return n;
}

int split_chr(const std::string& text, char c, std::string& head, std::string& tail)
{
    if (text.empty()) return 0;
    const std::size_t pos = text.find(c);
    if (pos == std::string::npos) {
        head = text;
        return -1;
    }
    head = text.substr(0, pos);
    if (pos + 1 < text.size()) tail = text.substr(pos + 1);
    return static_cast<int>(pos);
}

int split_tok(const std::string& text, std::vector<std::string>& tokens, char c)
{
    tokens.clear();
    if (text.empty() || text[0] == '\n') return 0;

    // Cut a terminated copy in place, as the pieces would be cut in the text
    // itself; each piece then runs up to the next terminator.
    std::vector<char> s(text.begin(), text.end());
    s.push_back('\0');
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; s[i] != '\0' && s[i] != '\n'; ++i) {
        if (s[i] != c) continue;
        s[i] = '\0';
        if (s[i + 1] != '\n' && s[i + 1] != '\0') starts.push_back(i + 1);
    }
    for (std::size_t st : starts) tokens.emplace_back(&s[st]);
    return static_cast<int>(tokens.size());
}

char* nxt_tok(char* text, const char* delim)
{
    static char* next = nullptr;
    char* start = text ? text : next;
    if (!start) return nullptr;
    char* hit = (delim && *delim) ? std::strstr(start, delim) : nullptr;
    if (!hit) {
        next = start + std::strlen(start); // further calls give an empty rest
        return start;
    }
    *hit = '\0';
    next = hit + 1;
    return start;
}

namespace {
std::size_t last_sep(const std::string& path)
{
    const std::size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? 0 : p + 1;
}
} // namespace

void split_path(const std::string& path, std::string& dir, std::string& name, std::string& sfx)
{
    // The suffix is looked for in the last component only, so that a dot in
    // a directory ("./", "../", "pet.v2/") does not cut the path.
    const std::size_t ns = last_sep(path);
    const std::string last = path.substr(ns);
    std::string head = last;
    split_chr(last, '.', head, sfx);
    dir = path.substr(0, ns);
    name = head;
}

std::string cut_ext(const std::string& name)
{
    const std::size_t n = name.size();
    return n >= 4 && name[n - 4] == '.' ? name.substr(0, n - 4) : name;
}

std::string base_name(const std::string& path)
{
    return path.substr(last_sep(path));
}

void prt_lines(const char* const* lines, int n)
{
    for (int i = 0; i < n; ++i) std::printf("%s\n", lines[i]);
}

int skip_to(std::FILE* f, const char* text)
{
    const std::size_t len = std::strlen(text);
    if (len == 0) return 0;
    std::size_t i = 0;
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (static_cast<char>(c) == text[i]) {
            if (++i == len) return static_cast<int>(len);
        } else {
            i = 0;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Positioned block transfers

namespace {
long fbuf_fail(const char* what, long offset)
{
    sys_err(what);
    std::printf("at hex offset = %lx\n", static_cast<unsigned long>(offset));
    return -1;
}
} // namespace

long r_fbuf(int fd, long offset, void* buf, std::size_t n)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return fbuf_fail("**********ERROR IN r_fbuf,lseek call ", offset);
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = read(fd, p + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return fbuf_fail("**********ERROR IN r_fbuf,read call ", offset);
        }
        if (k == 0) break; // end of file: a short read is a count
        done += static_cast<std::size_t>(k);
    }
    return static_cast<long>(done);
}

long w_fbuf(int fd, long offset, const void* buf, std::size_t n)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return fbuf_fail("**********ERROR IN w_fbuf,lseek call ", offset);
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = write(fd, p + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return fbuf_fail("**********ERROR IN w_fbuf,write call ", offset);
        }
        if (k == 0) break;
        done += static_cast<std::size_t>(k);
    }
    return static_cast<long>(done);
}
