// Columns of doubles handed out through the Arrow C stream interface, without
// copying their values.
//
// The stream is a struct of float64 fields, one per column, in the order given.
// Its rows follow the longest column; a shorter column is padded with nulls. A
// NaN is a missing value in this table, so it leaves as a null: a column that
// may hold one gets a validity bitmap, built when the stream is created; one
// that holds none gets no bitmap. The data buffers are the columns' own memory,
// kept alive by shared ownership for as long as any array or the stream itself
// holds them, whatever happens to the table afterwards.
//
// The stream's callbacks touch nothing but what the stream owns: consumers call
// them on threads of their own, without the interpreter lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "table/engine/arrow/arrow_c_abi.h"
#include "table/engine/columns/columns.h"

namespace varnel::arrow {

struct ColumnExport {
    std::string name;  // UTF-8, as Arrow field names must be
    std::shared_ptr<const Column> values;
    // False only when the column is known to hold no NaN: no bitmap is built.
    bool may_have_missing = true;
};

// Fills `out` with the schema of a struct of nullable float64 fields. Throws
// std::bad_alloc (and leaves `out` untouched) when memory runs out.
void export_schema(const std::vector<std::string>& names, ArrowSchema* out);

// Fills `out` with a stream over `columns`. Throws std::bad_alloc (and leaves
// `out` untouched) when memory runs out.
void export_stream(std::vector<ColumnExport> columns, ArrowArrayStream* out);

}  // namespace varnel::arrow
