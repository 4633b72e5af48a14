#include "analytics/engine/missing_fill.h"

#include <algorithm>

namespace varnel {

void fill_missing(Column& values, double value, FillObserver& observer) {
    const std::size_t size = values.size();
    for (std::size_t start = 0; start < size; start += kFillBlock) {
        if (start != 0) observer.block_done();
        const std::size_t stop = std::min(size, start + kFillBlock);
        for (std::size_t i = start; i < stop; ++i) {
            if (!is_missing(values[i])) continue;
            // Indexing, not an iterator held across the call: the observer runs
            // code the column knows nothing of.
            values[i] = value;
            observer.cell_filled();
        }
    }
}

}  // namespace varnel
