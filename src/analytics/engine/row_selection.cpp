#include "analytics/engine/row_selection.h"

#include <algorithm>

namespace varnel {
namespace {

// How many of `count` values equal `value`. Built for the widest vector unit the
// processor has (chosen once at load time): when the key column sits in the
// cache, the comparison itself is the cost, and a comparison gives the same
// answer at any width.
[[gnu::target_clones("avx512f", "avx2", "default")]] std::size_t count_equal(const double* values,
                                                                             std::size_t count,
                                                                             double value) {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < count; ++i) matches += values[i] == value;
    return matches;
}

}  // namespace

// A single pass over the key, read in blocks that stay in the first-level
// cache: a branch-free count of a block's matches, vectorized, and only for a
// block that has some, a second look at it while it is still cached. Counting
// over the whole column first would read it from memory twice.
std::vector<std::size_t> matching_rows(const Column& key, double value, StopCheck* stops) {
    constexpr std::size_t kBlock = 1024;  // 8 KiB of doubles
    static_assert(kRowsBetweenStopChecks % kBlock == 0);
    std::vector<std::size_t> rows;
    const double* const values = key.data();
    for (std::size_t start = 0; start < key.size(); start += kBlock) {
        if (stops != nullptr && start != 0 && start % kRowsBetweenStopChecks == 0) stops->check();
        const std::size_t stop = std::min(key.size(), start + kBlock);
        const std::size_t matches = count_equal(values + start, stop - start, value);
        if (matches == 0) continue;
        // Branch-free compaction: every row is written, and the write position
        // moves on only past a match. One spare slot takes the write after the
        // last match. The room made rests on the vectorized count and this
        // scalar comparison agreeing, which exact IEEE comparison guarantees
        // (no fast-math); the row selection fuzzer checks it under the sanitizers.
        const std::size_t base = rows.size();
        rows.resize(base + matches + 1);
        std::size_t* out = rows.data() + base;
        for (std::size_t row = start; row < stop; ++row) {
            *out = row;
            out += values[row] == value;
        }
        rows.pop_back();
    }
    return rows;
}

void copy_rows(const std::vector<std::size_t>& rows, const std::vector<RowCopySlot>& slots,
               StopCheck* stops) {
    const double missing = missing_value();
    for (std::size_t start = 0; start < rows.size(); start += kRowsBetweenStopChecks) {
        if (stops != nullptr && start != 0) stops->check();
        const std::size_t stop = std::min(rows.size(), start + kRowsBetweenStopChecks);
        for (std::size_t i = start; i < stop; ++i) {
            const std::size_t row = rows[i];
            for (const RowCopySlot& slot : slots) {
                slot.target->push_back(row < slot.source->size() ? (*slot.source)[row] : missing);
            }
        }
    }
}

}  // namespace varnel
