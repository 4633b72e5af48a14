// The bytes that give a CSV file its shape, and the cells that hold no value.
//
// The loader's fast paths rely on one rule about them: no number holds a
// separator or a line end. So a conversion may read a cell's bytes past its
// end, up to the end of its line or chunk, and still find the same number (see
// ChunkParser::add_cell and decimal/plain_decimal.h); and the separator index finds
// every cell boundary by these two bytes alone (separator_index.h).
#pragma once

#include <string_view>

namespace varnel {

inline constexpr char kSeparator = ',';
inline constexpr char kLineEnd = '\n';
// Removed wherever it stands in a line, before the line is split.
inline constexpr char kCarriageReturn = '\r';

// The empty cell and the exact texts "NaN" and "nan" store the missing value
// without a conversion.
inline bool is_missing_marker(std::string_view cell) {
    return cell.empty() || cell == "NaN" || cell == "nan";
}

}  // namespace varnel
