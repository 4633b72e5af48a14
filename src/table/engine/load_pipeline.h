// The CSV load in blocks: a producer splits and converts the input a block at a
// time, a consumer stores the blocks' values in file order and handles the
// events that end them. The producer runs on a worker thread of its own while
// the consumer works on the calling thread, or both take turns on the calling
// thread; either way the table, the reports and every error come out the same.
//
// A block ends at every event that the consumer must handle in file order: a
// cell with no number (reported, then stored as missing), a number out of range
// (the load stops), an exception of the source (a read error, a failed check),
// the end of the input; and when it holds kBlockValues values. The consumer
// appends a block's values, then handles its event, so whatever stops the load
// leaves exactly the values before the failing cell stored, earlier cells of
// the same line in other columns included.
//
// Nothing here calls into an interpreter: a native program drives it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "table/engine/byte_source.h"
#include "table/engine/columns.h"
#include "table/engine/csv_loading.h"
#include "table/engine/file_reader.h"

namespace varnel {

// Thrown on the worker when its load was cancelled; never reaches the consumer.
struct LoadCancelled : std::exception {
    const char* what() const noexcept override { return "load cancelled"; }
};

// Stops a worker: a flag checked before every read, and a descriptor that turns
// readable at the same moment, for a worker that waits on a pipe or FIFO (see
// FileReader::wake_on).
class LoadCancel final : public ReadInterruptCheck {
public:
    LoadCancel();
    LoadCancel(const LoadCancel&) = delete;
    LoadCancel& operator=(const LoadCancel&) = delete;
    ~LoadCancel();

    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Readable once cancel() has run; -1 when no descriptor could be made.
    int descriptor() const { return descriptor_; }
    // Throws LoadCancelled once cancel() has run.
    void check() override;

private:
    std::atomic<bool> cancelled_{false};
    int descriptor_ = -1;
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

// The position of each header name among the distinct names, in order of
// first appearance: a repeated name is one column.
std::vector<std::size_t> distinct_positions(const ColumnOrder& order, std::size_t* distinct_count = nullptr);

// What a load tells the code that drives it, beyond the reports of LoadObserver.
// Every call comes on the consumer's thread, the one that called load_blocks.
class BlockObserver : public LoadObserver {
public:
    // `count` values were just stored at the end of the column with distinct
    // index `column` (see distinct_positions), now holding `values`.
    virtual void values_stored(std::size_t column, const Column& values, std::size_t count) {
        (void)column, (void)values, (void)count;
    }
    // Called between blocks, and about every kWaitSlice while the consumer
    // waits for the worker. May throw: the load stops, the worker is cancelled
    // and joined before the exception leaves load_blocks.
    virtual void between_blocks() {}

protected:
    ~BlockObserver() = default;
};

// How long the consumer waits for a block before it calls between_blocks again.
inline constexpr int kWaitSliceMilliseconds = 10;
// Values in a block at most (256 KiB of doubles).
inline constexpr std::size_t kBlockValues = std::size_t{1} << 15;
// Blocks in flight between the worker and the consumer, recycled.
inline constexpr std::size_t kBlocksInFlight = 4;

enum class LoadThreads : std::uint8_t {
    kCallingThread,  // produce a block, consume it, on the calling thread
    kWorker,         // a worker thread produces while the calling thread consumes
};

// Loads `source` into `order` and `columns` as load_csv does, with the same
// result, reports and errors. With a worker, `source` is read on the worker
// only, and must throw LoadCancelled (or anything) once `cancel` is cancelled:
// give a FileReader `cancel` as its interrupt check and wake_on its descriptor.
// The worker blocks every signal, and is cancelled and joined before this
// returns or throws.
LoadEnd load_blocks(ByteSource& source, ColumnOrder& order, ColumnMap& columns, BlockObserver& observer,
                    LoadThreads threads, LoadCancel& cancel);

}  // namespace varnel
