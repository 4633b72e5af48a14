// Faults in memory ahead of its first writes, on a thread that would otherwise
// wait. A fresh page costs its first writer a page fault (the kernel clears and
// maps it, microseconds each); a load's consumer writes every page of its
// columns and lists once, so a worker that is ahead of the consumer takes those
// faults instead (madvise MADV_POPULATE_WRITE: the pages are mapped, their
// contents left alone, so the consumer may write the same pages meanwhile).
//
// Only memory that its owner will write soon is warmed, so the resident memory
// is what the load would reach anyway.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace varnel {

class MemoryWarmer {
public:
    // Pages faulted in by one call of warm_some at most: a short hold of the lock.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    MemoryWarmer() { ranges_.reserve(16); }

    // Asks for [begin, begin + bytes) to be faulted in; replaces what `owner`
    // asked before.
    void warm(const void* owner, void* begin, std::size_t bytes);
    // Drops what `owner` asked for, once no page of it is being faulted in:
    // call it before the memory is freed.
    void forget(const void* owner);
    // Faults in one piece of a range asked for; false when none is left (or
    // the system cannot do it).
    bool warm_some();

private:
    struct Range {
        const void* owner;
        char* next;
        char* end;
    };

    std::mutex mutex_;  // held while a piece is faulted in
    std::vector<Range> ranges_;
    bool unsupported_ = false;
};

}  // namespace varnel
