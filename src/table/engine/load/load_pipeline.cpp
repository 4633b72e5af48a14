#include "table/engine/load/load_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "table/engine/load/block_consumer.h"
#include "table/engine/load/chunk_parser.h"
#include "table/engine/load/chunk_reader.h"
#include "table/engine/load/column_store.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_workers.h"

namespace varnel {
namespace {

// On the calling thread, a long chunk's reads and parse ask the events
// between their stretches, as the waits do between their slices.
class EventsCheck final : public StopCheck {
public:
    explicit EventsCheck(LoadEvents& events) : events_(events) {}
    void check() override { events_.between_blocks(); }

private:
    LoadEvents& events_;
};

// Runs `free` between the events' wait hooks: freeing a large table or a
// load's blocks takes a while (the pages go back to the system) and needs
// nothing of the driver's, whose lock other threads may be waiting for.
template <typename Free>
void free_unlocked(LoadEvents& events, Free&& free) {
    events.before_wait();
    free();
    events.after_wait();
}

}  // namespace

LoadEnd load_blocks(const LoadRequest& request) {
    ByteSource& source = request.source;
    ColumnOrder& order = request.order;
    ColumnMap& columns = request.columns;
    LoadEvents& events = request.events;
    const unsigned workers = request.workers;
    if (!columns.empty()) free_unlocked(events, [&]() noexcept { columns.clear(); });
    order.clear();
    const std::size_t chunk = chunk_bytes(source.size_hint());
    ChunkReader reader(source, chunk);
    BlockStore store(order, columns, reader.distinct(), source.size_hint());
    std::optional<ColumnRunCollector> collector;
    if (events.wants_runs()) collector.emplace(events);
    BlockConsumer consumer(events, collector ? &*collector : nullptr, order);
    LoadEnd end = LoadEnd::kComplete;
    EventsCheck consumer_stop(events);

    if (workers == 0) {
        LoadBlock block(chunk);
        try {
            for (;;) {
                reader.next(block, consumer_stop);
                if (!block.has_header && block.end == BlockEnd::kMore)
                    ChunkParser(reader.positions()).parse(block, consumer_stop);
                store.store(block);
                if (!consumer.consume(block, end)) return end;
                events.between_blocks();
            }
        } catch (...) {
            consumer.cut_back(store);
            throw;
        }
    }

    // Two blocks for each worker (one parsed, one waiting for the consumer)
    // and two more that the consumer takes while they refill.
    const std::size_t count = 2 * static_cast<std::size_t>(workers) + 2;
    std::vector<std::unique_ptr<LoadBlock>> blocks;
    BlockQueue queue(count);
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(std::make_unique<LoadBlock>(chunk));
        queue.give_free(blocks.back().get());
    }
    std::mutex claim;
    CancelledCheck cancelled(request.cancel);
    // Ends after the workers: they warm until they are joined. The events
    // are told it is over first, on every way out.
    LoadWarming warming(events.warming_offer(), workers, source.size_hint());
    const struct WarmingOver {
        LoadEvents& events;
        ~WarmingOver() { events.warming(nullptr); }
    } warming_over{events};
    events.warming(&warming);
    const WorkerShared shared{reader, claim, store, queue, cancelled, &warming};
    std::optional<WorkerThreads> threads;
    // A read from a regular file does not wait for long: the consumer may read
    // too. (A pipe may stall, and it must keep checking for signals.)
    const bool consumer_parses = source.size_hint() != 0;
    const std::chrono::milliseconds no_wait(0);
    const std::chrono::milliseconds slice(kWaitSliceMilliseconds);
    try {
        threads.emplace(workers, shared, request.cancel);
        // As on one thread: the first block (the header) is taken before the
        // first check, unless it keeps the consumer waiting.
        for (std::uint64_t sequence = 0;;) {
            LoadBlock* block = queue.take_ready(sequence, no_wait);
            // While the workers are behind, the consumer does work of its own
            // rather than wait: a chunk, as a worker would, or else the longest
            // column run it holds values for. The chunk comes first: the floats
            // of the values held can be made at any later time, and making
            // them now would shorten that run.
            const bool busy = block != nullptr || (consumer_parses && help_parse(shared, consumer_stop)) ||
                              (collector && collector->hand_out_early());
            if (!busy)
                block = run_wait(&events, [&]() noexcept { return queue.take_ready(sequence, slice); });
            if (block != nullptr) {
                if (!consumer.consume(*block, end)) {
                    threads.reset();
                    free_unlocked(events, [&]() noexcept { blocks.clear(); });
                    return end;
                }
                queue.give_free(block);
                ++sequence;
            }
            events.between_blocks();
        }
    } catch (...) {
        // The workers may have stored blocks beyond the point where the load stopped.
        if (threads) threads->stop();
        consumer.cut_back(store);
        throw;
    }
}

namespace {

// A file this small is parsed on the calling thread: its few chunks take less
// time than starting a thread would save.
constexpr std::uint64_t kWorkerMinimumBytes = std::uint64_t{1} << 20;
// Beyond a few workers the calling thread, making the floats, is the limit.
// None in a build with VARNEL_WORKERS off: the calling thread does it all.
#if defined(VARNEL_NO_WORKERS)
constexpr unsigned kMostWorkers = 0;
#else
constexpr unsigned kMostWorkers = 3;
#endif

}  // namespace

unsigned load_file_workers(std::uint64_t size_hint) {
    return size_hint == 0 || size_hint > kWorkerMinimumBytes ? std::min(usable_cpu_count() - 1, kMostWorkers)
                                                             : 0;
}

LoadEnd load_file(FileReader& file, ColumnOrder& order, ColumnMap& columns, LoadEvents& events) {
    LoadCancel cancel;
    const unsigned workers = cancel.descriptor() >= 0 ? load_file_workers(file.size_hint()) : 0;
    if (workers != 0) {
        file.check_with(cancel);
        file.wake_on(cancel.descriptor());
    } else {
        file.wait_with(&events);
    }
    return load_blocks({file, order, columns, workers, cancel, events});
}

LoadEnd load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadEvents& events) {
    LoadCancel cancel;
    return load_blocks({source, order, columns, 0, cancel, events});
}

}  // namespace varnel
