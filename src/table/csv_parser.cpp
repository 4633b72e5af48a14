#include "table/csv_parser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "table/line_reader.h"
#include "table/number_parser.h"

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

bool is_missing_marker(std::string_view cell) {
    return cell.empty() || cell == "NaN" || cell == "nan";
}

// Sizes columns so that the load first-touches each page of a column once
// instead of copying it on every doubling: an estimate of the row count from the
// file size and the first block of lines, then growth in proportion to the part
// of the input still unread.
class ColumnSizer {
public:
    ColumnSizer(std::uint64_t input_size, const LineReader& lines)
        : input_size_(input_size), lines_(lines) {}

    // Reserves room for the estimated number of data lines in every column,
    // once for each header position that names it.
    void reserve_initial(const std::vector<Column*>& slots) {
        if (input_size_ == 0 || slots.empty()) return;
        const std::string_view ahead = lines_.read_ahead();
        const std::size_t lines_ahead =
            static_cast<std::size_t>(std::count(ahead.begin(), ahead.end(), '\n')) + 1;
        const std::uint64_t remaining = remaining_bytes();
        const std::uint64_t average_line = std::max<std::uint64_t>(1, ahead.size() / lines_ahead);
        // A little over the estimate; untouched reserve costs address space only.
        std::uint64_t rows = remaining / average_line;
        rows += rows / 32 + 2;
        rows = std::min<std::uint64_t>(rows, remaining / 2 + 1);  // a data line is at least "x\n"
        for (Column* column : slots) column->reserve(column->capacity() + rows);
    }

    // Called when `column` is full.
    void grow(Column& column) const {
        const std::size_t size = column.size();
        std::size_t capacity = size + size / 2 + 16;
        const std::uint64_t consumed = lines_.bytes_consumed();
        if (input_size_ > consumed && consumed != 0) {
            // Values so far per byte so far, times the bytes still to come.
            const double per_byte = static_cast<double>(size) / static_cast<double>(consumed);
            const double expected = static_cast<double>(size) +
                                    per_byte * static_cast<double>(remaining_bytes()) * 1.03 + 16;
            capacity = std::max<std::size_t>(size + 16, static_cast<std::size_t>(expected));
        }
        column.reserve(capacity);
    }

private:
    std::uint64_t remaining_bytes() const {
        const std::uint64_t consumed = lines_.bytes_consumed();
        return input_size_ > consumed ? input_size_ - consumed : 0;
    }

    std::uint64_t input_size_;
    const LineReader& lines_;
};

}  // namespace

void load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadObserver& observer) {
    order.clear();
    columns.clear();

    LineReader lines(source);
    std::string_view line;
    if (!lines.next(line)) return;  // an empty file is an empty table
    for_each_cell(line, [&order](std::string_view name) { order.emplace_back(name); });

    // The column of each header position (a repeated name points at one column).
    std::vector<Column*> slots;
    slots.reserve(order.size());
    for (const std::string& name : order) slots.push_back(&columns[name]);

    ColumnSizer sizer(source.size_hint(), lines);
    if (lines.read_ahead().empty()) lines.read_more();
    sizer.reserve_initial(slots);

    const double missing = missing_value();
    const auto append = [&sizer](Column& column, double value) {
        if (column.size() == column.capacity()) sizer.grow(column);
        column.push_back(value);
    };

    while (lines.next(line)) {
        const char* cell = line.data();
        const char* const end = cell + line.size();
        // Cells past the last header name are ignored.
        for (std::size_t position = 0; cell != end && position != slots.size(); ++position) {
            Column& column = *slots[position];
            double value;
            const char* cell_end;
            // The common case: a plain decimal that runs up to the next comma or
            // the end of the line. A number can hold no comma, so parsing from
            // the cell's start to the line's end reads the same prefix as parsing
            // the cell alone.
            if (parse_plain_decimal(cell, end, value, cell_end) &&
                (cell_end == end || *cell_end == ',')) {
                append(column, value);
            } else {
                const char* comma = static_cast<const char*>(std::memchr(cell, ',', end - cell));
                cell_end = comma != nullptr ? comma : end;
                const std::string_view text(cell, cell_end - cell);
                if (is_missing_marker(text)) {
                    append(column, missing);
                } else {
                    const ParsedNumber parsed = parse_number(text);
                    switch (parsed.outcome) {
                        case ParseOutcome::kNumber:
                            append(column, parsed.value);
                            break;
                        case ParseOutcome::kNotANumber:
                            observer.unconvertible_cell(text);
                            append(column, missing);
                            break;
                        case ParseOutcome::kOutOfRange:
                            throw std::out_of_range("stod");
                    }
                }
            }
            if (cell_end == end) break;
            cell = cell_end + 1;  // at `end` when the line ends in a comma: no further cell
        }
    }
}

}  // namespace varnel
