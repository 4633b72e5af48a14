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
//
// A load asks for a range per column, and a table may have hundreds of
// thousands of columns: ranges are named by handles, and adding, warming a
// piece of, finishing and withdrawing a range each cost the same however many
// ranges there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varnel {

class PageWarmer {
public:
    // Names a range asked for, from add until withdraw.
    using Range = std::size_t;
    // Names no range: nothing to withdraw.
    static constexpr Range kNoRange = SIZE_MAX;

    // Faulted in at a time, outside the lock: a few microseconds, so that
    // withdraw never waits long, and small enough that ranges filled side by
    // side are warmed nearly evenly. Rounded up to whole pages.
    static constexpr std::size_t kPieceBytes = std::size_t{32} << 10;

    // Threads beyond this many that warm at the same moment find nothing to do.
    static constexpr std::size_t kMostWarmingThreads = 16;

    PageWarmer();
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // Asks for the pages of [first, first + bytes) to be faulted in, from the
    // first on. The memory stays mapped until the range is withdrawn; every
    // range returned is withdrawn once, also one warmed whole (its handle is
    // not given out again until then).
    // kNoRange when nothing is to be warmed: no bytes, a system that cannot
    // fault in memory this way, or no memory to note the range in (the owner
    // then takes the faults itself). Constant time (amortized).
    Range add(const void* first, std::size_t bytes);

    // Forgets `range` (kNoRange: does nothing), and waits while another
    // thread is faulting in a piece of it. Afterwards its memory may be freed
    // and a later add may return the same handle. Other ranges are kept, also
    // those that share a page with it: such a page may still be faulted in
    // for them, which is harmless, since they keep it mapped. Constant time,
    // waiting aside.
    void withdraw(Range range);

    // Faults in `bytes` of the ranges asked for, a piece from the front of
    // each in turn, so that ranges filled side by side are warmed side by
    // side. Pages already resident at the front of a range (filled by the
    // owner, who got there first) are passed over and count for nothing.
    // Pieces are whole pages: what one call warms beyond its budget (less
    // than a page) is taken off the next, so that the calls together warm what
    // they were asked. Returns the bytes faulted in; 0 when there was nothing
    // to do. For the threads that help: it allocates nothing, and its work
    // follows the pieces it warms (and the resident pages it passes over),
    // not the number of ranges.
    std::size_t warm(std::size_t bytes);

    // Bytes asked for and not faulted in (or passed over) yet, of the ranges
    // not withdrawn. Goes through every range: for checks.
    std::size_t pending() const;

private:
    // What `Entry::place` holds for a range with nothing left to warm.
    static constexpr std::size_t kDone = SIZE_MAX;

    // A range asked for, or a free handle.
    struct Entry {
        std::uintptr_t first = 0;    // page aligned: the next page to warm
        std::uintptr_t end = 0;      // page aligned, after first while there are pages left
        std::size_t place = kDone;   // in active_, or kDone
        Range next_free = kNoRange;  // of a free handle: the next free one
    };
    // A piece being faulted in, outside the lock.
    struct Busy {
        Range range;
        std::uintptr_t first;
    };

    bool busy_with(Range range) const;
    // Takes `range` out of active_, keeping the turn of the others.
    void finish(Range range);
    void set_place(std::size_t at, Range range);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Entry> entries_;  // by handle
    Range free_ = kNoRange;       // the first free handle, the others linked from it
    std::vector<Range> active_;   // the ranges with pages left to warm, in turn
    std::vector<Busy> busy_;      // at most kMostWarmingThreads, reserved beforehand
    std::size_t next_ = 0;        // the place in active_ to take a piece from next
    std::size_t ahead_ = 0;       // warmed beyond the budgets so far
    bool unsupported_ = false;
};

}  // namespace varnel
