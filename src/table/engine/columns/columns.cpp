/*
 * Numbers a header's distinct names in one pass: a,b,a gives of_position 0,1,0 and first_position
 * 0,1.
 */
#include "table/engine/columns/columns.h"

#include <string_view>
#include <unordered_map>

namespace varnel {

DistinctColumns distinct_columns(const ColumnOrder& order) {
    DistinctColumns distinct;
    distinct.of_position.reserve(order.size());
    // The keys view the strings of `order`, which outlives the map.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(order.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        // For a repeated name emplace inserts nothing, and `found` is the entry holding its first
        // number.
        const auto [found, added] = seen.emplace(order[position], distinct.first_position.size());
        if (added) distinct.first_position.push_back(position);
        distinct.of_position.push_back(found->second);
    }
    return distinct;
}

}  // namespace varnel
