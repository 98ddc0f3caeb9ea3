// Safe file handling shared by every program: standard descriptors that a data
// file can never take over, inputs that must be regular files, and outputs
// that replace their target only once they are complete.
//
// Guarantees of an output written through OutFile:
// - the data go to a temporary created exclusively beside the target (a hidden
//   ".<name>.<pid>.XXXXXX"), so no existing file is opened, truncated or
//   followed through a symbolic link;
// - an existing target the caller may not write is refused, and a replaced
//   file keeps its permissions;
// - commit() flushes, closes and renames the temporary over the target in one
//   step: readers see either the old file or the complete new one, and a
//   target that is a symbolic link is replaced, never its destination;
// - until then the target is untouched; a temporary not committed is removed
//   when its OutFile is discarded or destroyed, when the program exits (fatal
//   stops included) and on SIGINT, SIGTERM and SIGHUP.
//
// Every temporary made here (OutFile's, scratch files, work directories)
// carries the process number in a hidden name. A run killed outright
// (SIGKILL) leaves them behind; a later run that makes a temporary for the
// same name removes those whose process no longer exists.
#pragma once

#include <cstddef>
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
// A name holding a zero byte cannot be opened (errno EINVAL), since the
// system would read it only up to that byte and so take another file.
// The same as a stream (mode "rb" or "r").
std::FILE* fopen_input(const std::string& path, const char* mode = "rb");

// An input read by position: opened through open_input, with the size it had
// then. Each InputFile opens its own, unless an InputHold lives.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False, with errno set as open_input leaves it, when it could not be opened.
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    long long size() const { return size_; }
    // Reads up to n bytes at offset, resuming after partial reads and
    // interrupted calls: the count read (short at the end), or -1 with errno.
    long long read_at(long long offset, void* buf, std::size_t n) const;
    // read_at(0, buf, n) for a file's leading record (a header): of a held
    // input it is read once and kept.
    long long read_head(void* buf, std::size_t n) const;

    struct Held;

private:
    int fd_ = -1;
    long long size_ = 0;
    Held* held_ = nullptr;
};
// While it lives, a run that reads the same inputs again and again (every
// frame's header, and its image plane after plane) opens and checks each one
// once: InputFile keeps it open and shares it between threads. It closes them
// when it ends, so that the next study of a batch sees its files as they are
// then. One at a time, made and ended where no other thread reads.
class InputHold {
public:
    InputHold();
    ~InputHold();
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;
};

// True when a name holds a zero byte (typed into an answer or a list): the
// system would take only the part before it, some other file's name.
inline bool has_zero_byte(const std::string& name) { return name.find('\0') != std::string::npos; }

// Path registry of the exit and signal cleanup: a tracked file is removed
// (a tracked directory removed when empty) if the program ends before the
// path is released. For scratch files and private work directories.
void track_temp(const std::string& path, bool is_dir = false);
void release_temp(const std::string& path);
// Creates path exclusively (an existing file is never opened) for reading and
// writing, tracked as above from the moment it exists; nullptr with errno set
// when it cannot. For scratch files with a name of their own: the caller
// closes, removes and releases it. The file also has a hidden name
// ".<name>.<pid>.XXXXXX" (a second link), which release_temp removes; by it
// a later run knows the file for a killed run's leftover.
std::FILE* create_temp(const std::string& path);

// Creates a scratch file exclusively, never opening an existing file: path
// itself when it is free, else the first free of "<stem><sep>1<ext>",
// "<stem><sep>2<ext>", ... (the number goes before the last component's
// suffix). path is set to the name used. Leftovers of killed runs under these
// names go first (see create_temp); a file of the user's is never touched.
// The file is opened "w+b" and tracked for removal at exit; release_temp it
// once it is removed. nullptr, with errno set, when no such file can be
// created.
std::FILE* create_scratch(std::string& path, const std::string& sep = "");

// Creates a private work directory ".<name>.<pid>.XXXXXX" (name may hold a
// directory part), tracked for removal when empty; work directories of the
// same name left by killed runs are removed first, with their contents.
// Returns its path, or "" with errno set.
std::string create_work_dir(const std::string& name);

// True unless the caller is denied writing the existing file path.
bool may_write(const std::string& path);

// One output file written through a temporary and renamed into place.
class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Creates the temporary for target. An existing target that is neither a
    // regular file nor a symbolic link is refused with "<target>: not a
    // regular file", one the caller may not write with "<target>:
    // write-protected, not replaced" (both on standard output); other
    // failures print
    // "<target>: cannot create: <reason>" on the error stream (a target holding
    // a zero byte: "Invalid argument"). False on failure.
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
// Commits into one directory (the first file's) are serialised between
// processes by a lock, and a stop signal that arrives during the renames
// is acted on after them: a pair is put in place whole. A reader may still
// see the moment between the renames.
bool commit_all(std::initializer_list<OutFile*> files);
