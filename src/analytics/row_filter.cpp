// VarnelDataFrame::filter_by: the rows whose value in one column equals a number.
#include <utility>
#include <vector>

#include "module/console.h"
#include "table/data_frame.h"

namespace varnel {

VarnelDataFrame VarnelDataFrame::filter_by(const std::string& name, double value) {
    VarnelDataFrame result;
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::quoted_column_not_found(name);
        return result;
    }
    const Column& key = found->second;

    // Exact double equality: a NaN never matches, -0.0 matches 0.0.
    std::size_t matches = 0;
    for (const double candidate : key) matches += candidate == value;

    // One (source, result) pair per header position, so a repeated name gets a
    // value per occurrence, as the row's cells did when it was loaded.
    result.column_order = column_order;
    std::vector<std::pair<const Column*, Column*>> slots;
    slots.reserve(column_order.size());
    for (const std::string& column_name : column_order) {
        Column& target = result.column_map[column_name];
        target.reserve(target.capacity() + matches);
        slots.emplace_back(&column_map.at(column_name), &target);
    }

    const double missing = missing_value();
    for (std::size_t row = 0; row < key.size(); ++row) {
        if (!(key[row] == value)) continue;
        for (const auto& [source, target] : slots) {
            // A column too short for this row gets a missing value, so that the
            // kept rows stay aligned; nothing is read past its end.
            target->push_back(row < source->size() ? (*source)[row] : missing);
        }
    }
    return result;
}

}  // namespace varnel
