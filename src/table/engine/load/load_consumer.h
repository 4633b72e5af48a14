// What a load and the code that drives it tell each other: how it ended, its
// events, and the bound on what it reserves. The load's stages and its
// orchestrator (load_pipeline.h) share these, so that no stage depends on the
// orchestrator.
//
// Nothing here calls into an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "table/engine/load/wait_hooks.h"
#include "table/engine/warming/load_warming.h"

namespace varnel {

// Where the cell stands whose number stopped a load out of range.
struct OutOfRangeCell {
    // Its line as the input counts them: the header is line 1, and every line
    // feed ends a line, so empty lines count too.
    std::uint64_t line;
    std::string_view name;  // of its column: the header entry at its position
    std::string_view text;  // the cell as split, its carriage returns removed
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

// Everything a load tells the code that drives it, each call doing nothing
// unless overridden: the reports the user sees, the points between blocks, the
// waits (the hooks of WaitHooks), the warming, and the column runs. Every
// call comes on the consumer's thread, the one that called load_blocks. The
// values are stored in the columns by the parsing threads, in file order and
// ahead of these calls: the columns may be read only once load_blocks has
// returned.
class LoadEvents : public WaitHooks {
public:
    // A cell with no numeric prefix, about to be stored as the missing value. May
    // throw; the load then stops with that exception, the cell not stored.
    virtual void unconvertible_cell(std::string_view) {}
    // The cell that ends the load with LoadEnd::kNumberOutOfRange, just before
    // it returns; the views last for the call only. A throw ends the load with
    // that exception instead, the table as it is.
    virtual void number_out_of_range(const OutOfRangeCell&) {}
    // Called between blocks, about every kWaitSliceMilliseconds while the
    // consumer waits for the workers, and within a chunk that holds a line
    // longer than a chunk, while the calling thread reads or parses it (every
    // read, and every few hundred microseconds of parsing). May throw: the
    // load stops, the workers are cancelled and joined before the exception
    // leaves load_blocks.
    virtual void between_blocks() {}

    // What the load's parsing threads may warm for the consumer beside the
    // parse (see load_warming.h), asked once as a load with workers starts.
    virtual WarmingOffer warming_offer() const { return {}; }
    // The load's warming, once it is set up from the offer, and nullptr once
    // the parsing threads are joined, on every way out of a load with
    // workers. In between the consumer adds the ranges it will fill to its
    // pages, and withdraws each before it frees it; afterwards the warming
    // is gone, its ranges with it.
    virtual void warming(LoadWarming* /*warming*/) noexcept {}

    // Whether the load hands its values on in column runs (see
    // ColumnRunCollector in column_runs.h), asked once as it starts: copying
    // them costs the consumer's time, so a load that nobody wants them of
    // does not.
    virtual bool wants_runs() const { return false; }
    // With wants_runs, the values of a complete load, a column run at a time,
    // as the blocks are taken: `count` (at least 1) values of distinct column
    // `column`; `capacity`: the column holds no more than this many values
    // before a larger one is given. A column's runs come in file order, each
    // holding the values that follow those of its run before; a load that
    // stops hands on the runs of part of what it stored at most. May throw:
    // the load stops, with every value of the blocks taken so far kept in the
    // table.
    virtual void column_run(std::size_t /*column*/, const double* /*values*/, std::size_t /*count*/,
                            std::uint64_t /*capacity*/) {}

protected:
    ~LoadEvents() = default;
};

}  // namespace varnel
