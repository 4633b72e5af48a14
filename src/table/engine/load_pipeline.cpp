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
#include <string_view>
#include <thread>

#include "table/engine/line_reader.h"
#include "table/engine/number_conversion.h"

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

std::vector<std::size_t> distinct_positions(const ColumnOrder& order, std::size_t* distinct_count) {
    std::map<std::string_view, std::size_t> seen;
    std::vector<std::size_t> positions;
    positions.reserve(order.size());
    for (const std::string& name : order) positions.push_back(seen.emplace(name, seen.size()).first->second);
    if (distinct_count != nullptr) *distinct_count = seen.size();
    return positions;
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

enum class BlockEnd : std::uint8_t {
    kMore,           // full, or the parsed input ends before a read; more follows
    kUnconvertible,  // at a cell with no number: report it, store the missing value, go on
    kOutOfRange,     // at a number out of range: the load stops
    kEndOfInput,     // the load is complete
    kError,          // the source (or the producer) threw `error`
};

bool is_last(BlockEnd end) { return end != BlockEnd::kMore && end != BlockEnd::kUnconvertible; }

// The values of a stretch of the input in file order, the distinct column of
// each, and how it ended. Made and sized by the consumer's thread and recycled,
// so that the worker allocates nothing while it parses: memory it allocated
// would stay with an allocator arena of its own from load to load.
struct LoadBlock {
    // Room for `limit` values (at most kBlockValues): a small input needs
    // small blocks.
    explicit LoadBlock(std::size_t limit) : limit_(limit) {
        values.reserve(limit_);
        columns.reserve(limit_);
        cell.reserve(256);
    }

    std::vector<double> values;          // at most kBlockValues
    std::vector<std::uint32_t> columns;  // the distinct column of each value
    bool has_header = false;             // the first block: `names` holds the header
    ColumnOrder names;
    std::uint64_t parsed_before = 0;  // input bytes before this block's first cell
    std::uint64_t consumed = 0;       // input bytes split into lines when it ended
    BlockEnd end = BlockEnd::kMore;
    std::string cell;             // kUnconvertible: the cell's text
    std::size_t cell_column = 0;  //   and its distinct column
    std::exception_ptr error;     // kError

    void reset() {
        values.clear();
        columns.clear();
        has_header = false;
        names.clear();
        end = BlockEnd::kMore;
        cell.clear();
        error = nullptr;
    }

    void add(std::size_t column, double value) {
        values.push_back(value);  // within the capacity: the block ends when full
        columns.push_back(static_cast<std::uint32_t>(column));
    }
    bool full() const { return values.size() >= limit_; }

private:
    std::size_t limit_;
};

// The values a block holds at most for an input of `size_hint` bytes (0: not
// known): a byte holds at most one value.
std::size_t block_limit(std::uint64_t size_hint) {
    if (size_hint == 0 || size_hint >= kBlockValues) return kBlockValues;
    return std::max<std::size_t>(static_cast<std::size_t>(size_hint), 64);
}

// Splits and converts the input into blocks, resuming where the last block
// ended, in the middle of a line if need be.
class BlockProducer {
public:
    explicit BlockProducer(ByteSource& source) : lines_(source) {}

    // Never throws: what the source throws ends the block as kError.
    void produce(LoadBlock& block) noexcept {
        try {
            block.reset();
            fill(block);
        } catch (...) {
            block.end = BlockEnd::kError;
            block.error = std::current_exception();
        }
        block.consumed = lines_.bytes_consumed();
    }

private:
    void fill(LoadBlock& block) {
        if (!header_read_) {
            header_read_ = true;
            block.has_header = true;
            std::string_view line;
            if (!lines_.next(line)) {
                block.end = BlockEnd::kEndOfInput;
                return;
            }
            ColumnOrder names;
            for_each_cell(line, [&names](std::string_view name) { names.emplace_back(name); });
            positions_ = distinct_positions(names);
            block.names = std::move(names);
            // The header goes to the consumer at once: the table takes it
            // even when the load stops before the first data block.
            block.parsed_before = lines_.bytes_consumed();
            return;
        }
        block.parsed_before = lines_.bytes_consumed() - static_cast<std::uint64_t>(end_ - cell_);
        const double missing = missing_value();
        const std::size_t width = positions_.size();
        for (;;) {
            if (cell_ == end_ || position_ == width) {
                // Cells past the last header name are ignored.
                std::string_view line;
                // What was parsed goes to the consumer before a read that may
                // wait (a pipe that stalls) or fail.
                bool more = lines_.next_buffered(line);
                if (!more) {
                    if (!block.values.empty() || block.has_header) return;
                    more = lines_.next(line);
                }
                if (!more) {
                    block.end = BlockEnd::kEndOfInput;
                    return;
                }
                cell_ = line.data();
                end_ = cell_ + line.size();
                position_ = 0;
                continue;
            }
            const std::size_t column = positions_[position_];
            double value;
            const char* cell_end;
            // The common case: a plain decimal that runs up to the next comma or
            // the end of the line. A number can hold no comma, so parsing from
            // the cell's start to the line's end reads the same prefix as parsing
            // the cell alone.
            if (parse_plain_decimal(cell_, end_, value, cell_end) && (cell_end == end_ || *cell_end == ',')) {
                block.add(column, value);
            } else {
                const char* comma = static_cast<const char*>(std::memchr(cell_, ',', end_ - cell_));
                cell_end = comma != nullptr ? comma : end_;
                const std::string_view text(cell_, cell_end - cell_);
                if (is_missing_marker(text)) {
                    block.add(column, missing);
                } else {
                    const ParsedNumber parsed = parse_number(text);
                    if (parsed.outcome == ParseOutcome::kOutOfRange) {
                        block.end = BlockEnd::kOutOfRange;
                        return;
                    }
                    if (parsed.outcome == ParseOutcome::kNoNumber) {
                        block.end = BlockEnd::kUnconvertible;
                        block.cell.assign(text);
                        block.cell_column = column;
                        advance(cell_end);
                        return;
                    }
                    block.add(column, parsed.value);
                }
            }
            advance(cell_end);
            if (block.full()) return;
        }
    }

    // Moves past the cell ending at `cell_end`.
    void advance(const char* cell_end) {
        ++position_;
        // At `end_` when the line ends in a comma: no further cell.
        cell_ = cell_end == end_ ? end_ : cell_end + 1;
    }

    LineReader lines_;
    bool header_read_ = false;
    std::vector<std::size_t> positions_;  // distinct column of each header position
    // The rest of the current line: [cell_, end_), at header position position_.
    const char* cell_ = nullptr;
    const char* end_ = nullptr;
    std::size_t position_ = 0;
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

// Stores blocks in the table, in the order produced, and handles their events.
class BlockConsumer {
public:
    BlockConsumer(ColumnOrder& order, ColumnMap& columns, BlockObserver& observer, std::uint64_t size_hint)
        : order_(order), columns_(columns), observer_(observer), size_hint_(size_hint) {}

    // Stores `block`; false when the load ended with it (then `end` says how).
    bool consume(LoadBlock& block, LoadEnd& end) {
        if (block.has_header) take_header(block);
        store(block);
        switch (block.end) {
            case BlockEnd::kMore: return true;
            case BlockEnd::kUnconvertible: {
                // May throw: the load then stops with this cell not stored.
                observer_.unconvertible_cell(block.cell);
                owners_[block.cell_column]->set_may_have_missing(true);
                append(block.cell_column, missing_value(), block);
                observer_.values_stored(block.cell_column, *slots_[block.cell_column], 1);
                return true;
            }
            case BlockEnd::kOutOfRange: end = LoadEnd::kNumberOutOfRange; return false;
            case BlockEnd::kEndOfInput: end = LoadEnd::kComplete; return false;
            case BlockEnd::kError: break;
        }
        std::rethrow_exception(block.error);
    }

private:
    void take_header(LoadBlock& block) {
        order_ = std::move(block.names);
        std::size_t distinct = 0;
        const std::vector<std::size_t> positions = distinct_positions(order_, &distinct);
        owners_.assign(distinct, nullptr);
        slots_.assign(distinct, nullptr);
        new_values_.assign(distinct, 0);
        // New columns, shared with nobody while the load runs.
        for (std::size_t position = 0; position < order_.size(); ++position) {
            StoredColumn& column = columns_[order_[position]];
            owners_[positions[position]] = &column;
            slots_[positions[position]] = &column.values_to_change();
        }
        sizer_ = std::make_unique<ColumnSizer>(size_hint_, block.parsed_before);
    }

    // Stores `value` at the end of column `index`; a NaN marks the column as
    // one that may hold missing values.
    void append(std::size_t index, double value, const LoadBlock& block) {
        Column& column = *slots_[index];
        if (column.size() == column.capacity())
            sizer_->grow(column, block.parsed_before, block.consumed, stored_);
        column.push_back(value);
        ++stored_;
        if (is_missing(value)) owners_[index]->set_may_have_missing(true);
    }

    // The block's values, each to its column, then each column's new values
    // told to the observer.
    void store(const LoadBlock& block) {
        const std::size_t count = block.values.size();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t column = block.columns[i];
            if (new_values_[column]++ == 0) touched_.push_back(column);
            append(column, block.values[i], block);
        }
        for (const std::uint32_t column : touched_) {
            const std::size_t added = new_values_[column];
            new_values_[column] = 0;
            observer_.values_stored(column, *slots_[column], added);
        }
        touched_.clear();
    }

    ColumnOrder& order_;
    ColumnMap& columns_;
    BlockObserver& observer_;
    std::uint64_t size_hint_;
    std::vector<StoredColumn*> owners_;  // by distinct column
    std::vector<Column*> slots_;
    std::vector<std::size_t> new_values_;  // by distinct column, within the block being stored
    std::vector<std::uint32_t> touched_;   // the columns with new values, each once
    std::unique_ptr<ColumnSizer> sizer_;
    std::uint64_t stored_ = 0;  // values in all columns together
};

// Hands blocks from the worker to the consumer and back, in order. Holds at
// most kBlocksInFlight of each kind, in fixed rings: nothing here allocates.
class BlockQueue {
public:
    // A block to fill, or nullptr once stopped.
    LoadBlock* take_free() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_changed_.wait(lock, [this] { return stopped_ || free_.size != 0; });
        return stopped_ ? nullptr : free_.pop();
    }
    void give_free(LoadBlock* block) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            free_.push(block);
        }
        free_changed_.notify_one();
    }
    void give_ready(LoadBlock* block) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ready_.push(block);
        }
        ready_changed_.notify_one();
    }
    // The next finished block, or nullptr when none came within `slice`.
    LoadBlock* take_ready(std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_changed_.wait_for(lock, slice, [this] { return ready_.size != 0; })) return nullptr;
        return ready_.pop();
    }
    // Wakes a worker waiting for a free block; it then finds none.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        free_changed_.notify_all();
    }

private:
    struct Ring {
        LoadBlock* items[kBlocksInFlight] = {};
        std::size_t first = 0;
        std::size_t size = 0;
        void push(LoadBlock* block) { items[(first + size++) % kBlocksInFlight] = block; }
        LoadBlock* pop() {
            LoadBlock* block = items[first];
            first = (first + 1) % kBlocksInFlight;
            --size;
            return block;
        }
    };

    std::mutex mutex_;
    std::condition_variable free_changed_;
    std::condition_variable ready_changed_;
    Ring free_;
    Ring ready_;
    bool stopped_ = false;
};

// Fills blocks until the last one or until stopped.
void run_worker(BlockProducer& producer, BlockQueue& queue) noexcept {
    for (;;) {
        LoadBlock* block = queue.take_free();
        if (block == nullptr) return;
        producer.produce(*block);
        const bool last = is_last(block->end);
        queue.give_ready(block);
        if (last) return;
    }
}

// The worker thread, started with every signal blocked (the interpreter's
// handlers must run on the thread that holds it), and cancelled and joined on
// every way out of the load.
class WorkerThread {
public:
    WorkerThread(BlockProducer& producer, BlockQueue& queue, LoadCancel& cancel)
        : queue_(queue), cancel_(cancel) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            thread_ = std::thread(run_worker, std::ref(producer), std::ref(queue));
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() {
        cancel_.cancel();
        queue_.stop();
        thread_.join();
    }

private:
    BlockQueue& queue_;
    LoadCancel& cancel_;
    std::thread thread_;
};

}  // namespace

LoadEnd load_blocks(ByteSource& source, ColumnOrder& order, ColumnMap& columns, BlockObserver& observer,
                    LoadThreads threads, LoadCancel& cancel) {
    order.clear();
    columns.clear();
    BlockProducer producer(source);
    BlockConsumer consumer(order, columns, observer, source.size_hint());
    LoadEnd end = LoadEnd::kComplete;

    if (threads == LoadThreads::kCallingThread) {
        LoadBlock block(block_limit(source.size_hint()));
        for (;;) {
            producer.produce(block);
            if (!consumer.consume(block, end)) return end;
            observer.between_blocks();
        }
    }

    std::vector<std::unique_ptr<LoadBlock>> blocks;
    BlockQueue queue;
    for (std::size_t i = 0; i < kBlocksInFlight; ++i) {
        blocks.push_back(std::make_unique<LoadBlock>(block_limit(source.size_hint())));
        queue.give_free(blocks.back().get());
    }
    const WorkerThread worker(producer, queue, cancel);
    const std::chrono::milliseconds slice(kWaitSliceMilliseconds);
    // As on one thread: the first block (the header) is stored before the
    // first check, unless it keeps the consumer waiting.
    for (;;) {
        LoadBlock* block;
        while ((block = queue.take_ready(slice)) == nullptr) observer.between_blocks();
        if (!consumer.consume(*block, end)) return end;
        queue.give_free(block);
        observer.between_blocks();
    }
}

}  // namespace varnel
