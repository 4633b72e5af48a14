// The block load (load_blocks) driven with no interpreter, on every path: one
// or two worker threads parsing ahead of the consumer, and all on the calling
// thread.
//
//   1. Generated documents, whole and in pieces with right and wrong size hints,
//      against the model of load_model.h: values, reports, the stop out of
//      range (with its cell's line, column and text), the bound on column capacity checked after every store,
//      and the column runs of a complete load, which hold every value of each column.
//   2. A report that throws, at a chosen report: exactly the values before that
//      cell stored (earlier cells of its line included), on every path.
//   3. A read that fails after part of the input: the values of the lines read
//      before it, then the read's std::system_error.
//   4. A worker waiting on a pipe that stalls: the consumer stops the load from
//      between_blocks; it returns at once with the lines written so far stored.
//   5. The run sink throws while it takes values (the workers have stored
//      ahead of it): each column is cut back to the values of the blocks taken,
//      a prefix of the model's that holds every value handed to the sink.
//   6. Storing fails (a size hint so large that no column can be reserved for
//      it): the load throws, and every column holds the same whole rows.
//   7. With a page warmer: a run sink keeps a copy of every value in buffers
//      that it gives the warmer to fault in, and replaces them (withdrawn
//      first) as the capacities grow; its copies equal the columns.
//   9. The consumer holds a lock of its driver's except between the wait
//      hooks, as the module holds the interpreter's; a thread that needs that
//      lock between its writes feeds the pipe being loaded. The load completes
//      on every path, the hooks always in pairs.
//   8. The warming keeps pace with the values, not with the capacity reserved
//      for them: a file whose first MiB promises far more values than come
//      gets no more resident memory beyond its values than the pace allows.
//  10. Lines longer than a chunk (cells past the header, carriage returns,
//      unreadable cells, numbers out of range, a header as long) among short
//      lines: parts 1 to 3 and 5 on such documents.
//  11. A stop within a line longer than a chunk: on the calling thread the
//      observer is asked while the line is read and parsed, and a throw there
//      ends the load at once with nothing of the line stored; with workers a
//      throw while they read or parse it stops them.
//  12. A column that must grow once the load is cancelled (a worker storing
//      while the consumer stops) gives up before it moves its values: the
//      block ends with LoadCancelled, and the column keeps its values and
//      capacity.
//
// After every load no thread of ours is left.
//
//   pipelined_load_check [--seed N] [--documents N] [doctest options]
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "load_model.h"
#include "native_check.h"
#include "table/engine/file_reader.h"
#include "table/engine/load/column_store.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_pipeline.h"
#include "table/engine/load/stop_check.h"
#include "table/engine/page_warmer.h"

namespace {

using varnel_check::LoadWay;

using varnel_check::report;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

// The threads after a first load with a worker: ThreadSanitizer starts a thread
// of its own at the first thread the program makes. (The Python tests check
// that a load leaves the interpreter alone with its threads.)
std::size_t threads_at_start = 0;

// A joined thread can stay listed for a moment: the kernel wakes the joiner
// before it removes the thread. Wait up to a second for the listing to settle.
void expect_one_thread(const std::string& after) {
    std::size_t count = thread_count();
    for (int wait = 0; count != threads_at_start && wait < 1000; ++wait) {
        ::usleep(1000);
        count = thread_count();
    }
    if (count != threads_at_start) report(std::to_string(count) + " threads after " + after);
}

using varnel_check::Rng;

// A cell: mostly numbers, some markers, some with no number (reported), and
// now and then one out of range when `out_of_range_percent` allows.
std::string cell(Rng& rng, unsigned no_number_percent, unsigned out_of_range_percent) {
    static const char* const markers[] = {"", "NaN", "nan", "NAN", " 7", "12abc", "0x1p3", "-inf", "1e-5"};
    static const char* const bad[] = {"x", "abc", "-", " ", ".", "e5", "\"1\"", "\xff"};
    if (rng.chance(out_of_range_percent)) return rng.chance(50) ? "1e999" : "1e-400";
    if (rng.chance(no_number_percent)) return bad[rng.below(std::size(bad))];
    if (rng.chance(10)) return markers[rng.below(std::size(markers))];
    const std::uint64_t micro = rng.next() % 1000000000;
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, rng.chance(40) ? "-" : "", micro / 1000000,
                  micro % 1000000);
    return text;
}

// A document of `rows` lines under a header of 1 to 6 names, repeats allowed;
// short lines, surplus cells, empty lines and carriage returns mixed in.
std::string document(Rng& rng, std::size_t rows, unsigned no_number_percent, unsigned out_of_range_permille) {
    static const char* const names[] = {"a", "b", "c", "a", "", "long name"};
    const std::size_t width = 1 + rng.below(6);
    std::string text;
    for (std::size_t i = 0; i < width; ++i) (text += i == 0 ? "" : ",") += names[rng.below(std::size(names))];
    text += rng.chance(20) ? "\r\n" : "\n";
    for (std::size_t row = 0; row < rows; ++row) {
        if (rng.chance(2)) {
            text += rng.chance(50) ? "\n" : "\r\n";
            continue;
        }
        std::size_t cells = width;
        if (rng.chance(10)) cells = rng.below(width + 3);
        for (std::size_t i = 0; i < cells; ++i) {
            if (i != 0) text += ',';
            const bool out_of_range = rng.below(1000 * width) < out_of_range_permille;
            text += cell(rng, no_number_percent, out_of_range ? 100 : 0);
        }
        if (rng.chance(3)) text += ',';
        text += '\n';
    }
    if (rng.chance(30) && !text.empty()) text.pop_back();  // no newline after the last line
    return text;
}

void check(const std::string& what, const std::string& text, varnel::ByteSource& source, const LoadWay& way) {
    const std::string problem = varnel_check::check_load(text, source, nullptr, way);
    if (!problem.empty())
        report(what + ": " + problem + "; the document starts " + varnel_check::escaped(text, 200));
    expect_one_thread(what);
}

std::string path_name(unsigned workers) {
    return workers == 0 ? "calling thread" : std::to_string(workers) + " workers";
}

// Hands out `text` in pieces, then fails every read with EIO.
class FailingSource final : public varnel::ByteSource {
public:
    FailingSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    std::size_t read(char* destination, std::size_t capacity) override {
        if (text_.empty()) throw std::system_error(EIO, std::generic_category(), "read");
        const std::size_t count = std::min({capacity, piece_, text_.size()});
        std::memcpy(destination, text_.data(), count);
        text_.remove_prefix(count);
        return count;
    }
    std::uint64_t size_hint() const override { return 0; }

private:
    std::string_view text_;
    std::size_t piece_;
};

// Throws from column_run at its call number `stop_at` (from 0), after it
// kept a copy of the run.
class RunStopSink final : public varnel::LoadEvents {
public:
    explicit RunStopSink(std::size_t stop_at) : stop_at_(stop_at) {}
    void column_run(std::size_t column, const double* values, std::size_t count, std::uint64_t) override {
        if (column >= copies.size()) copies.resize(column + 1);
        copies[column].insert(copies[column].end(), values, values + count);
        if (calls++ == stop_at_) throw varnel_check::ReportStop();
    }
    std::vector<std::vector<double>> copies;
    std::size_t calls = 0;

private:
    std::size_t stop_at_;
};

void check_values_stop(Rng& rng, const std::string& text, const std::string& what, unsigned workers) {
    varnel_check::RecordingObserver observer;
    RunStopSink sink(rng.below(6));
    observer.runs = &sink;
    varnel::MemorySource source(text);
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    varnel::LoadCancel cancel;
    try {
        varnel::load_blocks({source, order, columns, workers, cancel, observer});
        return;  // fewer calls than that: the plain loads check the rest
    } catch (const varnel_check::ReportStop&) {
    }
    const varnel_check::LoadResult expected = varnel_check::model_load(text);
    const std::vector<std::size_t> positions = varnel::distinct_columns(order).of_position;
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::size_t column = positions[position];
        static const std::vector<double> none;
        const std::vector<double>& handed = column < sink.copies.size() ? sink.copies[column] : none;
        const varnel::Column& got = columns[order[position]].values();
        const varnel::Column& model = expected.columns.at(order[position]).values();
        if (got.size() < handed.size() || got.size() > model.size() ||
            (!got.empty() && std::memcmp(got.data(), model.data(), got.size() * sizeof(double)) != 0) ||
            (!handed.empty() &&
             std::memcmp(handed.data(), model.data(), handed.size() * sizeof(double)) != 0))
            report(what + ", the run sink throws at call " + std::to_string(sink.calls - 1) + ": column " +
                   varnel_check::escaped(order[position]) + " holds " + std::to_string(got.size()) +
                   " values, " + std::to_string(handed.size()) + " were handed over, the model has " +
                   std::to_string(model.size()));
    }
    expect_one_thread(what + ", the run sink throws");
}

// Parts 1 to 3 and 5 on one document.
void check_document(Rng& rng, const std::string& text, const std::string& name) {
    for (const unsigned workers : {0u, 1u, 2u}) {
        const std::string what = name + " (" + path_name(workers) + ")";
        LoadWay way{true, workers};
        {
            varnel::MemorySource source(text);
            check(what + ", whole", text, source, way);
        }
        {
            const std::uint64_t hints[] = {text.size(), text.size() / 3, 0};
            varnel_check::PieceSource source(text, 1 + rng.below(5000), hints[rng.below(3)]);
            check(what + ", in pieces", text, source, way);
        }
        const std::size_t reports = varnel_check::model_load(text).unconvertible.size();
        if (reports != 0) {
            way.stop_at_report = rng.below(reports);
            varnel::MemorySource source(text);
            check(what + ", report " + std::to_string(way.stop_at_report) + " throws", text, source, way);
        }
        check_values_stop(rng, text, what, workers);

        // A read error after a random part of the text: the model sees the
        // lines complete within that part.
        const std::string read = text.substr(0, rng.below(text.size() + 1));
        FailingSource failing(read, 1 + rng.below(70000));
        varnel_check::RecordingObserver observer;
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel::LoadCancel cancel;
        bool read_error = false;
        bool out_of_range = false;
        try {
            out_of_range = varnel::load_blocks({failing, order, columns, workers, cancel, observer}) ==
                           varnel::LoadEnd::kNumberOutOfRange;
        } catch (const std::system_error& error) {
            read_error = error.code().value() == EIO;
        }
        const varnel_check::LoadResult expected =
            varnel_check::model_load(read.substr(0, read.rfind('\n') + 1));
        std::size_t expected_values = 0;
        std::size_t values = 0;
        for (const auto& entry : expected.columns) expected_values += entry.second.values().size();
        for (const auto& entry : columns) values += entry.second.values().size();
        if (read_error == expected.out_of_range || out_of_range != expected.out_of_range ||
            order != expected.order || observer.cells != expected.unconvertible || values != expected_values)
            report(what + ", read error after " + std::to_string(read.size()) + " bytes: expected " +
                   std::to_string(expected_values) + " values" +
                   (expected.out_of_range ? " and a stop" : "") + ", got " + std::to_string(values) +
                   (read_error ? " and the read error" : ""));
        expect_one_thread(what + ", read error");
    }
}

// Stops the load from between_blocks once five calls came after the first
// column run.
class StallObserver final : public varnel::LoadEvents {
public:
    bool wants_runs() const override { return true; }
    void column_run(std::size_t, const double*, std::size_t count, std::uint64_t) override {
        stored += count;
    }
    void between_blocks() override {
        if (stored != 0 && ++calls_after_values == 5) throw varnel_check::ReportStop();
    }
    std::size_t stored = 0;
    int calls_after_values = 0;
};

void check_stalled_pipe(unsigned workers) {
    int ends[2];
    if (::pipe(ends) != 0) {
        report("no pipe");
        return;
    }
    // Enough values for column runs before the stall.
    std::string text = "a,b\n";
    for (int i = 0; i < 3000; ++i) text += "1,2\n";
    text += "3,";  // and then nothing more comes
    if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) report("pipe write");

    varnel::LoadCancel cancel;
    varnel::FileReader file(cancel);
    file.wake_on(cancel.descriptor());
    if (!file.open("/proc/self/fd/" + std::to_string(ends[0]))) report("cannot open the pipe");
    StallObserver observer;
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
        varnel::load_blocks({file, order, columns, workers, cancel, observer});
    } catch (const varnel_check::ReportStop&) {
        stopped = true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stopped || seconds > 5 || observer.calls_after_values != 5)
        report("the load of a stalled pipe did not stop when asked (" + std::to_string(seconds) + " s)");
    if (order != varnel::ColumnOrder{"a", "b"} || columns["a"].values().size() != 3000 ||
        columns["b"].values().size() != 3000)
        report("the load of a stalled pipe did not store the lines written before the stall");
    expect_one_thread("a stalled pipe");
    ::close(ends[0]);
    ::close(ends[1]);
}

// Fresh pages of memory (not resident until touched), unmapped on destruction.
class FreshPages {
public:
    explicit FreshPages(std::size_t bytes) : bytes_(bytes == 0 ? 1 : bytes) {
        void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = memory;
    }
    FreshPages(const FreshPages&) = delete;
    FreshPages& operator=(const FreshPages&) = delete;
    ~FreshPages() { ::munmap(data_, bytes_); }
    double* values() const { return static_cast<double*>(data_); }

private:
    void* data_;
    std::size_t bytes_;
};

// Resident pages wholly inside [first, last).
std::size_t resident_pages(const void* first, const void* last) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(first) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(last) & ~(page - 1);
    if (end <= start) return 0;
    std::vector<unsigned char> flags((end - start) / page);
    if (::mincore(reinterpret_cast<void*>(start), end - start, flags.data()) != 0) return 0;
    std::size_t count = 0;
    for (const unsigned char flag : flags) count += flag & 1;
    return count;
}

// Copies every column run into fresh pages per column, sized by the capacity
// given with each run and handed to the load's warmer the way the module's
// snapshot does.
class WarmedCopies final : public varnel::LoadEvents {
public:
    // As the module does: seven eighths of what each value fills in the copies.
    varnel::WarmingOffer warming_offer() const override { return {7, nullptr}; }
    void warming(varnel::LoadWarming* given) noexcept override {
        if (given == nullptr)
            for (Copy& copy : copies) copy.warmed = varnel::PageWarmer::kNoRange;
        else
            ++warmings;
        load_warming = given;
    }

    bool wants_runs() const override { return true; }
    void column_run(std::size_t column, const double* values, std::size_t count,
                    std::uint64_t capacity) override {
        if (copies.size() <= column) copies.resize(column + 1);
        Copy& copy = copies[column];
        if (copy.room - copy.filled < count) {
            const std::size_t room = std::max(copy.filled + count, static_cast<std::size_t>(capacity));
            auto larger = std::make_unique<FreshPages>(room * sizeof(double));
            if (copy.filled != 0)
                std::memcpy(larger->values(), copy.pages->values(), copy.filled * sizeof(double));
            if (load_warming != nullptr) load_warming->pages().withdraw(copy.warmed);
            copy.pages = std::move(larger);
            copy.room = room;
            if (load_warming != nullptr)
                copy.warmed = load_warming->pages().add(copy.pages->values() + copy.filled,
                                                        (room - copy.filled) * sizeof(double));
        }
        std::memcpy(copy.pages->values() + copy.filled, values, count * sizeof(double));
        copy.filled += count;
    }

    struct Copy {
        std::unique_ptr<FreshPages> pages;
        std::size_t room = 0;
        std::size_t filled = 0;
        varnel::PageWarmer::Range warmed = varnel::PageWarmer::kNoRange;
    };
    varnel::LoadWarming* load_warming = nullptr;  // while the load warms
    int warmings = 0;                             // warmings begun
    std::vector<Copy> copies;
};

// Loads `text` with the warmer's copies checked; with `most_warmed_beyond` (bytes), also checks that no more
// than that is resident beyond the values, in the copies and the columns.
void check_warmed_copies(const std::string& text, const std::string& name,
                         std::size_t most_warmed_beyond = SIZE_MAX) {
    for (const unsigned workers : {1u, 2u}) {
        const std::string what = name + " with a page warmer (" + path_name(workers) + ")";
        WarmedCopies observer;
        varnel::MemorySource source(text);
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel::LoadCancel cancel;
        try {
            // A load stopped out of range hands on part of its values at most.
            if (varnel::load_blocks({source, order, columns, workers, cancel, observer}) !=
                varnel::LoadEnd::kComplete)
                continue;
        } catch (const std::exception& error) {
            report(what + ": " + error.what());
            continue;
        }
        const std::vector<std::size_t> positions = varnel::distinct_columns(order).of_position;
        for (std::size_t position = 0; position < order.size(); ++position) {
            const varnel::Column& stored = columns[order[position]].values();
            const std::size_t column = positions[position];
            const bool same =
                column < observer.copies.size()
                    ? observer.copies[column].filled == stored.size() &&
                          (stored.empty() || std::memcmp(observer.copies[column].pages->values(),
                                                         stored.data(), stored.size() * sizeof(double)) == 0)
                    : stored.empty();
            if (!same)
                report(what + ": the copy of column " + varnel_check::escaped(order[position]) + " differs");
        }
        if (most_warmed_beyond != SIZE_MAX) {
            std::size_t pages = 0;
            for (const auto& copy : observer.copies)
                if (copy.pages)
                    pages +=
                        resident_pages(copy.pages->values() + copy.filled, copy.pages->values() + copy.room);
            for (const auto& entry : columns) {
                const varnel::Column& values = entry.second.values();
                pages += resident_pages(values.data() + values.size(), values.data() + values.capacity());
            }
            const std::size_t bytes = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            if (bytes > most_warmed_beyond)
                report(what + ": " + std::to_string(bytes) + " bytes resident beyond the values, more than " +
                       std::to_string(most_warmed_beyond));
        }
        // The load's warming is offered once and is over when the load returns.
        if (observer.warmings != 1 || observer.load_warming != nullptr)
            report(what + ": " + std::to_string(observer.warmings) + " warmings begun, " +
                   (observer.load_warming != nullptr ? "one still given" : "none still given"));
        expect_one_thread(what);
    }
}

// 600,000 short lines, then 10,000 lines of a 3,000-byte cell. Past
// the first MiB the columns (and so the copies) are reserved for the values
// the short lines promise over the whole input: millions, of which 1,220,000
// come. The warming keeps pace with the values (about 10 MB in the copies),
// not with the capacity: what is resident beyond them, in the copies and the
// columns, stays under 2 MiB.
void check_warming_pace() {
    std::string text = "a,b\n";
    for (int row = 0; row < 600000; ++row) text += "1,2\n";
    const std::string long_line = std::string(3000, 'x') + ",1\n";
    for (int row = 0; row < 10000; ++row) text += long_line;
    check_warmed_copies(text, "mostly long lines after short ones", std::size_t{2} << 20);
}

}  // namespace

// Wide tables with some short lines: with 300 columns the column runs are
// held over many blocks and handed on as they come due, halfway through and
// at the end; with 1,100 too many columns to hold, each segment is handed on
// as its block brings it.
void check_wide_runs(Rng& rng) {
    for (const int columns : {300, 1100}) {
        std::string text;
        for (int column = 0; column < columns; ++column)
            text += (column == 0 ? "c" : ",c") + std::to_string(column);
        text += '\n';
        const int rows = 600000 / columns;
        for (int row = 0; row < rows; ++row) {
            const std::size_t cells = rng.chance(5) ? rng.below(columns) : static_cast<std::size_t>(columns);
            for (std::size_t i = 0; i < cells; ++i) (text += i == 0 ? "" : ",") += cell(rng, 1, 0);
            text += '\n';
        }
        for (const unsigned workers : {0u, 1u, 2u}) {
            varnel::MemorySource source(text);
            check("a table of " + std::to_string(columns) + " columns (" + path_name(workers) + ")", text,
                  source, LoadWay{true, workers});
        }
    }
}

// The lock the consumer gives up while it waits.
class LockHolder final : public varnel::LoadEvents {
public:
    explicit LockHolder(std::mutex& lock) : lock_(lock) {}
    void unconvertible_cell(std::string_view) override {}
    void before_wait() noexcept override {
        if (!holding_) unpaired = true;
        holding_ = false;
        ++waits;
        lock_.unlock();
    }
    void after_wait() override {
        lock_.lock();
        if (holding_) unpaired = true;
        holding_ = true;
    }
    std::size_t waits = 0;
    bool unpaired = false;

private:
    std::mutex& lock_;
    bool holding_ = true;  // from the start of the load, as the caller holds it
};

void check_lock_given_up_while_waiting(unsigned workers) {
    const std::string what =
        "a pipe fed by a thread that needs the consumer's lock (" + path_name(workers) + ")";
    int ends[2];
    if (::pipe(ends) != 0) {
        report("no pipe");
        return;
    }
    const std::size_t rows = 50000;  // several times a pipe's buffer
    std::string text = "a,b\n";
    for (std::size_t row = 0; row < rows; ++row) text += "1,2\n";
    std::mutex lock;
    lock.lock();
    std::thread feeder([&] {
        for (std::size_t at = 0; at < text.size();) {
            // As a thread of an interpreter does between two of its writes.
            lock.lock();
            lock.unlock();
            const ssize_t count =
                ::write(ends[1], text.data() + at, std::min<std::size_t>(4096, text.size() - at));
            if (count <= 0) break;
            at += static_cast<std::size_t>(count);
        }
        ::close(ends[1]);
    });
    varnel::LoadCancel cancel;
    varnel::FileReader file(cancel);
    LockHolder observer(lock);
    if (workers != 0)
        file.wake_on(cancel.descriptor());
    else
        file.wait_with(&observer);
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    try {
        if (!file.open("/proc/self/fd/" + std::to_string(ends[0]), &observer)) report(what + ": cannot open");
        varnel::load_blocks({file, order, columns, workers, cancel, observer});
    } catch (const std::exception& error) {
        report(what + ": " + error.what());
    }
    lock.unlock();
    feeder.join();
    ::close(ends[0]);
    if (columns["a"].values().size() != rows || columns["b"].values().size() != rows)
        report(what + ": " + std::to_string(columns["a"].values().size()) + " rows loaded of " +
               std::to_string(rows));
    if (observer.unpaired || observer.waits == 0)
        report(what + ": " + std::to_string(observer.waits) + " waits" +
               (observer.unpaired ? ", hooks out of pairs" : ""));
    expect_one_thread(what);
}

// Short rows under a size hint of 2^64 - 1 bytes. Once 1 MiB is
// stored, the sizer reserves for the rest of that input, more values than a
// vector can hold: std::length_error, before any allocation.
void check_failed_store() {
    std::string text = "a,b,c\n";
    const std::size_t rows = 200000;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::string digit = std::to_string(row % 10);
        text += digit + "," + digit + ".5,-" + digit + "\n";
    }
    for (const unsigned workers : {0u, 1u, 2u}) {
        const std::string what = "a store that fails (" + path_name(workers) + ")";
        varnel_check::PieceSource source(text, 65536, ~std::uint64_t{0});
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel_check::RecordingObserver observer;
        varnel::LoadCancel cancel;
        bool failed = false;
        try {
            varnel::load_blocks({source, order, columns, workers, cancel, observer});
        } catch (const std::length_error&) {
            failed = true;
        }
        const varnel::Column& a = columns["a"].values();
        const varnel::Column& b = columns["b"].values();
        const varnel::Column& c = columns["c"].values();
        bool whole_rows = a.size() < rows && b.size() == a.size() && c.size() == a.size();
        for (std::size_t row = 0; whole_rows && row < a.size(); ++row) {
            const auto digit = static_cast<double>(row % 10);
            whole_rows = a[row] == digit && b[row] == digit + 0.5 && c[row] == -digit;
        }
        if (!failed || !whole_rows)
            report(what + ": " + (failed ? "" : "no length error, ") + "columns of " +
                   std::to_string(a.size()) + ", " + std::to_string(b.size()) + " and " +
                   std::to_string(c.size()) + " values");
        expect_one_thread(what);
    }
}

// A line of at least `bytes` cells of document()'s kinds, most of them past
// any header's last name; now and then a carriage return among them.
std::string long_line(Rng& rng, std::size_t bytes) {
    std::string line;
    while (line.size() < bytes) {
        if (rng.chance(1)) line += '\r';
        line += cell(rng, 3, 0);
        line += ',';
    }
    return line;
}

// A document() with lines longer than a chunk put in at line starts,
// and now and then a header as long (many names, repeats among them).
std::string long_line_document(Rng& rng) {
    std::string text = document(rng, 40, 5, 0);
    if (rng.chance(25)) {
        std::string header;
        while (header.size() < varnel::kChunkBytes + 1000)
            header += "n" + std::to_string(rng.below(5000)) + ",";
        text.insert(0, header);
    }
    const std::size_t lines = 1 + rng.below(3);
    for (std::size_t i = 0; i < lines; ++i) {
        std::string line = long_line(rng, varnel::kChunkBytes + rng.below(3 * varnel::kChunkBytes));
        // A single huge cell now and then: unreadable, or a number and then junk.
        if (rng.chance(20)) line = (rng.chance(50) ? "12" : "") + std::string(varnel::kChunkBytes + 7, 'x');
        // Now and then a number out of range within the line (a stop only
        // under a header as long) or on the next line: the stop's line is
        // counted across chunks of one line each.
        if (rng.chance(30)) {
            const std::size_t comma = line.find(',', rng.below(line.size()));
            if (comma != std::string::npos) line.insert(comma + 1, "1e999,");
        }
        if (rng.chance(20)) line += "\n1e-400";
        const std::size_t after = text.find('\n', rng.below(text.size()));
        if (after == std::string::npos)
            text += "\n" + line;  // the last line, without a newline
        else
            text.insert(after + 1, line + "\n");
    }
    return text;
}

// Throws ReportStop from between_blocks at its call number `stop_at` (from 1).
class CountedStop final : public varnel::LoadEvents {
public:
    explicit CountedStop(std::size_t stop_at) : stop_at_(stop_at) {}
    void unconvertible_cell(std::string_view) override {}
    void between_blocks() override {
        if (++calls == stop_at_) throw varnel_check::ReportStop();
    }
    std::size_t calls = 0;

private:
    std::size_t stop_at_;
};

// A stop thrown between blocks while a line of 32 MiB is read or parsed ends
// the load with nothing of that line stored, on every path.
void check_stop_within_long_line() {
    std::string text = "a,b\n1,2,";
    text.reserve(32 << 20);
    for (int i = 0; i < 16 << 20; ++i) text += "3,";  // 32 MiB: the workers take a while
    text += "\n4,5\n";
    const std::size_t stretches = 2 * text.size() / varnel::kChunkBytes;
    for (const unsigned workers : {0u, 1u, 2u}) {
        const std::string what = "a stop within a line of 32 MiB (" + path_name(workers) + ")";
        std::size_t complete_calls = 0;
        for (const std::size_t stop_at :
             {std::size_t{2}, std::size_t{3}, stretches / 2, stretches, SIZE_MAX}) {
            CountedStop observer(stop_at);
            varnel::MemorySource source(text);
            varnel::ColumnOrder order;
            varnel::ColumnMap columns;
            varnel::LoadCancel cancel;
            bool stopped = false;
            try {
                varnel::load_blocks({source, order, columns, workers, cancel, observer});
            } catch (const varnel_check::ReportStop&) {
                stopped = true;
            }
            std::size_t values = 0;
            for (const auto& entry : columns) values += entry.second.values().size();
            if (stop_at == SIZE_MAX) {
                complete_calls = observer.calls;
                if (stopped || values != 4)
                    report(what + ": the load without a stop stored " + std::to_string(values) +
                           " values, not 4");
            } else if (workers == 0 && stop_at < complete_calls &&
                       (!stopped || observer.calls != stop_at || values != 0)) {
                report(what + ": a throw at call " + std::to_string(stop_at) + " of between_blocks " +
                       (stopped ? "left " + std::to_string(values) + " values" : "did not stop the load"));
            } else if (workers != 0 && values != 0 && values != 2 && values != 4) {
                // The workers may be through the line before the consumer's
                // calls: any whole line stored is right.
                report(what + ": a throw at call " + std::to_string(stop_at) + " left " +
                       std::to_string(values) + " values");
            }
            expect_one_thread(what);
        }
        // Read in pieces of a chunk and parsed in stretches: asked each time.
        if (workers == 0 && complete_calls < stretches)
            report(what + ": between_blocks was called " + std::to_string(complete_calls) +
                   " times in a load that reads and parses the line in " + std::to_string(stretches) +
                   " stretches");
    }
}

// Sets threads_at_start before each case, from a first load made once.
struct ThreadsAtStart {
    ThreadsAtStart() {
        static const std::size_t count = [] {
            varnel::MemorySource source("a\n1\n");
            varnel_check::check_load("a\n1\n", source, nullptr, LoadWay{true, 2});
            return thread_count();
        }();
        threads_at_start = count;
    }
};

// Each case draws from a generator of its own, so that it gives the same
// documents whichever cases run with it.
Rng generator(std::uint64_t stream) {
    return Rng(static_cast<std::uint64_t>(varnel_check::option("--seed", 20240611)) ^ stream);
}

long documents() { return varnel_check::option("--documents", 300); }

TEST_CASE_FIXTURE(ThreadsAtStart, "generated documents") {
    Rng rng = generator(0);
    for (long d = 0; d < documents(); ++d) {
        const std::string text = document(rng, rng.below(300), 10, rng.chance(20) ? 3 : 0);
        check_document(rng, text, "document " + std::to_string(d));
    }
}

// Several blocks each: full blocks, reports spread over many reads, and one
// stop out of range somewhere far in.
struct LargeShape {
    const char* name;
    std::size_t rows;
    unsigned no_number_percent;
    unsigned out_of_range_permille;
};

void check_large(const LargeShape& shape, std::uint64_t stream) {
    Rng rng = generator(stream);
    std::string text = document(rng, shape.rows, shape.no_number_percent, shape.out_of_range_permille);
    if (std::strstr(shape.name, "stop") != nullptr) {
        const std::size_t line = text.find('\n', text.size() * 3 / 4);
        text.insert(line + 1, "1e999\n");
    }
    check_document(rng, text, shape.name);
    check_warmed_copies(text, shape.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "large: numbers") { check_large({"large, numbers", 120000, 0, 0}, 1); }
TEST_CASE_FIXTURE(ThreadsAtStart, "large: some unreadable cells") {
    check_large({"large, some unreadable cells", 60000, 2, 0}, 2);
}
TEST_CASE_FIXTURE(ThreadsAtStart, "large: a stop out of range") {
    check_large({"large, a stop out of range", 60000, 1, 0}, 3);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "wide runs") {
    Rng rng = generator(4);
    check_wide_runs(rng);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "documents with long lines") {
    Rng rng = generator(5);
    const long long_documents = std::max(2L, documents() / 50);
    for (long d = 0; d < long_documents; ++d)
        check_document(rng, long_line_document(rng), "document with long lines " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a stop within a long line") { check_stop_within_long_line(); }

TEST_CASE("a column's growth once the load is cancelled") {
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    const varnel::DistinctColumns distinct = varnel::distinct_columns({"a"});
    varnel::LoadCancel cancel;
    varnel::CancelledCheck cancelled(cancel);
    // No size hint: the column grows by half at a time, as from a pipe.
    varnel::BlockStore store(order, columns, distinct, 0, cancelled);
    varnel::LoadBlock block(varnel::kChunkBytes);
    block.has_header = true;
    block.names = {"a"};
    block.parsed_before = block.consumed = 2;
    store.store(block);
    const auto store_values = [&](std::size_t count) {
        const std::uint64_t parsed = block.consumed;
        block.reset();
        for (std::size_t i = 0; i < count; ++i) {
            block.values.push_back(static_cast<double>(i));
            block.columns.push_back(0);
        }
        block.parsed_before = parsed;
        block.consumed = parsed + 2 * count;
        store.store(block);
    };
    store_values(100000);
    REQUIRE(block.end == varnel::BlockEnd::kMore);
    const varnel::Column& a = columns["a"].values();
    const varnel::Column before = a;
    const std::size_t capacity = a.capacity();
    cancel.cancel();
    store_values(capacity - a.size() + 1);
    CHECK(block.end == varnel::BlockEnd::kError);
    bool cancelled_error = false;
    try {
        if (block.error) std::rethrow_exception(block.error);
    } catch (const varnel::LoadCancelled&) {
        cancelled_error = true;
    }
    CHECK(cancelled_error);
    CHECK(a == before);
    CHECK(a.capacity() == capacity);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a stalled pipe") {
    for (const unsigned workers : {1u, 2u}) check_stalled_pipe(workers);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "the lock given up while waiting") {
    for (const unsigned workers : {0u, 1u, 2u}) check_lock_given_up_while_waiting(workers);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a failed store") { check_failed_store(); }

TEST_CASE_FIXTURE(ThreadsAtStart, "the warming pace") { check_warming_pace(); }
