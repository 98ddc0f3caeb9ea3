// Helpers shared by the fuzz targets: a quiet console, scratch files for the
// readers that take a file name, and in-memory files for those that take a
// descriptor or a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

// Sends standard output to /dev/null: the readers' traces would otherwise
// cost more than the reading. The error stream stays, with libFuzzer's report.
inline void quiet()
{
    std::fflush(stdout);
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// A private directory of this process, removed with its contents at exit;
// in memory (/dev/shm) unless TMPDIR says otherwise, since the targets that
// take file names write a file per input.
inline const std::string& scratch()
{
    static std::string dir;
    if (dir.empty()) {
        const char* env = std::getenv("TMPDIR");
        const std::string base = env && *env ? env : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/suite-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

// Path of name inside the scratch directory.
inline std::string scratch_path(const std::string& name) { return scratch() + "/" + name; }

// Replaces the file path with size bytes of data.
inline void put_file(const std::string& path, const uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, size, 1, f) != 1) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

// A file that lives in memory only, holding data; closed with the object.
// path() names it for readers that open a file by name.
class MemFile {
public:
    MemFile(const uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz", MFD_CLOEXEC))
    {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(fd_, data + done, size - done);
            if (w <= 0) std::abort();
            done += static_cast<std::size_t>(w);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    // A stream of its own on the file, from its start, for readers that need
    // a stream with a descriptor (fstat, ftello); the caller closes it.
    std::FILE* stream() const
    {
        const int dup = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
        std::FILE* f = dup < 0 ? nullptr : ::fdopen(dup, "rb");
        if (!f) std::abort();
        return f;
    }

private:
    int fd_;
};

// A read-only stream on a copy of data (text and binary modes are the same here).
class MemStream {
public:
    MemStream(const uint8_t* data, std::size_t size) : copy_(reinterpret_cast<const char*>(data), size)
    {
        // fmemopen refuses an empty buffer; an empty file is one byte of
        // buffer with nothing in it.
        f_ = copy_.empty() ? ::fmemopen(nullptr, 1, "r") : ::fmemopen(copy_.data(), copy_.size(), "r");
        if (!f_) std::abort();
    }
    ~MemStream() { std::fclose(f_); }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    std::FILE* get() const { return f_; }

private:
    std::string copy_;
    std::FILE* f_ = nullptr;
};

// Reads the input from the front: small control values first, the rest as data.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    uint8_t byte()
    {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    template <class T>
    T value()
    {
        T v{};
        for (std::size_t i = 0; i < sizeof v; ++i) reinterpret_cast<uint8_t*>(&v)[i] = byte();
        return v;
    }
    // Up to n bytes (all that is left when n is larger).
    std::string_view take(std::size_t n)
    {
        if (n > n_) n = n_;
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        n_ -= n;
        return s;
    }
    const uint8_t* rest() const { return p_; }
    std::size_t left() const { return n_; }

private:
    const uint8_t* p_;
    std::size_t n_;
};

} // namespace fuzz
