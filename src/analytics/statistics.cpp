// VarnelDataFrame::describe and get_mean.
#include <string>
#include <vector>

#include "analytics/engine/column_statistics.h"
#include "module/interrupts.h"
#include "table/data_frame.h"

namespace varnel {
namespace {

// Lets Ctrl-C through between the groups of columns summarized together.
class SignalCheckBetweenGroups final : public SummaryObserver {
public:
    void group_done() override { check_for_signals(); }
};

}  // namespace

std::map<std::string, std::map<std::string, double>> VarnelDataFrame::describe() {
    const ReadingCall call(busy);
    // The observer does not hear of the last group, so a table that fits in one group gets its
    // only check here.
    check_for_signals();
    std::vector<const std::string*> names;
    std::vector<const Column*> columns;
    names.reserve(column_map.size());
    columns.reserve(column_map.size());
    // names[i] and columns[i] belong to the same column, and the summaries come back in that
    // order. Both vectors point into column_map, which must stay unchanged until the names are
    // copied out below.
    for (const auto& [name, column] : column_map) {
        names.push_back(&name);
        columns.push_back(&column.values());
    }
    SignalCheckBetweenGroups observer;
    const std::vector<ColumnSummary> summaries = summarize_columns(columns, &observer);
    std::map<std::string, std::map<std::string, double>> statistics;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const ColumnSummary& summary = summaries[i];
        if (summary.count == 0) continue;  // no values, or only missing ones
        // The names come in the map's own key order, so each entry belongs at the end and the hint
        // spares a search.
        statistics.emplace_hint(statistics.end(), *names[i],
                                std::map<std::string, double>{
                                    {"count", static_cast<double>(summary.count)},
                                    {"mean", summary.mean},
                                    {"std", summary.std},
                                    {"min", summary.min},
                                    {"max", summary.max},
                                });
    }
    return statistics;
}

// Unlike describe, this does not skip NaN: {1, NaN} gives NaN here, where describe has a mean of
// 1.
double get_mean(const std::vector<double>& values) { return plain_mean(values.data(), values.size()); }

}  // namespace varnel
