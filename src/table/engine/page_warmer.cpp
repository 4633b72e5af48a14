#include "table/engine/page_warmer.h"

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

// Faulted in at a time, outside the lock: a few microseconds, so that
// withdraw never waits long, and small enough that ranges filled side by side
// are warmed nearly evenly.
constexpr std::uintptr_t kPieceBytes = std::uintptr_t{32} << 10;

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

void PageWarmer::add(const void* first, std::size_t bytes) {
    if (bytes == 0) return;
    const std::uintptr_t page = page_bytes();
    const auto start = reinterpret_cast<std::uintptr_t>(first);
    const Pages pages{start & ~(page - 1), (start + bytes + page - 1) & ~(page - 1)};
    const std::lock_guard<std::mutex> lock(mutex_);
    if (unsupported_) return;
    try {
        pending_.push_back(pages);
    } catch (const std::bad_alloc&) {
        // Left to the owner's own writes, as on a system that cannot warm.
    }
}

bool PageWarmer::busy_with(const Pages& pages) const {
    return std::any_of(busy_.begin(), busy_.end(),
                       [&pages](const Pages& busy) { return overlap(busy, pages); });
}

void PageWarmer::withdraw(const void* first, std::size_t bytes) {
    const std::uintptr_t page = page_bytes();
    const auto start = reinterpret_cast<std::uintptr_t>(first);
    // An empty range still names the page it starts in.
    const Pages pages{start & ~(page - 1),
                      ((start + bytes + page - 1) & ~(page - 1)) + (bytes == 0 ? page : 0)};
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&pages](const Pages& asked) { return overlap(asked, pages); }),
                   pending_.end());
    idle_.wait(lock, [this, &pages] { return !busy_with(pages); });
}

std::size_t PageWarmer::warm(std::size_t bytes) {
    const std::uintptr_t page = page_bytes();
    std::size_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // What earlier calls warmed beyond their budget (less than a page) counts
    // against this one: over many calls the warming adds up to what was asked.
    const std::size_t owed = std::min(bytes, ahead_);
    ahead_ -= owed;
    bytes -= owed;
    // busy_ has room for every piece that may be under way (see the
    // constructor): a helping thread allocates nothing here.
    while (done < bytes && !pending_.empty() && busy_.size() < busy_.capacity()) {
        // A piece from the front of each range in turn, past the pages that
        // are resident already.
        if (next_ >= pending_.size()) next_ = 0;
        Pages& asked = pending_[next_];
        asked.first = first_absent_page(asked.first, asked.end, page);
        if (asked.first == asked.end) {
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(next_));
            continue;
        }
        // The last piece only as large as what is left of the budget, rounded
        // up to a page (the excess is carried, see above).
        const std::uintptr_t left = (static_cast<std::uintptr_t>(bytes - done) + page - 1) & ~(page - 1);
        const Pages piece{asked.first, std::min({asked.end, asked.first + kPieceBytes, asked.first + left})};
        asked.first = piece.end;
        if (asked.first == asked.end)
            pending_.erase(pending_.begin() +
                           static_cast<std::ptrdiff_t>(next_));  // next_ names the next one
        else
            ++next_;
        busy_.push_back(piece);
        lock.unlock();
        const Populated result = populate(piece.first, piece.end);
        lock.lock();
        busy_.erase(std::find_if(busy_.begin(), busy_.end(), [&piece](const Pages& busy) {
            return busy.first == piece.first && busy.end == piece.end;
        }));
        idle_.notify_all();
        if (result == Populated::kUnsupported) {
            unsupported_ = true;
            pending_.clear();
            break;
        }
        // A piece that failed (no memory, say) is left to the owner's own writes.
        done += piece.end - piece.first;
    }
    if (done > bytes) ahead_ += done - bytes;
    return done;
}

std::size_t PageWarmer::pending() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (const Pages& asked : pending_) bytes += asked.end - asked.first;
    return bytes;
}

}  // namespace varnel
