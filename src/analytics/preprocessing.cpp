// VarnelDataFrame::auto_preprocess: every missing value becomes its column's mean.
#include <string>

#include "analytics/engine/column_statistics.h"
#include "analytics/engine/missing_fill.h"
#include "module/console.h"
#include "module/interrupts.h"
#include "module/lock_turns.h"
#include "module/loop_pace.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {
namespace {

// Reports each filled cell on the console, and lets Ctrl-C and other threads
// through long columns.
class ConsoleFillObserver final : public FillObserver {
public:
    ConsoleFillObserver(const std::string& name, LockTurns& turns) : name_(name), turns_(turns) {}
    void cell_filled() override { console::cell_filled(name_); }
    void block_done() override {
        check_for_signals();
        turns_.offer();
    }

private:
    const std::string& name_;
    LockTurns& turns_;
};

}  // namespace

pybind11::object VarnelDataFrame::auto_preprocess() {
    // The fill walks the column map across reports, which run Python code.
    const WritingCall call(busy);
    console::preprocessing_started();
    // Other threads have their turns meanwhile; the table stays busy.
    LockTurns turns;
    // Byte order of the names, not header order.
    for (auto& [name, column] : column_map) {
        check_for_signals();
        turns.offer();
        const PresentSum present = sum_present(column.values());
        if (present.count == 0) continue;  // no values, or only missing ones: left as they are
        const double mean = present.sum / static_cast<double>(present.count);
        console::column_mean(name, mean);
        if (present.count == column.values().size()) {
            column.set_may_have_missing(false);  // nothing to fill
            continue;
        }
        ConsoleFillObserver observer(name, turns);
        // A copy of its own first if an export still shares the values.
        fill_missing(column.values_to_change(), mean, observer);
        // A mean of infinities of both signs is a NaN itself.
        column.set_may_have_missing(is_missing(mean));
    }
    console::preprocessing_finished();
    LoopPace pace(turns);
    return make_snapshot(column_order, column_map, pace);
}

}  // namespace varnel
