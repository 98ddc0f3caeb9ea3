// Moves that never replace a file: renameat2(RENAME_NOREPLACE) where the file
// system offers it, link() and unlink() where it does not, an exclusive copy
// across file systems.
#include "filemove.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "fileio.h"

std::string native_path(const std::string& path)
{
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

bool same_place(const std::string& a, const std::string& b)
{
    const std::string na = native_path(a), nb = native_path(b);
    const std::size_t ca = na.rfind('/'), cb = nb.rfind('/');
    const std::string dir_a = ca == std::string::npos ? "." : na.substr(0, ca + 1);
    const std::string dir_b = cb == std::string::npos ? "." : nb.substr(0, cb + 1);
    if (na.substr(ca == std::string::npos ? 0 : ca + 1) != nb.substr(cb == std::string::npos ? 0 : cb + 1))
        return false;
    struct stat sa {}, sb {};
    if (::stat(dir_a.c_str(), &sa) != 0 || ::stat(dir_b.c_str(), &sb) != 0) return na == nb;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_file(const std::string& a, const std::string& b)
{
    if (same_place(a, b)) return true;
    struct stat sa {}, sb {};
    return ::stat(native_path(a).c_str(), &sa) == 0 && ::stat(native_path(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

int report_exists(const std::string& from, const std::string& to)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: exists, %s not moved\n", to.c_str(), from.c_str());
    return -1;
}

int report_failure(const std::string& from, const std::string& to, int err)
{
    if (err == EEXIST) return report_exists(from, to);
    errno = err;
    sys_err((from + ": cannot move to " + to).c_str());
    return -1;
}

// The fallbacks report under the names as the user wrote them.
int move_by_copy_as(const std::string& from, const std::string& to, const std::string& shown_from,
                    const std::string& shown_to);

bool no_link_support(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

int move_by_link_as(const std::string& from, const std::string& to, const std::string& shown_from,
                    const std::string& shown_to)
{
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        if (err == EXDEV || no_link_support(err)) return move_by_copy_as(from, to, shown_from, shown_to);
        return report_failure(shown_from, shown_to, err);
    }
    if (::unlink(from.c_str()) != 0) {
        // Undo the new name so the file keeps exactly the name it had.
        const int err = errno;
        ::unlink(to.c_str());
        return report_failure(shown_from, shown_to, err);
    }
    return 0;
}

bool write_all(int fd, const char* p, ssize_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

// Copies the open src into the open dst; 0, or the errno of the failure.
int copy_data(int src, int dst)
{
    char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(src, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return 0;
        if (!write_all(dst, buf, r)) return errno;
    }
}

int move_by_copy_as(const std::string& from, const std::string& to, const std::string& shown_from,
                    const std::string& shown_to)
{
    // O_NOFOLLOW: a symbolic link is not a regular file to copy; moving it
    // across file systems is refused rather than turning it into a copy of
    // what it points to.
    const int src = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (src < 0 && errno != ELOOP) return report_failure(shown_from, shown_to, errno);
    struct stat st {};
    if (src >= 0 && ::fstat(src, &st) != 0) {
        const int err = errno;
        ::close(src);
        return report_failure(shown_from, shown_to, err);
    }
    if (src < 0 || !S_ISREG(st.st_mode)) {
        if (src >= 0) ::close(src);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: cannot move to %s: not a regular file\n", shown_from.c_str(),
                     shown_to.c_str());
        return -1;
    }
    const int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dst < 0) {
        const int err = errno;
        ::close(src);
        return report_failure(shown_from, shown_to, err);
    }
    // A copy cut short by a signal or an exit is removed; the source stays.
    track_temp(to);
    int err = copy_data(src, dst);
    ::close(src);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && ::fchmod(dst, st.st_mode & 07777) != 0) err = errno;
    if (!err && ::futimens(dst, times) != 0) err = errno;
    // The copy is on disk before the source goes.
    if (!err && ::fsync(dst) != 0) err = errno;
    if (::close(dst) != 0 && !err) err = errno;
    if (err) {
        ::unlink(to.c_str());
        release_temp(to);
        return report_failure(shown_from, shown_to, err);
    }
    release_temp(to);
    if (::unlink(from.c_str()) != 0) {
        // Both files now hold the data; keeping both loses nothing.
        err = errno;
        std::fflush(stdout);
        errno = err;
        sys_err((shown_from + ": copied to " + shown_to + " but not removed").c_str());
        return -1;
    }
    return 0;
}

} // namespace

int move_by_link(const std::string& from, const std::string& to) { return move_by_link_as(from, to, from, to); }

int move_by_copy(const std::string& from, const std::string& to) { return move_by_copy_as(from, to, from, to); }

int move_file(const std::string& from, const std::string& to)
{
    // The system would read such a name only up to its zero byte and so move
    // some other file than the one named.
    if (has_zero_byte(from) || has_zero_byte(to)) return report_failure(from, to, EINVAL);
    const std::string f = native_path(from), t = native_path(to);
    if (same_place(from, to)) {
        struct stat st {};
        return ::lstat(f.c_str(), &st) == 0 ? 0 : report_failure(from, to, errno);
    }
    if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // File systems that cannot rename without replacing say EINVAL.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP)
        return move_by_link_as(f, t, from, to);
    if (err == EXDEV) return move_by_copy_as(f, t, from, to);
    return report_failure(from, to, err);
}
