// The column runs of wide tables with some short lines, on every path, against
// the model: with 300 columns the runs are held over many blocks and handed on
// as they come due, halfway through and at the end; with 1,100, too many
// columns to hold, each segment is handed on as its block brings it. Every
// value of each column comes in a run, none beyond the capacity given with it.
//
//   load_column_runs_check [--seed N] [doctest options]
#include <cstddef>
#include <string>

#include "load_model.h"
#include "load_support.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"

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

}  // namespace
