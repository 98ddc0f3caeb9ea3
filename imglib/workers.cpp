// Plane workers: items on several threads, printed and committed in order.
#include "workers.h"

#include "carry.h"
#include "console_out.h"
#include "error.h"

#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

int worker_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void run_ordered(int count, int threads, const std::function<void(int, int)>& work,
                 const std::function<void(int, int)>& commit)
{
    if (threads > count) threads = count;
    // A failed write of the console (a closed pipe, a full disk) stops the
    // loop after the item that met it, as a fatal stop would.
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) {
            work(i, 0);
            commit(i, 0);
            if (std::ferror(stdout)) throw stop_error("");
        }
        return;
    }

    const CarriedState start = CarriedState::capture();
    CarriedState last = start;
    std::mutex m;
    std::condition_variable turn_done;
    int next = 0;     // next item to take
    int turn = 0;     // next item to print and commit
    bool stopped = false;
    SuiteError stop;

    auto worker = [&](int w) {
        start.put();
        KeptText text;
        for (;;) {
            int i = 0;
            {
                std::lock_guard<std::mutex> lk(m);
                if (stopped || next >= count) break;
                i = next++;
            }
            bool failed = false;
            SuiteError err = stop_error("");
            keep_console_text(&text);
            try {
                work(i, w);
            } catch (const SuiteError& e) {
                failed = true;
                err = e;
            } catch (const std::bad_alloc&) {
                con_printf("malloc NO FREE SPACE\n");
                failed = true;
            }
            keep_console_text(nullptr);

            {
                std::unique_lock<std::mutex> lk(m);
                turn_done.wait(lk, [&] { return stopped || turn == i; });
                if (stopped) break;
            }
            // This item's turn: nothing else prints or commits until it passes.
            text.print();
            if (!failed) {
                try {
                    commit(i, w);
                } catch (const SuiteError& e) {
                    failed = true;
                    err = e;
                }
            }
            if (!failed && std::ferror(stdout)) failed = true;
            if (!failed && i == count - 1) last = CarriedState::capture();
            std::lock_guard<std::mutex> lk(m);
            if (failed) {
                stopped = true;
                stop = err;
            }
            ++turn;
            turn_done.notify_all();
        }
    };

    std::vector<std::thread> pool;
    try {
        for (int w = 0; w < threads; ++w) pool.emplace_back(worker, w);
    } catch (const std::system_error&) {
        // Fewer threads than asked: those started take every item.
        if (pool.empty()) {
            for (int i = 0; i < count; ++i) {
                work(i, 0);
                commit(i, 0);
            }
            return;
        }
    }
    for (std::thread& t : pool) t.join();
    std::fflush(stdout);
    if (stopped) throw stop;
    last.put();
}
