// VarnelDataFrame::describe and get_mean.
#include "analytics/engine/column_statistics.h"
#include "module/interrupts.h"
#include "table/data_frame.h"

namespace varnel {

std::map<std::string, std::map<std::string, double>> VarnelDataFrame::describe() {
    const ReadingCall call(busy);
    std::map<std::string, std::map<std::string, double>> statistics;
    for (const auto& [name, column] : column_map) {
        check_for_signals();
        const ColumnSummary summary = summarize_column(column.values());
        if (summary.count == 0) continue;  // no values, or only missing ones
        statistics.emplace_hint(statistics.end(), name,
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
