// VarnelDataFrame::auto_preprocess: every missing value becomes its column's mean.
#include <string>

#include "analytics/engine/column_statistics.h"
#include "analytics/engine/missing_fill.h"
#include "module/call_scope.h"
#include "module/console.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {
namespace {

// Reports each filled cell on the console; the call's stops between blocks.
class ConsoleFillObserver final : public FillObserver {
public:
    ConsoleFillObserver(const std::string& name, StopCheck& stops) : name_(name), stops_(stops) {}
    void cell_filled() override { console::cell_filled(name_); }
    void block_done() override { stops_.check(); }

private:
    const std::string& name_;
    StopCheck& stops_;
};

}  // namespace

pybind11::object VarnelDataFrame::auto_preprocess() {
    // The fill walks the column map across reports, which run Python code.
    CallScope call(busy, CallAccess::kWriting);
    console::preprocessing_started();
    // Byte order of the names, not header order.
    for (auto& [name, column] : column_map) {
        call.check();
        const PresentSum present = sum_present(column.values());
        if (present.count == 0) continue;  // no values, or only missing ones: left as they are
        const double mean = present.sum / static_cast<double>(present.count);
        console::column_mean(name, mean);
        if (present.count == column.values().size()) {
            column.set_may_have_missing(false);  // nothing to fill
            continue;
        }
        ConsoleFillObserver observer(name, call);
        // A copy of its own first if an export still shares the values.
        fill_missing(column.values_to_change(), mean, observer);
        // A mean of infinities of both signs is a NaN itself.
        column.set_may_have_missing(is_missing(mean));
    }
    console::preprocessing_finished();
    return make_snapshot(column_order, column_map, call.pace());
}

}  // namespace varnel
