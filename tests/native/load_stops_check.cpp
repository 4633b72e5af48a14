// Stops from the load's own calls, on every path: a report that throws, at a
// chosen report, leaves exactly the values before that cell stored (earlier
// cells of its line included); the run sink throwing while it takes values
// (the workers have stored ahead of it) cuts each column back to the values of
// the blocks taken, a prefix of the model's that holds every value handed to
// the sink; a throw between blocks within a line longer than a chunk ends the
// load with nothing of the line stored; a column that must grow once the load
// is cancelled gives up before it moves its values, keeping them and its
// capacity. After every load no thread of ours is left.
//
//   load_stops_check [--seed N] [--documents N] [doctest options]
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "load_model.h"
#include "load_support.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/column_store.h"
#include "table/engine/load/load_block.h"
#include "table/engine/load/load_pipeline.h"

namespace {

using varnel_check::expect_one_thread;
using varnel_check::LoadWay;
using varnel_check::path_name;
using varnel_check::report;
using varnel_check::Rng;
using varnel_check::ThreadsAtStart;

// On every path, a report that throws at a random one of the document's reports.
void check_report_stop(Rng& rng, const std::string& text, const std::string& name) {
    const std::size_t reports = varnel_check::model_load(text).unconvertible.size();
    if (reports == 0) return;
    for (const unsigned workers : varnel_check::kPaths) {
        LoadWay way{true, workers};
        way.stop_at_report = rng.below(reports);
        varnel_check::MemorySource source(text);
        varnel_check::check(
            name + " (" + path_name(workers) + "), report " + std::to_string(way.stop_at_report) + " throws",
            text, source, way);
    }
}

// Throws from column_run at its call number `stop_at` (from 0), after it
// kept a copy of the run.
class RunStopSink final : public varnel::ColumnRunSink {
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
    varnel_check::NoStop no_stop;
    const varnel::LoadConsumer consumer{observer, no_stop, nullptr, &sink};
    varnel_check::MemorySource source(text);
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    varnel::LoadCancel cancel;
    try {
        varnel::load_blocks({source, order, columns, workers, cancel, consumer});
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

void check_run_sink_stop(Rng& rng, const std::string& text, const std::string& name) {
    for (const unsigned workers : varnel_check::kPaths)
        check_values_stop(rng, text, name + " (" + path_name(workers) + ")", workers);
}

// Throws ReportStop from the stop check at its call number `stop_at` (from 1).
class CountedStop final : public varnel::StopCheck {
public:
    explicit CountedStop(std::size_t stop_at) : stop_at_(stop_at) {}
    void check() override {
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
    for (const unsigned workers : varnel_check::kPaths) {
        const std::string what = "a stop within a line of 32 MiB (" + path_name(workers) + ")";
        std::size_t complete_calls = 0;
        for (const std::size_t stop_at :
             {std::size_t{2}, std::size_t{3}, stretches / 2, stretches, SIZE_MAX}) {
            CountedStop observer(stop_at);
            varnel_check::RecordingObserver reports;
            varnel_check::MemorySource source(text);
            varnel::ColumnOrder order;
            varnel::ColumnMap columns;
            varnel::LoadCancel cancel;
            bool stopped = false;
            try {
                varnel::load_blocks({source, order, columns, workers, cancel, {reports, observer}});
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
                report(what + ": a throw at call " + std::to_string(stop_at) + " of the stop check " +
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
            report(what + ": the stop check was asked " + std::to_string(complete_calls) +
                   " times in a load that reads and parses the line in " + std::to_string(stretches) +
                   " stretches");
    }
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a report that throws keeps exactly the values before its cell") {
    Rng rng = varnel_check::generator(20);
    for (long d = 0; d < varnel_check::documents(); ++d)
        check_report_stop(rng, varnel_check::generated_document(d), "document " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a report that throws during a large document keeps the values before its cell") {
    Rng rng = varnel_check::generator(21);
    for (const auto& large : varnel_check::large_documents()) check_report_stop(rng, large.text, large.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a report that throws within lines longer than a chunk keeps the values before it") {
    Rng rng = varnel_check::generator(22);
    for (long d = 0; d < varnel_check::long_line_documents(); ++d)
        check_report_stop(rng, varnel_check::long_line_document(d),
                          "document with long lines " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a run sink that throws leaves each column a prefix holding what it was handed") {
    Rng rng = varnel_check::generator(23);
    for (long d = 0; d < varnel_check::documents(); ++d)
        check_run_sink_stop(rng, varnel_check::generated_document(d), "document " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a run sink that throws during a large document leaves each column a prefix") {
    Rng rng = varnel_check::generator(24);
    for (const auto& large : varnel_check::large_documents())
        check_run_sink_stop(rng, large.text, large.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a run sink that throws within lines longer than a chunk leaves each column a prefix") {
    Rng rng = varnel_check::generator(25);
    for (long d = 0; d < varnel_check::long_line_documents(); ++d)
        check_run_sink_stop(rng, varnel_check::long_line_document(d),
                            "document with long lines " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a stop between blocks within a line of 32 MiB stores nothing of that line") {
    check_stop_within_long_line();
}

TEST_CASE("a column that must grow once the load is cancelled gives up, keeping its values") {
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    const varnel::DistinctColumns distinct = varnel::distinct_columns({"a"});
    varnel::LoadCancel cancel;
    // No size hint: the column grows by half at a time, as from a pipe.
    varnel::BlockStore store(order, columns, distinct, 0, cancel);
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

}  // namespace
