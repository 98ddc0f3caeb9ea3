// Shared image descriptor, work buffers, errors and stops, help and version.
#include "console.h"
#include "textutil.h"

#include "carry.h"
#include "console_out.h"
#include "error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

thread_local constinit ImHdr imhdr{};
[[maybe_unused]] const bool imhdr_carried = carry_per_thread([]() -> ImHdr& { return imhdr; });

thread_local constinit std::vector<int16_t, BigAlloc<int16_t>> img_buf;
thread_local constinit std::vector<uint8_t, BigAlloc<uint8_t>> byte_buf;

// ---------------------------------------------------------------------------
// Work buffers

namespace {

// Enlarges buf to at least n elements; false when memory fails.
template <class T, class A>
bool grow(std::vector<T, A>& buf, std::size_t n)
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
    con_err(sys_err_text(text)); // after stdout, to keep the console's order of lines
    errno = err;
}

void fatal(const char* msg) { throw stop_error(msg ? msg : ""); }

// ---------------------------------------------------------------------------
// Standard output

bool stdout_ok() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

// ---------------------------------------------------------------------------
// Command line

bool is_help(const char* arg)
{
    if (!arg) return false;
    for (const char* h : {"h", "help", "-h", "--help"})
        if (std::strcmp(arg, h) == 0) return true;
    return false;
}

bool take_flag(int& argc, char** argv, const char* flag)
{
    if (argc < 2) return false;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (!argv[i] || std::strcmp(argv[i], flag) != 0) argv[kept++] = argv[i];
    const bool found = kept < argc;
    for (int i = kept; i < argc; ++i) argv[i] = nullptr;
    argc = kept;
    return found;
}

bool show_version(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
    const std::string prog = argv[0] ? base_name(argv[0]) : std::string("suite");
    std::printf("%s (PET imaging suite) %s\n", prog.c_str(), SUITE_VERSION);
    return true;
}
