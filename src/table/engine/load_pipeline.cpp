#include "table/engine/load_pipeline.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "table/engine/number_conversion.h"
#include "table/engine/separator_index.h"

namespace varnel {

LoadCancel::LoadCancel() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LoadCancel::~LoadCancel() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void LoadCancel::cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (descriptor_ >= 0) {
        const std::uint64_t one = 1;
        // Nothing to do on failure: the counter is then already far from zero.
        [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
    }
}

void LoadCancel::check() {
    if (cancelled()) throw LoadCancelled();
}

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

namespace {

// Calls `visit` with each cell of a line, in order.
template <typename Visit>
void for_each_cell(std::string_view line, Visit&& visit) {
    const char* cell = line.data();
    const char* const end = cell + line.size();
    while (cell != end) {
        const char* comma = static_cast<const char*>(std::memchr(cell, ',', end - cell));
        visit(std::string_view(cell, (comma != nullptr ? comma : end) - cell));
        if (comma == nullptr) return;
        cell = comma + 1;  // at `end` when the line ends in a comma: no further cell
    }
}

bool is_missing_marker(std::string_view cell) { return cell.empty() || cell == "NaN" || cell == "nan"; }

const char* find_byte(const char* first, const char* last, char byte) {
    const void* found = std::memchr(first, byte, static_cast<std::size_t>(last - first));
    return found != nullptr ? static_cast<const char*>(found) : last;
}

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

// A chunk of the input (whole lines, in file order) and what parsing it gave:
// the values in file order, the distinct column of each, the reports among
// them, and how it ended. Made and sized by the consumer's thread and
// recycled, so that the workers allocate nothing while they parse (memory a
// worker allocated would stay with an allocator arena of its own from load to
// load); only a line longer than a chunk makes a worker grow one. (Storing
// allocates the table's columns, which live as long as the table.)
struct LoadBlock {
    explicit LoadBlock(std::size_t chunk_bytes) { make_room(chunk_bytes); }

    // Room for a chunk of `size` bytes and the values it can hold: a byte holds
    // at most one value (an empty cell and its comma), a report at least two.
    void make_room(std::size_t size) {
        if (size > capacity) {
            // One byte more than the chunk: parsing puts a line end there.
            std::unique_ptr<char[]> larger(new char[size + 1]);
            if (capacity != 0) std::memcpy(larger.get(), bytes.get(), capacity);
            bytes = std::move(larger);
            capacity = size;
        }
        values.reserve(size);
        columns.reserve(size);
        gathered.reserve(size);
        reports.reserve(size / 2 + 1);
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
    }

    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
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
};

// Bytes in a chunk: a few hundred microseconds of parsing, so that the
// consumer starts early and a stop is seen soon.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

// The chunk size for an input of `size_hint` bytes (0: not known).
std::size_t chunk_bytes(std::uint64_t size_hint) {
    if (size_hint == 0 || size_hint >= kChunkBytes) return kChunkBytes;
    return std::max<std::size_t>(static_cast<std::size_t>(size_hint) + 1, 4096);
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

    // Reads the next chunk into `block`, numbered in file order. Never throws:
    // what the source throws ends the block as kError, and the input with it.
    void next(LoadBlock& block) noexcept {
        block.reset();
        block.sequence = sequence_++;
        try {
            if (!header_read_) {
                header_read_ = true;
                read_header(block);
            } else {
                read_chunk(block);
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
    template <typename Find>
    std::size_t read_to_newline(LoadBlock& block, Find&& find) {
        std::size_t size = carry_.size();
        block.make_room(size);  // a full buffer grows below, before a read
        if (size != 0) std::memcpy(block.bytes.get(), carry_.data(), size);
        carry_.clear();
        // Lines already read go out before a read that may wait (a pipe that
        // stalls) or fail.
        if (const char* newline = size != 0 ? find(block.bytes.get(), block.bytes.get() + size) : nullptr) {
            block.size = size;
            return static_cast<std::size_t>(newline - block.bytes.get());
        }
        for (;;) {
            if (size == block.capacity) block.make_room(block.capacity * 2);  // a very long line
            const std::size_t count = source_.read(block.bytes.get() + size, block.capacity - size);
            if (count == 0) {
                finished_ = true;
                block.size = size;
                return size;
            }
            // The bytes before held no newline: search the new ones only.
            const char* first = block.bytes.get() + size;
            size += count;
            const char* newline = find(first, block.bytes.get() + size);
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

    void read_header(LoadBlock& block) {
        block.has_header = true;
        const std::size_t line_end = read_to_newline(block, [](const char* first, const char* last) {
            return static_cast<const char*>(std::memchr(first, '\n', static_cast<std::size_t>(last - first)));
        });
        if (finished_ && block.size == 0) {
            block.end = BlockEnd::kEndOfInput;  // an empty input is an empty table
            return;
        }
        char* const first = block.bytes.get();
        const std::size_t next = finished_ ? block.size : line_end + 1;
        const char* const last = std::remove(first, first + line_end, '\r');
        ColumnOrder names;
        for_each_cell(std::string_view(first, static_cast<std::size_t>(last - first)),
                      [&names](std::string_view name) { names.emplace_back(name); });
        distinct_ = distinct_columns(names);
        block.names = std::move(names);
        carry(block, next);
        block.size = 0;
        offset_ = next;
        block.parsed_before = offset_;
        // The header goes to the consumer at once: the table takes it even
        // when the load stops before the first chunk of data.
        if (finished_) block.end = BlockEnd::kEndOfInput;
    }

    void read_chunk(LoadBlock& block) {
        block.parsed_before = offset_;
        const std::size_t last_newline = read_to_newline(block, [](const char* first, const char* last) {
            return static_cast<const char*>(::memrchr(first, '\n', static_cast<std::size_t>(last - first)));
        });
        if (finished_) {
            block.last_chunk = true;  // the rest, its last line without a newline
        } else {
            carry(block, last_newline + 1);
        }
        offset_ += block.size;
    }

    ByteSource& source_;
    std::vector<char> carry_;   // the start of a line read with the chunk before
    std::uint64_t offset_ = 0;  // input bytes before carry_
    std::uint64_t sequence_ = 0;
    bool header_read_ = false;
    bool finished_ = false;
    DistinctColumns distinct_;
};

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
public:
    explicit ChunkParser(const std::vector<std::size_t>& positions) : positions_(positions) {}

    void parse(LoadBlock& block) const {
        block.make_room(block.size);
        char* const first = block.bytes.get();
        char* const chunk_end = first + block.size;
        // Every '\r' anywhere in a line is dropped, which moves the bytes after
        // it: a chunk that holds one is parsed a line at a time.
        const char* carriage_return = find_byte(first, chunk_end, '\r');
        const bool complete =
            carriage_return == chunk_end ? parse_indexed(block) : parse_lines(block, carriage_return);
        if (!complete)
            block.end = BlockEnd::kOutOfRange;
        else
            block.end = block.last_chunk ? BlockEnd::kEndOfInput : BlockEnd::kMore;
    }

private:
    // The chunk's cells found through the index of its separators. False at
    // a number out of range: the block ends before it.
    bool parse_indexed(LoadBlock& block) const {
        const char* const first = block.bytes.get();
        const std::size_t size = block.size;
        const std::size_t words = separator_index_words(size);
        block.index.resize(words);  // within the capacity: see make_room
        index_separators(first, size, block.index.data());
        SeparatorCursor separators(block.index.data(), words);
        BlockWriter writer(block);
        // The end of the chunk ends a line too: a line end just past it (in
        // the byte make_room keeps there) marks it so.
        block.bytes[size] = '\n';
        const std::size_t width = positions_.size();
        const std::size_t* const positions = positions_.data();
        std::size_t position = 0;  // of the next cell in its line
        for (std::size_t start = 0; start < size;) {
            const std::size_t stop = separators.next(size);
            // Tested without a branch: a line ends every so many cells, which a
            // branch would miss each time.
            const bool line_ends = first[stop] == '\n';
            // An empty line has no cells, and a comma at the very end of a line
            // makes no further cell; cells past the last header name are ignored.
            if (position < width) {
                if (stop != start) {
                    if (!add_cell(block, writer, positions[position], first + start, first + stop,
                                  first + size))
                        return false;
                } else if (!line_ends) {
                    writer.add(positions[position], missing_value());  // an empty cell
                }
            }
            position = (position + 1) & (static_cast<std::size_t>(line_ends) - 1);  // 0 after a line end
            start = stop + 1;
        }
        return true;
    }

    // The chunk a line at a time, each line's '\r's dropped first.
    bool parse_lines(LoadBlock& block, const char* carriage_return) const {
        char* line = block.bytes.get();
        char* const chunk_end = line + block.size;
        BlockWriter writer(block);
        while (line != chunk_end) {
            char* const newline = const_cast<char*>(find_byte(line, chunk_end, '\n'));
            char* line_end = newline;
            if (carriage_return < newline) {
                line_end = std::remove(line, newline, '\r');
                carriage_return = find_byte(newline, chunk_end, '\r');
            }
            if (!parse_line(block, writer, line, line_end)) return false;
            line = newline == chunk_end ? chunk_end : newline + 1;
        }
        return true;
    }

    // False at a number out of range: the block ends before it.
    bool parse_line(LoadBlock& block, BlockWriter& writer, const char* cell, const char* end) const {
        const std::size_t width = positions_.size();
        // Cells past the last header name are ignored.
        for (std::size_t position = 0; cell != end && position != width; ++position) {
            const char* const cell_end = find_byte(cell, end, ',');
            if (!add_cell(block, writer, positions_[position], cell, cell_end, end)) return false;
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

    const std::vector<std::size_t>& positions_;
};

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
            cut_block(block, 0);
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
        std::size_t first = 0;
        for (const std::uint32_t column : touched_) {
            segments.push_back({column, false, first, counts[column], slots_[column]->size(), 0});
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
        for (ColumnSegment& segment : segments) {
            segment.took_missing = took_missing[segment.column] != 0;
            took_missing[segment.column] = 0;
            if (segment.took_missing) owners_[segment.column]->set_may_have_missing(true);
        }
        try {
            for (ColumnSegment& segment : segments) {
                Column& column = *slots_[segment.column];
                append_run(block, column, gathered + segment.first, segment.count);
                segment.capacity = column.capacity();
            }
        } catch (...) {
            for (const ColumnSegment& segment : segments) {
                Column& column = *slots_[segment.column];
                stored_ -= column.size() - segment.size_before;
                column.resize(segment.size_before);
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

    // Ends `block` before its value `count`: what follows was not stored, so
    // the consumer must not see it, nor any report after that cell.
    static void cut_block(LoadBlock& block, std::size_t count) {
        block.values.resize(count);
        block.columns.resize(count);
        block.gathered.clear();
        block.segments.clear();
        while (!block.reports.empty() && block.reports.back().index > count) block.reports.pop_back();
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
    std::unique_ptr<ColumnSizer> sizer_;
    std::uint64_t stored_ = 0;  // values in all columns together
    bool ended_ = false;
};

// Takes the stored blocks in file order on the calling thread: makes each
// report just before the value that stands for its cell, and hands each block
// consumed whole to the run collector, if any. A report or a run sink that
// throws stops the load; the columns then keep the values taken before it
// (cut_back): those of the blocks taken whole, and of the block being taken
// those before the cell whose report threw.
class BlockConsumer {
public:
    explicit BlockConsumer(BlockObserver& observer, ColumnRunCollector* runs)
        : observer_(observer), runs_(runs) {}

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
            observer_.unconvertible_cell(std::string_view(block.bytes.get() + report.offset, report.length));
        }
        current_ = nullptr;
        for (const ColumnSegment& segment : block.segments) kept_[segment.column] += segment.count;
        const bool more = block.end == BlockEnd::kMore;
        if (runs_ != nullptr && (more || block.end == BlockEnd::kEndOfInput)) {
            runs_->take(block.segments.data(), block.segments.size(), block.gathered.data(),
                        block.gathered.size());
            if (!more) runs_->finish();
        }
        switch (block.end) {
            case BlockEnd::kMore: return true;
            case BlockEnd::kOutOfRange: end = LoadEnd::kNumberOutOfRange; return false;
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
    BlockObserver& observer_;
    ColumnRunCollector* runs_;  // or nullptr
    bool header_taken_ = false;
    std::vector<std::uint64_t> kept_;     // by distinct column: the values of the blocks taken
    const LoadBlock* current_ = nullptr;  // the block whose reports are being made
    std::size_t taken_ = 0;               // its values before the report being made
};

// Hands blocks from the workers to the consumer, in file order, and back.
// A fixed set of blocks circulates: nothing here allocates after set-up.
class BlockQueue {
public:
    explicit BlockQueue(std::size_t blocks) : parsed_(blocks, nullptr), ready_(blocks, nullptr) {
        free_.reserve(blocks);
    }

    // A block to fill at once, or nullptr.
    LoadBlock* try_take_free() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || free_.empty()) return nullptr;
        LoadBlock* block = free_.back();
        free_.pop_back();
        return block;
    }
    // A block to fill, or nullptr once stopped.
    LoadBlock* take_free() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
        if (stopped_) return nullptr;
        LoadBlock* block = free_.back();
        free_.pop_back();
        return block;
    }
    void give_free(LoadBlock* block) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(block);  // within the capacity reserved
        }
        free_changed_.notify_one();
    }
    // Takes `block`, just parsed, to be stored in file order. The first caller
    // to find no one storing stores every parsed block that is next in order,
    // and hands each to the consumer; the others go back to parsing at once.
    // Blocks in flight hold sequence numbers less than the number of blocks
    // apart (those before were all consumed and given back), so each has a
    // slot of its own.
    void give_parsed(LoadBlock* block, BlockStore& store) {
        std::unique_lock<std::mutex> lock(mutex_);
        parsed_[block->sequence % parsed_.size()] = block;
        if (storing_) return;
        storing_ = true;
        for (;;) {
            LoadBlock*& next = parsed_[next_to_store_ % parsed_.size()];
            if (next == nullptr || stopped_) break;
            LoadBlock* const taken = next;
            next = nullptr;
            lock.unlock();
            store.store(*taken);
            lock.lock();
            ready_[taken->sequence % ready_.size()] = taken;
            ++next_to_store_;
            ready_changed_.notify_all();
        }
        storing_ = false;
    }
    // Block number `sequence` once finished, or nullptr when it did not come
    // within `slice`.
    LoadBlock* take_ready(std::uint64_t sequence, std::chrono::milliseconds slice) {
        LoadBlock*& slot = ready_[sequence % ready_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_changed_.wait_for(lock, slice, [&slot] { return slot != nullptr; })) return nullptr;
        LoadBlock* block = slot;
        slot = nullptr;
        return block;
    }
    // Wakes the workers waiting for a free block; they then find none.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        free_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_changed_;
    std::condition_variable ready_changed_;
    std::vector<LoadBlock*> free_;
    std::vector<LoadBlock*> parsed_;  // by sequence number, modulo their count
    std::vector<LoadBlock*> ready_;   // stored: the same
    std::uint64_t next_to_store_ = 0;
    bool storing_ = false;
    bool stopped_ = false;
};

// What the workers share: the reader, taken by one at a time, the store,
// taken in file order, and the queue.
struct WorkerShared {
    ChunkReader& reader;
    std::mutex& claim;
    BlockStore& store;
    BlockQueue& queue;
    WorkerHook* hook;  // or nullptr
};

// Parses and stores the next chunk into `block`, taken from the free blocks,
// then hands it to the consumer. False once the input has ended or the load
// stops.
bool parse_next(const WorkerShared& shared, LoadBlock* block, std::unique_lock<std::mutex>& claim) {
    if (shared.reader.finished()) {
        claim.unlock();
        shared.queue.give_free(block);
        return false;
    }
    shared.reader.next(*block);
    claim.unlock();
    if (!block->has_header && block->end == BlockEnd::kMore)
        ChunkParser(shared.reader.positions()).parse(*block);
    const std::size_t values = block->values.size();
    shared.queue.give_parsed(block, shared.store);  // the block may be gone from here on
    if (shared.hook != nullptr) shared.hook->chunk_parsed(values);
    return true;
}

// Claims chunks in file order, parses them and stores them in turn, until the
// input ends or the load stops.
void run_worker(WorkerShared shared) noexcept {
    for (;;) {
        LoadBlock* block = shared.queue.take_free();
        if (block == nullptr) return;
        std::unique_lock<std::mutex> claim(shared.claim);
        if (!parse_next(shared, block, claim)) return;
    }
}

// The consumer's turn at a chunk while the block it needs is not ready: only
// when a block is free and no worker is reading, so that it never waits. False
// when it found nothing to do.
bool help_parse(const WorkerShared& shared) {
    LoadBlock* block = shared.queue.try_take_free();
    if (block == nullptr) return false;
    std::unique_lock<std::mutex> claim(shared.claim, std::try_to_lock);
    if (!claim.owns_lock()) {
        shared.queue.give_free(block);
        return false;
    }
    return parse_next(shared, block, claim);
}

// The worker threads, started with every signal blocked (the interpreter's
// handlers must run on the thread that holds it), and cancelled and joined on
// every way out of the load.
class WorkerThreads {
public:
    WorkerThreads(unsigned count, const WorkerShared& shared, LoadCancel& cancel)
        : queue_(shared.queue), cancel_(cancel) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            threads_.reserve(count);
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back(run_worker, shared);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            stop();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { stop(); }

    void stop() {
        cancel_.cancel();
        queue_.stop();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    BlockQueue& queue_;
    LoadCancel& cancel_;
    std::vector<std::thread> threads_;
};

}  // namespace

LoadEnd load_blocks(ByteSource& source, ColumnOrder& order, ColumnMap& columns, BlockObserver& observer,
                    unsigned workers, LoadCancel& cancel, ColumnRunSink* runs, WorkerHook* worker_hook) {
    order.clear();
    columns.clear();
    const std::size_t chunk = chunk_bytes(source.size_hint());
    ChunkReader reader(source, chunk);
    BlockStore store(order, columns, reader.distinct(), source.size_hint());
    std::optional<ColumnRunCollector> collector;
    if (runs != nullptr) collector.emplace(*runs);
    BlockConsumer consumer(observer, collector ? &*collector : nullptr);
    LoadEnd end = LoadEnd::kComplete;

    if (workers == 0) {
        LoadBlock block(chunk);
        try {
            for (;;) {
                reader.next(block);
                if (!block.has_header && block.end == BlockEnd::kMore)
                    ChunkParser(reader.positions()).parse(block);
                store.store(block);
                if (!consumer.consume(block, end)) return end;
                observer.between_blocks();
            }
        } catch (...) {
            consumer.cut_back(store);
            throw;
        }
    }

    // Two blocks for each worker (one parsed, one waiting for the consumer)
    // and two more that the consumer takes while they refill.
    const std::size_t count = 2 * static_cast<std::size_t>(workers) + 2;
    std::vector<std::unique_ptr<LoadBlock>> blocks;
    BlockQueue queue(count);
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(std::make_unique<LoadBlock>(chunk));
        queue.give_free(blocks.back().get());
    }
    std::mutex claim;
    const WorkerShared shared{reader, claim, store, queue, worker_hook};
    std::optional<WorkerThreads> threads;
    // A read from a regular file does not wait for long: the consumer may read
    // too. (A pipe may stall, and it must keep checking for signals.)
    const bool consumer_parses = source.size_hint() != 0;
    const std::chrono::milliseconds no_wait(0);
    const std::chrono::milliseconds slice(kWaitSliceMilliseconds);
    try {
        threads.emplace(workers, shared, cancel);
        // As on one thread: the first block (the header) is taken before the
        // first check, unless it keeps the consumer waiting.
        for (std::uint64_t sequence = 0;;) {
            LoadBlock* block = queue.take_ready(sequence, no_wait);
            // While the workers are behind, the consumer parses a chunk of its own.
            if (block == nullptr && !(consumer_parses && help_parse(shared)))
                block = run_wait(&observer, [&]() noexcept { return queue.take_ready(sequence, slice); });
            if (block != nullptr) {
                if (!consumer.consume(*block, end)) return end;
                queue.give_free(block);
                ++sequence;
            }
            observer.between_blocks();
        }
    } catch (...) {
        // The workers may have stored blocks beyond the point where the load stopped.
        if (threads) threads->stop();
        consumer.cut_back(store);
        throw;
    }
}

}  // namespace varnel
