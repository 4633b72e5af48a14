// Filling the missing values of one column with a number, in row order.
#pragma once

#include <cstddef>

#include "table/engine/columns/columns.h"

namespace varnel {

// Told about the progress of a fill.
class FillObserver {
public:
    // A cell was just filled. May throw: the fill then stops with exactly the
    // cells up to and including this one filled.
    virtual void cell_filled() = 0;
    // Called after every kFillBlock values looked at (not after the last block),
    // where a long fill may be interrupted by throwing.
    virtual void block_done() = 0;

protected:
    ~FillObserver() = default;
};

inline constexpr std::size_t kFillBlock = std::size_t{1} << 16;

// Writes `value` into every missing cell of `values`, first to last, telling
// `observer` after each write (write, then report: a report that raises leaves
// its own cell filled).
void fill_missing(Column& values, double value, FillObserver& observer);

}  // namespace varnel
