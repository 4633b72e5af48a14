// The two fields of a table, in plain C++ so that the loader, the statistics and
// their benchmarks and fuzzers need no interpreter.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace varnel {

// One column: its values in row order.
using Column = std::vector<double>;

// Column name (bytes, compared byte-wise as unsigned chars: std::string's
// char_traits<char>::compare is memcmp) to the column's values.
using ColumnMap = std::map<std::string, Column>;

// The names as they stand in the header, duplicates kept.
using ColumnOrder = std::vector<std::string>;

// The value stored for an empty cell, a "NaN"/"nan" marker or an unreadable
// cell: the quiet NaN with only the highest fraction bit set.
inline double missing_value() {
    constexpr std::uint64_t kBits = 0x7ff8000000000000ULL;
    double value;
    std::memcpy(&value, &kBits, sizeof value);
    return value;
}

// Any NaN, whatever its sign or payload, is a missing value; infinities are numbers.
inline bool is_missing(double value) { return value != value; }

}  // namespace varnel
