// A load's values handed on a column at a time, in runs: consecutive values of
// one column, in file order, so that whoever copies them (the snapshot's
// Python floats) lays each column's copies out together instead of
// interleaving the columns the way the file does.
//
// A stored block holds its values gathered by column: one segment for each
// column it touched. Where a block holds few values per column (a wide table),
// the collector keeps copies of a few blocks' segments and hands a column's
// segments out one after the other once enough are held, so that runs stay
// long on any number of columns; what it holds is capped.
//
// Nothing here calls into an interpreter; it runs on the thread that consumes
// the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

// One column's values within a block: `count` values from `first` of the
// block's gathered values, and the column's capacity once the block was
// stored (at least the values it holds up to and including these).
struct ColumnSegment {
    std::uint32_t column;  // distinct column
    std::size_t first;
    std::size_t count;
    std::uint64_t capacity;
};

// Takes the runs. A column's runs come in file order, and each run holds the
// values that follow those of the column's run before.
class ColumnRunSink {
public:
    // `count` (at least 1) values of distinct column `column`; `capacity`: the
    // column holds no more than this many values before a larger one is given.
    // May throw: the load stops, with every value of the blocks taken so far
    // kept in the table.
    virtual void column_run(std::size_t column, const double* values, std::size_t count,
                            std::uint64_t capacity) = 0;

protected:
    ~ColumnRunSink() = default;
};

class ColumnRunCollector {
public:
    // A column's run is long enough at about this many values: Python floats
    // fill a pool of the interpreter's small-object allocator (16 KiB) with
    // them, so that a pool holds one column's floats, which a pass over the
    // column reads in order and its del empties at once (runs of a 4 KiB page
    // left each pool to a few columns, and a wide table's sum and del took
    // longer). The collector holds at most kMostHeldValues values (2 MiB).
    static constexpr std::size_t kRunValues = 512;
    static constexpr std::size_t kMostHeldValues = std::size_t{1} << 18;

    explicit ColumnRunCollector(ColumnRunSink& sink) : sink_(sink) {}

    // At the header: the number of distinct columns of the load.
    void start(std::size_t columns);

    // Takes the segments of a block consumed whole, over its gathered values;
    // hands runs to the sink when enough values are held. The values need not
    // outlive the call.
    void take(const ColumnSegment* segments, std::size_t count, const double* values,
              std::size_t values_count);

    // Hands out everything held: after the last block, or while the next
    // block is not ready.
    void finish();
    bool holding() const { return !held_.empty(); }

private:
    // Less than kMostHeldValues values in all: 32 bits hold every position.
    struct Held {
        std::uint32_t column;
        std::uint32_t first;  // in held_values_
        std::uint32_t count;
    };
    void hand_out_held();

    ColumnRunSink& sink_;
    std::size_t enough_ = kRunValues;      // values held that make every run long enough
    std::vector<std::uint64_t> capacity_;  // by distinct column: the latest known
    std::vector<double> held_values_;
    std::vector<Held> held_;
};

}  // namespace varnel
