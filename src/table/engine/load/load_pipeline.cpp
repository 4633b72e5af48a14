#include "table/engine/load/load_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "table/engine/speed_switches.h"
#include "table/engine/threads/thread_start.h"

namespace varnel {
namespace {

// What both ways of loading share: made before anything is read.
struct LoadParts {
    ChunkReader& reader;
    BlockStore& store;
    ColumnRunCollector* collector;
    BlockConsumer& consumer;
    const LoadConsumer& calling;  // the calling thread's side
    std::size_t chunk;
};

// The calling thread's stats of one load: its clock runs from here to the
// way out, where the figures go to `out` (nullptr: nowhere).
struct StatsClock {
    using time_point = std::chrono::steady_clock::time_point;
    static time_point now() { return std::chrono::steady_clock::now(); }
    static double since(time_point start) { return std::chrono::duration<double>(now() - start).count(); }

    explicit StatsClock(LoadStats* out) : out(out) {}
    StatsClock(const StatsClock&) = delete;
    StatsClock& operator=(const StatsClock&) = delete;
    ~StatsClock() {
        stats.seconds = since(start);
        if (out != nullptr) *out = stats;
    }

    LoadStats* out;
    LoadStats stats;
    time_point start = now();
};

// Runs `free` between the calling thread's wait hooks: freeing a large table
// or a load's blocks takes a while (the pages go back to the system) and
// needs nothing of the caller's, whose lock other threads may be waiting for.
template <typename Free>
void free_unlocked(WaitHooks* waits, Free&& free) {
    if (waits == nullptr) return free();
    waits->before_wait();
    free();
    waits->after_wait();
}

// Everything on the calling thread, a block at a time.
LoadEnd load_alone(const LoadParts& parts) {
    LoadBlock block(parts.chunk);
    LoadEnd end = LoadEnd::kComplete;
    StatsClock clock(parts.calling.stats);
    try {
        for (;;) {
            parts.reader.next(block, parts.calling.stops);
            if (!block.has_header && block.end == BlockEnd::kMore)
                ChunkParser(parts.reader.positions()).parse(block, parts.calling.stops);
            parts.store.store(block);
            ++clock.stats.blocks;
            ++clock.stats.parsed;
            if (!parts.consumer.consume(block, end)) return end;
            parts.calling.stops.check();
        }
    } catch (...) {
        parts.consumer.cut_back(parts.store);
        throw;
    }
}

// With up to `workers` workers; nothing when none could be started, before
// anything was read.
std::optional<LoadEnd> load_with_workers(const LoadParts& parts, ByteSource& source, unsigned workers,
                                         LoadCancel& cancel) {
    const LoadConsumer& calling = parts.calling;
    // Two blocks for each worker (one parsed, one waiting for the consumer)
    // and two more that the consumer takes while they refill.
    const std::size_t count = 2 * static_cast<std::size_t>(workers) + 2;
    std::vector<std::unique_ptr<LoadBlock>> blocks;
    BlockQueue queue(count);
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(std::make_unique<LoadBlock>(parts.chunk));
        queue.give_free(blocks.back().get());
    }
    std::mutex claim;
    // Ends after the workers: they warm until they are joined. The offer is
    // told it is over first, on every way out.
    LoadWarming warming(calling.warming, workers, source.size_hint());
    const struct WarmingOver {
        WarmingOffer* offer;
        ~WarmingOver() {
            if (offer != nullptr) offer->warming(nullptr);
        }
    } warming_over{calling.warming};
    if (calling.warming != nullptr) calling.warming->warming(&warming);
    const WorkerShared shared{parts.reader, claim, parts.store, queue, cancel, &warming};
    std::optional<WorkerThreads> threads;
    // A read from a regular file does not wait for long: the consumer may read
    // too. (A pipe may stall, and it must keep checking for signals.)
    const bool consumer_parses = source.size_hint() != 0;
    const std::chrono::milliseconds no_wait(0);
    const std::chrono::milliseconds slice(kWaitSliceMilliseconds);
    LoadEnd end = LoadEnd::kComplete;
    StatsClock clock(calling.stats);
    LoadStats& stats = clock.stats;
    // The last wait for a block ran its whole slice.
    bool stalled = false;
    try {
        threads.emplace(workers, shared, cancel);
        if (threads->running() == 0) return std::nullopt;
        stats.workers = threads->running();
        // As on one thread: the first block (the header) is taken before the
        // first check, unless it keeps the consumer waiting.
        for (std::uint64_t sequence = 0;;) {
            LoadBlock* block = queue.take_ready(sequence, no_wait);
            // While the workers are behind, the consumer does work of its own
            // rather than wait: a chunk, as a worker would, or else the longest
            // column run it holds values for. The chunk comes first: the floats
            // of the values held can be made at any later time, and making
            // them now would shorten that run.
            bool busy = block != nullptr;
            if (!busy && consumer_parses) {
                const StatsClock::time_point start = StatsClock::now();
                busy = help_parse(shared, calling.stops);
                if (busy) {
                    ++stats.parsed;
                    stats.parsing_seconds += StatsClock::since(start);
                }
            }
            if (!busy && parts.collector != nullptr) {
                const StatsClock::time_point start = StatsClock::now();
                busy = parts.collector->hand_out_early(stalled);
                stats.taking_seconds += StatsClock::since(start);
            }
            if (!busy) {
                block = run_wait(calling.waits, [&]() noexcept { return queue.take_ready(sequence, slice); });
                stalled = block == nullptr;
            }
            if (block != nullptr) {
                const StatsClock::time_point start = StatsClock::now();
                stalled = false;
                ++stats.blocks;
                const bool more = parts.consumer.consume(*block, end);
                stats.taking_seconds += StatsClock::since(start);
                if (!more) {
                    threads.reset();
                    free_unlocked(calling.waits, [&]() noexcept { blocks.clear(); });
                    return end;
                }
                queue.give_free(block);
                ++sequence;
            }
            calling.stops.check();
        }
    } catch (...) {
        // The workers may have stored blocks beyond the point where the load stopped.
        if (threads) threads->stop();
        parts.consumer.cut_back(parts.store);
        throw;
    }
}

}  // namespace

LoadEnd load_blocks(const LoadRequest& request) {
    ByteSource& source = request.source;
    const LoadConsumer& calling = request.consumer;
    if (!request.columns.empty()) free_unlocked(calling.waits, [&]() noexcept { request.columns.clear(); });
    request.order.clear();
    const std::size_t chunk = chunk_bytes(source.size_hint());
    ChunkReader reader(source, chunk);
    // The workers' check, asked by growing columns too: the load is cancelled
    // only once the consumer takes no more blocks.
    BlockStore store(request.order, request.columns, reader.distinct(), source.size_hint(), request.cancel);
    std::optional<ColumnRunCollector> collector;
    if (calling.runs != nullptr) collector.emplace(*calling.runs);
    BlockConsumer consumer(calling.reports, collector ? &*collector : nullptr, request.order);
    const LoadParts parts{reader, store, collector ? &*collector : nullptr, consumer, calling, chunk};
    if (request.workers != 0) {
        if (const std::optional<LoadEnd> end =
                load_with_workers(parts, source, request.workers, request.cancel))
            return *end;
        // No worker could be started: the load is this thread's alone.
        source.read_on_calling_thread(calling.waits);
    }
    return load_alone(parts);
}

namespace {

// A file this small is parsed on the calling thread: its few chunks take less
// time than starting a thread would save.
constexpr std::uint64_t kWorkerMinimumBytes = std::uint64_t{1} << 20;

}  // namespace

// A worker on every CPU but the calling thread's, up to seven, the most
// measured to pay: those workers also warm the arenas between their chunks,
// which beats giving CPUs to warmers of their own (docs/design.md,
// "Workers"). None with the switch off: the calling thread does it all.
unsigned load_file_workers(std::uint64_t size_hint) {
    constexpr unsigned kMostWorkers = 7;
    if (!speed::kWorkers) return 0;
    return size_hint == 0 || size_hint > kWorkerMinimumBytes ? std::min(usable_cpu_count() - 1, kMostWorkers)
                                                             : 0;
}

namespace {

// With VARNEL_LOAD_STATS set in the environment, every load_file prints its
// LoadStats to stderr as one line of JSON as it ends (the bench reads it).
struct PrintedStats {
    explicit PrintedStats(const LoadConsumer& consumer) : consumer(consumer) {
        if (consumer.stats == nullptr && std::getenv("VARNEL_LOAD_STATS") != nullptr)
            this->consumer.stats = &stats;
    }
    PrintedStats(const PrintedStats&) = delete;
    PrintedStats& operator=(const PrintedStats&) = delete;
    ~PrintedStats() {
        if (consumer.stats != &stats) return;
        std::fprintf(stderr,
                     "{\"load_stats\": {\"workers\": %u, \"blocks\": %llu, \"parsed\": %llu, "
                     "\"seconds\": %.6f, \"taking_seconds\": %.6f, \"parsing_seconds\": %.6f}}\n",
                     stats.workers, static_cast<unsigned long long>(stats.blocks),
                     static_cast<unsigned long long>(stats.parsed), stats.seconds, stats.taking_seconds,
                     stats.parsing_seconds);
    }

    LoadConsumer consumer;
    LoadStats stats;
};

}  // namespace

LoadEnd load_file(FileReader& file, ColumnOrder& order, ColumnMap& columns, const LoadConsumer& given) {
    const PrintedStats printed(given);
    const LoadConsumer& consumer = printed.consumer;
    LoadCancel cancel;
    const unsigned workers = cancel.descriptor() >= 0 ? load_file_workers(file.size_hint()) : 0;
    if (workers != 0) {
        file.check_with(cancel);
        file.wake_on(cancel.descriptor());
    } else {
        file.wait_with(consumer.waits);
    }
    return load_blocks({file, order, columns, workers, cancel, consumer});
}

}  // namespace varnel
