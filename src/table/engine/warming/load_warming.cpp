/*
 * Claims the consumer's arena pool for one load by a ticket, and ends that claim only after the
 * extra warmers are destroyed.
 */
#include "table/engine/warming/load_warming.h"

#include <algorithm>

#include "table/engine/threads/thread_start.h"

namespace varnel {

// With 6 usable CPUs and 3 workers, 2 warmers start; the comparison keeps the unsigned subtraction
// from wrapping.
LoadWarming::LoadWarming(WarmingOffer* offer, unsigned workers, std::uint64_t input_bytes)
    : page_bytes_per_value_(offer != nullptr ? offer->page_bytes_per_value() : 0) {
    // Returning here leaves ticket_ zero and arenas_ null, so chunk_parsed warms pages alone.
    if (offer == nullptr || workers < kLeastArenaWarmingWorkers) return;
    ArenaPool* const pool = offer->arena_pool();
    if (pool == nullptr) return;
    const unsigned cpus = usable_cpu_count();
    const unsigned spare = cpus > workers + 1 ? std::min(cpus - workers - 1, kMostArenaWarmers) : 0;
    ticket_ = pool->begin_load(input_bytes, spare == 0);
    if (ticket_ == 0) return;  // another load warms already
    arenas_ = pool;
    if (spare != 0) warmers_.emplace(*pool, spare);
}

LoadWarming::~LoadWarming() {
    warmers_.reset();
    if (ticket_ != 0) arenas_->end_load(ticket_);
}

}  // namespace varnel
