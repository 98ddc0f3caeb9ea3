// The signals that stop a run, and holding them back on a thread while a
// step must not be cut in half.
#pragma once

#include <signal.h>

#include <initializer_list>

// Stop a run: its temporaries are removed (fileio.h), and a list batch passes
// them on to the entry it runs (listbatch.h).
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals and the extra ones as a set.
sigset_t stop_set(std::initializer_list<int> extra = {});

// Blocks the stop signals and the extra ones on this thread while it lives;
// the mask before is put back at its end, where a signal that arrived
// meanwhile is then delivered.
class StopSignalHold {
public:
    explicit StopSignalHold(std::initializer_list<int> extra = {});
    ~StopSignalHold();
    StopSignalHold(const StopSignalHold&) = delete;
    StopSignalHold& operator=(const StopSignalHold&) = delete;

    // The thread's mask before the hold.
    const sigset_t& before() const { return old_; }

private:
    sigset_t old_;
};
