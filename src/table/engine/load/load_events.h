// What a load and the code that drives it tell each other: how it ended, the
// observers of its events, the hook of its parsing threads, and the bound on
// what it reserves. The load's stages and its orchestrator (load_pipeline.h)
// share these, so that no stage depends on the orchestrator.
//
// Nothing here calls into an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// What a load tells the code that drives it, beyond the reports of LoadObserver.
// Every call comes on the consumer's thread, the one that called load_blocks.
// The values are stored in the columns by the parsing threads, in file order and
// ahead of these calls: the columns may be read only once load_blocks has
// returned. The waits of the consumer for the workers run between the hooks of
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

}  // namespace varnel
