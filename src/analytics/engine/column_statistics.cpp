#include "analytics/engine/column_statistics.h"

#include <cmath>
#include <limits>

namespace varnel {

PresentSum sum_present(const Column& values) {
    PresentSum result;
    for (const double value : values) {
        if (is_missing(value)) continue;
        result.sum += value;
        ++result.count;
    }
    return result;
}

ColumnSummary summarize_column(const Column& values) {
    ColumnSummary summary;
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    for (const double value : values) {
        if (is_missing(value)) continue;
        ++summary.count;
        sum += value;
        // Strict comparisons: of two equal values the first seen stays, which
        // shows only with zeros of different sign.
        if (value > max) max = value;
        if (value < min) min = value;
    }
    if (summary.count == 0) return summary;
    const double mean = sum / static_cast<double>(summary.count);
    double squares = 0.0;
    for (const double value : values) {
        if (is_missing(value)) continue;
        squares += (value - mean) * (value - mean);
    }
    summary.mean = mean;
    summary.std =
        summary.count == 1 ? 0.0 : std::sqrt(squares / static_cast<double>(summary.count - 1));
    summary.min = min;
    summary.max = max;
    return summary;
}

double plain_mean(const double* values, std::size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += values[i];
    return sum / static_cast<double>(count);
}

}  // namespace varnel
