// The load's warming with a page warmer, on the worker paths: a run sink keeps
// a copy of every value in buffers that it gives the warmer to fault in, and
// replaces them (withdrawn first) as the capacities grow; its copies equal the
// columns, and the warming is offered once and over when the load returns. The
// warming keeps pace with the values, not with the capacity reserved for them:
// a file whose first MiB promises far more values than come gets no more
// resident memory beyond its values than the pace allows. After every load no
// thread of ours is left.
//
//   load_warming_check [doctest options]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "load_support.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/load_pipeline.h"
#include "table/engine/warming/page_warmer.h"

namespace {

using varnel_check::expect_one_thread;
using varnel_check::path_name;
using varnel_check::report;
using varnel_check::ThreadsAtStart;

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
class WarmedCopies final : public varnel::ColumnRunSink, public varnel::WarmingOffer {
public:
    // As the module does: seven eighths of what each value fills in the copies.
    std::size_t page_bytes_per_value() const override { return 7; }
    varnel::ArenaPool* arena_pool() override { return nullptr; }
    void warming(varnel::LoadWarming* given) noexcept override {
        if (given == nullptr)
            for (Copy& copy : copies) copy.warmed = varnel::PageWarmer::kNoRange;
        else
            ++warmings;
        load_warming = given;
    }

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
        varnel_check::RecordingObserver reports;
        varnel_check::NoStop no_stop;
        const varnel::LoadConsumer consumer{reports, no_stop, nullptr, &observer, &observer};
        varnel_check::MemorySource source(text);
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel::LoadCancel cancel;
        try {
            // A load stopped out of range hands on part of its values at most.
            if (varnel::load_blocks({source, order, columns, workers, cancel, consumer}) !=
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

TEST_CASE_FIXTURE(ThreadsAtStart, "a warmed copy of every column run equals the column") {
    for (const auto& large : varnel_check::large_documents()) check_warmed_copies(large.text, large.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "the warming keeps pace with the values, not with the capacity reserved") {
    check_warming_pace();
}

}  // namespace
