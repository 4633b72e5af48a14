// Splits a byte source into lines, reading it in large blocks into one reused
// buffer. Lines end at '\n'; the last line counts whether or not a newline
// follows it; every '\r' anywhere in a line is removed before it is handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "table/engine/byte_source.h"

namespace varnel {

class LineReader {
public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    explicit LineReader(ByteSource& source);

    // The next line, valid until the following call. False at the end of the input.
    bool next(std::string_view& line);

    // The next line if the bytes read so far hold it (or the input has ended),
    // without reading: false when only a read could tell.
    bool next_buffered(std::string_view& line);

    // Input bytes handed out so far as lines, their newlines and carriage returns included.
    std::uint64_t bytes_consumed() const { return consumed_; }

private:
    // Reads one more block unless the input is exhausted; false when nothing was added.
    bool read_more();
    // The position of the first '\r' at or after `from` in the bytes read, or end_.
    std::size_t find_carriage_return(std::size_t from) const;
    // Hands out [begin_, line_end) without its '\r's and moves on to `next_begin`.
    std::string_view take_line(std::size_t line_end, std::size_t next_begin);

    ByteSource& source_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;  // first byte not handed out yet
    std::size_t end_ = 0;    // one past the last byte read
    std::size_t scan_ = 0;   // where the search for the next '\n' goes on
    // The first '\r' at or after begin_, or end_ when the bytes read have none:
    // each block is searched once, instead of every line on its own.
    std::size_t carriage_return_ = 0;
    bool end_of_input_ = false;
    std::uint64_t consumed_ = 0;
};

}  // namespace varnel
