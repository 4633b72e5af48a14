// Whole-table and single-column copies handed to Python, built straight into
// Python objects: each list is created at its final size and filled in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "table/engine/columns.h"

namespace varnel {

// A new list holding one float per value, NaN and infinities as they are.
pybind11::list to_float_list(const Column& values);

// The floats of a table's snapshot, made while the load stores the values (a
// block at a time, while the worker parses ahead) straight into the lists the
// snapshot hands out. By distinct column (see distinct_positions). Each list is
// made as long as its column's capacity, its unfilled slots empty (null), and
// cut to its values when taken; it never reaches Python before that.
class SnapshotFloats {
public:
    SnapshotFloats() = default;
    SnapshotFloats(const SnapshotFloats&) = delete;
    SnapshotFloats& operator=(const SnapshotFloats&) = delete;
    ~SnapshotFloats();

    // Makes floats of the last `count` of `values`, the column's values so far.
    // Runs pending signal handlers every kValuesBetweenSignalChecks floats.
    void add(std::size_t column, const Column& values, std::size_t count);

    // A list of the floats of `column`, which must hold `values`; made from
    // the values when the floats do not match them.
    pybind11::list take_list(std::size_t column, const Column& values);

private:
    struct Floats {
        PyObject* list = nullptr;  // owned; slots from `filled` on are null
        std::size_t filled = 0;
    };
    // Makes `floats.list` at least `size` slots long, keeping its floats.
    void make_room(Floats& floats, std::size_t size);

    std::vector<Floats> columns_;
    std::size_t since_check_ = 0;
};

// As make_snapshot below, with the value lists taken from `floats`.
pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, SnapshotFloats& floats);

// {"columns": names in header order, "data": {name: list of floats} in byte
// order of the names}. Names decode as strict UTF-8; the names of `order` are
// converted first, so a bad name fails before any values are converted.
pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns);

}  // namespace varnel
