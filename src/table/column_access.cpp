// VarnelDataFrame::get_column and count_nan.
#include <algorithm>

#include "module/call_scope.h"
#include "module/console.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {

pybind11::object VarnelDataFrame::get_column(const std::string& name) {
    CallScope call(busy, CallAccess::kReading);
    console::column_requested(name);
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::column_not_found(name);
        // None tells an unknown name apart from a column without values, which gives an empty
        // list.
        return pybind11::none();
    }
    return to_float_list(found->second.values(), call.pace());
}

std::size_t VarnelDataFrame::count_nan(const std::string& name) {
    CallScope call(busy, CallAccess::kReading);
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::quoted_column_not_found(name);
        return 0;
    }
    const Column& values = found->second.values();
    std::size_t count = 0;
    // The scan goes block by block, so the inner loop only compares and adds. With blocks of n
    // values, a column of 2n + 1 runs the check twice, before its second and third blocks; one of
    // n values or fewer never runs it.
    for (std::size_t start = 0; start < values.size(); start += kValuesBetweenSignalChecks) {
        if (start != 0) call.check();
        const std::size_t stop = std::min(values.size(), start + kValuesBetweenSignalChecks);
        for (std::size_t i = start; i < stop; ++i) count += is_missing(values[i]);
    }
    return count;
}

}  // namespace varnel
