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
#include <unistd.h>

#include "blockio.h"
#include "console.h"
#include "signals.h"
#include "workers.h"

namespace {

// ---------------------------------------------------------------------------
// Cleanup registry. The signal handler walks it, so it is a list whose nodes
// are never freed or moved: a node is only switched on and off, and a new node
// is linked in completely before the head points to it.

struct TempNode {
    char* path;
    std::size_t room;
    volatile std::sig_atomic_t active;
    volatile std::sig_atomic_t is_dir;
    TempNode* next;
    // The hidden record of a scratch file (see create_temp), removed with it.
    TempNode* record;
};

TempNode* volatile temp_head = nullptr;

// Set while a pair is being committed: a stop that reaches a thread which
// does not block it is kept and acted on when the commit is complete.
volatile std::sig_atomic_t committing = 0;
volatile std::sig_atomic_t deferred_stop = 0;

void remove_tracked()
{
    for (TempNode* n = temp_head; n; n = n->next) {
        if (!n->active) continue;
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
    for (TempNode* n = temp_head; n; n = n->next)
        if (!n->active && n->room > path.size()) {
            std::memcpy(n->path, path.c_str(), path.size() + 1);
            n->is_dir = is_dir;
            n->record = nullptr;
            n->active = 1;
            return n;
        }
    auto* n = new TempNode{new char[path.size() + 1], path.size() + 1, 1, is_dir, temp_head, nullptr};
    std::memcpy(n->path, path.c_str(), path.size() + 1);
    temp_head = n;
    return n;
}

void untrack(TempNode* n)
{
    const StopSignalHold held;
    n->active = 0;
    if (TempNode* r = n->record; r && r->active) {
        r->active = 0;
        ::unlink(r->path);
    }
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

// Removes what runs that no longer exist left of their temporaries in dir:
// every hidden ".<name>.<pid>.XXXXXX" whose name is one of `ours` and whose
// process is gone (a work directory with its contents), and a scratch file
// linked to such a record (the same file under <name>). A file of the same
// name that is not that record's file is never touched.
template <class Ours>
void remove_stale(const std::string& dir, Ours ours)
{
    const std::string where = dir.empty() ? "." : dir;
    DIR* d = ::opendir(where.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        std::string name;
        long pid = 0;
        if (!parse_owned(e->d_name, name, pid) || !ours(name) || pid <= 0 || pid == ::getpid()) continue;
        // A process that exists, whoever's, may still be writing it.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& entry : stale) {
        const std::string record = dir + entry;
        std::string name;
        long pid = 0;
        parse_owned(entry, name, pid);
        struct stat rs {}, ns {};
        if (::lstat(record.c_str(), &rs) != 0) continue; // another run took it away
        if (S_ISDIR(rs.st_mode)) {
            std::error_code ec;
            std::filesystem::remove_all(record, ec);
            continue;
        }
        if (!S_ISREG(rs.st_mode)) continue;
        const std::string linked = dir + name;
        if (rs.st_nlink > 1 && ::lstat(linked.c_str(), &ns) == 0 && ns.st_dev == rs.st_dev && ns.st_ino == rs.st_ino)
            ::unlink(linked.c_str());
        ::unlink(record.c_str());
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

std::FILE* create_temp(const std::string& path)
{
    install_cleanup();
    std::string dir, name;
    split_name(path, dir, name);
    // The file is made under a hidden name that records this process, then
    // linked to its own name, which fails when that is taken: so it appears
    // there complete with its record, and a run that is killed leaves a
    // record by which the next one knows the file for a leftover.
    std::string record = owned_pattern(dir, name);
    int fd;
    TempNode* rec = nullptr;
    {
        const StopSignalHold held;
        fd = ::mkostemp(record.data(), O_CLOEXEC);
        if (fd >= 0) rec = track(record, false);
    }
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
        untrack(rec);
        ::unlink(record.c_str());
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
    install_cleanup();
    std::string dir, base;
    split_name(name, dir, base);
    const std::string own = fit_name(base);
    remove_stale(dir, [&](const std::string& n) { return n == own; });
    std::string path = owned_pattern(dir, base);
    const StopSignalHold held;
    if (!::mkdtemp(path.data())) return {};
    track(path, true);
    return path;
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

int open_input(const std::string& path)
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
        std::fflush(stdout);
        con_printf("%s: not a regular file\n", path.c_str());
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

InputFile::InputFile(const std::string& path)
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
    fd_ = open_input(path);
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

std::FILE* fopen_input(const std::string& path, const char* mode)
{
    const int fd = open_input(path);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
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

bool OutFile::open(const std::string& target)
{
    discard();
    target_ = target;
    if (has_zero_byte(target)) {
        errno = EINVAL;
        sys_err((std::string(target.c_str()) + ": cannot create").c_str()); // the name up to its zero byte
        return false;
    }
    std::string dir, name;
    const std::size_t cut = target.find_last_of("/\\");
    if (cut == std::string::npos) {
        name = target;
    } else {
        dir = target.substr(0, cut + 1);
        name = target.substr(cut + 1);
    }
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
    remove_stale(dir, [own = fit_name(name)](const std::string& n) { return n == own; });
    std::string pattern = owned_pattern(dir, name);

    install_cleanup();
    int fd;
    {
        const StopSignalHold held; // the temporary is registered before a signal can end the run
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) track_temp(pattern);
    }
    if (fd < 0) {
        sys_err((target + ": cannot create").c_str());
        return false;
    }
    // A replaced file keeps its permissions; a new one gets the usual ones.
    ::fchmod(fd, replaces ? st.st_mode & 0777 : file_mode());
    f_ = ::fdopen(fd, "w+b");
    if (!f_) {
        sys_err((target + ": cannot create").c_str());
        ::close(fd);
        ::unlink(pattern.c_str());
        release_temp(pattern);
        return false;
    }
    temp_ = pattern;
    finished_ = false;
    return true;
}

bool OutFile::finish()
{
    if (finished_) return true;
    if (!f_) return false;
    int err = std::ferror(f_) ? EIO : 0;
    if (std::fflush(f_) != 0 && !err) err = errno;
    if (std::fclose(f_) != 0 && !err) err = errno;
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
    release_temp(temp_);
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
        release_temp(temp_);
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
