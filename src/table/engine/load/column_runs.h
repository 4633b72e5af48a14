// A load's values handed on a column at a time, in runs: consecutive values of
// one column, in file order, so that whoever copies them (the snapshot's
// Python floats) lays each column's copies out together instead of
// interleaving the columns the way the file does.
//
// A stored block holds its values gathered by column: one segment for each
// column it touched. A block holds a few thousand values per column at most
// (a chunk's worth over the columns), so the collector keeps copies of each
// column's segments until the column has a long run's worth, then hands them
// out one after the other, followed by the segment that completed the run
// (which it never copies). What it holds is capped, in memory mapped once.
//
// Nothing here calls into an interpreter; it runs on the thread that consumes
// the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "table/engine/load/load_consumer.h"
#include "table/engine/load/page_buffer.h"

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

class ColumnRunCollector {
public:
    // A column's run is long enough at this many values: the Python floats
    // made from them fill sixteen pools of the interpreter's small-object
    // allocator (16 KiB each) one after the other. Freeing a float reads its
    // memory: a column whose pools lie in such stretches frees at nearly the
    // pace of a list made alone, one in stretches of one or two pools between
    // other columns' pools markedly slower (and a pass over it too).
    static constexpr std::size_t kRunValues = 8192;
    // At most this many values are held (4 MiB), in pieces that the columns
    // take from a free list as they need them and give back once handed out.
    static constexpr std::size_t kMostHeldValues = std::size_t{1} << 19;
    // A piece is a page of values, or on a table of more columns than that
    // leaves a page each, a smaller power of two: then a column's run is one
    // piece, as long as the cap allows.
    static constexpr std::size_t kPageValues = 512;
    // Runs shorter than this are not worth the copies: on a table with more
    // columns than leaves as many to each, segments are handed on as their
    // blocks bring them.
    static constexpr std::size_t kLeastRunValues = 32;

    // Hands the runs to `sink`.
    explicit ColumnRunCollector(ColumnRunSink& sink) : sink_(sink) {}

    // At the header: the number of distinct columns of the load.
    void start(std::size_t columns);

    // Takes the segments of a block consumed whole, over its gathered values;
    // hands on the runs of the columns that now have enough. The values need
    // not outlive the call.
    void take(const ColumnSegment* segments, std::size_t count, const double* values);

    // While the next block is not ready and there is no chunk to parse: hands
    // out the values of the column holding the most (a shorter run, but work
    // of the consumer's own), if at least half a run or the input `stalled`
    // (kept the consumer waiting a whole wait slice), or on a table of many
    // columns everything held. False when nothing is handed out.
    bool hand_out_early(bool stalled);

    // Hands out everything held: after the last block. The pages of the
    // pieces go back to the system as they empty, so that they add nothing to
    // the peak of the load, which comes with its last floats.
    void finish();

private:
    static constexpr std::uint32_t kNoPiece = UINT32_MAX;
    // What a column holds: a chain of pieces, all full but the last.
    struct Held {
        std::uint32_t first = kNoPiece;
        std::uint32_t last = kNoPiece;
        std::uint32_t count = 0;     // values held, fewer than `due`
        std::uint32_t due = 0;       // values that make a run long enough
        std::uint32_t place = 0;     // in holding_columns_, while it holds values
        std::uint64_t capacity = 0;  // the latest known
    };
    void hold(std::uint32_t column, const double* values, std::size_t count);
    // Hands out what `column` holds, and starts its next run; with `release`,
    // notes in emptied_ the pages that this empties.
    void hand_out(std::uint32_t column, bool release);
    double* piece(std::uint32_t index) const {
        return static_cast<double*>(buffer_->data()) + std::size_t{index} * piece_values_;
    }
    // The page of the buffer that holds piece `index`.
    std::size_t page_of(std::uint32_t index) const {
        return std::size_t{index} * piece_values_ / kPageValues;
    }
    // Gives the pages of emptied_ back to the system.
    void release_emptied();

    ColumnRunSink& sink_;
    std::vector<Held> held_;  // by distinct column; empty when holding nothing
    std::size_t run_ = kRunValues;
    std::size_t piece_values_ = kPageValues;
    std::size_t holding_ = 0;                     // values held in all
    std::vector<std::uint32_t> holding_columns_;  // the columns that hold values
    std::unique_ptr<PageBuffer> buffer_;          // kMostHeldValues values
    std::vector<std::uint32_t> next_piece_;       // by piece: the next of its chain
    std::vector<std::uint32_t> free_pieces_;      // taken from the back, the lowest first
    std::vector<std::uint32_t> pieces_in_page_;   // by page: those taken
    std::size_t touched_pages_ = 0;               // pages from 0 up to this one were used
    std::vector<std::uint32_t> emptied_;          // pages to give back, in finish
};

}  // namespace varnel
