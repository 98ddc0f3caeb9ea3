// Safe file handling: standard descriptors, checked inputs, outputs through
// temporaries, and the cleanup of temporaries on exit and on signals.
#include "fileio.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "blockio.h"
#include "console.h"
#include "console_out.h"
#include "signals.h"

// ---------------------------------------------------------------------------
// Cleanup registry. The signal handler walks it, so it is a list whose nodes
// are never freed or moved: a node is only switched on and off, and a new node
// is linked in completely before the head points to it. Nodes switched off
// wait on a free list for reuse, so that taking and releasing one costs the
// same however many temporaries a run holds.

struct fileio_detail::TempNode {
    char* path;
    std::size_t room;
    volatile std::sig_atomic_t active;
    volatile std::sig_atomic_t is_dir;
    TempNode* next;
    // The hidden record of a scratch file (see create_temp), removed with it.
    TempNode* record;
    // The descriptor whose lock tells other runs that the temporary is in
    // use; closed when the node is released.
    int lock_fd;
    TempNode* next_free;
};

namespace {

using fileio_detail::TempNode;

TempNode* volatile temp_head = nullptr;
TempNode* free_nodes = nullptr;
std::mutex& registry_lock()
{
    static std::mutex m;
    return m;
}

// Set while a pair is being committed: a stop that reaches a thread which
// does not block it is kept and acted on when the commit is complete.
volatile std::sig_atomic_t committing = 0;
volatile std::sig_atomic_t deferred_stop = 0;

// Files first, then directories: a work directory goes once it is empty.
void remove_tracked()
{
    for (int dirs = 0; dirs < 2; ++dirs)
        for (TempNode* n = temp_head; n; n = n->next) {
            if (!n->active || (n->is_dir != 0) != (dirs != 0)) continue;
            n->active = 0;
            if (n->is_dir)
                ::rmdir(n->path);
            else
                ::unlink(n->path);
        }
}

void on_signal(int sig)
{
    if (committing) {
        deferred_stop = sig;
        return;
    }
    remove_tracked();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_cleanup()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(remove_tracked);
    for (int sig : stop_signals) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Holds the stop signals back while a pair is committed, then acts on one
// that arrived meanwhile (the run then ends with the pair complete).
class StopsDeferred {
public:
    StopsDeferred() : held_(std::in_place) { committing = 1; }
    ~StopsDeferred()
    {
        committing = 0;
        held_.reset(); // a blocked stop is handled here
        if (const int sig = deferred_stop) std::raise(sig);
    }
    StopsDeferred(const StopsDeferred&) = delete;
    StopsDeferred& operator=(const StopsDeferred&) = delete;

private:
    std::optional<StopSignalHold> held_;
};

TempNode* track(const std::string& path, bool is_dir)
{
    install_cleanup();
    const StopSignalHold held;
    const std::lock_guard<std::mutex> guard(registry_lock());
    // A free node with room for the name is taken again (the handler reads
    // a path only while its node is on, and a buffer is never freed).
    if (TempNode* n = free_nodes; n && n->room > path.size()) {
        free_nodes = n->next_free;
        std::memcpy(n->path, path.c_str(), path.size() + 1);
        n->is_dir = is_dir;
        n->record = nullptr;
        n->lock_fd = -1;
        n->active = 1;
        return n;
    }
    const std::size_t room = std::max<std::size_t>(path.size() + 1, 256);
    auto* n = new TempNode{new char[room], room, 1, is_dir, temp_head, nullptr, -1, nullptr};
    std::memcpy(n->path, path.c_str(), path.size() + 1);
    temp_head = n;
    return n;
}

void free_node(TempNode* n)
{
    n->active = 0;
    if (n->lock_fd >= 0) ::close(n->lock_fd);
    n->lock_fd = -1;
    const std::lock_guard<std::mutex> guard(registry_lock());
    n->next_free = free_nodes;
    free_nodes = n;
}

void untrack(TempNode* n)
{
    if (!n) return;
    const StopSignalHold held;
    if (!n->active) return;
    if (TempNode* r = n->record; r && r->active) {
        ::unlink(r->path);
        free_node(r);
    }
    free_node(n);
}

// Locks the temporary just made (open as fd, at path) for this run and
// keeps a descriptor for the lock in node. False when another run took it
// away before the lock (it found the name unlocked): the caller makes a new
// one. A file system without locks leaves the temporary unlocked, its
// owner then told by its process number.
bool lock_temp(int fd, TempNode* node)
{
    int r;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    if (r != 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return false;
    if (node) node->lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); // -1 when out of descriptors: unlocked at close
    return true;
}

// Directory part (with its separator) and last component of a name.
void split_name(const std::string& path, std::string& dir, std::string& name)
{
    const std::size_t cut = path.find_last_of("/\\");
    dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    name = cut == std::string::npos ? path : path.substr(cut + 1);
}

// A temporary's name within the system's name limit.
std::string fit_name(std::string name)
{
    constexpr std::size_t name_room = 200;
    if (name.size() > name_room) name.resize(name_room);
    return name;
}

// The mkstemp pattern of a hidden temporary that belongs to `name`:
// ".<name>.<pid>.XXXXXX", so that a later run can tell whose it was.
std::string owned_pattern(const std::string& dir, const std::string& name)
{
    return dir + "." + fit_name(name) + "." + std::to_string(::getpid()) + ".XXXXXX";
}

// Makes a hidden temporary file ".<name>.<pid>.XXXXXX" in dir, exclusively,
// tracked for cleanup from the moment it exists and locked for this run (the
// lock kept in its node when keep_lock, else held while fd is open): its
// descriptor, with path and node set, or -1 with errno set. One that another
// run took away before the lock (it found it unlocked) is made anew.
int owned_temp_file(const std::string& dir, const std::string& name, bool keep_lock, std::string& path,
                    TempNode*& node)
{
    install_cleanup();
    for (int tries = 0; tries < 100; ++tries) {
        path = owned_pattern(dir, name);
        int fd;
        {
            const StopSignalHold held; // registered before a signal can end the run
            fd = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd >= 0) node = track(path, false);
        }
        if (fd < 0) return -1;
        if (lock_temp(fd, keep_lock ? node : nullptr)) return fd;
        ::close(fd);
        untrack(node);
        node = nullptr;
    }
    errno = EEXIST;
    return -1;
}

// Makes a hidden work directory ".<name>.<pid>.XXXXXX" in dir, tracked for
// cleanup and locked for this run while it lives (the lock kept in node): its
// path, with node set, or "" with errno set. One that another run took away
// before the lock (it found it unlocked) is made anew.
std::string owned_work_dir(const std::string& dir, const std::string& name, TempNode*& node)
{
    install_cleanup();
    for (int tries = 0; tries < 100; ++tries) {
        std::string path = owned_pattern(dir, name);
        {
            const StopSignalHold held;
            if (!::mkdtemp(path.data())) return {};
            node = track(path, true);
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool kept = fd < 0 ? errno != ENOENT : lock_temp(fd, node);
        if (fd >= 0) ::close(fd);
        if (kept) return path;
        untrack(node);
        node = nullptr;
    }
    errno = EEXIST;
    return {};
}

// The name and process of a hidden temporary ".<name>.<pid>.XXXXXX"; false
// for any other entry.
bool parse_owned(const std::string& entry, std::string& name, long& pid)
{
    constexpr std::size_t tail = 7; // ".XXXXXX"
    if (entry.size() < 1 + 1 + 2 + tail || entry[0] != '.' || entry[entry.size() - tail] != '.') return false;
    for (std::size_t i = entry.size() - tail + 1; i < entry.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
    const std::size_t end = entry.size() - tail;
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(entry[start - 1]))) --start;
    if (start == end || end - start > 9 || start < 3 || entry[start - 1] != '.') return false;
    name = entry.substr(1, start - 2);
    pid = std::stol(entry.substr(start, end - start));
    return true;
}

// The journal in a file set's work directory (see FileSet).
const char* const kSetJournal = "commit";

// Claims a hidden temporary of another run when that run is gone: the
// descriptor, holding the temporary's lock, or -1 when it is in use (or
// cannot be looked at). Where the file system has no locks the process
// number decides.
int claim_stale(const std::string& path, long pid)
{
    // Only files and directories are ours; a device is never opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const bool no_locks = errno != EWOULDBLOCK && errno != EINTR;
    // A process that exists, whoever's, may still be writing it.
    if (no_locks && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return fd;
    ::close(fd);
    return -1;
}

// Removes a claimed temporary: a work directory with its contents; a
// scratch file's record with the file linked to it (the same file under
// <name>), a file of that name that is not the record's file never.
void remove_claimed(const std::string& dir, const std::string& entry, const std::string& name, int fd)
{
    const std::string record = dir + entry;
    struct stat rs {}, ns {}, fs {};
    if (::lstat(record.c_str(), &rs) != 0 || ::fstat(fd, &fs) != 0 || rs.st_ino != fs.st_ino ||
        rs.st_dev != fs.st_dev) {
        ::close(fd); // another run took it away
        return;
    }
    if (S_ISDIR(rs.st_mode)) {
        // A file set's directory whose journal went in is finished by
        // FileSet::recover, never thrown away as a leftover.
        std::error_code ec;
        if (!std::filesystem::exists(record + "/" + kSetJournal, ec)) std::filesystem::remove_all(record, ec);
    } else if (S_ISREG(rs.st_mode)) {
        const std::string linked = dir + name;
        if (rs.st_nlink > 1 && ::lstat(linked.c_str(), &ns) == 0 && ns.st_dev == rs.st_dev &&
            ns.st_ino == rs.st_ino)
            ::unlink(linked.c_str());
        ::unlink(record.c_str());
    }
    ::close(fd);
}

// The hidden temporaries of other runs in each directory, read once per run:
// a run that writes many outputs into one directory does not read it again
// for each. Entries are dropped once removed.
struct Leftover {
    std::string entry, name;
    long pid;
};
std::mutex& leftovers_lock()
{
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, std::vector<Leftover>>& leftovers_by_dir()
{
    static std::unordered_map<std::string, std::vector<Leftover>> m;
    return m;
}

// Removes what runs that have ended left of their temporaries in dir: every
// hidden ".<name>.<pid>.XXXXXX" whose name is one of `ours` and that no run
// holds locked (see claim_stale).
template <class Ours>
void remove_stale(const std::string& dir, Ours ours)
{
    const std::lock_guard<std::mutex> guard(leftovers_lock());
    auto& all = leftovers_by_dir();
    auto it = all.find(dir);
    if (it == all.end()) {
        std::vector<Leftover> found;
        std::vector<std::string> names;
        if (list_dir(dir, names))
            for (const std::string& e : names) {
                Leftover l{e, {}, 0};
                if (parse_owned(e, l.name, l.pid) && l.pid != ::getpid()) found.push_back(std::move(l));
            }
        it = all.emplace(dir, std::move(found)).first;
    }
    std::vector<Leftover>& list = it->second;
    for (std::size_t i = 0; i < list.size();) {
        const Leftover& l = list[i];
        int fd = -1;
        if (ours(l.name) && (fd = claim_stale(dir + l.entry, l.pid)) >= 0) {
            remove_claimed(dir, l.entry, l.name, fd);
            list[i] = std::move(list.back());
            list.pop_back();
            continue;
        }
        ++i;
    }
}

// Serialises the commits of pairs into one directory between processes, so
// that two runs writing the same pair cannot interleave their renames. The
// directory itself is locked, which leaves nothing behind; where the file
// system cannot lock a directory, a lock file ".petsuite.lock" in it is
// used and stays (removing it would let a waiting run and a new one lock
// different files).
class CommitLock {
public:
    explicit CommitLock(const std::string& target)
    {
        std::string dir, name;
        split_name(target, dir, name);
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && lock()) return;
        if (fd_ >= 0) ::close(fd_);
        dir.append(".petsuite.lock");
        fd_ = ::open(dir.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0 && !lock()) {
            // Unlockable here: the pair is still committed, only not serialised.
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CommitLock()
    {
        if (fd_ >= 0) ::close(fd_); // releases the lock
    }
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;

private:
    bool lock()
    {
        int r;
        while ((r = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {}
        return r == 0;
    }
    int fd_ = -1;
};

mode_t file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void track_temp(const std::string& path, bool is_dir) { track(path, is_dir); }

void release_temp(const std::string& path)
{
    for (TempNode* n = temp_head; n; n = n->next)
        if (n->active && path == n->path) {
            untrack(n);
            return;
        }
}

bool list_dir(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

std::FILE* create_temp(const std::string& path)
{
    install_cleanup();
    std::string dir, name;
    split_name(path, dir, name);
    // The file is made under a hidden name that records this process, then
    // linked to its own name, which fails when that is taken: so it appears
    // there complete with its record, and a run that is killed leaves a
    // record by which the next one knows the file for a leftover. The lock
    // on it (held while the caller has it open) tells that it is in use.
    std::string record;
    TempNode* rec = nullptr;
    int fd = owned_temp_file(dir, name, false, record, rec);
    if (fd < 0) return nullptr;
    ::fchmod(fd, file_mode());
    int err = 0;
    {
        const StopSignalHold held;
        if (::link(record.c_str(), path.c_str()) == 0) track(path, false)->record = rec;
        else err = errno;
    }
    if (err) {
        ::close(fd);
        ::unlink(record.c_str());
        untrack(rec);
        // A file system without hard links takes the name itself, without a
        // record; any other failure (the name taken above all) is the caller's.
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
            errno = err;
            return nullptr;
        }
        {
            const StopSignalHold held;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) track(path, false);
        }
        if (fd < 0) return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        release_temp(path);
        errno = e;
    }
    return f;
}

std::string create_work_dir(const std::string& name)
{
    std::string dir, base;
    split_name(name, dir, base);
    const std::string own = fit_name(base);
    remove_stale(dir, [&](const std::string& n) { return n == own; });
    TempNode* node = nullptr;
    return owned_work_dir(dir, base, node);
}

void safe_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open() takes the lowest free descriptor, which is fd itself.
        if (nul != fd) {
            if (nul >= 0) ::close(nul);
            std::_Exit(-1);
        }
    }
}

int open_input(const std::string& path, std::string* refusal)
{
    if (has_zero_byte(path)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (refusal) {
            *refusal += path + ": not a regular file\n";
        } else {
            std::fflush(stdout);
            con_printf("%s: not a regular file\n", path.c_str());
        }
        errno = EINVAL;
        return -1;
    }
    // Regular files never block; reads go on in the ordinary way.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

struct InputFile::Held {
    int fd = -1;
    long long size = 0;
    std::string head; // the leading bytes read so far by read_head
};

namespace {

// Inputs held open while an InputHold lives, by name. Beyond the limit
// inputs are opened for each use again, so that a study of many frames
// leaves descriptors for the outputs.
struct HeldInputs {
    std::mutex lock;
    bool on = false;
    std::unordered_map<std::string, InputFile::Held> files; // nodes stay where they are
};
constexpr std::size_t kMaxHeld = 512;

HeldInputs& held_inputs()
{
    static HeldInputs h;
    return h;
}

} // namespace

InputHold::InputHold()
{
    HeldInputs& h = held_inputs();
    const std::lock_guard<std::mutex> guard(h.lock);
    h.on = true;
}

InputHold::~InputHold()
{
    HeldInputs& h = held_inputs();
    const std::lock_guard<std::mutex> guard(h.lock);
    for (const auto& [path, file] : h.files) ::close(file.fd);
    h.files.clear();
    h.on = false;
}

InputFile::InputFile(const std::string& path, std::string* refusal)
{
    HeldInputs& h = held_inputs();
    std::unique_lock<std::mutex> guard(h.lock);
    if (h.on) {
        const auto it = h.files.find(path);
        if (it != h.files.end()) {
            held_ = &it->second;
            fd_ = held_->fd;
            size_ = held_->size;
            return;
        }
    } else {
        guard.unlock();
    }
    fd_ = open_input(path, refusal);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        return;
    }
    size_ = static_cast<long long>(st.st_size);
    if (guard.owns_lock() && h.files.size() < kMaxHeld)
        held_ = &h.files.emplace(path, Held{fd_, size_, {}}).first->second;
}

InputFile::~InputFile()
{
    if (fd_ >= 0 && !held_) ::close(fd_);
}

long long InputFile::read_head(void* buf, std::size_t n) const
{
    if (!held_) return read_at(0, buf, n);
    const std::lock_guard<std::mutex> guard(held_inputs().lock);
    std::string& head = held_->head;
    if (head.size() < n && static_cast<long long>(head.size()) < size_) {
        std::string more(n, '\0');
        const long long got = read_at(0, more.data(), n);
        if (got < 0) return -1;
        more.resize(static_cast<std::size_t>(got));
        head = std::move(more);
    }
    const std::size_t have = std::min(head.size(), n);
    std::memcpy(buf, head.data(), have);
    return static_cast<long long>(have);
}

long long InputFile::read_at(long long offset, void* buf, std::size_t n) const
{
    return read_full_at(fd_, buf, n, offset);
}

std::FILE* fopen_input(const std::string& path, const char* mode, std::string* refusal)
{
    const int fd = open_input(path, refusal);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

Error input_error(const std::string& path, std::string refusal, const char* what)
{
    if (refusal.empty()) return Error{path + ": " + what + ": " + std::strerror(errno)};
    if (refusal.back() == '\n') refusal.pop_back();
    return Error{std::move(refusal)};
}

Result<std::string> read_small_text(const std::string& path, std::size_t most, const char* what)
{
    std::string refusal;
    std::FILE* f = fopen_input(path, "rb", &refusal);
    if (!f) return input_error(path, std::move(refusal), "cannot read");
    std::string text;
    char buf[4096];
    std::size_t got;
    while (text.size() <= most && (got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return Error{path + ": cannot read"};
    if (text.size() > most) return Error{path + ": too large for " + what};
    return text;
}

std::string line_context(const std::string& source, std::size_t line_no)
{
    return source + ": line " + std::to_string(line_no) + ": ";
}

Result<std::vector<std::string>> whole_lines(const std::string& text, const std::string& source)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return Error{line_context(source, lines.size() + 1) + "cut short (no line end)"};
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (lines.empty()) return Error{source + ": empty"};
    return lines;
}

std::FILE* create_scratch(std::string& path, const std::string& sep)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < from) dot = path.size();
    const std::string stem = path.substr(0, dot), ext = path.substr(dot);

    // Leftovers of killed runs under any of the names tried below.
    const std::string first = path.substr(from), stem_name = stem.substr(from) + sep;
    remove_stale(path.substr(0, from), [&](const std::string& n) {
        if (n == first) return true;
        if (n.size() <= stem_name.size() + ext.size() || n.compare(0, stem_name.size(), stem_name) != 0 ||
            n.compare(n.size() - ext.size(), ext.size(), ext) != 0)
            return false;
        for (std::size_t i = stem_name.size(); i < n.size() - ext.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
        return true;
    });

    for (int n = 0; n < 10000; ++n) {
        const std::string name = n == 0 ? path : stem + sep + std::to_string(n) + ext;
        if (std::FILE* f = create_temp(name)) {
            path = name;
            return f;
        }
        if (errno != EEXIST) return nullptr;
    }
    errno = EEXIST;
    return nullptr;
}

// ---------------------------------------------------------------------------
// OutFile

OutFile::~OutFile() { discard(); }

bool OutFile::check_target(const std::string& target, unsigned& mode)
{
    if (has_zero_byte(target)) {
        errno = EINVAL;
        sys_err((std::string(target.c_str()) + ": cannot create").c_str()); // the name up to its zero byte
        return false;
    }
    std::string dir, name;
    split_name(target, dir, name);
    if (name.empty()) { // "" or a name ending in a separator names no file
        errno = ENOENT;
        sys_err((target + ": cannot create").c_str());
        return false;
    }
    // A directory, FIFO or device by that name would only be found at the
    // rename, after all the work, or could not be replaced safely at all.
    struct stat st;
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        std::fflush(stdout);
        std::printf("%s: not a regular file\n", target.c_str());
        return false;
    }
    // The rename needs only the directory's permission; a file its owner
    // made read-only is how raw data are protected, so it is kept.
    const bool replaces = exists && S_ISREG(st.st_mode);
    if (replaces && !may_write(target)) {
        std::fflush(stdout);
        std::printf("%s: write-protected, not replaced\n", target.c_str());
        return false;
    }
    // A replaced file keeps its permissions; a new one gets the usual ones.
    mode = replaces ? st.st_mode & 0777 : file_mode();
    return true;
}

bool OutFile::open(const std::string& target)
{
    discard();
    target_ = target;
    unsigned mode = 0;
    if (!check_target(target, mode)) return false;
    std::string dir, name;
    split_name(target, dir, name);
    remove_stale(dir, [own = fit_name(name)](const std::string& n) { return n == own; });
    std::string temp;
    TempNode* node = nullptr;
    const int fd = owned_temp_file(dir, name, true, temp, node);
    if (fd < 0) {
        sys_err((target + ": cannot create").c_str());
        return false;
    }
    return adopt(fd, temp, node, mode);
}

bool OutFile::open_as(const std::string& target, const std::string& temp)
{
    discard();
    target_ = target;
    unsigned mode = 0;
    if (!check_target(target, mode)) return false;
    install_cleanup();
    int fd;
    TempNode* node = nullptr;
    {
        const StopSignalHold held;
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) node = track(temp, false);
    }
    if (fd < 0) {
        sys_err((target + ": cannot create").c_str());
        return false;
    }
    return adopt(fd, temp, node, mode);
}

bool OutFile::adopt(int fd, const std::string& temp, TempNode* node, unsigned mode)
{
    ::fchmod(fd, mode);
    f_ = ::fdopen(fd, "w+b");
    if (!f_) {
        sys_err((target_ + ": cannot create").c_str());
        ::close(fd);
        ::unlink(temp.c_str());
        untrack(node);
        return false;
    }
    temp_ = temp;
    node_ = node;
    finished_ = false;
    return true;
}

namespace {

bool full(const struct statvfs& vs) { return vs.f_bfree == 0 || (::geteuid() != 0 && vs.f_bavail == 0); }

// Why writes to fd failed when the stream kept no reason: a full file
// system says "No space left on device", a write past the size limit "File
// too large" (the stream's own "Input/output error" told neither). A byte
// written at the end asks the system; the file is discarded after.
int write_failure_cause(int fd)
{
    struct statvfs vs {};
    if (::fstatvfs(fd, &vs) == 0 && full(vs)) return ENOSPC;
    struct stat st {};
    const char byte = 0;
    if (::fstat(fd, &st) == 0 && ::pwrite(fd, &byte, 1, st.st_size) < 0 && errno != EBADF) return errno;
    return EIO;
}

// A failure the system calls EIO on a file system that is full is the lack
// of space (writes held back until the close or a sync meet it there).
int space_cause(int fd, int err)
{
    struct statvfs vs {};
    return err == EIO && ::fstatvfs(fd, &vs) == 0 && full(vs) ? ENOSPC : err;
}
int space_cause(const std::string& path, int err)
{
    struct statvfs vs {};
    return err == EIO && ::statvfs(path.c_str(), &vs) == 0 && full(vs) ? ENOSPC : err;
}

} // namespace

Status OutFile::write_text(const std::string& text)
{
    const bool put = std::fwrite(text.data(), 1, text.size(), f_) == text.size();
    if (!finish() || !put) return Error{target_ + ": cannot be written"};
    return ok_status();
}

bool OutFile::finish()
{
    if (finished_) return true;
    if (!f_) return false;
    const int fd = ::fileno(f_);
    int err = std::ferror(f_) ? write_failure_cause(fd) : 0;
    if (std::fflush(f_) != 0 && !err) err = space_cause(fd, errno);
    if (std::fclose(f_) != 0 && !err) err = space_cause(temp_, errno);
    f_ = nullptr;
    if (err) {
        errno = err;
        sys_err((target_ + ": cannot write").c_str());
        discard();
        return false;
    }
    finished_ = true;
    return true;
}

bool OutFile::commit()
{
    if (!finish()) return false;
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        sys_err((target_ + ": cannot replace").c_str());
        discard();
        return false;
    }
    untrack(node_);
    node_ = nullptr;
    temp_.clear();
    finished_ = false;
    return true;
}

void OutFile::discard()
{
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        untrack(node_);
        node_ = nullptr;
        temp_.clear();
    }
    finished_ = false;
}

bool may_write(const std::string& path)
{
    // The effective IDs, as an open for writing would be checked.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM);
}

bool commit_all(std::initializer_list<OutFile*> files)
{
    if (files.size() == 0) return true;
    bool complete = true;
    for (OutFile* f : files) complete = complete && f->finish();
    if (!complete) {
        for (OutFile* f : files) f->discard();
        return false;
    }
    // Another run committing the same pair waits here (a stop still ends
    // this run before its first rename); from then on nothing but the
    // renames happens until the pair is complete.
    const CommitLock lock((*files.begin())->target());
    const StopsDeferred stops;
    for (OutFile* f : files)
        if (!f->commit()) {
            for (OutFile* g : files) g->discard();
            return false;
        }
    return true;
}

// ---------------------------------------------------------------------------
// FileSet

namespace {

const char* const kSetJournalHead = "petsuite file set";

// A name in one directory: no separator, no line end, not "." or "..".
bool plain_name(const std::string& n)
{
    return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\\n") == std::string::npos && !has_zero_byte(n);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

Result<SetJournal> parse_set_journal(const std::string& text, const std::string& source)
{
    const auto lines = whole_lines(text, source);
    if (!lines) return lines.error();
    SetJournal j;
    bool ended = false;
    for (std::size_t k = 0; k < lines.value().size(); ++k) {
        const std::string& line = lines.value()[k];
        const std::string at = line_context(source, k + 1);
        if (ended) return Error{at + "more after \"end\""};
        if (k == 0) {
            if (line != kSetJournalHead) return Error{at + "not a file-set journal"};
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        std::vector<std::string>* list = nullptr;
        std::string name;
        if (line.rfind("put ", 0) == 0) {
            list = &j.put;
            name = line.substr(4);
        } else if (line.rfind("remove ", 0) == 0) {
            list = &j.removed;
            name = line.substr(7);
        }
        if (!list) return Error{at + "neither \"put NAME\" nor \"remove NAME\""};
        if (!plain_name(name)) return Error{at + "\"" + name + "\" is not a name within the directory"};
        list->push_back(name);
    }
    if (!ended) return Error{source + ": no \"end\": the journal is incomplete"};
    return j;
}

std::string set_journal_text(const SetJournal& j)
{
    std::string t = std::string(kSetJournalHead) + "\n";
    for (const std::string& n : j.put) t += "put " + n + "\n";
    for (const std::string& n : j.removed) t += "remove " + n + "\n";
    return t + "end\n";
}

std::string FileSet::name_of(const std::string& path)
{
    std::string dir, name;
    split_name(path, dir, name);
    return name;
}

FileSet::FileSet(std::string key)
{
    split_name(key, dir_, key_);
}

FileSet::~FileSet() { discard(); }

bool FileSet::in_dir(const std::string& target, std::string& name) const
{
    std::string dir;
    split_name(target, dir, name);
    if (dir == dir_ && plain_name(name)) return true;
    std::fflush(stdout);
    std::printf("%s: not a name beside %s%s, cannot be put in place with it\n", target.c_str(), dir_.c_str(),
                key_.c_str());
    return false;
}

Status FileSet::recover()
{
    const std::string own = fit_name(key_ + ".set");
    std::vector<std::string> entries;
    if (!list_dir(dir_, entries)) return ok_status(); // nothing of ours can be found there either
    std::vector<std::pair<std::string, long>> sets;
    for (const std::string& e : entries) {
        std::string name;
        long pid = 0;
        if (parse_owned(e, name, pid) && name == own && pid != ::getpid()) sets.emplace_back(e, pid);
    }
    if (sets.empty()) return ok_status();
    const CommitLock lock(dir_ + key_);
    const StopsDeferred stops;
    for (const auto& [entry, pid] : sets) {
        const std::string work = dir_ + entry;
        const int fd = claim_stale(work, pid);
        if (fd < 0) continue; // a run that still goes
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            ::close(fd);
            continue;
        }
        const std::string journal = work + "/" + kSetJournal;
        if (!exists(journal)) { // stopped before its commit: nothing of it is in place
            remove_claimed(dir_, entry, own, fd);
            continue;
        }
        const std::string what = " of " + dir_ + key_ + ", which a stopped run left half in place, is kept: ";
        // A journal names each file of its set once: far less than this.
        auto text = read_small_text(journal, std::size_t(64) << 20, "a journal");
        Result<SetJournal> j = text ? parse_set_journal(text.value(), journal) : Result<SetJournal>(text.error());
        if (!j) {
            ::close(fd);
            return Error{work + what + j.error().message};
        }
        for (const std::string& n : j->put) {
            const std::string from = work + "/" + n;
            if (exists(from) && std::rename(from.c_str(), (dir_ + n).c_str()) != 0) {
                const int err = errno;
                ::close(fd);
                return Error{work + what + n + ": cannot be put in place: " + std::strerror(err)};
            }
        }
        for (const std::string& n : j->removed)
            if (::unlink((dir_ + n).c_str()) != 0 && errno != ENOENT) {
                const int err = errno;
                ::close(fd);
                return Error{work + what + dir_ + n + ": cannot be removed: " + std::strerror(err)};
            }
        ::unlink(journal.c_str());
        remove_claimed(dir_, entry, own, fd);
        std::fflush(stdout);
        std::printf("%s%s: the files of a run stopped while it put them in place are now all in place (%zu)\n",
                    dir_.c_str(), key_.c_str(), j->put.size());
    }
    return ok_status();
}

Status FileSet::open()
{
    discard();
    work_ = owned_work_dir(dir_, key_ + ".set", work_node_);
    if (work_.empty())
        return Error{dir_ + key_ + ": cannot make a work directory beside it: " + std::strerror(errno)};
    return ok_status();
}

OutFile* FileSet::add(const std::string& target)
{
    std::string name;
    if (work_.empty() || !in_dir(target, name)) return nullptr;
    auto out = std::make_unique<OutFile>();
    if (!out->open_as(target, work_ + "/" + name)) return nullptr;
    files_.push_back(Entry{name, std::move(out), nullptr, 0});
    return files_.back().out.get();
}

std::string FileSet::place(const std::string& target)
{
    std::string name;
    if (work_.empty() || !in_dir(target, name)) return {};
    OutFile check;
    unsigned mode = 0;
    if (!check.check_target(target, mode)) return {};
    const std::string path = work_ + "/" + name;
    files_.push_back(Entry{name, nullptr, track(path, false), mode});
    return path;
}

void FileSet::remove(const std::string& name)
{
    if (plain_name(name)) removals_.push_back(name);
}

Status FileSet::commit(const Check& check)
{
    const std::string whole = dir_ + key_;
    for (Entry& e : files_) {
        // A placed file takes the permissions a replaced target had, as an
        // OutFile's does.
        const bool done = e.out ? e.out->finish() : ::chmod((work_ + "/" + e.name).c_str(), e.mode) == 0;
        if (!done) {
            discard();
            return Error{dir_ + e.name + ": not written, nothing put in place"};
        }
    }
    // Waits for another run's commit into this directory; then nothing but
    // the check and the renames happens until the set is in place.
    const CommitLock lock(whole);
    const StopsDeferred stops;
    std::vector<std::string> entries;
    if (!list_dir(dir_, entries)) {
        const int err = errno;
        discard();
        return Error{(dir_.empty() ? std::string(".") : dir_) + ": cannot be read: " + std::strerror(err)};
    }
    if (check) {
        Status st = check(entries, *this);
        if (!st) {
            discard();
            return st;
        }
    }
    SetJournal j;
    std::unordered_map<std::string, int> put;
    for (const Entry& e : files_) {
        struct stat st {};
        if (::lstat((dir_ + e.name).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            discard();
            return Error{dir_ + e.name + ": not a regular file, nothing put in place"};
        }
        j.put.push_back(e.name);
        put.emplace(e.name, 0);
    }
    for (const std::string& n : removals_)
        if (!put.count(n) && put.emplace(n, 1).second) j.removed.push_back(n);

    // The journal, complete, goes in under its name: from then on the set
    // goes in whole. (Like every output here, not synced to the disk: a
    // killed run is what it guards against, not a machine that stops.)
    const std::string journal = work_ + "/" + kSetJournal, draft = journal + ".new";
    const std::string text = set_journal_text(j);
    int err = 0;
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
    TempNode* draft_node = fd >= 0 ? track(draft, false) : nullptr;
    for (std::size_t done = 0; !err && done < text.size();) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w > 0) done += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EINTR) err = errno;
    }
    if (fd >= 0 && ::close(fd) != 0 && !err) err = space_cause(draft, errno);
    if (!err && std::rename(draft.c_str(), journal.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(draft.c_str());
        untrack(draft_node);
        discard();
        return Error{whole + ": cannot write the journal of its files: " + std::strerror(err) + ", nothing put in place"};
    }
    untrack(draft_node);
    // What is left from here belongs to the journal, not to the exit cleanup.
    for (Entry& e : files_) {
        if (e.out) {
            untrack(e.out->node_);
            e.out->node_ = nullptr;
            e.out->temp_.clear();
        } else {
            untrack(e.node);
        }
        e.node = nullptr;
    }
    Status result = ok_status();
    for (const std::string& n : j.put)
        if (std::rename((work_ + "/" + n).c_str(), (dir_ + n).c_str()) != 0) {
            result = Error{dir_ + n + ": cannot replace: " + std::strerror(errno) +
                           "; the next run puts the rest of " + whole + " in place"};
            break;
        }
    if (result)
        for (const std::string& n : j.removed)
            if (::unlink((dir_ + n).c_str()) != 0 && errno != ENOENT) {
                result = Error{dir_ + n + ": cannot be removed: " + std::strerror(errno)};
                break;
            }
    if (result) {
        ::unlink(journal.c_str());
        ::rmdir(work_.c_str());
    }
    // The work directory's node holds its lock: released only now.
    untrack(work_node_);
    work_node_ = nullptr;
    work_.clear();
    files_.clear();
    removals_.clear();
    return result;
}

Status FileSet::inspect(const Check& check)
{
    // Under the lock, so that no commit is seen half made.
    const CommitLock lock(dir_ + key_);
    std::vector<std::string> entries;
    if (!list_dir(dir_, entries))
        return Error{(dir_.empty() ? std::string(".") : dir_) + ": cannot be read: " + std::strerror(errno)};
    return check(entries, *this);
}

void FileSet::discard()
{
    for (Entry& e : files_) {
        if (e.out) {
            e.out->discard();
        } else if (e.node) {
            ::unlink((work_ + "/" + e.name).c_str());
            untrack(e.node);
        }
    }
    files_.clear();
    removals_.clear();
    if (!work_.empty()) {
        ::rmdir(work_.c_str());
        untrack(work_node_);
    }
    work_node_ = nullptr;
    work_.clear();
}
