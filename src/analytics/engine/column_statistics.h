// Statistics loops over plain doubles. Every sum is a sequential double addition
// in stored order into one accumulator: no pairwise, compensated or reordered
// summation, since each of those changes the last bits of the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/stop_check.h"

namespace varnel {

// Sum and count of the present (non-NaN) values.
struct PresentSum {
    double sum = 0.0;
    std::uint64_t count = 0;
};
PresentSum sum_present(const Column& values);

// count, mean, sample standard deviation (divisor count - 1; 0.0 for one
// value), min and max of the present values. Meaningful only when count > 0;
// with no present value every field is 0.
struct ColumnSummary {
    std::uint64_t count = 0;
    double mean = 0.0;
    double std = 0.0;
    double min = 0.0;
    double max = 0.0;
};

// One column, one value at a time: the plain form of the summary.
// summarize_columns gives the same bits, as tests/native/column_statistics_check.cpp
// checks.
ColumnSummary summarize_column(const Column& values);

// The most columns summed side by side in one pass. Six keep every running
// state of a pass in a register. A pass costs about what its pairs do (see
// make_groups), a little less per pair the more pairs it has.
inline constexpr std::size_t kMaxColumnsPerGroup = 6;

// The summaries of `columns`, in the order given, bit for bit what
// summarize_column gives for each. The columns are taken, longest first, in
// groups of up to kMaxColumnsPerGroup, whose passes go row by row through all
// the columns of the group at once: each column is still added up in its own
// order into its own accumulator, but the additions of different columns
// overlap instead of each waiting for the one before. On a table big enough
// to pay (summary_threads), the groups are shared out between the calling
// thread and workers, each group summarized whole on one thread. `stops` (if
// any) is asked on the calling thread between its groups, and while it waits
// for the workers.
std::vector<ColumnSummary> summarize_columns(const std::vector<const Column*>& columns,
                                             StopCheck* stops = nullptr);

// The values summarize_columns gives each thread it takes: below twice as
// many, the calling thread alone, since starting a worker, moving it to a CPU
// of its own and joining it costs about what summing this many values takes.
inline constexpr std::uint64_t kValuesPerSummaryThread = 200000;

// The threads summarize_columns takes for `columns` on `cpus` CPUs: one for
// every kValuesPerSummaryThread values, at most one per CPU and one for every
// two columns (the two lanes of a step), at least one.
unsigned summary_threads(const std::vector<const Column*>& columns, unsigned cpus);

// summarize_columns on `threads` threads (at most one for every two columns),
// however small the table: the calling thread and threads - 1 workers, or
// fewer where the system refuses threads.
std::vector<ColumnSummary> summarize_columns_on(const std::vector<const Column*>& columns, unsigned threads,
                                                StopCheck* stops = nullptr);

// The mean of every element as a plain number (a NaN makes it NaN); 0.0 for none.
double plain_mean(const double* values, std::size_t count);

}  // namespace varnel
