/*
 * Moves a table's two fields between objects and reports its shape. The busy mark stays with its
 * own object, so a move neither takes nor consults it.
 */
#include "table/data_frame.h"

#include <utility>

#include "module/call_scope.h"

namespace varnel {

VarnelDataFrame::VarnelDataFrame(VarnelDataFrame&& other) noexcept
    : column_map(std::move(other.column_map)), column_order(std::move(other.column_order)) {
    // A moved-from container's contents are unspecified by the standard; clearing both keeps names
    // and keys in step.
    other.column_map.clear();
    other.column_order.clear();
}

VarnelDataFrame& VarnelDataFrame::operator=(VarnelDataFrame&& other) noexcept {
    if (this != &other) {
        column_map = std::move(other.column_map);
        column_order = std::move(other.column_order);
        other.column_map.clear();
        other.column_order.clear();
    }
    return *this;
}

pybind11::tuple VarnelDataFrame::shape() {
    const CallScope call(busy, CallAccess::kReading);
    std::size_t rows = 0;
    if (!column_order.empty()) {
        // Only reads: a lookup that found nothing must not create an entry.
        const auto first = column_map.find(column_order.front());
        // Columns may differ in length: names a, b, a with six values in a give (6, 3).
        if (first != column_map.end()) rows = first->second.values().size();
    }
    return pybind11::make_tuple(rows, column_order.size());
}

}  // namespace varnel
