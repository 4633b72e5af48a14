// The two fields of a table, in plain C++ so that the loader, the statistics and
// their benchmarks and fuzzers need no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnel {

// One column: its values in row order.
using Column = std::vector<double>;

// A column as a table holds it. Its values may be shared with exports that
// consumers still hold (see share()); a change in place first gives the table
// a copy of its own, so what was exported never changes. Copying a
// StoredColumn copies the values: a copy of a table is deep and independent.
class StoredColumn {
public:
    StoredColumn() : values_(std::make_shared<Column>()) {}
    StoredColumn(const StoredColumn& other)
        : values_(std::make_shared<Column>(*other.values_)), may_have_missing_(other.may_have_missing_) {}
    StoredColumn& operator=(const StoredColumn& other) {
        if (this != &other) {
            values_ = std::make_shared<Column>(*other.values_);
            may_have_missing_ = other.may_have_missing_;
        }
        return *this;
    }
    ~StoredColumn() = default;

    const Column& values() const { return *values_; }

    // The values, to change in place: copied first while an export shares them.
    // The reference stays valid until the column is destroyed or shared again.
    Column& values_to_change() {
        if (values_.use_count() > 1) values_ = std::make_shared<Column>(*values_);
        return *values_;
    }

    // The values, kept alive and unchanged for as long as the pointer lives. A
    // consumer may release its copy on any thread: only the reference count,
    // which is atomic, is shared.
    std::shared_ptr<const Column> share() const { return values_; }

    // False only when the column is known to hold no NaN; whoever stores a
    // missing value (or any NaN) says so.
    bool may_have_missing() const { return may_have_missing_; }
    void set_may_have_missing(bool may) { may_have_missing_ = may; }

private:
    std::shared_ptr<Column> values_;
    bool may_have_missing_ = false;
};

// Column name (bytes, compared byte-wise as unsigned chars: std::string's
// char_traits<char>::compare is memcmp) to the column.
using ColumnMap = std::map<std::string, StoredColumn>;

// The names as they stand in the header, duplicates kept.
using ColumnOrder = std::vector<std::string>;

// The columns a header names: a repeated name is one column, numbered where
// it first stands, in header order. Found once for a table, by hashing, so
// that a header of a million names costs no more than reading it.
struct DistinctColumns {
    std::vector<std::size_t> of_position;     // the column of each header position
    std::vector<std::size_t> first_position;  // the header position where each column first stands
    std::size_t count() const { return first_position.size(); }
};
DistinctColumns distinct_columns(const ColumnOrder& order);

// The value stored for an empty cell, a "NaN"/"nan" marker or an unreadable
// cell: the quiet NaN with only the highest fraction bit set.
inline double missing_value() {
    constexpr std::uint64_t kBits = 0x7ff8000000000000ULL;
    double value;
    std::memcpy(&value, &kBits, sizeof value);
    return value;
}

// Any NaN, whatever its sign or payload, is a missing value; infinities are numbers.
inline bool is_missing(double value) { return value != value; }

}  // namespace varnel
