// A chunk of the input and what parsing and storing it gave: the unit that
// travels from the reader to the parser, the store and the consumer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/load/column_runs.h"
#include "table/engine/load/separator_index.h"

namespace varnel {

enum class BlockEnd : std::uint8_t {
    kMore,        // the chunk was parsed whole; more input follows
    kOutOfRange,  // at a number out of range: the load stops
    kEndOfInput,  // the load is complete
    kError,       // the source threw `error`
};

// A cell with no number: reported just before the missing value that stands
// for it (value `index` of its block) is stored. Its text lies in the block's
// bytes.
struct CellReport {
    std::size_t index;
    std::size_t offset;
    std::size_t length;
};

// The cell whose number is out of range, in a block that ended there: its
// text in the block's bytes and its position in its line (a header position).
struct OutOfRangeAt {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t position = 0;
};

// The values of a block, or their columns: an array sized beforehand for the
// most a chunk can hold (LoadBlock::make_room), so that appending one, once per
// cell, checks no capacity. Growing keeps what it holds.
template <typename T>
class BlockArray {
public:
    void reserve(std::size_t count) {
        if (count <= capacity_) return;
        std::unique_ptr<T[]> larger(new T[count]);
        if (size_ != 0) std::memcpy(larger.get(), items_.get(), size_ * sizeof(T));
        items_ = std::move(larger);
        capacity_ = count;
    }
    void push_back(T item) { items_[size_++] = item; }  // within the capacity reserved
    void resize(std::size_t count) { size_ = count; }   // within the capacity reserved
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return items_.get(); }
    const T* data() const { return items_.get(); }
    const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::unique_ptr<T[]> items_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The bytes of a chunk, in memory of the C allocator: a line longer than a
// chunk grows them by half again at each step, and growing large ones in place
// (the allocator moves their pages, copying nothing) keeps the line's peak
// near its length and makes a step take no time that a stop would wait for.
class ChunkBytes {
public:
    // Room for `size` bytes and one more (see ChunkParser::parse).
    void reserve(std::size_t size) {
        if (size <= capacity_) return;
        void* larger = std::realloc(bytes_.get(), size + 1);
        if (larger == nullptr) throw std::bad_alloc();
        bytes_.release();
        bytes_.reset(static_cast<char*>(larger));
        capacity_ = size;
    }
    std::size_t capacity() const { return capacity_; }
    char* get() const { return bytes_.get(); }
    char& operator[](std::size_t i) const { return bytes_.get()[i]; }

private:
    struct Free {
        void operator()(char* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<char, Free> bytes_;
    std::size_t capacity_ = 0;
};

// A chunk of the input (whole lines, in file order) and what parsing it gave:
// the values in file order, the distinct column of each, the reports among
// them, and how it ended. Made and sized by the consumer's thread and
// recycled, so that the workers allocate nothing while they parse (memory a
// worker allocated would stay with an allocator arena of its own from load to
// load); only a line longer than a chunk makes a worker grow one. (Storing
// allocates the table's columns, which live as long as the table.)
//
// A chunk is at most `chunk_bytes` long unless it is one line (see
// ChunkReader): so a chunk holds at most one value per byte and, when longer,
// at most one value per header name. A long line of surplus cells then
// reserves its bytes and nothing for values.
struct LoadBlock {
    explicit LoadBlock(std::size_t chunk_bytes) : chunk_bytes(chunk_bytes) {
        bytes.reserve(chunk_bytes);
        make_room(chunk_bytes, chunk_bytes);
    }

    // Room for the values of a chunk of `size` bytes from a header of `width`
    // names: a byte holds at most one value (an empty cell and its comma), a
    // report at least two; a line at most `width` values.
    void make_room(std::size_t size, std::size_t width) {
        const std::size_t most = size <= chunk_bytes ? size : std::min(size, width);
        values.reserve(most);
        columns.reserve(most);
        gathered.reserve(most);
        reports.reserve(std::min(size / 2 + 1, most));
        index.reserve(separator_index_words(size));
    }

    void reset() {
        values.clear();
        columns.clear();
        reports.clear();
        has_header = false;
        names.clear();
        last_chunk = false;
        size = 0;
        distinct_columns = 0;
        gathered.clear();
        segments.clear();
        end = BlockEnd::kMore;
        error = nullptr;
        line_feeds = 0;
        out_of_range = {};
    }

    const std::size_t chunk_bytes;  // the longest chunk of more than one line
    ChunkBytes bytes;
    std::size_t size = 0;  // of the chunk in `bytes`
    std::uint64_t sequence = 0;
    bool has_header = false;  // the first block: `names` holds the header, no values follow
    ColumnOrder names;
    bool last_chunk = false;          // the input ends with this chunk
    std::uint64_t parsed_before = 0;  // input bytes before the chunk
    std::uint64_t consumed = 0;       // input bytes up to the chunk's end
    BlockArray<double> values;
    BlockArray<std::uint32_t> columns;  // the distinct column of each value
    std::vector<CellReport> reports;
    std::vector<std::uint64_t> index;  // of the chunk's separators
    // Noted when the block was stored: the values gathered by column, one
    // segment for each column the block touched (in order of its first value),
    // and with the header, the number of distinct columns.
    BlockArray<double> gathered;
    std::vector<ColumnSegment> segments;
    std::size_t distinct_columns = 0;
    BlockEnd end = BlockEnd::kMore;
    std::exception_ptr error;  // kError
    // The line feeds of a chunk parsed whole (the header's: 1 when a line
    // follows it), so that the consumer knows the line each later block starts
    // on without the bytes of the blocks before: a pipe cannot be read again.
    // Counted while parsing (no pass of its own); a block that stops counts
    // up to its cell on the consumer's thread, only then.
    std::uint64_t line_feeds = 0;
    OutOfRangeAt out_of_range;  // kOutOfRange
};

// Bytes in a chunk: a few hundred microseconds of parsing, so that the
// consumer starts early and a stop is seen soon.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

// The chunk size for an input of `size_hint` bytes (0: not known).
inline std::size_t chunk_bytes(std::uint64_t size_hint) {
    if (size_hint == 0 || size_hint >= kChunkBytes) return kChunkBytes;
    return std::max<std::size_t>(static_cast<std::size_t>(size_hint) + 1, 4096);
}

}  // namespace varnel
