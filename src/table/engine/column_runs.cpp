#include "table/engine/column_runs.h"

#include <algorithm>

namespace varnel {

void ColumnRunCollector::start(std::size_t columns) {
    capacity_.assign(columns, 0);
    held_values_.clear();
    held_.clear();
    // Enough for a run of kRunValues in every column, as far as the cap allows:
    // on a very wide table runs get shorter rather than the copies larger.
    enough_ = std::min(kMostHeldValues, std::max<std::size_t>(columns, 1) * kRunValues);
}

void ColumnRunCollector::take(const ColumnSegment* segments, std::size_t count, const double* values,
                              std::size_t values_count) {
    for (std::size_t i = 0; i < count; ++i) capacity_[segments[i].column] = segments[i].capacity;
    // What is held never grows beyond enough_ values in a quarter as many
    // segments: its buffers are allocated once.
    if (held_values_.size() + values_count > enough_ || held_.size() + count > enough_ / 4) hand_out_held();
    if (values_count >= enough_ || count > enough_ / 4) {
        // Runs as long as they get in the block itself (one segment a column):
        // no copy.
        for (std::size_t i = 0; i < count; ++i) {
            const ColumnSegment& segment = segments[i];
            sink_.column_run(segment.column, values + segment.first, segment.count, segment.capacity);
        }
        return;
    }
    if (held_values_.capacity() == 0) {
        held_values_.reserve(enough_);
        held_.reserve(enough_ / 4);
    }
    const std::size_t base = held_values_.size();
    held_values_.insert(held_values_.end(), values, values + values_count);
    for (std::size_t i = 0; i < count; ++i)
        held_.push_back({segments[i].column, static_cast<std::uint32_t>(base + segments[i].first),
                         static_cast<std::uint32_t>(segments[i].count)});
}

void ColumnRunCollector::finish() {
    if (!held_.empty()) hand_out_held();
}

void ColumnRunCollector::hand_out_held() {
    // By column, and within a column in file order: a column's runs then follow
    // one another.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Held& a, const Held& b) { return a.column < b.column; });
    // A sink that throws ends the load, and the collector with it.
    for (const Held& segment : held_)
        sink_.column_run(segment.column, held_values_.data() + segment.first, segment.count,
                         capacity_[segment.column]);
    held_.clear();
    held_values_.clear();
}

}  // namespace varnel
