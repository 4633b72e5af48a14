// A slow, plain restatement of the CSV loading rules, used by the native checks
// and the loader fuzzer to tell what `varnel_check::load_csv` (memory_load.h) must produce for a text:
//
//   - lines end at '\n'; a last line without one still counts; every '\r' is removed;
//   - a line is cut at each comma; a comma at the very end makes no further
//     cell, and an empty line has no cells;
//   - the first line names the columns; cell i of a later line goes to the
//     column named by header entry i, cells past the last name go nowhere;
//   - "", "NaN" and "nan" store the missing value; any other cell stores what
//     the reference conversion gives, the missing value when it finds no number,
//     and the load stops (LoadEnd::kNumberOutOfRange) at a number out of range,
//     which the observer is told of with the cell's line (the header is line
//     1, every '\n' ends a line), its column's name and its text.
//
// It shares nothing with the loader but the reference conversion itself.
// `stop_at_report` stops it at that unconvertible cell (counted from 0), not
// stored, as a report that throws stops the loader.
//
// Beside what is stored, `check_load` holds the loader to its bound on column
// capacity: the capacity of all columns together beyond the values they hold
// never exceeds the input size plus kSpareSlack values (a byte holds at most one
// value, so reserving past that is waste whatever the header looks like).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "memory_load.h"
#include "table/engine/columns/columns.h"
#include "table/engine/decimal/number_conversion.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/load_pipeline.h"

#include "conversion_checks.h"

namespace varnel_check {

// Splits `text` into lines with their carriage returns removed.
inline std::vector<std::string> model_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool open_line = false;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
            open_line = false;
        } else {
            open_line = true;
            if (c != '\r') current += c;
        }
    }
    if (open_line) lines.push_back(current);
    return lines;
}

inline std::vector<std::string> model_cells(const std::string& line) {
    std::vector<std::string> cells;
    if (line.empty()) return cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            cells.push_back(line.substr(start));
            return cells;
        }
        cells.push_back(line.substr(start, comma - start));
        if (comma + 1 == line.size()) return cells;  // a trailing comma makes no cell
        start = comma + 1;
    }
}

struct LoadResult {
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    std::vector<std::string> unconvertible;  // cells reported as holding no number
    bool out_of_range = false;               // the load stopped at a number out of range
    std::string out_of_range_cell;           // at this cell
    std::uint64_t out_of_range_line = 0;     // on this line
    std::string out_of_range_name;           // of this column
    bool stopped_by_report = false;          // a report threw
};

inline LoadResult model_load(std::string_view text, std::size_t stop_at_report = SIZE_MAX) {
    LoadResult result;
    const std::vector<std::string> lines = model_lines(text);
    if (lines.empty()) return result;
    result.order = model_cells(lines[0]);
    for (const std::string& name : result.order) result.columns[name];
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> cells = model_cells(lines[l]);
        for (std::size_t i = 0; i < cells.size() && i < result.order.size(); ++i) {
            const std::string& cell = cells[i];
            varnel::Column& column = result.columns[result.order[i]].values_to_change();
            if (cell.empty() || cell == "NaN" || cell == "nan") {
                column.push_back(varnel::missing_value());
                continue;
            }
            const varnel::ParsedNumber parsed = varnel::parse_number_reference(cell);
            if (parsed.outcome == varnel::ParseOutcome::kOutOfRange) {
                result.out_of_range = true;
                result.out_of_range_cell = cell;
                result.out_of_range_line = l + 1;
                result.out_of_range_name = result.order[i];
                return result;
            }
            if (parsed.outcome == varnel::ParseOutcome::kNoNumber) {
                if (result.unconvertible.size() == stop_at_report) {
                    result.stopped_by_report = true;
                    return result;
                }
                result.unconvertible.push_back(cell);
                column.push_back(varnel::missing_value());
            } else {
                column.push_back(parsed.value);
            }
        }
    }
    return result;
}

// The text of the cell that the model stores as value `row` of column `name`.
inline std::string model_cell_text(std::string_view text, const std::string& name, std::size_t row) {
    const std::vector<std::string> lines = model_lines(text);
    if (lines.empty()) return {};
    const std::vector<std::string> order = model_cells(lines[0]);
    std::size_t seen = 0;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> cells = model_cells(lines[l]);
        for (std::size_t i = 0; i < cells.size() && i < order.size(); ++i)
            if (order[i] == name && seen++ == row) return cells[i];
    }
    return {};
}

// Thrown by RecordingObserver at the report it is told to stop at.
struct ReportStop {};

// A load's stops that never stop it.
class NoStop final : public varnel::StopCheck {
public:
    void check() override {}
};

// Records the reported cells; throws ReportStop instead of recording report
// number `stop_at` (from 0).
class RecordingObserver final : public varnel::LoadReports {
public:
    std::vector<std::string> cells;
    std::size_t stop_at = SIZE_MAX;

    void unconvertible_cell(std::string_view cell) override {
        if (cells.size() == stop_at) throw ReportStop();
        cells.emplace_back(cell);
    }
    void number_out_of_range(const varnel::OutOfRangeCell& cell) override {
        ++out_of_range_calls;
        out_of_range_line = cell.line;
        out_of_range_name = cell.name;
        out_of_range_cell = cell.text;
    }

    std::size_t out_of_range_calls = 0;
    std::uint64_t out_of_range_line = 0;
    std::string out_of_range_name;
    std::string out_of_range_cell;
};

// Keeps a copy of every column run, by distinct column, and holds the runs to
// their rules as they come: none empty, and none beyond the capacity given.
class RunCopies final : public varnel::ColumnRunSink {
public:
    void column_run(std::size_t column, const double* values, std::size_t count,
                    std::uint64_t capacity) override {
        if (column >= copies.size()) copies.resize(column + 1);
        std::vector<double>& copy = copies[column];
        copy.insert(copy.end(), values, values + count);
        if (problem.empty() && (count == 0 || copy.size() > capacity))
            problem = "a run of " + std::to_string(count) + " values brings column " +
                      std::to_string(column) + " to " + std::to_string(copy.size()) + ", its capacity is " +
                      std::to_string(capacity);
        ++runs;
    }

    // "" when the copies hold exactly the values of `order` and `columns`, else what differs.
    std::string compare(const varnel::ColumnOrder& order, const varnel::ColumnMap& columns) const {
        if (!problem.empty()) return problem;
        const std::vector<std::size_t> positions = varnel::distinct_columns(order).of_position;
        for (std::size_t position = 0; position < order.size(); ++position) {
            const varnel::Column& stored = columns.at(order[position]).values();
            const std::size_t column = positions[position];
            static const std::vector<double> none;
            const std::vector<double>& copy = column < copies.size() ? copies[column] : none;
            if (copy.size() != stored.size() ||
                (!copy.empty() && std::memcmp(copy.data(), stored.data(), copy.size() * sizeof(double)) != 0))
                return "the runs of column " + escaped(order[position]) + " hold " +
                       std::to_string(copy.size()) + " values, not the " + std::to_string(stored.size()) +
                       " stored";
        }
        return "";
    }

    std::vector<std::vector<double>> copies;
    std::size_t runs = 0;
    std::string problem;
};

// Hands out its bytes in pieces of `piece` bytes and claims a size of `hint`,
// which may be wrong: the loader must not rely on either.
class PieceSource final : public varnel::ByteSource {
public:
    PieceSource(std::string_view bytes, std::size_t piece, std::uint64_t hint)
        : bytes_(bytes), piece_(piece == 0 ? 1 : piece), hint_(hint) {}

    std::size_t read(char* destination, std::size_t capacity) override {
        std::size_t count = capacity < piece_ ? capacity : piece_;
        if (count > bytes_.size()) count = bytes_.size();
        if (count != 0) std::memcpy(destination, bytes_.data(), count);
        bytes_.remove_prefix(count);
        return count;
    }
    std::uint64_t size_hint() const override { return hint_; }

private:
    std::string_view bytes_;
    std::size_t piece_;
    std::uint64_t hint_;
};

// The loader's allowance of spare column capacity beyond the input size, in
// values.
constexpr std::uint64_t kSpareSlack = varnel::kLoadSpareSlack;

// Capacity of `columns` holding no value yet.
inline std::uint64_t spare_capacity(const varnel::ColumnMap& columns) {
    std::uint64_t spare = 0;
    for (const auto& entry : columns)
        spare += entry.second.values().capacity() - entry.second.values().size();
    return spare;
}

// Hands on the bytes of `source` and, at every read the loader makes (unless a
// worker thread reads) and when `check` is called, holds the columns being
// loaded to the capacity bound: their spare capacity is at most the input size
// as far as known (the size hint, or the bytes handed out when there are more)
// plus kSpareSlack.
class SpareCapacityWatch final : public varnel::ByteSource {
public:
    SpareCapacityWatch(varnel::ByteSource& source, const varnel::ColumnMap& columns,
                       bool check_on_read = true)
        : source_(source), columns_(columns), check_on_read_(check_on_read) {}

    std::size_t read(char* destination, std::size_t capacity) override {
        if (check_on_read_) check();
        const std::size_t count = source_.read(destination, capacity);
        handed_out_ += count;
        return count;
    }
    std::uint64_t size_hint() const override { return source_.size_hint(); }

    void check() {
        const std::uint64_t spare = spare_capacity(columns_);
        const std::uint64_t handed_out = handed_out_.load();
        const std::uint64_t limit = std::max(source_.size_hint(), handed_out) + kSpareSlack;
        if (problem.empty() && spare > limit)
            problem = "columns hold " + std::to_string(spare) + " values of spare capacity after " +
                      std::to_string(handed_out) + " bytes read, more than the input size " + "(size hint " +
                      std::to_string(source_.size_hint()) + ") plus " + std::to_string(kSpareSlack);
    }

    std::string problem;  // the first time the bound did not hold, or ""

private:
    varnel::ByteSource& source_;
    const varnel::ColumnMap& columns_;
    bool check_on_read_;
    std::atomic<std::uint64_t> handed_out_{0};  // written by the reading thread
};

// How check_load runs the loader.
struct LoadWay {
    bool blocks = false;                    // load_blocks (else load_csv)
    unsigned workers = 0;                   // worker threads of load_blocks
    std::size_t stop_at_report = SIZE_MAX;  // a report that throws
};

// Runs the loader over `source` (which holds `text`) and returns the first way
// in which its result differs from the model's, or the column capacity broke
// its bound, or "" when neither happened. Adds the number of values the model
// stores to `*stored` when given.
inline std::string check_load(std::string_view text, varnel::ByteSource& source,
                              std::size_t* stored = nullptr, const LoadWay& way = {}) {
    LoadResult actual;
    RecordingObserver observer;
    observer.stop_at = way.stop_at_report;
    // With workers, one thread may store while another reads: the columns are
    // watched at the end only. The chunks and the order of the stores, and so
    // every reservation, are the same as on the calling thread, watched at
    // every read.
    SpareCapacityWatch watch(source, actual.columns, !way.blocks || way.workers == 0);
    RunCopies runs;
    NoStop no_stop;
    try {
        varnel::LoadEnd end;
        if (way.blocks) {
            varnel::LoadCancel cancel;
            const varnel::LoadConsumer consumer{observer, no_stop, nullptr, &runs};
            end = varnel::load_blocks({watch, actual.order, actual.columns, way.workers, cancel, consumer});
        } else {
            end = varnel_check::load_csv(watch, actual.order, actual.columns, {observer, no_stop});
        }
        actual.out_of_range = end == varnel::LoadEnd::kNumberOutOfRange;
        if (observer.out_of_range_calls != (actual.out_of_range ? 1 : 0))
            return "told of a number out of range " + std::to_string(observer.out_of_range_calls) +
                   " times, the load " + (actual.out_of_range ? "stopped out of range" : "did not");
        actual.out_of_range_line = observer.out_of_range_line;
        actual.out_of_range_name = observer.out_of_range_name;
        actual.out_of_range_cell = observer.out_of_range_cell;
    } catch (const ReportStop&) {
        actual.stopped_by_report = true;
    } catch (const std::exception& error) {
        return std::string("unexpected exception: ") + error.what();
    }
    actual.unconvertible = std::move(observer.cells);
    watch.check();
    if (!watch.problem.empty()) return watch.problem;

    const LoadResult expected = model_load(text, way.stop_at_report);
    if (actual.stopped_by_report != expected.stopped_by_report)
        return expected.stopped_by_report ? "the report that throws was never made"
                                          : "a report threw where none was expected";
    if (stored != nullptr)
        for (const auto& entry : expected.columns) *stored += entry.second.values().size();
    if (actual.order != expected.order) {
        std::string message = "column order differs: expected";
        for (const auto& name : expected.order) message += " " + escaped(name);
        message += ", got";
        for (const auto& name : actual.order) message += " " + escaped(name);
        return message;
    }
    if (actual.out_of_range != expected.out_of_range)
        return expected.out_of_range ? "expected a stop out of range at cell " +
                                           escaped(expected.out_of_range_cell) + ", the load finished"
                                     : std::string("stopped out of range, no such cell expected");
    if (expected.out_of_range && (actual.out_of_range_line != expected.out_of_range_line ||
                                  actual.out_of_range_name != expected.out_of_range_name ||
                                  actual.out_of_range_cell != expected.out_of_range_cell))
        return "the cell out of range is told as line " + std::to_string(actual.out_of_range_line) +
               ", column " + escaped(actual.out_of_range_name) + ", cell " +
               escaped(actual.out_of_range_cell) + "; expected line " +
               std::to_string(expected.out_of_range_line) + ", column " +
               escaped(expected.out_of_range_name) + ", cell " + escaped(expected.out_of_range_cell);
    if (actual.columns.size() != expected.columns.size())
        return "column count differs: expected " + std::to_string(expected.columns.size()) + ", got " +
               std::to_string(actual.columns.size());
    for (const auto& [name, expected_column] : expected.columns) {
        const varnel::Column& values = expected_column.values();
        const auto found = actual.columns.find(name);
        if (found == actual.columns.end()) return "column " + escaped(name) + " missing";
        const varnel::Column& got = found->second.values();
        // An export leaves out the validity bitmap of a column said to hold no NaN.
        if (!found->second.may_have_missing() &&
            std::any_of(got.begin(), got.end(), [](double value) { return value != value; }))
            return "column " + escaped(name) + " holds a NaN but is said to hold none";
        if (got.size() != values.size())
            return "column " + escaped(name) + " holds " + std::to_string(got.size()) + " values, expected " +
                   std::to_string(values.size());
        for (std::size_t row = 0; row < values.size(); ++row) {
            if (bits_of(got[row]) != bits_of(values[row])) {
                char message[160];
                std::snprintf(message, sizeof message,
                              " (value %zu): expected %.17g (bits %016llx), got %.17g (bits %016llx)", row,
                              values[row], static_cast<unsigned long long>(bits_of(values[row])), got[row],
                              static_cast<unsigned long long>(bits_of(got[row])));
                return "cell " + escaped(model_cell_text(text, name, row)) + " of column " + escaped(name) +
                       message;
            }
        }
    }
    // A complete load hands on every value in column runs.
    if (way.blocks && !actual.stopped_by_report && !actual.out_of_range) {
        const std::string problem = runs.compare(actual.order, actual.columns);
        if (!problem.empty()) return problem;
    }
    if (actual.unconvertible != expected.unconvertible)
        return "reported unconvertible cells differ (expected " +
               std::to_string(expected.unconvertible.size()) + ", got " +
               std::to_string(actual.unconvertible.size()) + ")";
    return "";
}

}  // namespace varnel_check
