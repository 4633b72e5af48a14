#include "table/engine/load/column_runs.h"

#include "table/engine/speed_switches.h"

#include <algorithm>
#include <cstring>

namespace varnel {
namespace {

constexpr std::size_t kPageBytes = ColumnRunCollector::kPageValues * sizeof(double);
// The pages of the buffer of held values.
constexpr std::size_t kBufferPages = ColumnRunCollector::kMostHeldValues / ColumnRunCollector::kPageValues;
// Columns that leave each a page of values under the cap: one a page.
constexpr std::size_t kMostPageColumns = kBufferPages;

// The largest power of two not above `n` (at least 1).
std::size_t power_of_two_within(std::size_t n) {
    std::size_t power = 1;
    while (power <= n / 2) power *= 2;
    return power;
}

}  // namespace

void ColumnRunCollector::start(std::size_t columns) {
    held_.clear();
    holding_columns_.clear();
    holding_ = 0;
    if (columns == 0 || kMostHeldValues / columns < kLeastRunValues) return;
    // Builds with a switch off hold nothing, on the tables of that regime or
    // on all: every segment goes on as it comes.
    if constexpr (!speed::kColumnRuns) return;
    if constexpr (!speed::kColumnRunsShorter)
        if (columns > kMostHeldValues / kRunValues && columns <= kMostPageColumns) return;
    if constexpr (!speed::kColumnRunsSmallPieces)
        if (columns > kMostPageColumns) return;
    // A run of kRunValues in every column, as far as the cap allows, in whole
    // pieces: on a wider table runs get shorter rather than the copies larger.
    if (columns <= kMostPageColumns) {
        piece_values_ = kPageValues;
        run_ = std::min(kRunValues, kMostHeldValues / columns / kPageValues * kPageValues);
    } else {
        piece_values_ = power_of_two_within(kMostHeldValues / columns);
        run_ = piece_values_;
    }
    held_.assign(columns, Held{});
    holding_columns_.reserve(columns);
    // The first runs are staggered over the columns: in a table whose columns
    // fill alike, they then come due one after the other rather than all in
    // the same block, and about half the cap is held at a time.
    for (std::size_t column = 0; column < columns; ++column)
        held_[column].due = static_cast<std::uint32_t>(run_ * (column + 1) / columns);
    if (!buffer_) buffer_ = std::make_unique<PageBuffer>(kMostHeldValues * sizeof(double));
    const std::size_t pieces = kMostHeldValues / piece_values_;
    next_piece_.assign(pieces, kNoPiece);
    free_pieces_.clear();
    free_pieces_.reserve(pieces);
    for (std::size_t index = pieces; index-- > 0;) free_pieces_.push_back(static_cast<std::uint32_t>(index));
    pieces_in_page_.assign(kBufferPages, 0);
    emptied_.reserve(kBufferPages);
    touched_pages_ = 0;
}

void ColumnRunCollector::take(const ColumnSegment* segments, std::size_t count, const double* values) {
    if (held_.empty()) {
        // Too many columns to hold any: runs as long as they get in the block.
        for (std::size_t i = 0; i < count; ++i) {
            const ColumnSegment& segment = segments[i];
            sink_.column_run(segment.column, values + segment.first, segment.count, segment.capacity);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const ColumnSegment& segment = segments[i];
        Held& held = held_[segment.column];
        held.capacity = segment.capacity;
        if (held.count + segment.count < held.due) {
            hold(segment.column, values + segment.first, segment.count);
            continue;
        }
        // The segment completes a run: what is held, then the segment itself.
        if (held.count != 0) hand_out(segment.column, false);
        sink_.column_run(segment.column, values + segment.first, segment.count, segment.capacity);
        held.due = static_cast<std::uint32_t>(run_);
    }
}

void ColumnRunCollector::hold(std::uint32_t column, const double* values, std::size_t count) {
    Held& held = held_[column];
    if (held.count == 0) {
        held.place = static_cast<std::uint32_t>(holding_columns_.size());
        holding_columns_.push_back(column);  // within the capacity: one place a column
    }
    // Each column holds fewer than `due` values, at most run_, and run_
    // values in every column fit the pieces: a piece is always free.
    while (count != 0) {
        const std::size_t in_last = held.count % piece_values_;
        if (in_last == 0) {
            const std::uint32_t index = free_pieces_.back();
            free_pieces_.pop_back();
            next_piece_[index] = kNoPiece;
            if (held.last == kNoPiece)
                held.first = index;
            else
                next_piece_[held.last] = index;
            held.last = index;
            const std::size_t page = page_of(index);
            ++pieces_in_page_[page];
            touched_pages_ = std::max(touched_pages_, page + 1);
        }
        const std::size_t copied = std::min(count, piece_values_ - in_last);
        std::memcpy(piece(held.last) + in_last, values, copied * sizeof(double));
        values += copied;
        count -= copied;
        held.count += static_cast<std::uint32_t>(copied);
        holding_ += copied;
    }
}

void ColumnRunCollector::hand_out(std::uint32_t column, bool release) {
    // A sink that throws ends the load, and the collector with it.
    Held& held = held_[column];
    std::size_t left = held.count;
    for (std::uint32_t index = held.first; index != kNoPiece; index = next_piece_[index]) {
        const std::size_t count = std::min(piece_values_, left);
        sink_.column_run(column, piece(index), count, held.capacity);
        left -= count;
    }
    for (std::uint32_t index = held.first; index != kNoPiece;) {
        const std::uint32_t next = next_piece_[index];
        free_pieces_.push_back(index);
        const std::size_t page = page_of(index);
        if (--pieces_in_page_[page] == 0 && release) emptied_.push_back(static_cast<std::uint32_t>(page));
        index = next;
    }
    held.first = held.last = kNoPiece;
    holding_ -= held.count;
    held.count = 0;
    held.due = static_cast<std::uint32_t>(run_);
    const std::uint32_t moved = holding_columns_.back();
    holding_columns_[held.place] = moved;
    held_[moved].place = held.place;
    holding_columns_.pop_back();
}

bool ColumnRunCollector::hand_out_early(bool stalled) {
    if (holding_ == 0) return false;
    if (held_.size() <= kMostPageColumns) {
        std::uint32_t longest = holding_columns_.front();
        for (const std::uint32_t column : holding_columns_)
            if (held_[column].count > held_[longest].count) longest = column;
        // Waits for blocks a little late would otherwise hand out one column
        // after another, each shorter than the last, down to runs of a few
        // values; a stalled input leaves the consumer nothing better to do.
        if (held_[longest].count < run_ / 2 && !stalled) return false;
        hand_out(longest, false);
        return true;
    }
    // Too many columns to look for the longest each time.
    while (!holding_columns_.empty()) hand_out(holding_columns_.back(), false);
    return true;
}

void ColumnRunCollector::finish() {
    // Holding nothing: no header, or too many columns to hold any.
    if (held_.empty()) return;
    // The pages emptied already, then those each column's hand-out empties.
    emptied_.clear();
    for (std::size_t page = 0; page < touched_pages_; ++page)
        if (pieces_in_page_[page] == 0) emptied_.push_back(static_cast<std::uint32_t>(page));
    release_emptied();
    while (!holding_columns_.empty()) {
        hand_out(holding_columns_.back(), true);
        release_emptied();
    }
    touched_pages_ = 0;
}

void ColumnRunCollector::release_emptied() {
    if (emptied_.empty()) return;
    // In as few calls as there are stretches of neighbouring pages.
    std::sort(emptied_.begin(), emptied_.end());
    char* const pages = static_cast<char*>(buffer_->data());
    for (std::size_t first = 0; first < emptied_.size();) {
        std::size_t end = first + 1;
        while (end < emptied_.size() && emptied_[end] == emptied_[end - 1] + 1) ++end;
        buffer_->release(pages + std::size_t{emptied_[first]} * kPageBytes, (end - first) * kPageBytes);
        first = end;
    }
    emptied_.clear();
}

}  // namespace varnel
