// Storing the blocks' values in the table's columns, in file order, with
// capacity reserved as the input allows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/load/column_runs.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_consumer.h"

namespace varnel {

// Sizes the columns so that the load first-touches each page of a column once
// instead of copying it on every doubling, while the capacity reserved ahead of
// the values follows what the input can still hold. A byte holds at most one
// value (an empty cell and its comma), so the bytes not yet parsed bound the
// values still to come, however often the header repeats a name and however many
// names it has.
//
// Values are stored a block at a time; the bytes of the block count as not yet
// parsed until the whole block is stored.
//
// A full column grows by at least the plain step, half its size (within the
// size hint, never more than the unparsed bytes). Once kSampleBytes of data have
// been parsed it grows by its values so far per data byte times the bytes still
// to come, plus a small margin: for a file of uniform lines that makes it its
// final size, so the sampled values are copied once and nothing later.
//
// Every reservation keeps the spare capacity of all columns together (reserved,
// no value yet) within the unparsed bytes plus kSpareSlack values, unless not
// even the plain step fits: the other columns then hold about as much reserve as
// the rest of the input can fill, reserved for values that went elsewhere or did
// not come. The full column must still take its value, and growing it a value at
// a time would copy it for every value, so it takes the plain step as far as the
// input size plus kSpareSlack allows.
//
// So at every moment the spare capacity is at most the input size (the size
// hint, or the bytes read when the input is longer) plus kSpareSlack values:
// each reservation leaves it so, storing a value lowers it, and the input size
// never shrinks. Without a size hint, or past it, columns grow by the plain step.
class ColumnSizer {
public:
    static constexpr std::uint64_t kSpareSlack = kLoadSpareSlack;
    static constexpr std::uint64_t kSampleBytes = std::uint64_t{1} << 20;

    ColumnSizer(std::uint64_t size_hint, std::uint64_t header_bytes)
        : size_hint_(size_hint), header_bytes_(header_bytes) {}

    // Makes room for at least one more value in `column`, which is full.
    // `parsed`: the input bytes before the first cell of the block being stored
    // (the block holds the value); `consumed`: the bytes split into lines when
    // the block ended, more than `parsed`; `stored`: the values stored so far in
    // all columns.
    void grow(Column& column, std::uint64_t parsed, std::uint64_t consumed, std::uint64_t stored) {
        const bool within_hint = consumed <= size_hint_;
        const std::uint64_t input = within_hint ? size_hint_ : consumed;
        // Within the hint: the most values still to come, this one included.
        const std::uint64_t unparsed = input - parsed;
        const std::uint64_t size = column.size();
        const std::uint64_t spare = capacity_ - stored;

        std::uint64_t step = size / 2 + 1;
        if (within_hint) step = std::min(step, unparsed);
        std::uint64_t target = step;
        const std::uint64_t data = parsed - header_bytes_;
        if (within_hint && data >= kSampleBytes) {
            const double expected = static_cast<double>(size) / static_cast<double>(data) *
                                    static_cast<double>(unparsed) * (1.0 + 1.0 / 32);
            if (expected > static_cast<double>(unparsed))
                target = unparsed;
            else if (expected > static_cast<double>(target))
                target = static_cast<std::uint64_t>(expected);
        }

        const std::uint64_t budget = unparsed + kSpareSlack;
        if (spare + step <= budget) {
            target = std::min(target, budget - spare);
        } else {
            const std::uint64_t limit = input + kSpareSlack;
            target = std::min(step, limit > spare ? limit - spare : 1);
        }
        const std::size_t before = column.capacity();
        column.reserve(static_cast<std::size_t>(size + target));
        capacity_ += column.capacity() - before;
    }

private:
    std::uint64_t size_hint_;
    std::uint64_t header_bytes_;
    std::uint64_t capacity_ = 0;  // of all columns together; they start empty
};

// Stores blocks in the table, in file order, ahead of the consumer: on the
// parsing thread that finds the next block ready (see BlockQueue::give_parsed),
// or on the calling thread when there are no workers.
// The consumer's reports can still stop the load at any cell: it then cuts the
// columns back to the values before that cell (BlockConsumer::cut_back).
class BlockStore {
public:
    // `distinct`: the header's, once the reader has read it.
    BlockStore(ColumnOrder& order, ColumnMap& columns, const DistinctColumns& distinct,
               std::uint64_t size_hint)
        : order_(order), columns_(columns), distinct_(distinct), size_hint_(size_hint) {}

    // Stores the values of `block` and notes in it, for each column it
    // touched, its values gathered by column and the column's capacity after
    // them. A failure to store (no memory) ends the block before its first
    // value, as kError. Blocks after one that ended the load are left alone:
    // the consumer never takes them. The work is in proportion to the block's
    // values, whatever the number of columns.
    void store(LoadBlock& block) noexcept {
        if (ended_) return;
        try {
            if (block.has_header) take_header(block);
            append_values(block);
        } catch (...) {
            drop_values(block);
            block.end = BlockEnd::kError;
            block.error = std::current_exception();
        }
        if (block.end != BlockEnd::kMore) ended_ = true;
    }

    // Cuts every column back to `sizes` (by distinct column); with no header
    // taken, empties the table. Only once no worker stores any more.
    void cut_back(const std::vector<std::uint64_t>* sizes) {
        if (sizes == nullptr) {
            order_.clear();
            columns_.clear();
            return;
        }
        if (sizes->size() != slots_.size()) return;  // not reached: the consumer keeps one per column
        for (std::size_t column = 0; column < slots_.size(); ++column)
            if ((*sizes)[column] < slots_[column]->size())
                slots_[column]->resize(static_cast<std::size_t>((*sizes)[column]));
    }

private:
    void take_header(LoadBlock& block) {
        order_ = std::move(block.names);
        const std::size_t distinct = distinct_.count();
        owners_.assign(distinct, nullptr);
        slots_.assign(distinct, nullptr);
        counts_.assign(distinct, 0);
        next_.assign(distinct, 0);
        took_missing_.assign(distinct, 0);
        touched_.clear();
        touched_.reserve(distinct);
        // New columns, shared with nobody while the load runs.
        for (std::size_t column = 0; column < distinct; ++column) {
            StoredColumn& stored = columns_[order_[distinct_.first_position[column]]];
            owners_[column] = &stored;
            slots_[column] = &stored.values_to_change();
        }
        block.distinct_columns = distinct;
        sizer_ = std::make_unique<ColumnSizer>(size_hint_, block.parsed_before);
    }

    // Stores the values of `block` column by column: gathered by column first
    // (a chunk's worth, which stays in cache), then each column's run appended
    // at once. Value by value, every store of a wide table would go to another
    // column's end. The gathered values stay in the block for the consumer. A
    // failure to store (no memory) takes the block's values back out of every
    // column.
    void append_values(LoadBlock& block) {
        const std::size_t count = block.values.size();
        const std::uint32_t* const columns = block.columns.data();
        const double* const values = block.values.data();
        std::size_t* const counts = counts_.data();
        // The columns the block touches, in order of their first value.
        touched_.clear();
        for (std::size_t i = 0; i < count; ++i)
            if (counts[columns[i]]++ == 0) touched_.push_back(columns[i]);  // within the capacity reserved
        std::vector<ColumnSegment>& segments = block.segments;
        segments.clear();
        segments.reserve(touched_.size());
        sizes_before_.clear();
        std::size_t first = 0;
        for (const std::uint32_t column : touched_) {
            segments.push_back({column, first, counts[column], 0});
            sizes_before_.push_back(slots_[column]->size());
            next_[column] = first;
            first += counts[column];
            counts[column] = 0;
        }
        block.gathered.resize(count);  // within the capacity: see LoadBlock::make_room
        double* const gathered = block.gathered.data();
        std::size_t* const next = next_.data();
        unsigned char* const took_missing = took_missing_.data();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t column = columns[i];
            const double value = values[i];
            gathered[next[column]++] = value;
            // Without a branch: in a sparse file missing values come at random.
            took_missing[column] |= static_cast<unsigned char>(is_missing(value));
        }
        // Noted before storing: a column said to hold no NaN must hold none.
        for (const ColumnSegment& segment : segments) {
            if (took_missing[segment.column] != 0) owners_[segment.column]->set_may_have_missing(true);
            took_missing[segment.column] = 0;
        }
        try {
            for (ColumnSegment& segment : segments) {
                Column& column = *slots_[segment.column];
                append_run(block, column, gathered + segment.first, segment.count);
                segment.capacity = column.capacity();
            }
        } catch (...) {
            for (std::size_t i = 0; i < segments.size(); ++i) {
                Column& column = *slots_[segments[i].column];
                stored_ -= column.size() - sizes_before_[i];
                column.resize(sizes_before_[i]);
            }
            throw;
        }
    }

    // Appends `count` values at `first` to `column`, grown by the sizer
    // whenever it is full.
    void append_run(const LoadBlock& block, Column& column, const double* first, std::size_t count) {
        while (count != 0) {
            if (column.size() == column.capacity())
                sizer_->grow(column, block.parsed_before, block.consumed, stored_);
            const std::size_t room = std::min(count, column.capacity() - column.size());
            column.insert(column.end(), first, first + room);
            first += room;
            count -= room;
            stored_ += room;
        }
    }

    // Ends `block` before its first value: nothing of it was stored, so the
    // consumer must see none of its values, nor any report but those before
    // its first cell.
    static void drop_values(LoadBlock& block) {
        block.values.clear();
        block.columns.clear();
        block.gathered.clear();
        block.segments.clear();
        while (!block.reports.empty() && block.reports.back().index > 0) block.reports.pop_back();
    }

    ColumnOrder& order_;
    ColumnMap& columns_;
    const DistinctColumns& distinct_;
    std::uint64_t size_hint_;
    // By distinct column, sized once at the header.
    std::vector<StoredColumn*> owners_;
    std::vector<Column*> slots_;
    // Scratch of append_values, by distinct column: zero between blocks.
    std::vector<std::size_t> counts_;
    std::vector<std::size_t> next_;
    std::vector<unsigned char> took_missing_;
    std::vector<std::uint32_t> touched_;
    // By segment of the block being stored: its column's size before it, for
    // taking the block back out.
    std::vector<std::size_t> sizes_before_;
    std::unique_ptr<ColumnSizer> sizer_;
    std::uint64_t stored_ = 0;  // values in all columns together
    bool ended_ = false;
};

}  // namespace varnel
