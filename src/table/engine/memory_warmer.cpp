/*
 * Keeps page-aligned ranges, at most one for each owner, and faults them in piece by piece from
 * the front of the list, holding one mutex across both list changes and the madvise call.
 */
#include "table/engine/memory_warmer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace varnel {
namespace {

std::uintptr_t page_size() {
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void MemoryWarmer::warm(const void* owner, void* begin, std::size_t bytes) {
    // Whole pages only: the partial ones at either end are left to the writer.
    const std::uintptr_t page = page_size();
    // The start rounds up and the end down: with 4096-byte pages, 10000 bytes at address 5000 give
    // 8192 to 12288, one page.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
    const std::lock_guard<std::mutex> lock(mutex_);
    // Runs even when the new range holds no whole page, so the owner's old request is gone either
    // way.
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                                 [owner](const Range& range) { return range.owner == owner; }),
                  ranges_.end());
    if (first < last && !unsupported_)
        ranges_.push_back({owner, reinterpret_cast<char*>(first), reinterpret_cast<char*>(last)});
}

void MemoryWarmer::forget(const void* owner) {
    // Blocks while warm_some is inside madvise, which it calls under this mutex.
    const std::lock_guard<std::mutex> lock(mutex_);
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                                 [owner](const Range& range) { return range.owner == owner; }),
                  ranges_.end());
}

bool MemoryWarmer::warm_some() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ranges_.empty()) return false;
    Range& range = ranges_.front();
    const std::size_t bytes =
        std::min<std::size_t>(kPieceBytes, static_cast<std::size_t>(range.end - range.next));
    if (::madvise(range.next, bytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        // A kernel without it (before Linux 5.14): the writers fault as usual.
        unsupported_ = true;
        ranges_.clear();
        return false;
    }
    // Other madvise errors also reach this step: the piece is passed over without a retry, and its
    // unpopulated pages fault at first write.
    range.next += bytes;
    if (range.next == range.end) ranges_.erase(ranges_.begin());
    return true;
}

}  // namespace varnel
