// Safe file handling shared by every program: standard descriptors that a data
// file can never take over, inputs that must be regular files, and outputs
// that replace their target only once they are complete.
//
// Guarantees of an output written through OutFile:
// - the data go to a temporary created exclusively beside the target (a hidden
//   ".<name>.XXXXXX"), so no existing file is opened, truncated or followed
//   through a symbolic link;
// - commit() flushes, closes and renames the temporary over the target in one
//   step: readers see either the old file or the complete new one, and a
//   target that is a symbolic link is replaced, never its destination;
// - until then the target is untouched; a temporary not committed is removed
//   when its OutFile is discarded or destroyed, when the program exits (fatal
//   stops included) and on SIGINT, SIGTERM and SIGHUP. A killed run (SIGKILL)
//   leaves at most a hidden temporary with a fresh random name, which no later
//   run reuses.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

// Opens descriptors 0, 1 and 2 on /dev/null where they are closed, so that a
// file opened later can never take their place. Called first in main().
void safe_std_fds();

// Opens an input for reading without blocking on FIFOs or devices. It must be
// a regular file (a symbolic link to one counts). For anything else the
// message "<name>: not a regular file" is printed, errno is EINVAL and -1
// returned; when the file cannot be opened at all nothing is printed and errno
// tells why, so the caller prints its own message.
int open_input(const std::string& path);
// The same as a stream (mode "rb" or "r").
std::FILE* fopen_input(const std::string& path, const char* mode = "rb");

// Path registry of the exit and signal cleanup: a tracked file is removed
// (a tracked directory removed when empty) if the program ends before the
// path is released. For scratch files and private work directories.
void track_temp(const std::string& path, bool is_dir = false);
void release_temp(const std::string& path);
// Creates path exclusively (an existing file is never opened) for reading and
// writing, tracked as above from the moment it exists; nullptr with errno set
// when it cannot. For scratch files with a name of their own: the caller
// closes, removes and releases it.
std::FILE* create_temp(const std::string& path);

// Creates a scratch file exclusively, never opening an existing file: path
// itself when it is free, else the first free of "<stem>1<ext>",
// "<stem>2<ext>", ... (the number goes before the last component's suffix).
// path is set to the name used. The file is opened "w+b" and tracked for
// removal at exit; release_temp it once it is removed. nullptr, with errno
// set, when no such file can be created.
std::FILE* create_scratch(std::string& path);

// One output file written through a temporary and renamed into place.
class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Creates the temporary for target. An existing target that is neither a
    // regular file nor a symbolic link is refused with "<target>: not a
    // regular file" (standard output); other failures print
    // "<target>: cannot create: <reason>" on the error stream. False on failure.
    bool open(const std::string& target);
    std::FILE* stream() const { return f_; }
    bool is_open() const { return f_ != nullptr; }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }

    // Flushes and closes the temporary (write errors included): the data are
    // complete on disk but not yet in place. Prints and returns false on failure.
    bool finish();
    // finish() if not done yet, then renames the temporary over the target.
    // On failure prints "<target>: cannot replace: <reason>", removes the
    // temporary and returns false; the target stays as it was.
    bool commit();
    // Closes and removes the temporary; the target stays as it was.
    void discard();

private:
    std::string target_;
    std::string temp_;
    std::FILE* f_ = nullptr;
    bool finished_ = false;
};

// Commits files that belong together in the order given (an ANALYZE pair:
// image first, header last), after every one of them is finished. When any
// of them cannot be finished, none is committed and all are discarded.
bool commit_all(std::initializer_list<OutFile*> files);
