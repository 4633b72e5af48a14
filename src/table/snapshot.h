// Whole-table and single-column copies handed to Python, built straight into
// Python objects: each list is created at its final size and filled in place.
#pragma once

#include <pybind11/pybind11.h>

#include "table/engine/columns.h"

namespace varnel {

// A new list holding one float per value, NaN and infinities as they are.
pybind11::list to_float_list(const Column& values);

// {"columns": names in header order, "data": {name: list of floats} in byte
// order of the names}. Names decode as strict UTF-8; the names of `order` are
// converted first, so a bad name fails before any values are converted.
pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns);

}  // namespace varnel
