#include "table/engine/warming/page_warmer.h"

#include <algorithm>
#include <cerrno>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Older C libraries (the wheel's glibc 2.17 among them) lack the name; the
// kernel's number is fixed.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace varnel {
namespace {

std::uintptr_t page_bytes() {
#if defined(__linux__)
    static const std::uintptr_t bytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return bytes;
#else
    return 4096;
#endif
}

enum class Populated { kDone, kFailed, kUnsupported };

Populated populate(std::uintptr_t first, std::uintptr_t end) {
#if defined(__linux__)
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0)
        return Populated::kDone;
    return errno == EINVAL ? Populated::kUnsupported : Populated::kFailed;
#else
    (void)first, (void)end;
    return Populated::kUnsupported;
#endif
}

// The first page from `first` on, before `end`, that is not resident: pages
// the owner has filled already need no warming, and a warming that fell behind
// the owner moves past them for nothing. Looks at up to kLookPages at a time.
constexpr std::size_t kLookPages = 64;

std::uintptr_t first_absent_page(std::uintptr_t first, std::uintptr_t end, std::uintptr_t page) {
#if defined(__linux__)
    unsigned char resident[kLookPages];
    while (first < end) {
        const std::uintptr_t look = std::min<std::uintptr_t>(end - first, kLookPages * page);
        if (mincore(reinterpret_cast<void*>(first), look, resident) != 0) return first;
        const std::size_t pages = look / page;
        std::size_t i = 0;
        while (i < pages && (resident[i] & 1) != 0) ++i;
        first += i * page;
        if (i < pages) return first;
    }
    return first;
#else
    (void)page;
    return first < end ? first : end;
#endif
}

}  // namespace

PageWarmer::PageWarmer() { busy_.reserve(kMostWarmingThreads); }

void PageWarmer::set_place(std::size_t at, Range range) {
    active_[at] = range;
    entries_[range].place = at;
}

void PageWarmer::finish(Range range) {
    std::size_t hole = entries_[range].place;
    if (hole < next_) {
        // The hole is among the ranges that had their turn this round: the
        // last of them fills it, and the hole moves to where that one was,
        // where the turns go on.
        --next_;
        set_place(hole, active_[next_]);
        hole = next_;
    }
    // The last range, whose turn this round is still to come, fills the
    // hole, which is at next_ or after it: its turn comes there.
    const std::size_t last = active_.size() - 1;
    if (hole != last) set_place(hole, active_[last]);
    active_.pop_back();
    entries_[range].place = kDone;
}

PageWarmer::Range PageWarmer::add(const void* first, std::size_t bytes) {
    if (bytes == 0) return kNoRange;
    const std::uintptr_t page = page_bytes();
    const auto start = reinterpret_cast<std::uintptr_t>(first);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (unsupported_) return kNoRange;
    Range range = free_;
    try {
        if (range == kNoRange) {
            entries_.emplace_back();
            range = entries_.size() - 1;
        } else {
            free_ = entries_[range].next_free;
        }
        active_.push_back(range);
    } catch (const std::bad_alloc&) {
        // Left to the owner's own writes, as on a system that cannot warm.
        if (range != kNoRange) {
            entries_[range].next_free = free_;
            free_ = range;
        }
        return kNoRange;
    }
    Entry& entry = entries_[range];
    entry.first = start & ~(page - 1);
    entry.end = (start + bytes + page - 1) & ~(page - 1);
    entry.place = active_.size() - 1;
    return range;
}

bool PageWarmer::busy_with(Range range) const {
    return std::any_of(busy_.begin(), busy_.end(), [range](const Busy& busy) { return busy.range == range; });
}

void PageWarmer::withdraw(Range range) {
    if (range == kNoRange) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (entries_[range].place != kDone) finish(range);
    // Only pieces of this range may be under way in its pages that are not
    // shared with another range: those pieces alone are waited for.
    idle_.wait(lock, [this, range] { return !busy_with(range); });
    entries_[range].next_free = free_;
    free_ = range;
}

std::size_t PageWarmer::warm(std::size_t bytes) {
    const std::uintptr_t page = page_bytes();
    // Whole pages, also where a page is larger than kPieceBytes.
    const std::uintptr_t piece = (std::uintptr_t{kPieceBytes} + page - 1) & ~(page - 1);
    std::size_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // What earlier calls warmed beyond their budget (less than a page) counts
    // against this one: over many calls the warming adds up to what was asked.
    const std::size_t owed = std::min(bytes, ahead_);
    ahead_ -= owed;
    bytes -= owed;
    // busy_ has room for every piece that may be under way (see the
    // constructor): a helping thread allocates nothing here.
    while (done < bytes && !active_.empty() && busy_.size() < busy_.capacity()) {
        // A piece from the front of each range in turn, past the pages that
        // are resident already.
        if (next_ >= active_.size()) next_ = 0;
        const Range range = active_[next_];
        Entry& asked = entries_[range];
        asked.first = first_absent_page(asked.first, asked.end, page);
        if (asked.first == asked.end) {
            finish(range);  // next_ names the one that took its place, if any
            continue;
        }
        // The last piece only as large as what is left of the budget, rounded
        // up to a page (the excess is carried, see above).
        const std::uintptr_t left = (static_cast<std::uintptr_t>(bytes - done) + page - 1) & ~(page - 1);
        const std::uintptr_t first = asked.first;
        const std::uintptr_t end = std::min({asked.end, first + piece, first + left});
        asked.first = end;
        if (asked.first == asked.end)
            finish(range);  // next_ names the one that took its place, if any
        else
            ++next_;
        // The range stays named by its handle until its withdrawal, which
        // waits for this piece: the handle is not given out again meanwhile.
        busy_.push_back(Busy{range, first});
        lock.unlock();
        const Populated result = populate(first, end);
        lock.lock();
        const auto mine = std::find_if(busy_.begin(), busy_.end(), [range, first](const Busy& busy) {
            return busy.range == range && busy.first == first;
        });
        *mine = busy_.back();
        busy_.pop_back();
        idle_.notify_all();
        if (result == Populated::kUnsupported) {
            // Nothing more is warmed; the handles stay the owner's until it
            // withdraws them.
            unsupported_ = true;
            for (const Range each : active_) entries_[each].place = kDone;
            active_.clear();
            break;
        }
        // A piece that failed (no memory, say) is left to the owner's own writes.
        done += end - first;
    }
    if (done > bytes) ahead_ += done - bytes;
    return done;
}

std::size_t PageWarmer::pending() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (const Range range : active_) bytes += entries_[range].end - entries_[range].first;
    return bytes;
}

}  // namespace varnel
