// The CSV loading core: bytes in, columns out, no interpreter involved.
//
// The first line names the columns; every later line is split at commas (no
// quoting, no trimming; a comma at the very end of a line makes no further cell;
// an empty line has no cells) and cell i goes to the column named by header
// entry i. Cells past the last header name are ignored. The empty cell and the
// exact texts "NaN" and "nan" store the missing value; every other cell is
// converted like the standard throwing conversion in the "C" locale.
#pragma once

#include <cstdint>
#include <string_view>

#include "table/engine/byte_source.h"
#include "table/engine/columns.h"

namespace varnel {

// Told about the events of a load that the user sees.
class LoadObserver {
public:
    // A cell with no numeric prefix, about to be stored as the missing value. May
    // throw; the load then stops with that exception, the cell not stored.
    virtual void unconvertible_cell(std::string_view cell) = 0;

protected:
    ~LoadObserver() = default;
};

// The capacity that a load may reserve ahead of its values, over all columns
// together, is at most the input's size (its size hint, or the bytes read when
// the input turns out longer) plus this many values: a byte of input holds at
// most one value (an empty cell and its comma).
inline constexpr std::uint64_t kLoadSpareSlack = 4096;

// How a load ended.
enum class LoadEnd : std::uint8_t {
    kComplete,          // the whole input was read
    kNumberOutOfRange,  // stopped at the first cell whose number lies outside the range of a double
};

// Replaces `order` and `columns` with the table read from `source`, and says
// how the load ended. Throws only what `source` or `observer` throws.
//
// After a load that stopped (out of range, or a throw) the table holds the new
// header's names, an entry for each, and every value stored before the failing
// cell; nothing of its earlier contents.
LoadEnd load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadObserver& observer);

}  // namespace varnel
