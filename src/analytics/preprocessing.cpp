// VarnelDataFrame::auto_preprocess: every missing value becomes its column's mean.
#include "analytics/column_stats.h"
#include "module/console.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {

pybind11::object VarnelDataFrame::auto_preprocess() {
    console::preprocessing_started();
    // Byte order of the names, not header order.
    for (auto& [name, values] : column_map) {
        const PresentSum present = sum_present(values);
        if (present.count == 0) continue;  // no values, or only missing ones: left as they are
        const double mean = present.sum / static_cast<double>(present.count);
        console::column_mean(name, mean);
        for (double& value : values) {
            if (!is_missing(value)) continue;
            // Written before its report, so a report that raises leaves exactly
            // the cells before it filled.
            value = mean;
            console::cell_filled(name);
        }
    }
    console::preprocessing_finished();
    return make_snapshot(column_order, column_map);
}

}  // namespace varnel
