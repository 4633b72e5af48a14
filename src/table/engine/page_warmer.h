// Fresh memory that one thread is about to fill, faulted in ahead of it by
// other threads. The first write to each page of fresh memory stops the writer
// for a page fault (about 1.5 microseconds a page on the machines we measure,
// a fifth of the time it takes to make the Python floats that fill that page of
// a list); a thread with time to spare can take those faults instead.
//
// Faulting in writes nothing (Linux's MADV_POPULATE_WRITE): it may run while
// the owner writes to the same pages, and the owner's data stays as it is. The
// memory must stay mapped while it may be faulted in, so the owner withdraws a
// range before it frees it. Where the system cannot fault in memory this way
// (another system, a kernel older than 5.14), nothing is done and the owner
// takes its faults itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varnel {

class PageWarmer {
public:
    // Threads beyond this many that warm at the same moment find nothing to do.
    static constexpr std::size_t kMostWarmingThreads = 16;

    PageWarmer();
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // Asks for the pages of [first, first + bytes) to be faulted in, from the
    // first on. The memory stays mapped until withdrawn.
    void add(const void* first, std::size_t bytes);

    // Forgets every range that shares a page with [first, first + bytes), and
    // waits while another thread is faulting in a piece of one. Afterwards the
    // memory may be freed.
    void withdraw(const void* first, std::size_t bytes);

    // Faults in `bytes` of the ranges asked for, a piece from the front of
    // each in turn, so that ranges filled side by side are warmed side by
    // side. Pages already resident at the front of a range (filled by the
    // owner, who got there first) are passed over and count for nothing.
    // Pieces are whole pages: what one call warms beyond its budget (less
    // than a page) is taken off the next, so that the calls together warm what
    // they were asked. Returns the bytes faulted in; 0 when there was nothing
    // to do. For the threads that help.
    std::size_t warm(std::size_t bytes);

    // Bytes asked for and not faulted in (or passed over) yet.
    std::size_t pending() const;

private:
    struct Pages {
        std::uintptr_t first;  // page aligned
        std::uintptr_t end;    // page aligned, after first
    };
    static bool overlap(const Pages& a, const Pages& b) { return a.first < b.end && b.first < a.end; }
    bool busy_with(const Pages& pages) const;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Pages> pending_;
    std::vector<Pages> busy_;  // being faulted in, outside the lock
    std::size_t next_ = 0;     // the range to take a piece from next
    std::size_t ahead_ = 0;    // warmed beyond the budgets so far
    bool unsupported_ = false;
};

}  // namespace varnel
