// VarnelDataFrame::get_column and count_nan.
#include "module/console.h"
#include "module/lock_turns.h"
#include "module/loop_pace.h"
#include "table/data_frame.h"
#include "table/snapshot.h"

namespace varnel {

pybind11::object VarnelDataFrame::get_column(const std::string& name) {
    const ReadingCall call(busy);
    console::column_requested(name);
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::column_not_found(name);
        return pybind11::none();
    }
    // Other threads have their turns meanwhile; the table stays busy.
    LockTurns turns;
    LoopPace pace(turns);
    return to_float_list(found->second.values(), pace);
}

std::size_t VarnelDataFrame::count_nan(const std::string& name) {
    const ReadingCall call(busy);
    const auto found = column_map.find(name);
    if (found == column_map.end()) {
        console::quoted_column_not_found(name);
        return 0;
    }
    std::size_t count = 0;
    for (const double value : found->second.values()) count += is_missing(value);
    return count;
}

}  // namespace varnel
