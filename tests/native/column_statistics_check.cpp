// Differential check of summarize_columns, which sums several columns side by
// side, against summarize_column, which takes one column a value at a time:
// every field of every summary must have the same bits.
//
// Generated tables of 1 to 13 columns (so groups of every width), of equal,
// nearly equal and unrelated lengths (so columns run out at every point of a
// group's pass, and empty ones), whose columns mix ordinary values, missing
// values and NaNs of other signs and payloads, zeros of both signs, infinities,
// the largest and the smallest doubles, subnormals and arbitrary bit patterns,
// in proportions that vary from column to column (a column of zeros and NaNs
// alone shows whether a missing value turns -0.0 into +0.0; a column without
// infinities keeps its sums finite so that their last bits count).
//
// Everything derives from one seed, so a failure reproduces with the same
// arguments.
//
//   column_statistics_check [--seed N] [--tables N] [doctest options]
#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analytics/engine/column_statistics.h"
#include "check_support.h"
#include "native_check.h"

namespace {

using varnel::Column;
using varnel::ColumnSummary;
using varnel_check::bits_of;
using varnel_check::from_bits;
using varnel_check::Rng;

using varnel_check::report;

enum Kind { kOrdinary, kMissing, kOtherNan, kZero, kInfinity, kExtreme, kSubnormal, kAnyBits, kKinds };

// How often each kind of value stands in one column.
struct Mix {
    std::uint64_t weight[kKinds];
    std::uint64_t total;
};

Mix random_mix(Rng& rng) {
    Mix mix{};
    switch (rng.below(5)) {
        case 0:  // plain data with a few gaps
            mix.weight[kOrdinary] = 1000;
            mix.weight[kMissing] = rng.below(20);
            break;
        case 1:  // signed zeros and gaps only
            mix.weight[kZero] = 1 + rng.below(10);
            mix.weight[kMissing] = rng.below(10);
            mix.weight[kOtherNan] = rng.below(3);
            break;
        case 2:  // finite extremes: huge sums, tiny sums, lost last bits
            mix.weight[kOrdinary] = rng.below(10);
            mix.weight[kExtreme] = 1 + rng.below(10);
            mix.weight[kSubnormal] = 1 + rng.below(10);
            mix.weight[kZero] = rng.below(5);
            mix.weight[kMissing] = rng.below(5);
            break;
        default:  // a bit of everything
            for (std::uint64_t& weight : mix.weight) weight = rng.below(10);
            mix.weight[kInfinity] = rng.below(2);
            break;
    }
    for (const std::uint64_t weight : mix.weight) mix.total += weight;
    if (mix.total == 0) {
        mix.weight[kOrdinary] = 1;
        mix.total = 1;
    }
    return mix;
}

double random_value(Rng& rng, const Mix& mix) {
    std::uint64_t pick = rng.below(mix.total);
    int kind = 0;
    while (pick >= mix.weight[kind]) pick -= mix.weight[kind++];
    const bool negative = (rng.next() & 1) != 0;
    const double sign = negative ? -1.0 : 1.0;
    switch (kind) {
        case kOrdinary:
            // Values like the ones a CSV holds, some repeated exactly.
            if (rng.below(8) == 0) return sign * static_cast<double>(rng.below(4));
            return sign * std::ldexp(rng.unit(), static_cast<int>(rng.below(40)) - 10);
        case kMissing: return varnel::missing_value();
        case kOtherNan:  // any sign, quiet or signalling, any payload
            return from_bits((negative ? 0xfff0000000000000ULL : 0x7ff0000000000000ULL) |
                             (1 + rng.below(0x000fffffffffffffULL)));
        case kZero: return negative ? -0.0 : 0.0;
        case kInfinity: return sign * std::numeric_limits<double>::infinity();
        case kExtreme: {
            const double extremes[] = {DBL_MAX, std::nextafter(DBL_MAX, 0.0), DBL_MAX / 3, 1e300,
                                       DBL_MIN, std::ldexp(1.0, 1000),        DBL_EPSILON, 1.0 + DBL_EPSILON};
            return sign * extremes[rng.below(sizeof extremes / sizeof extremes[0])];
        }
        case kSubnormal: return sign * from_bits(1 + rng.below(0x000fffffffffffffULL));
        default: return from_bits(rng.next());
    }
}

std::size_t random_length(Rng& rng, std::size_t common, std::size_t largest) {
    switch (rng.below(6)) {
        case 0:
        case 1:
        case 2: return common;
        case 3:  // a few rows short of or past the others
            return rng.below(2) == 0 ? common - std::min(common, rng.below(8)) : common + rng.below(8);
        case 4: return rng.below(4);  // empty, or nearly
        default: return rng.below(largest + 1);
    }
}

bool same(const ColumnSummary& a, const ColumnSummary& b) {
    return a.count == b.count && bits_of(a.mean) == bits_of(b.mean) && bits_of(a.std) == bits_of(b.std) &&
           bits_of(a.min) == bits_of(b.min) && bits_of(a.max) == bits_of(b.max);
}

std::string show(const ColumnSummary& s) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "count %" PRIu64 " mean %016" PRIx64 " std %016" PRIx64 " min %016" PRIx64
                  " max %016" PRIx64,
                  s.count, bits_of(s.mean), bits_of(s.std), bits_of(s.min), bits_of(s.max));
    return text;
}

void check_table(Rng& rng, std::size_t largest, std::uint64_t table) {
    const std::size_t width = 1 + rng.below(13);
    const std::size_t common = rng.below(largest + 1);
    std::vector<Column> columns(width);
    for (Column& column : columns) {
        const Mix mix = random_mix(rng);
        column.resize(random_length(rng, common, largest));
        for (double& value : column) value = random_value(rng, mix);
    }
    std::vector<const Column*> pointers;
    for (const Column& column : columns) pointers.push_back(&column);

    const std::vector<ColumnSummary> together = varnel::summarize_columns(pointers);
    if (together.size() != width) {
        report("table " + std::to_string(table) + ": " + std::to_string(together.size()) + " summaries for " +
               std::to_string(width) + " columns");
        return;
    }
    for (std::size_t k = 0; k < width; ++k) {
        const ColumnSummary alone = varnel::summarize_column(columns[k]);
        if (same(alone, together[k])) continue;
        report("table " + std::to_string(table) + " column " + std::to_string(k) + " of " +
               std::to_string(width) + " (" + std::to_string(columns[k].size()) + " values)\n  alone    " +
               show(alone) + "\n  together " + show(together[k]));
    }
}

}  // namespace

TEST_CASE("summaries side by side match one at a time") {
    const auto seed = static_cast<std::uint64_t>(varnel_check::option("--seed", 20240611));
    const auto tables = static_cast<std::uint64_t>(varnel_check::option("--tables", 20000));
    Rng rng(seed);
    // Mostly short columns, where every way of running out shows; a few long
    // ones, where the sums have time to drift.
    for (std::uint64_t table = 0; table < tables; ++table) {
        check_table(rng, table % 500 == 499 ? 200000 : 70, table);
    }
}
