// VarnelDataFrame::filter_by: the rows whose value in one column equals a number.
#include <vector>

#include "analytics/engine/row_selection.h"
#include "module/call_scope.h"
#include "module/console.h"
#include "table/data_frame.h"

namespace varnel {

VarnelDataFrame VarnelDataFrame::filter_by(const std::string& name, double value) {
    CallScope call(busy, CallAccess::kReading);
    VarnelDataFrame result;
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::quoted_column_not_found(name);
        return result;
    }
    const Column& key = found->second.values();
    const std::vector<std::size_t> rows = matching_rows(key, value, &call);

    // One slot per header position (see copy_rows for repeated names).
    result.column_order = column_order;
    std::vector<RowCopySlot> slots;
    slots.reserve(column_order.size());
    for (const std::string& column_name : column_order) {
        const StoredColumn& source = column_map.at(column_name);
        StoredColumn& target = result.column_map[column_name];
        // Kept rows past a short column's end get a missing value.
        target.set_may_have_missing(source.may_have_missing() || source.values().size() < key.size());
        Column& target_values = target.values_to_change();
        target_values.reserve(target_values.capacity() + rows.size());
        slots.push_back({&source.values(), &target_values});
    }
    copy_rows(rows, slots, &call);
    return result;
}

}  // namespace varnel
