// VarnelDataFrame::auto_preprocess: every missing value becomes its column's mean.
#include <algorithm>

#include "analytics/column_stats.h"
#include "module/console.h"
#include "module/interrupts.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {

pybind11::object VarnelDataFrame::auto_preprocess() {
    // The fill walks the column map across reports, which run Python code.
    const WritingCall call(busy);
    console::preprocessing_started();
    // Byte order of the names, not header order.
    for (auto& [name, column] : column_map) {
        check_for_signals();
        const PresentSum present = sum_present(column.values());
        if (present.count == 0) continue;  // no values, or only missing ones: left as they are
        const double mean = present.sum / static_cast<double>(present.count);
        console::column_mean(name, mean);
        if (present.count == column.values().size()) {
            column.set_may_have_missing(false);  // nothing to fill
            continue;
        }
        // A copy of its own first if an export still shares the values.
        Column& values = column.values_to_change();
        for (std::size_t start = 0; start < values.size(); start += kValuesBetweenSignalChecks) {
            if (start != 0) check_for_signals();
            const std::size_t stop = std::min(values.size(), start + kValuesBetweenSignalChecks);
            for (std::size_t i = start; i < stop; ++i) {
                if (!is_missing(values[i])) continue;
                // Written before its report, so a report that raises leaves exactly
                // the cells before it filled.
                values[i] = mean;
                console::cell_filled(name);
            }
        }
        // A mean of infinities of both signs is a NaN itself.
        column.set_may_have_missing(is_missing(mean));
    }
    console::preprocessing_finished();
    return make_snapshot(column_order, column_map);
}

}  // namespace varnel
