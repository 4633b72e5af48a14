#include "table/engine/warming/arena_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "table/engine/threads/thread_start.h"

namespace varnel {
namespace {

// Every pool ever made, newest first, for the fork handlers (pools are never
// freed, so the list only grows).
std::atomic<ArenaPool*> all_pools{nullptr};
std::once_flag fork_handlers;

// Faults in every page of [first, end) with a write that changes nothing: a
// locked `or` of zero into one byte of each (x86: one write fault a page,
// cheaper than MADV_POPULATE_WRITE, which holds the address space's lock for
// the whole range). ThreadSanitizer sees the plain atomic instead of the
// instruction it builds to.
void fault_in(unsigned char* first, unsigned char* end) noexcept {
    for (unsigned char* at = first; at < end; at += ArenaPool::kTouchStride) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        asm volatile("lock orb $0, %0" : "+m"(*at) : : "memory");
#else
        __atomic_fetch_or(at, static_cast<unsigned char>(0), __ATOMIC_SEQ_CST);
#endif
    }
}

}  // namespace

ArenaPool::ArenaPool(ArenaSource source, std::size_t arena_bytes, std::size_t values_per_arena,
                     std::size_t piece_bytes)
    : source_(source),
      arena_bytes_(arena_bytes),
      values_per_arena_(std::max<std::size_t>(values_per_arena, 1)),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)),
      next_pool_(all_pools.load(std::memory_order_acquire)) {
    std::call_once(fork_handlers,
                   [] { pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child); });
    // One pool at a time is made (the interpreter side makes one, once).
    all_pools.store(this, std::memory_order_release);
}

void* ArenaPool::alloc(std::size_t bytes) noexcept {
    if (bytes == arena_bytes_ && warming_load_.load(std::memory_order_acquire)) {
        made_at_request_.store(made_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        if (!armed_.load(std::memory_order_relaxed)) {
            // The first arena of the load comes from the source; the workers
            // take the next ones from now on.
            armed_.store(true, std::memory_order_relaxed);
        } else if (mutex_.try_lock()) {
            void* arena = nullptr;
            if (ready_count_ != 0 && warming_load_.load(std::memory_order_relaxed)) {
                arena = ready_[ready_first_];
                ready_first_ = (ready_first_ + 1) % kMostStockArenas;
                --ready_count_;
                ++served_;
            }
            mutex_.unlock();
            if (arena != nullptr) return arena;
        }
    }
    return source_.alloc(source_.context, bytes);
}

void ArenaPool::free(void* arena, std::size_t bytes) noexcept { source_.free(source_.context, arena, bytes); }

std::uint64_t ArenaPool::begin_load(std::uint64_t input_bytes, bool workers_warm) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (warming_load_.load(std::memory_order_relaxed)) return 0;
    workers_warm_.store(workers_warm, std::memory_order_relaxed);
    armed_.store(false, std::memory_order_relaxed);
    parsed_.store(0, std::memory_order_relaxed);
    made_.store(0, std::memory_order_relaxed);
    made_at_request_.store(0, std::memory_order_relaxed);
    taken_ = 0;
    served_ = 0;
    refused_ = false;
    // A byte holds at most one value, and an arena values_per_arena_ of them.
    budget_ = input_bytes == 0 ? UINT64_MAX : input_bytes / values_per_arena_ + 1;
    warming_load_.store(true, std::memory_order_release);
    return ++generation_;
}

void ArenaPool::end_load(std::uint64_t ticket) noexcept {
    std::array<void*, kMostStockArenas> leftovers;
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ticket != generation_ || !warming_load_.load(std::memory_order_relaxed)) return;
        warming_load_.store(false, std::memory_order_release);
        ++generation_;
        count = ready_count_;
        for (std::size_t i = 0; i < count; ++i) leftovers[i] = ready_[(ready_first_ + i) % kMostStockArenas];
        ready_count_ = 0;
    }
    for (std::size_t i = 0; i < count; ++i) source_.free(source_.context, leftovers[i], arena_bytes_);
}

std::size_t ArenaPool::wanted() const {
    // At the last request the interpreter had filled every arena it had, and
    // the arena it got holds the next values_per_arena_ floats.
    const std::uint64_t parsed = parsed_.load(std::memory_order_relaxed);
    const std::uint64_t made = made_at_request_.load(std::memory_order_relaxed);
    const std::uint64_t waiting = parsed > made ? parsed - made : 0;
    // Whole arenas only: one left over would add to the peak.
    const std::uint64_t arenas = waiting / values_per_arena_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(arenas == 0 ? 0 : arenas - 1, kMostStockArenas));
}

void ArenaPool::values_parsed(std::size_t values) noexcept {
    parsed_.fetch_add(values, std::memory_order_relaxed);
    if (workers_warm_.load(std::memory_order_relaxed)) warm();
}

void ArenaPool::warm() noexcept {
    if (!armed_.load(std::memory_order_relaxed)) return;
    for (;;) {
        std::uint64_t generation;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!warming_load_.load(std::memory_order_relaxed) || refused_ || taken_ >= budget_ ||
                ready_count_ + in_flight_ >= wanted())
                return;
            ++in_flight_;
            ++taken_;
            generation = generation_;
        }
        void* const arena = source_.alloc(source_.context, arena_bytes_);
        if (arena != nullptr) {
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(arena);
            const std::uintptr_t mask = piece_bytes_ - 1;
            const std::uintptr_t first = (start + mask) & ~mask;
            const std::uintptr_t end = (start + arena_bytes_) & ~mask;
            if (first < end)
                fault_in(reinterpret_cast<unsigned char*>(first), reinterpret_cast<unsigned char*>(end));
        }
        void* give_back = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --in_flight_;
            const bool same_load = generation == generation_ && warming_load_.load(std::memory_order_relaxed);
            if (arena == nullptr) {
                // The system is short of memory: the interpreter's own requests
                // will find out, and this load takes no more.
                if (same_load) refused_ = true;
                return;
            }
            // ready_count_ + in_flight_ stayed below kMostStockArenas while
            // this arena was warming: it has room.
            if (same_load)
                ready_[(ready_first_ + ready_count_++) % kMostStockArenas] = arena;
            else
                give_back = arena;
        }
        if (give_back != nullptr) {
            source_.free(source_.context, give_back, arena_bytes_);
            return;
        }
    }
}

void ArenaPool::values_made(std::size_t values) noexcept {
    made_.fetch_add(values, std::memory_order_relaxed);
}

// The lock is held only for bookkeeping, never across a call out: taking it
// before fork waits for no more than that, and the child finds it consistent.
void ArenaPool::prepare_fork() noexcept {
    for (ArenaPool* pool = all_pools.load(std::memory_order_acquire); pool != nullptr;
         pool = pool->next_pool_)
        pool->mutex_.lock();
}

void ArenaPool::after_fork_in_parent() noexcept {
    for (ArenaPool* pool = all_pools.load(std::memory_order_acquire); pool != nullptr;
         pool = pool->next_pool_)
        pool->mutex_.unlock();
}

// The threads that warmed are gone, and the load belongs to the parent: the
// child keeps the memory as it finds it (mapped, the parent's copy) and
// serves none of it.
void ArenaPool::after_fork_in_child() noexcept {
    for (ArenaPool* pool = all_pools.load(std::memory_order_acquire); pool != nullptr;
         pool = pool->next_pool_) {
        pool->warming_load_.store(false, std::memory_order_relaxed);
        pool->armed_.store(false, std::memory_order_relaxed);
        pool->ready_count_ = 0;
        pool->in_flight_ = 0;
        ++pool->generation_;
        pool->mutex_.unlock();
    }
}

ArenaWarmers::ArenaWarmers(ArenaPool& pool, unsigned count) {
    // Fewer threads than asked (or none): the workers warm all the same.
    try {
        start_threads(threads_, count, [this, &pool] {
            while (!stop_.load(std::memory_order_relaxed)) {
                pool.warm();
                std::this_thread::sleep_for(std::chrono::microseconds(kLookMicroseconds));
            }
        });
    } catch (const std::bad_alloc&) {
    }
}

ArenaWarmers::~ArenaWarmers() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads_) thread.join();
}

}  // namespace varnel
