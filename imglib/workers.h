// Plane workers: the items of a plane loop on several threads, with each
// item's console text and results taken in the loop's own order.
//
// Every worker thread takes a copy of the per-thread records registered in
// carry.h from the thread that starts the loop, so the readers run on it as
// they do on a program's main thread. What an item prints through con_printf or sys_err is kept and
// printed when its turn comes; a fatal stop inside an item ends the loop in
// that order too.
#pragma once

#include <functional>
#include <string>

// printf-style console text: printed at once, or on a plane worker kept with
// its item and printed when the item's turn comes.
int con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Error-stream text, kept the same way; stdout is flushed before it so that
// the console keeps its order of lines.
void con_err(const std::string& text);
// True on a worker thread of run_ordered, where a fatal stop is carried to
// the thread that runs the loop instead of ending the program at once.
bool on_worker();

// Thrown by fatal() on a worker thread; run_ordered throws it as a fatal stop
// with msg (a SuiteError) once the items before it are printed.
struct FatalStop {
    std::string msg;
};

// The processors this process may run on (at least 1).
int worker_count();

// Runs work(i, w) for the items i = 0..count-1 on up to `threads` threads
// (w, from 0, tells which thread, for per-thread scratch), and commit(i, w)
// in the order of i, each on the thread that ran work(i, w) and after the
// text that it printed. commit runs one at a time and prints directly. A
// fatal stop or a SuiteError in work or commit prints the text of every item
// up to it, then is thrown as a SuiteError on the calling thread, as is a
// failed write of the console. When all items are done, the calling thread
// takes the carried records that the last item left. One thread (or one item) runs
// everything on the calling thread, printing as it goes.
void run_ordered(int count, int threads, const std::function<void(int item, int worker)>& work,
                 const std::function<void(int item, int worker)>& commit);
