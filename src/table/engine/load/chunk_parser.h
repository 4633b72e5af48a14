// Splitting a chunk's lines into cells and converting them into its block's
// values: the loader's inner loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/decimal/number_conversion.h"
#include "table/engine/load/csv_format.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/separator_index.h"
#include "table/engine/load/stop_check.h"
#include "table/engine/speed_switches.h"

namespace varnel {

// The first `byte` in [first, last), or `last`.
inline const char* find_byte(const char* first, const char* last, char byte) {
    const void* found = std::memchr(first, byte, static_cast<std::size_t>(last - first));
    return found != nullptr ? static_cast<const char*>(found) : last;
}

// Appends values and their columns to a block through plain pointers, which
// stay in registers through the loop over a chunk's cells; the block's own
// sizes live in memory, where every out-of-line call in that loop (a report,
// a rare number form) would make them reload. The sizes are written back when
// the writer goes, however the parsing ends.
class BlockWriter {
public:
    explicit BlockWriter(LoadBlock& block)
        : block_(block),
          next_value_(block.values.data() + block.values.size()),
          next_column_(block.columns.data() + block.columns.size()) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() {
        block_.values.resize(count());
        block_.columns.resize(count());
    }

    // Within the capacity: see LoadBlock::make_room.
    void add(std::size_t column, double value) {
        *next_value_++ = value;
        *next_column_++ = static_cast<std::uint32_t>(column);
    }
    // The values in the block so far. (From the block's own pointer, which
    // only reports need: one register fewer in the loop.)
    std::size_t count() const { return static_cast<std::size_t>(next_value_ - block_.values.data()); }

private:
    LoadBlock& block_;
    double* next_value_;
    std::uint32_t* next_column_;
};

// Parses the lines of a chunk into its block's values. Needs nothing shared
// but the header positions, which stay fixed once the header is read: workers
// parse chunks side by side.
class ChunkParser {
    static_assert(kStopCheckBytes >= kChunkBytes && kStopCheckBytes % 64 == 0,
                  "a chunk of many lines is parsed in one stretch, and a stretch indexes whole words");

public:
    explicit ChunkParser(const std::vector<std::size_t>& positions) : positions_(positions) {}

    // Parses the chunk in `block`; `stop` is asked after each kStopCheckBytes
    // of it, which only a chunk holding a line longer than a chunk reaches.
    void parse(LoadBlock& block, StopCheck& stop) const {
        block.make_room(block.size, positions_.size());
        char* const first = block.bytes.get();
        char* const chunk_end = first + block.size;
        // Every '\r' anywhere in a line is dropped, which moves the bytes after
        // it: a chunk that holds one is parsed a line at a time.
        const char* carriage_return = find_byte_checked(first, chunk_end, kCarriageReturn, stop);
        // Without the index (switched off, or a processor it is not built
        // for) every chunk is parsed a line at a time.
        bool complete;
        if constexpr (speed::kSeparatorIndex && kSeparatorIndexBuilt)
            complete = carriage_return == chunk_end ? parse_indexed(block, stop)
                                                    : parse_lines(block, carriage_return, stop);
        else
            complete = parse_lines(block, carriage_return, stop);
        if (!complete)
            block.end = BlockEnd::kOutOfRange;
        else
            block.end = block.last_chunk ? BlockEnd::kEndOfInput : BlockEnd::kMore;
    }

private:
    // The first `byte` in [first, last), or `last`, asking `stop` between
    // stretches of kStopCheckBytes.
    static const char* find_byte_checked(const char* first, const char* last, char byte, StopCheck& stop) {
        while (static_cast<std::size_t>(last - first) > kStopCheckBytes) {
            const char* found = varnel::find_byte(first, first + kStopCheckBytes, byte);
            if (found != first + kStopCheckBytes) return found;
            first = found;
            stop.check();
        }
        return varnel::find_byte(first, last, byte);
    }

    // Drops every '\r' of [first, last) (as std::remove does, asking `stop`
    // between stretches); the new end.
    static char* drop_carriage_returns(char* first, char* last, StopCheck& stop) {
        const std::size_t size = static_cast<std::size_t>(last - first);
        char* out = std::remove(first, first + std::min(size, kStopCheckBytes), kCarriageReturn);
        for (std::size_t from = kStopCheckBytes; from < size; from += kStopCheckBytes) {
            stop.check();
            const char* const to = first + std::min(size, from + kStopCheckBytes);
            for (const char* byte = first + from; byte != to; ++byte)
                if (*byte != kCarriageReturn) *out++ = *byte;
        }
        return out;
    }

    // The chunk's cells found through the index of its separators. False at
    // a number out of range: the block ends before it.
    bool parse_indexed(LoadBlock& block, StopCheck& stop) const {
        const char* const first = block.bytes.get();
        const std::size_t size = block.size;
        const std::size_t words = separator_index_words(size);
        block.index.resize(words);  // within the capacity: see make_room
        for (std::size_t from = 0; from < size; from += kStopCheckBytes) {
            if (from != 0) stop.check();
            index_separators(first + from, std::min(kStopCheckBytes, size - from),
                             block.index.data() + from / 64);
        }
        SeparatorCursor separators(block.index.data(), words);
        BlockWriter writer(block);
        // The end of the chunk ends a line too: a line end just past it (in
        // the byte the block keeps there) marks it so.
        block.bytes[size] = kLineEnd;
        const std::size_t width = positions_.size();
        const std::size_t* const positions = positions_.data();
        std::size_t position = 0;  // of the next cell in its line
        std::size_t start = 0;
        // One add a separator, of the flag the loop has anyway: a pass of its
        // own over the chunk (std::count) would read every byte again.
        std::uint64_t line_feeds = 0;
        while (start < size) {
            // In stretches, a stop asked for between them: one for every chunk
            // but one that holds a longer line.
            const std::size_t stretch_end = std::min(size, start + kStopCheckBytes);
            while (start < stretch_end) {
                const std::size_t stop_at = separators.next(size);
                // Tested without a branch: a line ends every so many cells, which a
                // branch would miss each time.
                const bool line_ends = first[stop_at] == kLineEnd;
                // An empty line has no cells, and a comma at the very end of a line
                // makes no further cell; cells past the last header name are ignored.
                if (position < width) {
                    if (stop_at != start) {
                        if (!add_cell(block, writer, positions[position], first + start, first + stop_at,
                                      first + size))
                            return stopped_at(block, position, first + start, first + stop_at);
                    } else if (!line_ends) {
                        writer.add(positions[position], missing_value());  // an empty cell
                    }
                }
                position = (position + 1) & (static_cast<std::size_t>(line_ends) - 1);  // 0 after a line end
                line_feeds += line_ends;
                start = stop_at + 1;
            }
            if (start < size) stop.check();
        }
        // (The line end past the chunk may have counted once more: only the
        // count of a chunk that more input follows is used, and that chunk
        // ends in a line feed of its own.)
        block.line_feeds = line_feeds;
        return true;
    }

    // The chunk a line at a time, each line's '\r's dropped first.
    bool parse_lines(LoadBlock& block, const char* carriage_return, StopCheck& stop) const {
        char* line = block.bytes.get();
        char* const chunk_end = line + block.size;
        BlockWriter writer(block);
        std::uint64_t line_feeds = 0;
        while (line != chunk_end) {
            char* const newline = const_cast<char*>(find_byte_checked(line, chunk_end, kLineEnd, stop));
            char* line_end = newline;
            if (carriage_return < newline) {
                line_end = drop_carriage_returns(line, newline, stop);
                carriage_return = find_byte_checked(newline, chunk_end, kCarriageReturn, stop);
            }
            if (!parse_line(block, writer, line, line_end, stop)) return false;
            if (newline == chunk_end) break;
            ++line_feeds;
            line = newline + 1;
        }
        block.line_feeds = line_feeds;
        return true;
    }

    // False at a number out of range: the block ends before it. A line longer
    // than kStopCheckBytes asks `stop` between its stretches; any other line
    // is walked without a look (a compare a cell would cost every cell).
    bool parse_line(LoadBlock& block, BlockWriter& writer, const char* cell, const char* end,
                    StopCheck& stop) const {
        if (static_cast<std::size_t>(end - cell) <= kStopCheckBytes)
            return parse_cells<false>(block, writer, cell, end, stop);
        return parse_cells<true>(block, writer, cell, end, stop);
    }

    template <bool kLongLine>
    bool parse_cells(LoadBlock& block, BlockWriter& writer, const char* cell, const char* end,
                     StopCheck& stop) const {
        const std::size_t width = positions_.size();
        const char* checked = cell;  // where `stop` was last asked, or the line's start
        // Cells past the last header name are ignored.
        for (std::size_t position = 0; cell != end && position != width; ++position) {
            if (kLongLine && static_cast<std::size_t>(cell - checked) > kStopCheckBytes) {
                stop.check();
                checked = cell;
            }
            const char* const cell_end = find_byte(cell, end, kSeparator);
            if (!add_cell(block, writer, positions_[position], cell, cell_end, end))
                return stopped_at(block, position, cell, cell_end);
            if (cell_end == end) break;
            cell = cell_end + 1;  // at `end` when the line ends in a comma: no further cell
        }
        return true;
    }

    // Converts the cell [cell, cell_end) into `column`. False when its number
    // is out of range. `readable`: the end of the line or chunk, for a
    // conversion that reads whole words; a comma or newline ends the cell, and
    // no number goes on past either, so reading on to `readable` gives the
    // same result.
    [[gnu::always_inline]] static bool add_cell(LoadBlock& block, BlockWriter& writer, std::size_t column,
                                                const char* cell, const char* cell_end,
                                                const char* readable) {
        double value;
        const char* number_end;
        // The common case: a plain decimal that fills the cell (so no 'x' of a
        // hexadecimal number follows it).
        if (parse_plain_decimal(cell, readable, value, number_end) && number_end == cell_end) {
            writer.add(column, value);
            return true;
        }
        const std::string_view text(cell, static_cast<std::size_t>(cell_end - cell));
        if (is_missing_marker(text)) {
            writer.add(column, missing_value());
            return true;
        }
        const ParsedNumber parsed = parse_number(text);
        switch (parsed.outcome) {
            case ParseOutcome::kNumber: writer.add(column, parsed.value); break;
            case ParseOutcome::kNoNumber:
                block.reports.push_back(
                    {writer.count(), static_cast<std::size_t>(cell - block.bytes.get()), text.size()});
                writer.add(column, missing_value());
                break;
            case ParseOutcome::kOutOfRange: return false;
        }
        return true;
    }

    // Notes where the cell [cell, cell_end) at `position` of its line stands,
    // whose number is out of range; false, for the parse to return. Out of
    // line: the loops pass it what they hold anyway.
    [[gnu::cold, gnu::noinline]] static bool stopped_at(LoadBlock& block, std::size_t position,
                                                        const char* cell, const char* cell_end) {
        block.out_of_range = {static_cast<std::size_t>(cell - block.bytes.get()),
                              static_cast<std::size_t>(cell_end - cell), position};
        return false;
    }

    const std::vector<std::size_t>& positions_;
};

}  // namespace varnel
