// VarnelDataFrame: a column table of doubles whose columns are found by name.
//
// A missing value is any NaN (the loader stores the quiet NaN); infinities are
// numbers. Columns may differ in length (a short data line, a name repeated in
// the header) and no row count is stored. Every name of `column_order` is a key
// of `column_map` and every key occurs in `column_order` at least once.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "table/engine/columns/busy_mark.h"
#include "table/engine/columns/columns.h"

namespace varnel {

class VarnelDataFrame {
public:
    // Column name to values, in byte order of the names.
    ColumnMap column_map;
    // Names in header order, duplicates kept.
    ColumnOrder column_order;
    // The calls running on this table (see busy_mark.h); never copied or moved.
    BusyMark busy;

    VarnelDataFrame() = default;
    VarnelDataFrame(const VarnelDataFrame&) = default;
    VarnelDataFrame& operator=(const VarnelDataFrame&) = default;
    // A moved-from table is empty and still usable.
    VarnelDataFrame(VarnelDataFrame&& other) noexcept;
    VarnelDataFrame& operator=(VarnelDataFrame&& other) noexcept;
    ~VarnelDataFrame() = default;

    // Loads a CSV file, replacing the whole table once the file is open; returns
    // the snapshot, or None when the file cannot be opened (table unchanged).
    pybind11::object read_csv(const std::string& path);
    // Fills every missing value with its column's mean; returns the snapshot.
    pybind11::object auto_preprocess();
    // One column as a new list of floats, or None when there is no such column.
    pybind11::object get_column(const std::string& name);
    // count, max, mean, min and std of every column holding a number.
    std::map<std::string, std::map<std::string, double>> describe();
    // (rows of the first column in header order, number of header names).
    pybind11::tuple shape();
    // Missing values in one column; 0 when there is no such column.
    std::size_t count_nan(const std::string& name);
    // A new table of the rows whose value in column `name` equals `value`.
    VarnelDataFrame filter_by(const std::string& name, double value);

    // The Arrow PyCapsule interface: the schema, and a stream of the table's
    // columns sharing their memory (see table/engine/arrow/arrow_export.h).
    pybind11::object arrow_c_schema();
    pybind11::object arrow_c_stream(const pybind11::object& requested_schema);
};

// The mean of a sequence, every element a plain number; 0.0 when it is empty.
double get_mean(const std::vector<double>& values);

}  // namespace varnel
