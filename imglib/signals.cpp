// Holding the stop signals back.
#include "signals.h"

sigset_t stop_set(std::initializer_list<int> extra)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals) sigaddset(&set, sig);
    for (int sig : extra) sigaddset(&set, sig);
    return set;
}

StopSignalHold::StopSignalHold(std::initializer_list<int> extra)
{
    const sigset_t set = stop_set(extra);
    // SIG_BLOCK adds the set to the thread's mask and saves the mask before, which the destructor
    // restores whole rather than unblocking the set.
    sigprocmask(SIG_BLOCK, &set, &old_);
}

StopSignalHold::~StopSignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
