// What a load and the code that drives it (its consumer, on the calling
// thread) tell each other, each by its job: how the load ended, the reports
// the user sees, the pace and stops of the calling thread, and the value sink
// of the column runs. The warming is warming/load_warming.h's. The load's
// stages and its orchestrator share these, so that no stage depends on the
// orchestrator.
//
// Nothing here calls into an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "table/engine/load/wait_hooks.h"
#include "table/engine/stop_check.h"
#include "table/engine/warming/load_warming.h"

namespace varnel {

// How a load ended.
enum class LoadEnd : std::uint8_t {
    kComplete,          // the whole input was read
    kNumberOutOfRange,  // stopped at the first cell whose number lies outside the range of a double
};

// The capacity that a load may reserve ahead of its values, over all columns
// together, is at most the input's size (its size hint, or the bytes read when
// the input turns out longer) plus this many values: a byte of input holds at
// most one value (an empty cell and its comma).
inline constexpr std::uint64_t kLoadSpareSlack = 4096;

// Where the cell stands whose number stopped a load out of range.
struct OutOfRangeCell {
    // Its line as the input counts them: the header is line 1, and every line
    // feed ends a line, so empty lines count too.
    std::uint64_t line;
    std::string_view name;  // of its column: the header entry at its position
    std::string_view text;  // the cell as split, its carriage returns removed
};

// The reports the user sees, in file order; each does nothing unless overridden.
class LoadReports {
public:
    // A cell with no numeric prefix, about to be stored as the missing value.
    // May throw; the load then stops with that exception, the cell not stored.
    virtual void unconvertible_cell(std::string_view) {}
    // The cell that ends the load with LoadEnd::kNumberOutOfRange, just before
    // it returns; the views last for the call only. A throw ends the load
    // with that exception instead, the table as it is.
    virtual void number_out_of_range(const OutOfRangeCell&) {}

protected:
    ~LoadReports() = default;
};

// The values of a complete load, a column run at a time, as the blocks are
// taken (see ColumnRunCollector in column_runs.h): copying them costs the
// calling thread's time, so a load that nobody wants them of makes none.
class ColumnRunSink {
public:
    // `count` (at least 1) values of distinct column `column`; `capacity`: the
    // column holds no more than this many values before a larger one is
    // given. A column's runs come in file order, each holding the values that
    // follow those of its run before; a load that stops hands on the runs of
    // part of what it stored at most. May throw: the load stops, with every
    // value of the blocks taken so far kept in the table.
    virtual void column_run(std::size_t column, const double* values, std::size_t count,
                            std::uint64_t capacity) = 0;

protected:
    ~ColumnRunSink() = default;
};

// How the calling thread spent a load with workers, counted a block at a
// time (a clock read or two per block, none per value): what a benchmark
// prints to show whether the workers kept up.
struct LoadStats {
    unsigned workers = 0;        // that ran (0: the load was the calling thread's alone)
    std::uint64_t blocks = 0;    // taken by the consumer, the header's included
    std::uint64_t parsed = 0;    // of them, parsed on the calling thread
    double seconds = 0;          // the calling thread's, from the first block to the last
    double taking_seconds = 0;   // taking blocks: reports and the floats of the column runs
    double parsing_seconds = 0;  // parsing chunks while the workers were behind
};

// The calling thread's side of a load. Every call comes on that thread. The
// values are stored in the columns by the parsing threads, in file order and
// ahead of these calls: the columns may be read only once the load returns.
struct LoadConsumer {
    LoadReports& reports;
    // Asked between blocks, every slice (kWaitSliceMilliseconds) of a wait
    // for the workers, and within a chunk that holds a line longer than a
    // chunk, at each of its reads and every few hundred microseconds of its
    // parse on this thread. A throw stops the load: the workers are cancelled
    // and joined before the exception leaves it.
    StopCheck& stops;
    // Around each wait of this thread (nullptr: none).
    WaitHooks* waits = nullptr;
    // The column runs (nullptr: none made).
    ColumnRunSink* runs = nullptr;
    // What a load with workers may warm for this thread (nullptr: nothing).
    WarmingOffer* warming = nullptr;
    // Filled in as the load ends, on every way out (nullptr: not wanted).
    LoadStats* stats = nullptr;
};

}  // namespace varnel
