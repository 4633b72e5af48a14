// The column runs of wide tables with some short lines, on every path, against
// the model: with 300 columns the runs are held over many blocks and handed on
// as they come due, halfway through and at the end; with 1,100, too many
// columns to hold, each segment is handed on as its block brings it. Every
// value of each column comes in a run, none beyond the capacity given with it.
// And the collector alone, waited on between every block: what it hands out
// early comes in runs of half a run at least.
//
//   load_column_runs_check [--seed N] [doctest options]
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "load_model.h"
#include "load_support.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/column_runs.h"
#include "table/engine/speed_switches.h"

namespace {

using varnel_check::LoadWay;
using varnel_check::Rng;
using varnel_check::ThreadsAtStart;

void check_wide_runs(Rng& rng, int columns) {
    std::string text;
    for (int column = 0; column < columns; ++column)
        text += (column == 0 ? "c" : ",c") + std::to_string(column);
    text += '\n';
    const int rows = 600000 / columns;
    for (int row = 0; row < rows; ++row) {
        const std::size_t cells = rng.chance(5) ? rng.below(columns) : static_cast<std::size_t>(columns);
        for (std::size_t i = 0; i < cells; ++i)
            (text += i == 0 ? "" : ",") += varnel_check::random_cell(rng, 1, 0);
        text += '\n';
    }
    for (const unsigned workers : varnel_check::kPaths) {
        varnel_check::MemorySource source(text);
        varnel_check::check(
            "a table of " + std::to_string(columns) + " columns (" + varnel_check::path_name(workers) + ")",
            text, source, LoadWay{true, workers});
    }
}

TEST_CASE_FIXTURE(ThreadsAtStart, "300 columns hand on every value in runs held over many blocks") {
    Rng rng = varnel_check::generator(4);
    check_wide_runs(rng, 300);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "1,100 columns hand on every value a segment at a time") {
    Rng rng = varnel_check::generator(40);
    check_wide_runs(rng, 1100);
}

// Records each column's values in the order handed on, and the lengths of the
// runs handed out early (a column's pieces in a row make one run).
struct RecordingSink final : varnel::ColumnRunSink {
    std::vector<std::vector<double>> values;
    std::vector<std::size_t> early_runs;
    bool early = false;
    std::size_t last_column = SIZE_MAX;

    void column_run(std::size_t column, const double* run, std::size_t count, std::uint64_t) override {
        values[column].insert(values[column].end(), run, run + count);
        if (!early) return;
        if (column == last_column)
            early_runs.back() += count;
        else
            early_runs.push_back(count);
        last_column = column;
    }
};

TEST_CASE("runs handed out while waiting are half a run at least") {
    constexpr std::size_t kColumns = 300;
    constexpr std::size_t kPerBlock = 20;
    constexpr std::size_t kBlocks = 400;
    RecordingSink sink;
    sink.values.resize(kColumns);
    varnel::ColumnRunCollector collector(sink);
    collector.start(kColumns);
    std::vector<varnel::ColumnSegment> segments(kColumns);
    std::vector<double> gathered(kColumns * kPerBlock);
    for (std::size_t block = 0; block < kBlocks; ++block) {
        for (std::size_t column = 0; column < kColumns; ++column) {
            segments[column] = {static_cast<std::uint32_t>(column), column * kPerBlock, kPerBlock,
                                (block + 1) * kPerBlock};
            for (std::size_t i = 0; i < kPerBlock; ++i)
                gathered[column * kPerBlock + i] =
                    static_cast<double>(column * 1000000 + block * kPerBlock + i);
        }
        collector.take(segments.data(), segments.size(), gathered.data());
        // A long wait for the next block.
        sink.early = true;
        sink.last_column = SIZE_MAX;
        for (int call = 0; call < 10000 && collector.hand_out_early(false); ++call)
            sink.last_column = SIZE_MAX;
        sink.early = false;
    }
    collector.finish();
    // A build that holds no run on a table this wide hands every segment on
    // as it comes, and nothing early.
    if constexpr (varnel::speed::kColumnRuns && varnel::speed::kColumnRunsShorter)
        REQUIRE_FALSE(sink.early_runs.empty());
    for (const std::size_t run : sink.early_runs) CHECK(run >= 1536 / 2);
    for (std::size_t column = 0; column < kColumns; ++column) {
        REQUIRE(sink.values[column].size() == kBlocks * kPerBlock);
        for (std::size_t i = 0; i < kBlocks * kPerBlock; ++i)
            REQUIRE(sink.values[column][i] == static_cast<double>(column * 1000000 + i));
    }
}

}  // namespace
