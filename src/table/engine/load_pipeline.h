// The CSV load in chunks: the input is cut into chunks of whole lines in file
// order, each chunk is split and converted into a block of values, the blocks
// are stored in the columns in file order, and a consumer takes them in file
// order and handles their events. Workers (threads of their own) cut, parse
// and store chunks side by side while the consumer works on the calling thread
// (and parses a chunk of a regular file when it would wait); or the calling
// thread does it all in turn. Either way the table, the reports and every
// error come out the same: when the consumer stops the load, the columns are
// cut back to the values it had taken.
//
// A block holds the values of its chunk in file order, each unconvertible cell
// among them (reported just before the missing value that stands for it is
// stored), and how it ended: after the whole chunk, at a number out of range
// (the load stops), at an exception of the source (a read error, a failed
// check), or at the end of the input. Whatever stops the load leaves exactly
// the values before the failing cell stored, earlier cells of the same line in
// other columns included.
//
// The format read is the README's "CSV and missing values"; chunk_parser.h and csv_format.h rely on it.
//
// Nothing here calls into an interpreter: a native program drives it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "table/engine/byte_source.h"
#include "table/engine/column_runs.h"
#include "table/engine/columns.h"
#include "table/engine/file_reader.h"
#include "table/engine/load/load_cancel.h"
#include "table/engine/wait_hooks.h"

namespace varnel {

// Where the cell stands whose number stopped a load out of range.
struct OutOfRangeCell {
    // Its line as the input counts them: the header is line 1, and every line
    // feed ends a line, so empty lines count too.
    std::uint64_t line;
    std::string_view name;  // of its column: the header entry at its position
    std::string_view text;  // the cell as split, its carriage returns removed
};

// Told about the events of a load that the user sees.
class LoadObserver {
public:
    // A cell with no numeric prefix, about to be stored as the missing value. May
    // throw; the load then stops with that exception, the cell not stored.
    virtual void unconvertible_cell(std::string_view cell) = 0;
    // The cell that ends the load with LoadEnd::kNumberOutOfRange, just before
    // it returns; the views last for the call only. A throw ends the load with
    // that exception instead, the table as it is.
    virtual void number_out_of_range(const OutOfRangeCell&) {}

protected:
    ~LoadObserver() = default;
};

// The capacity that a load may reserve ahead of its values, over all columns
// together, is at most the input's size (its size hint, or the bytes read when
// the input turns out longer) plus this many values: a byte of input holds at
// most one value (an empty cell and its comma).
inline constexpr std::uint64_t kLoadSpareSlack = 4096;

// How a load ended.
enum class LoadEnd : std::uint8_t {
    kComplete,          // the whole input was read
    kNumberOutOfRange,  // stopped at the first cell whose number lies outside the range of a double
};

// What a load tells the code that drives it, beyond the reports of LoadObserver.
// Every call comes on the consumer's thread, the one that called load_blocks.
// The values are stored in the columns by the parsing threads, in file order and
// ahead of these calls: the columns may be read only once load_blocks has
// returned.
// Work that the driver of a load wants done on the parsing threads, beside
// the parsing (which leaves them time to spare while the consumer catches up).
class WorkerHook {
public:
    // On the thread that parsed a chunk of `values` values (a worker, or the
    // consumer when it helps), after it handed the chunk on.
    virtual void chunk_parsed(std::size_t values) noexcept = 0;

protected:
    ~WorkerHook() = default;
};

// The waits of the consumer for the workers run between the hooks of
// WaitHooks.
class BlockObserver : public LoadObserver, public WaitHooks {
public:
    // Called between blocks, about every kWaitSliceMilliseconds while the
    // consumer waits for the workers, and within a chunk that holds a line
    // longer than a chunk, while the calling thread reads or parses it (every
    // read, and every few hundred microseconds of parsing). May throw: the
    // load stops, the workers are cancelled and joined before the exception
    // leaves load_blocks.
    virtual void between_blocks() {}

protected:
    ~BlockObserver() = default;
};

// Loads `source` into `order` and `columns` as load_csv does, with the same
// result, reports and errors. With `workers` threads (0: everything on the
// calling thread) the source is read on the workers only, one at a time, and
// must throw LoadCancelled (or anything) once `cancel` is cancelled: give a
// FileReader `cancel` as its interrupt check and wake_on its descriptor. The
// workers block every signal, and are cancelled and joined before this returns
// or throws. Whatever throws on the calling thread (a report, the observer)
// leaves the columns with the values of the blocks taken before it (and of
// the block being taken, those before the cell whose report threw).
// With `runs`, the values of a complete load reach it a column run at a time
// (see ColumnRunCollector), on the calling thread, as the blocks are taken;
// a load that stops hands on the runs of part of what it stored at most.
// With `worker_hook` and workers, the parsing threads call it after each chunk.
LoadEnd load_blocks(ByteSource& source, ColumnOrder& order, ColumnMap& columns, BlockObserver& observer,
                    unsigned workers, LoadCancel& cancel, ColumnRunSink* runs = nullptr,
                    WorkerHook* worker_hook = nullptr);

// Replaces `order` and `columns` with the table read from `source`, and says
// how the load ended. Throws only what `source` or `observer` throws.
//
// After a load that stopped (out of range, or a throw) the table holds the new
// header's names, an entry for each, and every value stored before the failing
// cell; nothing of its earlier contents.
// Loads the opened `file` as load_blocks does, wired for it: with one worker
// for each usable CPU beyond the first, up to three (the calling thread makes
// the floats), or none for a regular file that one read takes whole; the
// workers read it, cancelled through the load's own LoadCancel; on the calling
// thread alone, a wait for a pipe or FIFO runs between the observer's wait
// hooks and checks the reader's interrupt check every slice.
LoadEnd load_file(FileReader& file, ColumnOrder& order, ColumnMap& columns, BlockObserver& observer,
                  ColumnRunSink* runs = nullptr, WorkerHook* worker_hook = nullptr);

// The workers that load_file starts for an input of `size_hint` bytes (0: a
// pipe or FIFO), unless it cannot make the descriptor that cancels them.
unsigned load_file_workers(std::uint64_t size_hint);

// All on the calling thread, told nothing but the reports.
LoadEnd load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadObserver& observer);

}  // namespace varnel
