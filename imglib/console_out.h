// Console text that may be kept back: printed at once, or, while a plane
// worker (workers.h) runs an item, kept with that item and printed when its
// turn comes. It depends on nothing else of the library, so that readers and
// file handling can print through it without depending on the worker pool.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// printf-style console text.
int con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Error-stream text; stdout is flushed before it so that the console keeps
// its order of lines.
void con_err(const std::string& text);

// The text one item printed, piece by piece, each for stdout or stderr.
class KeptText {
public:
    void add(bool err, const char* text, std::size_t n);
    // Prints the pieces in their order and forgets them.
    void print();

private:
    std::vector<std::pair<bool, std::string>> pieces_;
};

// While kept is set on a thread, con_printf and con_err of that thread add
// to it instead of printing; nullptr prints at once again.
void keep_console_text(KeptText* kept);

// A system error report: text, ": " when text is not empty, the system's
// description of errno, a line end. For code that hands its reports to its
// caller; sys_err (console.h) prints it.
std::string sys_err_text(const char* text);

// Console text that library code hands to its program instead of printing
// it: a piece of standard output, or of standard error where error is set.
struct ConsoleLine {
    std::string text;
    bool error = false;
};
// Prints the pieces in their order, each on its stream (kept in order on a
// plane worker, as con_printf and con_err keep them).
void print_lines(const std::vector<ConsoleLine>& lines);
