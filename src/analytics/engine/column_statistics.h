// Statistics loops over plain doubles. Every sum is a sequential double addition
// in stored order into one accumulator: no pairwise, compensated or reordered
// summation, since each of those changes the last bits of the results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/engine/columns.h"

namespace varnel {

// Sum and count of the present (non-NaN) values.
struct PresentSum {
    double sum = 0.0;
    std::uint64_t count = 0;
};
PresentSum sum_present(const Column& values);

// count, mean, sample standard deviation (divisor count - 1; 0.0 for one
// value), min and max of the present values. Meaningful only when count > 0.
struct ColumnSummary {
    std::uint64_t count = 0;
    double mean = 0.0;
    double std = 0.0;
    double min = 0.0;
    double max = 0.0;
};
ColumnSummary summarize_column(const Column& values);

// The mean of every element as a plain number (a NaN makes it NaN); 0.0 for none.
double plain_mean(const double* values, std::size_t count);

}  // namespace varnel
