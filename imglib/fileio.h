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
// carries the process number in a hidden name, and its run holds a lock
// (flock) on it while it may still use it. A run killed outright (SIGKILL)
// leaves them behind; a later run that makes a temporary for the same name
// removes those nobody holds locked. The lock, not the process number, tells
// whether the owner lives: a number means nothing to a run in another process
// namespace (a container, whose killed first process is "1" outside too).
// Only where the file system has no such locks is the number tested.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace fileio_detail {
struct TempNode;
}

// Opens descriptors 0, 1 and 2 on /dev/null where they are closed, so that a
// file opened later can never take their place. Called first in main().
void safe_std_fds();

// Opens an input for reading without blocking on FIFOs or devices. It must be
// a regular file (a symbolic link to one counts). For anything else the
// message "<name>: not a regular file" is printed, errno is EINVAL and -1
// returned; when the file cannot be opened at all nothing is printed and errno
// tells why, so the caller prints its own message. Where refusal is given,
// the message is appended there instead of printed.
int open_input(const std::string& path, std::string* refusal = nullptr);
// A name holding a zero byte cannot be opened (errno EINVAL), since the
// system would read it only up to that byte and so take another file.
// The same as a stream (mode "rb" or "r").
std::FILE* fopen_input(const std::string& path, const char* mode = "rb", std::string* refusal = nullptr);
// The error of an input that open_input (given refusal) could not open: the
// input check's refusal ("<path>: not a regular file") where it made one,
// else "<path>: <what>: <the system's reason for errno>". For library readers,
// which hand their errors back instead of printing them.
Error input_error(const std::string& path, std::string refusal, const char* what);
// The whole text of a small file the suite keeps beside its outputs (a
// journal, a record), read through the input checks; refused beyond most
// bytes ("<path>: too large for <what>").
Result<std::string> read_small_text(const std::string& path, std::size_t most, const char* what);
// The lines of such a text, each written whole: a last line without its line
// end ("<source>: line N: cut short (no line end)") or no line at all
// ("<source>: empty") is refused, since the writer was cut.
Result<std::vector<std::string>> whole_lines(const std::string& text, const std::string& source);
// "<source>: line N: ", the head of a refusal of line N (from 1).
std::string line_context(const std::string& source, std::size_t line_no);

// An input read by position: opened through open_input, with the size it had
// then. Each InputFile opens its own, unless an InputHold lives. refusal as
// for open_input.
class InputFile {
public:
    explicit InputFile(const std::string& path, std::string* refusal = nullptr);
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

    // The whole text into the open temporary, then finish(): an error naming
    // the target when either fails.
    Status write_text(const std::string& text);

private:
    friend class FileSet;
    // The target checks of open(); false after their message.
    bool check_target(const std::string& target, unsigned& mode);
    // Creates temp itself (exclusively) for target: a file of a FileSet.
    bool open_as(const std::string& target, const std::string& temp);
    // Takes the temporary's descriptor as the stream, with the target's mode;
    // false (the temporary gone) after its message.
    bool adopt(int fd, const std::string& temp, fileio_detail::TempNode* node, unsigned mode);

    std::string target_;
    std::string temp_;
    std::FILE* f_ = nullptr;
    bool finished_ = false;
    fileio_detail::TempNode* node_ = nullptr; // the temporary's cleanup entry
};

// Commits files that belong together in the order given (an ANALYZE pair:
// image first, header last), after every one of them is finished. When any
// of them cannot be finished, none is committed and all are discarded.
// Commits into one directory (the first file's) are serialised between
// processes by a lock, and a stop signal that arrives during the renames
// is acted on after them: a pair is put in place whole. A reader may still
// see the moment between the renames.
bool commit_all(std::initializer_list<OutFile*> files);

// The entries of a directory ("" is the current one) but "." and "..", read
// in one pass; false with errno set when it cannot be read.
bool list_dir(const std::string& dir, std::vector<std::string>& names);

// Files put in place as one set: a study's frames and side files, an image
// and its sidecar. Every file is written under a temporary name in a private
// work directory ".<key>.set.<pid>.XXXXXX" beside the targets, which the run
// holds locked. commit() then, under the directory lock of commit_all and
// with the stop signals held:
//  1. runs the caller's check on the directory as it is then (which may
//     refuse, or name files to remove with the set);
//  2. writes the set's journal "commit" into the work directory (the files
//     it puts in place and those it removes, ended by "end"); the journal's
//     rename into its name is the point from which the set goes in whole;
//  3. renames every file into place, removes the files named for removal,
//     then the journal and the work directory.
// A run killed before step 2 leaves only its work directory, which the next
// run removes; one killed after it leaves the journal, by which the next
// run (recover(), under the same lock) puts the rest in place. A stop signal
// on the way is acted on once the set is in place. The time taken grows with
// the number of files, never with its square: the directory is read once
// per set.
class FileSet {
public:
    // key: the targets' directory and a name that stands for the set
    // ("dir/s01F"); the work directory is named after it.
    explicit FileSet(std::string key);
    ~FileSet();
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // Finishes the sets of this key that runs now ended left with their
    // journal, and removes those left without one. It tells on standard
    // output of each set it finishes. An error (a damaged journal, a file
    // that cannot be moved) leaves that set as it is.
    Status recover();
    // Makes the work directory. An error after which nothing was made.
    Status open();
    // A file of the set that becomes target (in the key's directory),
    // checked and refused as OutFile::open does (with its messages); nullptr
    // on failure.
    OutFile* add(const std::string& target);
    // The name of a file in the work directory that a writer of its own
    // creates (through an OutFile of its own) and that commit() puts in
    // place as target; the file is removed with the set if it does not go in.
    // "" after a message when target is not in the key's directory.
    std::string place(const std::string& target);
    // A file in the key's directory (its name without directory) that the
    // commit removes, as part of the set.
    void remove(const std::string& name);

    // The check of step 1, given the entries of the key's directory.
    using Check = std::function<Status(const std::vector<std::string>& entries, FileSet& set)>;
    // Puts the set in place as above. On an error before step 2 nothing is
    // changed and the set is discarded; after it, what is left goes in with
    // the next run's recover().
    Status commit(const Check& check = {});
    // Runs check as commit() would (under the directory lock, on the
    // directory's entries), without writing anything: to refuse a set
    // before its files are written. Removals it names are kept for commit().
    Status inspect(const Check& check);
    // Removes the set's files and work directory; the targets stay as they were.
    void discard();

    const std::string& work_dir() const { return work_; }
    // The name part of a path.
    static std::string name_of(const std::string& path);

private:
    struct Entry {
        std::string name; // in the key's directory
        std::unique_ptr<OutFile> out; // null for a placed file
        fileio_detail::TempNode* node = nullptr; // a placed file's cleanup entry
        unsigned mode = 0;                        // a placed file's permissions (its target's, if any)
    };
    std::string dir_, key_, work_;
    std::vector<Entry> files_;
    std::vector<std::string> removals_;
    fileio_detail::TempNode* work_node_ = nullptr;
    bool in_dir(const std::string& target, std::string& name) const;
};

// The reading of a set's journal: the files put in place and those removed,
// in order. An error names the journal and the line at fault (a line that
// is not "put NAME" or "remove NAME", a name holding a separator, no "end",
// anything after it).
struct SetJournal {
    std::vector<std::string> put, removed;
};
Result<SetJournal> parse_set_journal(const std::string& text, const std::string& source);
std::string set_journal_text(const SetJournal& j);
