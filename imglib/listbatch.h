// List batches: a ".lst" name in place of a study name runs the program once
// per entry of the list.
#pragma once

#include <climits>
#include <cstdio>
#include <optional>
#include <string>

// Runs the program once per entry of the first ".lst" argument. The program
// then ends with the status returned: 0 when every run ended with status 0,
// 1 when a run failed (after a line "do_lst: failed: <entry> (status N)" per
// failed run and the line "do_lst: N of M runs failed"). Nothing is returned
// when there is no list argument or no run was started: the program goes on.
// A batch whose lstoutput.txt cannot be created stops before its next run
// with a fatal stop (a SuiteError, status -1). SIGINT, SIGTERM and SIGHUP are
// passed on to the run in progress; the batch waits for it and then ends by
// the signal, starting no further run.
std::optional<int> do_lst(int argc, char** argv);

// Reads the entries of one list file, words separated by white space. The
// file is opened at the first call and closed at its end.
class ListReader {
public:
    explicit ListReader(std::string path) : path_(std::move(path)) {}
    ~ListReader();
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    // Longest entry taken; longer ones are reported and skipped, and so are
    // entries holding a zero byte (a run would get only the part before it).
    static constexpr std::size_t max_entry = PATH_MAX;

    // Next entry: 1, or -1 at the end of the list or when it cannot be read
    // ("nxt_arg list error" and the system's reason on stderr). The list must
    // be a regular file.
    int next(std::string& word);

private:
    void close();

    std::string path_;
    std::FILE* file_ = nullptr;
    int calls_ = 0;
};

// Next entry of the list file: 1, or -1 at its end or when it cannot be
// opened. Successive calls walk one list; after -1 the next call starts anew.
int nxt_arg(const char* list_path, std::string& word);
