// Safe file handling: standard descriptors, checked inputs, outputs through
// temporaries, and the cleanup of temporaries on exit and on signals.
#include "fileio.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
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
};

TempNode* volatile temp_head = nullptr;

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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Blocks the cleanup signals while the registry changes.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

mode_t file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void track_temp(const std::string& path, bool is_dir)
{
    install_cleanup();
    SignalsHeld held;
    for (TempNode* n = temp_head; n; n = n->next)
        if (!n->active && n->room > path.size()) {
            std::memcpy(n->path, path.c_str(), path.size() + 1);
            n->is_dir = is_dir;
            n->active = 1;
            return;
        }
    auto* n = new TempNode{new char[path.size() + 1], path.size() + 1, 1, is_dir, temp_head};
    std::memcpy(n->path, path.c_str(), path.size() + 1);
    temp_head = n;
}

void release_temp(const std::string& path)
{
    SignalsHeld held;
    for (TempNode* n = temp_head; n; n = n->next)
        if (n->active && path == n->path) {
            n->active = 0;
            return;
        }
}

std::FILE* create_temp(const std::string& path)
{
    install_cleanup();
    int fd;
    {
        SignalsHeld held;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) track_temp(path);
    }
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        release_temp(path);
        errno = err;
    }
    return f;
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

std::FILE* fopen_input(const std::string& path, const char* mode)
{
    const int fd = open_input(path);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

std::FILE* create_scratch(std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < from) dot = path.size();
    const std::string stem = path.substr(0, dot), ext = path.substr(dot);

    for (int n = 0; n < 10000; ++n) {
        const std::string name = n == 0 ? path : stem + std::to_string(n) + ext;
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
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        std::fflush(stdout);
        std::printf("%s: not a regular file\n", target.c_str());
        return false;
    }
    // The temporary's name must stay within the system's name limit.
    constexpr std::size_t name_room = 200;
    if (name.size() > name_room) name.resize(name_room);
    std::string pattern = dir + "." + name + ".XXXXXX";

    install_cleanup();
    int fd;
    {
        SignalsHeld held; // the temporary is registered before a signal can end the run
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) track_temp(pattern);
    }
    if (fd < 0) {
        sys_err((target + ": cannot create").c_str());
        return false;
    }
    ::fchmod(fd, file_mode());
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

bool commit_all(std::initializer_list<OutFile*> files)
{
    bool complete = true;
    for (OutFile* f : files) complete = complete && f->finish();
    if (!complete) {
        for (OutFile* f : files) f->discard();
        return false;
    }
    for (OutFile* f : files)
        if (!f->commit()) {
            for (OutFile* g : files) g->discard();
            return false;
        }
    return true;
}
