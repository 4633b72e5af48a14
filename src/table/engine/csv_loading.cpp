#include "table/engine/csv_loading.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "table/engine/line_reader.h"
#include "table/engine/number_conversion.h"

namespace varnel {
namespace {

// Calls `visit` with each cell of a line, in order.
template <typename Visit>
void for_each_cell(std::string_view line, Visit&& visit) {
    const char* cell = line.data();
    const char* const end = cell + line.size();
    while (cell != end) {
        const char* comma = static_cast<const char*>(std::memchr(cell, ',', end - cell));
        visit(std::string_view(cell, (comma != nullptr ? comma : end) - cell));
        if (comma == nullptr) return;
        cell = comma + 1;  // at `end` when the line ends in a comma: no further cell
    }
}

bool is_missing_marker(std::string_view cell) { return cell.empty() || cell == "NaN" || cell == "nan"; }

// Sizes the columns so that the load first-touches each page of a column once
// instead of copying it on every doubling, while the capacity reserved ahead of
// the values follows what the input can still hold. A byte holds at most one
// value (an empty cell and its comma), so the bytes not yet parsed bound the
// values still to come, however often the header repeats a name and however many
// names it has.
//
// A full column grows by at least the plain step, half its size (within the
// size hint, never more than the unparsed bytes). Once kSampleBytes of data have
// been parsed it grows by its values so far per data byte times the bytes still
// to come, plus a small margin: for a file of uniform lines that makes it its
// final size, so the sampled values are copied once and nothing later.
//
// Every reservation keeps the spare capacity of all columns together (reserved,
// no value yet) within the unparsed bytes plus kSpareSlack values, unless not
// even the plain step fits: the other columns then hold about as much reserve as
// the rest of the input can fill, reserved for values that went elsewhere or did
// not come. The full column must still take its value, and growing it a value at
// a time would copy it for every value, so it takes the plain step as far as the
// input size plus kSpareSlack allows.
//
// So at every moment the spare capacity is at most the input size (the size
// hint, or the bytes read when the input is longer) plus kSpareSlack values:
// each reservation leaves it so, storing a value lowers it, and the input size
// never shrinks. Without a size hint, or past it, columns grow by the plain step.
class ColumnSizer {
public:
    static constexpr std::uint64_t kSpareSlack = kLoadSpareSlack;
    static constexpr std::uint64_t kSampleBytes = std::uint64_t{1} << 20;

    ColumnSizer(std::uint64_t size_hint, const LineReader& lines)
        : size_hint_(size_hint), header_bytes_(lines.bytes_consumed()), lines_(lines) {}

    // Makes room for one more value in `column`, which is full. `line_rest`: the
    // bytes of the current line from the cell about to be stored to its end (at
    // least 1: a cell is some text, or the comma after an empty one); `stored`:
    // the values stored so far in all columns.
    void grow(Column& column, std::size_t line_rest, std::uint64_t stored) {
        const std::uint64_t consumed = lines_.bytes_consumed();
        const std::uint64_t parsed = consumed - line_rest;  // the bytes before this cell
        const bool within_hint = consumed <= size_hint_;
        const std::uint64_t input = within_hint ? size_hint_ : consumed;
        // Within the hint: the most values still to come, this one included.
        const std::uint64_t unparsed = input - parsed;
        const std::uint64_t size = column.size();
        const std::uint64_t spare = capacity_ - stored;

        std::uint64_t step = size / 2 + 1;
        if (within_hint) step = std::min(step, unparsed);
        std::uint64_t target = step;
        const std::uint64_t data = parsed - header_bytes_;
        if (within_hint && data >= kSampleBytes) {
            const double expected = static_cast<double>(size) / static_cast<double>(data) *
                                    static_cast<double>(unparsed) * (1.0 + 1.0 / 32);
            if (expected > static_cast<double>(unparsed))
                target = unparsed;
            else if (expected > static_cast<double>(target))
                target = static_cast<std::uint64_t>(expected);
        }

        const std::uint64_t budget = unparsed + kSpareSlack;
        if (spare + step <= budget) {
            target = std::min(target, budget - spare);
        } else {
            const std::uint64_t limit = input + kSpareSlack;
            target = std::min(step, limit > spare ? limit - spare : 1);
        }
        const std::size_t before = column.capacity();
        column.reserve(static_cast<std::size_t>(size + target));
        capacity_ += column.capacity() - before;
    }

private:
    std::uint64_t size_hint_;
    std::uint64_t header_bytes_;
    const LineReader& lines_;
    std::uint64_t capacity_ = 0;  // of all columns together; they start empty
};

}  // namespace

LoadEnd load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadObserver& observer) {
    order.clear();
    columns.clear();

    LineReader lines(source);
    std::string_view line;
    if (!lines.next(line)) return LoadEnd::kComplete;  // an empty file is an empty table
    for_each_cell(line, [&order](std::string_view name) { order.emplace_back(name); });

    // The column of each header position (a repeated name points at one column),
    // and its values: new columns, shared with nobody while the load runs.
    std::vector<StoredColumn*> owners;
    std::vector<Column*> slots;
    owners.reserve(order.size());
    slots.reserve(order.size());
    for (const std::string& name : order) {
        StoredColumn& column = columns[name];
        owners.push_back(&column);
        slots.push_back(&column.values_to_change());
    }

    ColumnSizer sizer(source.size_hint(), lines);
    std::uint64_t stored = 0;  // values in all columns together
    const double missing = missing_value();

    while (lines.next(line)) {
        const char* cell = line.data();
        const char* const end = cell + line.size();
        // Stores the value of the cell starting at `cell`.
        const auto append = [&](Column& column, double value) {
            if (column.size() == column.capacity()) sizer.grow(column, end - cell, stored);
            column.push_back(value);
            ++stored;
        };
        // Cells past the last header name are ignored.
        for (std::size_t position = 0; cell != end && position != slots.size(); ++position) {
            Column& column = *slots[position];
            double value;
            const char* cell_end;
            // The common case: a plain decimal that runs up to the next comma or
            // the end of the line. A number can hold no comma, so parsing from
            // the cell's start to the line's end reads the same prefix as parsing
            // the cell alone.
            if (parse_plain_decimal(cell, end, value, cell_end) && (cell_end == end || *cell_end == ',')) {
                append(column, value);
            } else {
                const char* comma = static_cast<const char*>(std::memchr(cell, ',', end - cell));
                cell_end = comma != nullptr ? comma : end;
                const std::string_view text(cell, cell_end - cell);
                if (is_missing_marker(text)) {
                    owners[position]->set_may_have_missing(true);
                    append(column, missing);
                } else {
                    const ParsedNumber parsed = parse_number(text);
                    switch (parsed.outcome) {
                        case ParseOutcome::kNumber:
                            // "NAN" and the like convert to a NaN, a missing value too.
                            if (is_missing(parsed.value)) owners[position]->set_may_have_missing(true);
                            append(column, parsed.value);
                            break;
                        case ParseOutcome::kNoNumber:
                            observer.unconvertible_cell(text);
                            owners[position]->set_may_have_missing(true);
                            append(column, missing);
                            break;
                        case ParseOutcome::kOutOfRange: return LoadEnd::kNumberOutOfRange;
                    }
                }
            }
            if (cell_end == end) break;
            cell = cell_end + 1;  // at `end` when the line ends in a comma: no further cell
        }
    }
    return LoadEnd::kComplete;
}

}  // namespace varnel
