// Per-thread records that a plane worker (workers.h) takes over from the
// thread that starts a loop, and that this thread takes back from the loop's
// last item. Each module that keeps such a record registers it beside its
// definition, so the pool itself knows none of them.
#pragma once

#include <functional>
#include <vector>

// A copy of every registered record of one thread.
class CarriedState {
public:
    // Copies the calling thread's records.
    static CarriedState capture();
    // Puts the copies in place as the calling thread's records.
    void put() const;

private:
    std::vector<std::function<void()>> puts_;
};

// Copies the calling thread's record and returns what puts that copy in
// place on the thread that calls it.
using CaptureRecord = std::function<void()> (*)();
// Adds a record to those carried; returns true, to initialise a namespace-scope
// constant in the record's own source file.
bool carry_record(CaptureRecord capture);

// carry_record for the record that get, a lambda without captures, returns
// on the calling thread: carry_per_thread([]() -> ImHdr& { return imhdr; }).
template <class Get>
bool carry_per_thread(Get)
{
    return carry_record([]() -> std::function<void()> {
        auto copy = Get{}();
        return [copy] { Get{}() = copy; };
    });
}
