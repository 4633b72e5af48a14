// Cutting the input into chunks of whole lines, the header first.
#pragma once

#include <string.h>  // memrchr

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/csv_format.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/stop_check.h"

namespace varnel {

// Calls `visit` with each cell of a line, in order.
template <typename Visit>
void for_each_cell(std::string_view line, Visit&& visit) {
    const char* cell = line.data();
    const char* const end = cell + line.size();
    while (cell != end) {
        const char* comma = static_cast<const char*>(std::memchr(cell, kSeparator, end - cell));
        visit(std::string_view(cell, (comma != nullptr ? comma : end) - cell));
        if (comma == nullptr) return;
        cell = comma + 1;  // at `end` when the line ends in a comma: no further cell
    }
}

// Cuts the input into chunks of whole lines, in order, one caller at a time
// (the claim lock of the workers). The header is the first chunk, alone.
class ChunkReader {
public:
    explicit ChunkReader(ByteSource& source, std::size_t chunk_bytes) : source_(source) {
        carry_.reserve(chunk_bytes);
    }

    // True once the input has ended, or a read failed: no chunk follows.
    bool finished() const { return finished_; }
    // The distinct columns of the header; set by the first chunk.
    const DistinctColumns& distinct() const { return distinct_; }
    const std::vector<std::size_t>& positions() const { return distinct_.of_position; }

    // Reads the next chunk into `block`, numbered in file order; `stop` is
    // asked before each read that lengthens a line longer than a chunk. Never
    // throws: what the source or `stop` throws ends the block as kError, and
    // the input with it.
    void next(LoadBlock& block, StopCheck& stop) noexcept {
        block.reset();
        block.sequence = sequence_++;
        try {
            if (!header_read_) {
                header_read_ = true;
                read_header(block, stop);
            } else {
                read_chunk(block, stop);
            }
        } catch (...) {
            block.end = BlockEnd::kError;
            block.error = std::current_exception();
            finished_ = true;
        }
        block.consumed = offset_;
    }

private:
    // Moves the line started in an earlier read to the front of `block`, then
    // reads until the bytes hold a newline (`find` says where the last or the
    // first one is) or the input ends. The index of that newline, or the size
    // read when the input ended without one.
    //
    // The reads fill the block's chunk size at most, so that a chunk of
    // several lines is no longer (LoadBlock relies on it). A first line longer
    // than that is read on alone, a chunk's size at a time (so that a stop is
    // never kept waiting for a long read, as one from /dev/zero would be),
    // into bytes grown by half again when full, and the chunk ends at its
    // newline.
    template <typename Find>
    std::size_t read_to_newline(LoadBlock& block, StopCheck& stop, Find&& find) {
        const std::size_t chunk = block.chunk_bytes;
        std::size_t size = carry_.size();  // less than a chunk: the rest of one read
        block.bytes.reserve(size);
        if (size != 0) std::memcpy(block.bytes.get(), carry_.data(), size);
        carry_.clear();
        // Lines already read go out before a read that may wait (a pipe that
        // stalls) or fail.
        if (const char* newline = size != 0 ? find(block.bytes.get(), block.bytes.get() + size) : nullptr) {
            block.size = size;
            return static_cast<std::size_t>(newline - block.bytes.get());
        }
        for (;;) {
            const bool long_line = size >= chunk;
            std::size_t room = chunk - size;
            if (long_line) {
                stop.check();
                if (size == block.bytes.capacity()) block.bytes.reserve(size + size / 2);
                room = std::min(chunk, block.bytes.capacity() - size);
            }
            const std::size_t count = source_.read(block.bytes.get() + size, room);
            if (count == 0) {
                finished_ = true;
                block.size = size;
                return size;
            }
            // The bytes before held no newline: search the new ones only.
            const char* first = block.bytes.get() + size;
            size += count;
            const char* newline = long_line ? static_cast<const char*>(std::memchr(first, kLineEnd, count))
                                            : find(first, block.bytes.get() + size);
            if (newline != nullptr) {
                block.size = size;
                return static_cast<std::size_t>(newline - block.bytes.get());
            }
        }
    }

    // Keeps the bytes of `block` from `from` on for the next chunk.
    void carry(LoadBlock& block, std::size_t from) {
        carry_.assign(block.bytes.get() + from, block.bytes.get() + block.size);
        block.size = from;
    }

    void read_header(LoadBlock& block, StopCheck& stop) {
        block.has_header = true;
        const std::size_t line_end = read_to_newline(block, stop, [](const char* first, const char* last) {
            return static_cast<const char*>(
                std::memchr(first, kLineEnd, static_cast<std::size_t>(last - first)));
        });
        if (finished_ && block.size == 0) {
            block.end = BlockEnd::kEndOfInput;  // an empty input is an empty table
            return;
        }
        char* const first = block.bytes.get();
        const std::size_t next = finished_ ? block.size : line_end + 1;
        const char* const last = std::remove(first, first + line_end, kCarriageReturn);
        ColumnOrder names;
        for_each_cell(std::string_view(first, static_cast<std::size_t>(last - first)),
                      [&names](std::string_view name) { names.emplace_back(name); });
        distinct_ = distinct_columns(names);
        block.names = std::move(names);
        carry(block, next);
        block.size = 0;
        block.line_feeds = finished_ ? 0 : 1;
        offset_ = next;
        block.parsed_before = offset_;
        // The header goes to the consumer at once: the table takes it even
        // when the load stops before the first chunk of data.
        if (finished_) block.end = BlockEnd::kEndOfInput;
    }

    void read_chunk(LoadBlock& block, StopCheck& stop) {
        block.parsed_before = offset_;
        // The chunk ends at the last newline read (after a long line, at its own).
        const std::size_t chunk_end = read_to_newline(block, stop, [](const char* first, const char* last) {
            return static_cast<const char*>(
                ::memrchr(first, kLineEnd, static_cast<std::size_t>(last - first)));
        });
        if (finished_) {
            block.last_chunk = true;  // the rest, its last line without a newline
        } else {
            carry(block, chunk_end + 1);
        }
        offset_ += block.size;
    }

    ByteSource& source_;
    std::vector<char> carry_;   // the rest of the chunk before's last read: less than a chunk
    std::uint64_t offset_ = 0;  // input bytes before carry_
    std::uint64_t sequence_ = 0;
    bool header_read_ = false;
    bool finished_ = false;
    DistinctColumns distinct_;
};

}  // namespace varnel
