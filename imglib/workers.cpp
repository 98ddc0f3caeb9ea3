// Plane workers and the console text they keep until their turn.
#include "workers.h"

#include "carry.h"
#include "console.h"
#include "error.h"

#include <sched.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The text one item printed, piece by piece, each for stdout or stderr.
class KeptText {
public:
    void add(bool err, const char* text, std::size_t n)
    {
        if (pieces_.empty() || pieces_.back().first != err) pieces_.emplace_back(err, std::string());
        pieces_.back().second.append(text, n);
    }
    void print()
    {
        for (const auto& [err, text] : pieces_) {
            if (err) {
                std::fflush(stdout);
                std::fputs(text.c_str(), stderr);
            } else {
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
        }
        pieces_.clear();
    }

private:
    std::vector<std::pair<bool, std::string>> pieces_;
};

// Set on a worker thread while it runs an item.
thread_local KeptText* kept = nullptr;
thread_local bool worker_thread = false;

} // namespace

int con_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = 0;
    if (!kept) {
        n = std::vprintf(fmt, ap);
    } else {
        va_list again;
        va_copy(again, ap);
        char small[256];
        n = std::vsnprintf(small, sizeof small, fmt, ap);
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
            kept->add(false, small, static_cast<std::size_t>(n));
        } else if (n >= 0) {
            std::string big(static_cast<std::size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, again);
            kept->add(false, big.data(), static_cast<std::size_t>(n));
        }
        va_end(again);
    }
    va_end(ap);
    return n;
}

void con_err(const std::string& text)
{
    if (kept) {
        kept->add(true, text.data(), text.size());
        return;
    }
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}

bool on_worker() { return worker_thread; }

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
        worker_thread = true;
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
            kept = &text;
            try {
                work(i, w);
            } catch (const FatalStop& e) {
                failed = true;
                err = stop_error(e.msg);
            } catch (const SuiteError& e) {
                failed = true;
                err = e;
            } catch (const std::bad_alloc&) {
                con_printf("malloc NO FREE SPACE\n");
                failed = true;
            }
            kept = nullptr;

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
                } catch (const FatalStop& e) {
                    failed = true;
                    err = stop_error(e.msg);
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
