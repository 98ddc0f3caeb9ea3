// ieetrans outputs: none of them replaces the input set.
#include "outputs.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>


namespace {
// Records the device and inode of the open input set, so that open_output can refuse any target
// that is the same file before it opens it.
struct {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
} input_id;
} // namespace

void keep_input_id(std::FILE* in)
{
    struct stat st {};
    // If fstat fails, known stays false and every later target is accepted.
    if (fstat(fileno(in), &st) == 0) input_id = {st.st_dev, st.st_ino, true};
}

bool replaces_input(const std::string& path)
{
    struct stat st {};
    if (!input_id.known || stat(path.c_str(), &st) != 0) return false;
    if (st.st_dev != input_id.dev || st.st_ino != input_id.ino) return false;
    std::printf("%s: output would replace the input file; not written\n", path.c_str());
    return true;
}

bool open_output(OutFile& out, const std::string& target)
{
    // Cleared first, so a refusal by replaces_input leaves errno at 0, which callers read as a
    // refusal already reported.
    errno = 0;
    if (replaces_input(target)) return false;
    return out.open(target);
}
