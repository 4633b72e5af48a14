// The worker threads of a load and the queue that hands blocks between them
// and the consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "table/engine/load/chunk_parser.h"
#include "table/engine/load/chunk_reader.h"
#include "table/engine/load/column_store.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_consumer.h"
#include "table/engine/load/stop_check.h"
#include "table/engine/threads/thread_start.h"

namespace varnel {

// Hands blocks from the workers to the consumer, in file order, and back.
// A fixed set of blocks circulates: nothing here allocates after set-up.
class BlockQueue {
public:
    explicit BlockQueue(std::size_t blocks) : parsed_(blocks, nullptr), ready_(blocks, nullptr) {
        free_.reserve(blocks);
    }

    // A block to fill at once, or nullptr.
    LoadBlock* try_take_free() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || free_.empty()) return nullptr;
        LoadBlock* block = free_.back();
        free_.pop_back();
        return block;
    }
    // A block to fill, or nullptr once stopped.
    LoadBlock* take_free() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
        if (stopped_) return nullptr;
        LoadBlock* block = free_.back();
        free_.pop_back();
        return block;
    }
    void give_free(LoadBlock* block) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(block);  // within the capacity reserved
        }
        free_changed_.notify_one();
    }
    // Takes `block`, just parsed, to be stored in file order. The first caller
    // to find no one storing stores every parsed block that is next in order,
    // and hands each to the consumer; the others go back to parsing at once.
    // Blocks in flight hold sequence numbers less than the number of blocks
    // apart (those before were all consumed and given back), so each has a
    // slot of its own.
    void give_parsed(LoadBlock* block, BlockStore& store) {
        std::unique_lock<std::mutex> lock(mutex_);
        parsed_[block->sequence % parsed_.size()] = block;
        if (storing_) return;
        storing_ = true;
        for (;;) {
            LoadBlock*& next = parsed_[next_to_store_ % parsed_.size()];
            if (next == nullptr || stopped_) break;
            LoadBlock* const taken = next;
            next = nullptr;
            lock.unlock();
            store.store(*taken);
            lock.lock();
            ready_[taken->sequence % ready_.size()] = taken;
            ++next_to_store_;
            ready_changed_.notify_all();
        }
        storing_ = false;
    }
    // Block number `sequence` once finished, or nullptr when it did not come
    // within `slice`.
    LoadBlock* take_ready(std::uint64_t sequence, std::chrono::milliseconds slice) {
        LoadBlock*& slot = ready_[sequence % ready_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_changed_.wait_for(lock, slice, [&slot] { return slot != nullptr; })) return nullptr;
        LoadBlock* block = slot;
        slot = nullptr;
        return block;
    }
    // Wakes the workers waiting for a free block; they then find none.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        free_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_changed_;
    std::condition_variable ready_changed_;
    std::vector<LoadBlock*> free_;
    std::vector<LoadBlock*> parsed_;  // by sequence number, modulo their count
    std::vector<LoadBlock*> ready_;   // stored: the same
    std::uint64_t next_to_store_ = 0;
    bool storing_ = false;
    bool stopped_ = false;
};

// What the workers share: the reader, taken by one at a time, the store,
// taken in file order, the queue, and the check that stops their long chunks.
struct WorkerShared {
    ChunkReader& reader;
    std::mutex& claim;
    BlockStore& store;
    BlockQueue& queue;
    StopCheck& cancelled;  // the load's LoadCancel: throws LoadCancelled once cancelled
    LoadWarming* warming;  // told of each chunk parsed; nullptr: nothing to warm
};

// Parses and stores the next chunk into `block`, taken from the free blocks,
// then hands it to the consumer; `stop` is asked within a long chunk. False
// once the input has ended or the load stops.
inline bool parse_next(const WorkerShared& shared, LoadBlock* block, std::unique_lock<std::mutex>& claim,
                       StopCheck& stop) {
    if (shared.reader.finished()) {
        claim.unlock();
        shared.queue.give_free(block);
        return false;
    }
    shared.reader.next(*block, stop);
    claim.unlock();
    if (!block->has_header && block->end == BlockEnd::kMore) {
        try {
            ChunkParser(shared.reader.positions()).parse(*block, stop);
        } catch (const LoadCancelled&) {
            // Only once the load stops: nobody waits for the block.
            shared.queue.give_free(block);
            return false;
        }
    }
    const std::size_t values = block->values.size();
    shared.queue.give_parsed(block, shared.store);  // the block may be gone from here on
    if (shared.warming != nullptr) shared.warming->chunk_parsed(values);
    return true;
}

// Claims chunks in file order, parses them and stores them in turn, until the
// input ends or the load stops.
inline void run_worker(WorkerShared shared) noexcept {
    for (;;) {
        LoadBlock* block = shared.queue.take_free();
        if (block == nullptr) return;
        std::unique_lock<std::mutex> claim(shared.claim);
        if (!parse_next(shared, block, claim, shared.cancelled)) return;
    }
}

// The consumer's turn at a chunk while the block it needs is not ready: only
// when a block is free and no worker is reading, so that it never waits; its
// own `stop` asked within a long chunk. False when it found nothing to do.
inline bool help_parse(const WorkerShared& shared, StopCheck& stop) {
    LoadBlock* block = shared.queue.try_take_free();
    if (block == nullptr) return false;
    std::unique_lock<std::mutex> claim(shared.claim, std::try_to_lock);
    if (!claim.owns_lock()) {
        shared.queue.give_free(block);
        return false;
    }
    return parse_next(shared, block, claim, stop);
}

// The worker threads, cancelled and joined on every way out of the load.
// Fewer may run than asked (see start_threads): the load makes do with them.
class WorkerThreads {
public:
    WorkerThreads(unsigned count, const WorkerShared& shared, LoadCancel& cancel)
        : queue_(shared.queue), cancel_(cancel) {
        start_threads(threads_, count, [shared] { run_worker(shared); });
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { stop(); }

    unsigned running() const { return static_cast<unsigned>(threads_.size()); }

    void stop() {
        cancel_.cancel();
        queue_.stop();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    BlockQueue& queue_;
    LoadCancel& cancel_;
    std::vector<std::thread> threads_;
};

}  // namespace varnel
