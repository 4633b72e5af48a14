// Selecting rows by value and copying them out, over plain columns.
#pragma once

#include <cstddef>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/stop_check.h"

namespace varnel {

// The rows whose value in `key` equals `value` exactly (a NaN never matches,
// -0.0 matches 0.0), in ascending order. `stops` (if any) is asked every
// kRowsBetweenStopChecks rows.
std::vector<std::size_t> matching_rows(const Column& key, double value, StopCheck* stops = nullptr);

inline constexpr std::size_t kRowsBetweenStopChecks = std::size_t{1} << 16;

// One header position of a selection: where its values come from and go to.
// A name repeated in the header has a slot per position, all with the same
// source and target.
struct RowCopySlot {
    const Column* source;
    Column* target;
};

// For each of `rows` in turn, appends to each slot's target, in slot order, the
// source's value at that row, or the missing value where the source is too
// short to have one (the kept rows stay aligned; nothing is read past a
// column's end). So a repeated name's column takes, for each row, the value at
// that row once per occurrence. `stops` (if any) is asked every
// kRowsBetweenStopChecks rows.
void copy_rows(const std::vector<std::size_t>& rows, const std::vector<RowCopySlot>& slots,
               StopCheck* stops = nullptr);

}  // namespace varnel
