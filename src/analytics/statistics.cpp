// VarnelDataFrame::describe and get_mean.
#include <string>
#include <vector>

#include "analytics/engine/column_statistics.h"
#include "module/call_scope.h"
#include "table/data_frame.h"

namespace varnel {

// Names and columns are filled in one pass over column_map, so index i means the same column in
// both and in summaries. They hold pointers into the map, which must therefore stay unchanged
// until the result is built; call keeps the table marked busy meanwhile.
std::map<std::string, std::map<std::string, double>> VarnelDataFrame::describe() {
    CallScope call(busy, CallAccess::kReading);
    call.check();
    std::vector<const std::string*> names;
    std::vector<const Column*> columns;
    names.reserve(column_map.size());
    columns.reserve(column_map.size());
    for (const auto& [name, column] : column_map) {
        names.push_back(&name);
        columns.push_back(&column.values());
    }
    const std::vector<ColumnSummary> summaries = summarize_columns(columns, &call);
    std::map<std::string, std::map<std::string, double>> statistics;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const ColumnSummary& summary = summaries[i];
        // Such a column gets no entry at all, rather than one with a count of 0.
        if (summary.count == 0) continue;  // no values, or only missing ones
        // The names were gathered in the map's own order, so each new key belongs at the end and
        // the hint spares a search.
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

double get_mean(const std::vector<double>& values) { return plain_mean(values.data(), values.size()); }

}  // namespace varnel
