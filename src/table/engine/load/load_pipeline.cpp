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

// Everything on the calling thread, a block at a time.
LoadEnd load_alone(const LoadParts& parts) {
    LoadBlock block(parts.chunk);
    LoadEnd end = LoadEnd::kComplete;
    try {
        for (;;) {
            parts.reader.next(block, parts.calling.stops);
            if (!block.has_header && block.end == BlockEnd::kMore)
                ChunkParser(parts.reader.positions()).parse(block, parts.calling.stops);
            parts.store.store(block);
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
    try {
        threads.emplace(workers, shared, cancel);
        if (threads->running() == 0) return std::nullopt;
        // As on one thread: the first block (the header) is taken before the
        // first check, unless it keeps the consumer waiting.
        for (std::uint64_t sequence = 0;;) {
            LoadBlock* block = queue.take_ready(sequence, no_wait);
            // While the workers are behind, the consumer does work of its own
            // rather than wait: a chunk, as a worker would, or else the longest
            // column run it holds values for. The chunk comes first: the floats
            // of the values held can be made at any later time, and making
            // them now would shorten that run.
            const bool busy = block != nullptr || (consumer_parses && help_parse(shared, calling.stops)) ||
                              (parts.collector != nullptr && parts.collector->hand_out_early());
            if (!busy)
                block = run_wait(calling.waits, [&]() noexcept { return queue.take_ready(sequence, slice); });
            if (block != nullptr) {
                if (!parts.consumer.consume(*block, end)) return end;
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
    request.order.clear();
    request.columns.clear();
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
// Beyond a few workers the calling thread, making the floats, is the limit.
// None with the switch off: the calling thread does it all.
constexpr unsigned kMostWorkers = speed::kWorkers ? 3 : 0;

}  // namespace

unsigned load_file_workers(std::uint64_t size_hint) {
    return size_hint == 0 || size_hint > kWorkerMinimumBytes ? std::min(usable_cpu_count() - 1, kMostWorkers)
                                                             : 0;
}

LoadEnd load_file(FileReader& file, ColumnOrder& order, ColumnMap& columns, const LoadConsumer& consumer) {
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
