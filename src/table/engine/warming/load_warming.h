// What a load's parsing threads warm for its consumer, beside the parse:
// memory that the consumer is about to fill for the first time (a list's
// slots, the arenas of its floats), faulted in ahead of it so that it takes
// none of those page faults. The load owns the warming, as it owns the
// workers that do it, for as long as they run; the consumer only offers what
// to warm (a WarmingOffer it hands in) and, while the load runs, adds and
// withdraws the ranges it will fill.
//
// Nothing here calls into an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "table/engine/warming/arena_pool.h"
#include "table/engine/warming/page_warmer.h"

namespace varnel {

class LoadWarming;

// What a consumer offers a load with workers to warm, and how it hears of the
// warming; asked on the consumer's thread.
class WarmingOffer {
public:
    // Of the ranges the consumer adds to the load's page warmer, the bytes
    // that each value parsed earns: less than each value fills, so that the
    // warming stays within what values will fill.
    virtual std::size_t page_bytes_per_value() const = 0;
    // The pool that the consumer's floats take their arenas from, put in
    // place on the first call (nullptr: none); asked only by a load that will
    // warm arenas.
    virtual ArenaPool* arena_pool() = 0;
    // The load's warming once it is set up, and nullptr once the parsing
    // threads are joined, on every way out of a load with workers. In between
    // the consumer adds the ranges it will fill to its pages, and withdraws
    // each before it frees it; afterwards the warming is gone, its ranges
    // with it.
    virtual void warming(LoadWarming* warming) noexcept = 0;

protected:
    ~WarmingOffer() = default;
};

class LoadWarming {
public:
    // The workers a load needs for the arenas to be warmed: a single worker
    // (two CPUs) parses as long as the consumer makes floats, so faults moved
    // onto it lengthen the load rather than use an idle core.
    static constexpr unsigned kLeastArenaWarmingWorkers = 2;
    // Threads that only warm arenas, beside the workers: one for each CPU that
    // neither they nor the consumer use, up to this many (beyond, the
    // consumer making the floats is the limit).
    static constexpr unsigned kMostArenaWarmers = 4;

    // For a load with `workers` workers of an input of `input_bytes` bytes (0:
    // not known); nothing to warm without an offer.
    LoadWarming(WarmingOffer* offer, unsigned workers, std::uint64_t input_bytes);
    LoadWarming(const LoadWarming&) = delete;
    LoadWarming& operator=(const LoadWarming&) = delete;
    // After the workers are joined: ends the arenas' warming, and the pages'.
    ~LoadWarming();

    // The ranges the consumer will fill: it adds them, and withdraws each
    // before it frees it while the load runs.
    PageWarmer& pages() { return pages_; }
    // The pool being warmed for the consumer's floats, which it tells of the
    // floats it makes (ArenaPool::values_made); nullptr: none.
    ArenaPool* arenas() const { return arenas_; }

    // On the thread that parsed a chunk of `values` values, after it handed the chunk on.
    void chunk_parsed(std::size_t values) noexcept {
        if (arenas_ != nullptr) arenas_->values_parsed(values);
        pages_.warm(values * page_bytes_per_value_);
    }

private:
    PageWarmer pages_;
    std::size_t page_bytes_per_value_;
    ArenaPool* arenas_ = nullptr;
    std::uint64_t ticket_ = 0;
    std::optional<ArenaWarmers> warmers_;  // on the CPUs the workers leave idle
};

}  // namespace varnel
