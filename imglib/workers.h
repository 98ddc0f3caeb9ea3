// Plane workers: the items of a plane loop on several threads, with each
// item's console text and results taken in the loop's own order.
//
// Every worker thread takes a copy of the per-thread records registered in
// carry.h from the thread that starts the loop, so the readers run on it as
// they do on a program's main thread. What an item prints through con_printf,
// con_err or sys_err (console_out.h) is kept and printed when its turn comes;
// a fatal stop inside an item ends the loop in that order too.
#pragma once

#include <functional>

// The processors this process may run on (at least 1).
int worker_count();

// Runs work(i, w) for the items i = 0..count-1 on up to `threads` threads
// (w, from 0, tells which thread, for per-thread scratch), and commit(i, w)
// in the order of i, each on the thread that ran work(i, w) and after the
// text that it printed. commit runs one at a time and prints directly. A
// SuiteError in work or commit (a fatal stop among them) prints the text of
// every item up to it, then is thrown again on the calling thread; a failed
// write of the console is thrown as a fatal stop. When all items are done, the calling thread
// takes the carried records that the last item left. One thread (or one item) runs
// everything on the calling thread, printing as it goes.
void run_ordered(int count, int threads, const std::function<void(int item, int worker)>& work,
                 const std::function<void(int item, int worker)>& commit);
