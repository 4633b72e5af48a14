// Arenas of the interpreter's small-object allocator taken ahead of a load's
// floats and faulted in on threads with time to spare (the load's workers, or
// threads of their own on CPUs the workers leave idle), so that the thread
// making the floats finds their memory resident. Each fresh arena costs that
// thread a page fault per page otherwise, most of what it spends per float;
// moved to idle cores, the faults cost it nothing. What it buys, and why two
// CPUs go without it: docs/performance.md.
//
// The pool stands between the interpreter and the arena allocator that was in
// place before it (the source): every arena it hands out came from the
// source, at the same size, and every free goes straight back to the source,
// so that memory handed out by either returns to the source with the size it
// was taken at. That also holds for a request of the arena size that is no
// arena (a data stack chunk): it is served alike and goes back alike.
//
// Rules the interpreter side relies on:
// - alloc never waits: it hands out only arenas fully faulted in, which no
//   warming thread holds any more, and it only tries the lock; when nothing
//   is ready (or the lock is taken), the source answers. Requests of any
//   other size, and every request outside a warming load, go to the source.
// - The lock guards the bookkeeping only: no page is touched and no call to
//   the source is made while it is held.
// - Nothing is taken from the source before the first arena-sized request of
//   the load arrives: where the interpreter does not use arenas (its malloc
//   mode, mimalloc), none is taken. What is taken follows the values parsed
//   and not yet made into floats (the parse runs ahead of the floats by the
//   blocks queued for them): the whole arenas they will fill beyond the one
//   last asked for, never more, so that every arena taken is filled and the
//   peak memory stays as it is; at most a stock of kMostStockArenas, and no
//   more than the input can fill. The count starts afresh at each request,
//   when the interpreter has filled every arena it had: arenas that came
//   from the source meanwhile, or hold more or fewer floats than reckoned,
//   leave no error that grows over the load.
//   A source that refuses stops the taking for that load (no error); what
//   is left is given back when the load ends.
// - A pool lives as long as the process (no destructor): the interpreter keeps
//   calling it after any load. A forked child forgets what its parent's pool
//   held and was warming: the child serves nothing from it, and may warm
//   loads of its own.
// Nothing here calls into an interpreter.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

// An allocator of arenas: the interpreter's, as its hook describes it.
struct ArenaSource {
    void* context;
    void* (*alloc)(void* context, std::size_t bytes);
    void (*free)(void* context, void* arena, std::size_t bytes);
};

class ArenaPool {
public:
    // Arenas held ready or being faulted in at most, for one load.
    static constexpr std::size_t kMostStockArenas = 32;
    // Faulted in a byte at a time, at this stride.
    static constexpr std::size_t kTouchStride = 4096;

    // `values_per_arena`: the floats an arena of `arena_bytes` holds. The
    // interpreter uses an arena in pieces of `piece_bytes` (a power of two)
    // aligned to their size: only those are faulted in, since memory left
    // untouched at either end of an unaligned arena adds nothing to the
    // resident set.
    ArenaPool(ArenaSource source, std::size_t arena_bytes, std::size_t values_per_arena,
              std::size_t piece_bytes);
    ArenaPool(const ArenaPool&) = delete;
    ArenaPool& operator=(const ArenaPool&) = delete;
    ~ArenaPool() = delete;  // lives as long as the process: make it with new

    // The interpreter's calls, on any thread, at any time.
    void* alloc(std::size_t bytes) noexcept;
    void free(void* arena, std::size_t bytes) noexcept;

    // Starts the warming of a load that may make a value for each of at most
    // `input_bytes` bytes (0: not known, a pipe or FIFO: then only the stock
    // bounds what is taken). Returns the load's ticket for end_load; 0 when
    // another load warms already (a nested or a concurrent one): this load
    // then warms nothing and calls nothing more here.
    // With `workers_warm` false, values_parsed only counts: threads of their
    // own (ArenaWarmers) call warm, and the workers keep to the parse.
    std::uint64_t begin_load(std::uint64_t input_bytes, bool workers_warm = true) noexcept;
    // Ends the load of `ticket` and gives back what it holds (an arena still
    // being faulted in goes back when its thread is done). Does nothing when
    // that load is over already: in a forked child, whose pool forgot it.
    void end_load(std::uint64_t ticket) noexcept;
    // On a thread with time to spare, after it parsed `values` values: takes
    // and faults in the arenas that the values parsed and not made yet will
    // fill, if any (unless begin_load said otherwise).
    void values_parsed(std::size_t values) noexcept;
    // Takes and faults in those arenas, on a thread that only warms.
    void warm() noexcept;
    // On the thread that makes the floats, before it makes `values` of them.
    void values_made(std::size_t values) noexcept;

private:
    // The checks read the bookkeeping through this (tests/native).
    friend struct ArenaPoolInspection;

    // The arenas wanted ready or warming now; under the lock.
    std::size_t wanted() const;
    static void prepare_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    const ArenaSource source_;
    const std::size_t arena_bytes_;
    const std::size_t values_per_arena_;
    const std::size_t piece_bytes_;
    ArenaPool* const next_pool_;  // every pool, for the fork handlers

    std::atomic<bool> warming_load_{false};  // also read outside the lock
    std::atomic<bool> armed_{false};         // the first arena-sized request came
    std::atomic<bool> workers_warm_{true};
    std::atomic<std::uint64_t> parsed_{0};
    std::atomic<std::uint64_t> made_{0};
    std::atomic<std::uint64_t> made_at_request_{0};  // at the last arena request

    mutable std::mutex mutex_;
    // A ring, served in the order the arenas were taken (the order the
    // interpreter would have mapped them in).
    std::array<void*, kMostStockArenas> ready_{};
    std::size_t ready_first_ = 0;
    std::size_t ready_count_ = 0;
    std::size_t in_flight_ = 0;  // of any load, also of one that ended
    std::uint64_t taken_ = 0;
    std::uint64_t served_ = 0;
    std::uint64_t budget_ = 0;      // arenas this load may take
    std::uint64_t generation_ = 0;  // moved on at each begin, end and fork
    bool refused_ = false;
};

// Threads that only warm arenas for a load, on cores that none of its
// workers use (a load asked for fewer workers than CPUs): they take what the values
// parsed want as the workers do, look again every kLookMicroseconds, and end
// with the load. Made after the pool's begin_load, destroyed before its
// end_load; they block every signal and run no interpreter code.
class ArenaWarmers {
public:
    static constexpr int kLookMicroseconds = 100;
    ArenaWarmers(ArenaPool& pool, unsigned count);
    ArenaWarmers(const ArenaWarmers&) = delete;
    ArenaWarmers& operator=(const ArenaWarmers&) = delete;
    ~ArenaWarmers();

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace varnel
