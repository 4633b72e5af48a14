// VarnelDataFrame::filter_by: the rows whose value in one column equals a number.
#include <algorithm>
#include <utility>
#include <vector>

#include "module/console.h"
#include "table/data_frame.h"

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

// The rows whose key equals `value` (exact double equality: a NaN never
// matches, -0.0 matches 0.0), in order, from a single pass over the key. The key
// is read in blocks that stay in the first-level cache: a branch-free count of a
// block's matches, vectorized, and only for a block that has
// some, a second look at it while it is still cached. Counting over the whole
// column first would read it from memory twice.
std::vector<std::size_t> matching_rows(const Column& key, double value) {
    constexpr std::size_t kBlock = 1024;  // 8 KiB of doubles
    std::vector<std::size_t> rows;
    const double* const values = key.data();
    for (std::size_t start = 0; start < key.size(); start += kBlock) {
        const std::size_t stop = std::min(key.size(), start + kBlock);
        const std::size_t matches = count_equal(values + start, stop - start, value);
        if (matches == 0) continue;
        // Branch-free compaction: every row is written, and the write position
        // moves on only past a match. One spare slot takes the write after the last match.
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

}  // namespace

VarnelDataFrame VarnelDataFrame::filter_by(const std::string& name, double value) {
    const ReadingCall call(busy);
    VarnelDataFrame result;
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::quoted_column_not_found(name);
        return result;
    }
    const std::vector<std::size_t> rows = matching_rows(found->second.values(), value);

    // One (source, result) pair per header position, so a repeated name gets a
    // value per occurrence, as the row's cells did when it was loaded.
    result.column_order = column_order;
    std::vector<std::pair<const Column*, Column*>> slots;
    slots.reserve(column_order.size());
    for (const std::string& column_name : column_order) {
        const StoredColumn& source = column_map.at(column_name);
        StoredColumn& target = result.column_map[column_name];
        // Kept rows past a short column's end get a missing value.
        target.set_may_have_missing(source.may_have_missing() || source.values().size() < found->second.values().size());
        Column& target_values = target.values_to_change();
        target_values.reserve(target_values.capacity() + rows.size());
        slots.emplace_back(&source.values(), &target_values);
    }

    const double missing = missing_value();
    for (const std::size_t row : rows) {
        for (const auto& [source, target] : slots) {
            // A column too short for this row gets a missing value, so that the
            // kept rows stay aligned; nothing is read past its end.
            target->push_back(row < source->size() ? (*source)[row] : missing);
        }
    }
    return result;
}

}  // namespace varnel
