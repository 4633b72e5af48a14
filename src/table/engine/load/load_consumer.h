// What a load and its consumer (the calling thread) tell each other, by job:
// how it ended, the reports, the stops and waits, the column runs. Shared by
// the stages and the orchestrator, so that no stage includes the orchestrator.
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

// What a load may reserve ahead of its values, over all columns: the input's
// size (hint, or bytes read if longer) plus this many values, since a byte of
// input holds at most one value (an empty cell and its comma).
inline constexpr std::uint64_t kLoadSpareSlack = 4096;

// Where the cell stands whose number stopped a load out of range.
struct OutOfRangeCell {
    std::uint64_t line;  // the header is line 1; every line feed ends a line

    std::string_view name;  // of its column: the header entry at its position
    std::string_view text;  // the cell as split, its carriage returns removed
};

// The reports the user sees, in file order; each does nothing unless
// overridden, and may throw to stop the load (the table as it is then).
class LoadReports {
public:
    // A cell with no numeric prefix, about to be stored as missing (a throw
    // leaves it unstored).
    virtual void unconvertible_cell(std::string_view) {}
    // The cell that ends the load with kNumberOutOfRange; the views last for
    // the call only.
    virtual void number_out_of_range(const OutOfRangeCell&) {}

protected:
    ~LoadReports() = default;
};

// The values of a complete load, a column run at a time, as the blocks are
// taken (column_runs.h); a load without a sink makes no runs.
class ColumnRunSink {
public:
    // `count` (at least 1) values of distinct column `column`, following its
    // run before; the column holds at most `capacity` values before a larger
    // one is given. A stopped load hands on part of what it stored at most.
    // May throw: the load stops, keeping the values of the blocks taken.
    virtual void column_run(std::size_t column, const double* values, std::size_t count,
                            std::uint64_t capacity) = 0;

protected:
    ~ColumnRunSink() = default;
};

// How the calling thread spent a load, counted a block at a time (a clock
// read or two per block, none per value), for the bench.
struct LoadStats {
    unsigned workers = 0;        // that ran (0: the calling thread's alone)
    std::uint64_t blocks = 0;    // taken, the header's included
    std::uint64_t parsed = 0;    // of them, parsed on the calling thread
    double seconds = 0;          // from the first block to the last
    double taking_seconds = 0;   // taking blocks: reports and the floats of the runs
    double parsing_seconds = 0;  // parsing chunks while the workers were behind
};

// The calling thread's side of a load; every call comes on that thread. The
// parsing threads store the values ahead of these calls: the columns may be
// read only once the load returns.
struct LoadConsumer {
    LoadReports& reports;
    // Between blocks, every slice of a wait, and within a chunk longer than a
    // chunk's size; a throw stops the load, its workers joined first.
    StopCheck& stops;
    WaitHooks* waits = nullptr;       // around each wait of this thread
    ColumnRunSink* runs = nullptr;    // nullptr: no runs made
    WarmingOffer* warming = nullptr;  // nullptr: nothing warmed
    LoadStats* stats = nullptr;       // filled in on every way out (nullptr: not wanted)
};

}  // namespace varnel
