// Taking the stored blocks in file order on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/load/column_runs.h"
#include "table/engine/load/column_store.h"
#include "table/engine/load/csv_format.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_consumer.h"

namespace varnel {

// Takes the stored blocks in file order on the calling thread: makes each
// report just before the value that stands for its cell, and hands each block
// consumed whole to the run collector, if any. A report or a run sink that
// throws stops the load; the columns then keep the values taken before it
// (cut_back): those of the blocks taken whole, and of the block being taken
// those before the cell whose report threw. A block that stops out of range
// tells the reports where its cell stands: the line from the line feeds of
// the blocks taken before it and of its own bytes before the cell.
class BlockConsumer {
public:
    // `order`: the header, which the store fills before the first block comes.
    BlockConsumer(LoadReports& reports, ColumnRunCollector* runs, const ColumnOrder& order)
        : reports_(reports), runs_(runs), order_(order) {}

    // Takes `block`; false when the load ended with it (then `end` says how).
    bool consume(const LoadBlock& block, LoadEnd& end) {
        if (block.has_header) {
            header_taken_ = true;
            kept_.assign(block.distinct_columns, 0);
            if (runs_ != nullptr) runs_->start(block.distinct_columns);
        }
        current_ = &block;
        for (const CellReport& report : block.reports) {
            taken_ = report.index;
            reports_.unconvertible_cell(std::string_view(block.bytes.get() + report.offset, report.length));
        }
        current_ = nullptr;
        for (const ColumnSegment& segment : block.segments) kept_[segment.column] += segment.count;
        const bool more = block.end == BlockEnd::kMore;
        if (runs_ != nullptr && (more || block.end == BlockEnd::kEndOfInput)) {
            runs_->take(block.segments.data(), block.segments.size(), block.gathered.data());
            if (!more) runs_->finish();
        }
        switch (block.end) {
            case BlockEnd::kMore: lines_before_ += block.line_feeds; return true;
            case BlockEnd::kOutOfRange:
                end = LoadEnd::kNumberOutOfRange;
                tell_out_of_range(block);
                return false;
            case BlockEnd::kEndOfInput: end = LoadEnd::kComplete; return false;
            case BlockEnd::kError: break;
        }
        std::rethrow_exception(block.error);
    }

    // After the load stopped on this thread, and once no worker stores any
    // more: cuts the columns back to the values taken.
    void cut_back(BlockStore& store) {
        if (!header_taken_) {
            store.cut_back(nullptr);
            return;
        }
        if (current_ != nullptr)
            for (std::size_t i = 0; i < taken_; ++i) ++kept_[current_->columns[i]];
        current_ = nullptr;
        store.cut_back(&kept_);
    }

private:
    void tell_out_of_range(const LoadBlock& block) {
        const OutOfRangeAt& at = block.out_of_range;
        const char* const bytes = block.bytes.get();
        const auto line_feeds = static_cast<std::uint64_t>(std::count(bytes, bytes + at.offset, kLineEnd));
        const std::string& name = order_[at.position];
        reports_.number_out_of_range(
            {1 + lines_before_ + line_feeds, name, std::string_view(bytes + at.offset, at.length)});
    }

    LoadReports& reports_;
    ColumnRunCollector* runs_;  // or nullptr
    const ColumnOrder& order_;
    std::uint64_t lines_before_ = 0;  // the line feeds of the blocks taken whole
    bool header_taken_ = false;
    std::vector<std::uint64_t> kept_;     // by distinct column: the values of the blocks taken
    const LoadBlock* current_ = nullptr;  // the block whose reports are being made
    std::size_t taken_ = 0;               // its values before the report being made
};

}  // namespace varnel
