#include "table/snapshot.h"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "module/interrupts.h"
#include "table/engine/load_pipeline.h"

namespace varnel {
namespace {

pybind11::str decode_name(const std::string& name) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

// The least a list's empty slots must span to be warmed.
constexpr std::size_t kLeastWarmedBytes = std::size_t{64} << 10;

pybind11::list new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::list>(list);
}

}  // namespace

pybind11::list to_float_list(const Column& values) {
    pybind11::list list = new_list(values.size());
    PyObject* const raw = list.ptr();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i % kValuesBetweenSignalChecks == kValuesBetweenSignalChecks - 1) check_for_signals();
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) throw pybind11::error_already_set();
        PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(i), item);  // steals the reference
    }
    return list;
}

SnapshotFloats::~SnapshotFloats() {
    // A list deallocates its items with Py_XDECREF: null slots are fine.
    for (Floats& floats : columns_) {
        withdraw(floats);
        Py_XDECREF(floats.list);
    }
}

void SnapshotFloats::withdraw(Floats& floats) {
    warmer_.withdraw(floats.warmed);
    floats.warmed = PageWarmer::kNoRange;
}

void SnapshotFloats::make_room(Floats& floats, std::size_t size) {
    if (floats.room >= size) return;
    PyObject* larger = PyList_New(static_cast<Py_ssize_t>(size));  // every slot null
    if (larger == nullptr) throw pybind11::error_already_set();
    if (floats.list != nullptr) {
        // The larger list takes over the references; the old one, cut to
        // nothing first, releases none of them.
        if (floats.filled != 0)
            std::memcpy(&PyList_GET_ITEM(larger, 0), floats.slots, floats.filled * sizeof(PyObject*));
        withdraw(floats);
        Py_SET_SIZE(floats.list, 0);
        Py_DECREF(floats.list);
    }
    floats.list = larger;
    floats.slots = &PyList_GET_ITEM(larger, 0);
    floats.room = size;
    // A few pages are not worth a range of their own: a table of a million
    // short columns would spend more on adding and withdrawing them.
    const std::size_t empty_bytes = (size - floats.filled) * sizeof(PyObject*);
    if (empty_bytes >= kLeastWarmedBytes)
        floats.warmed = warmer_.add(floats.slots + floats.filled, empty_bytes);
}

void SnapshotFloats::column_run(std::size_t column, const double* values, std::size_t count,
                                std::uint64_t capacity) {
    if (columns_.size() <= column) columns_.resize(column + 1);
    Floats& floats = columns_[column];
    if (warming_.arenas != nullptr) warming_.arenas->values_made(count);
    if (floats.room - floats.filled < count)
        make_room(floats, std::max(floats.filled + count, static_cast<std::size_t>(capacity)));
    // `filled` counts each float as it is made: whatever stops the run, the
    // list owns exactly the floats before its empty slots.
    for (std::size_t i = 0; i < count;) {
        const std::size_t last = i + std::min(count - i, kValuesBetweenSignalChecks - since_check_);
        since_check_ += last - i;
        for (; i < last; ++i) {
            PyObject* item = PyFloat_FromDouble(values[i]);
            if (item == nullptr) throw pybind11::error_already_set();
            floats.slots[floats.filled++] = item;
        }
        if (since_check_ == kValuesBetweenSignalChecks) {
            since_check_ = 0;
            check_for_signals();
        }
    }
}

pybind11::list SnapshotFloats::take_list(std::size_t column, const Column& values) {
    if (column >= columns_.size() || columns_[column].filled != values.size()) return to_float_list(values);
    Floats& floats = columns_[column];
    if (floats.list == nullptr) return new_list(0);
    withdraw(floats);
    const Py_ssize_t filled = static_cast<Py_ssize_t>(floats.filled);
    // Cutting off the empty slots; the list keeps its floats.
    if (PyList_GET_SIZE(floats.list) != filled &&
        PyList_SetSlice(floats.list, filled, PyList_GET_SIZE(floats.list), nullptr) != 0)
        throw pybind11::error_already_set();
    pybind11::list list = pybind11::reinterpret_steal<pybind11::list>(floats.list);
    floats = Floats{};
    return list;
}

namespace {

template <typename ValuesOf>
pybind11::dict build_snapshot(const ColumnOrder& order, const ColumnMap& columns, ValuesOf&& values_of) {
    pybind11::dict snapshot;
    pybind11::list names = new_list(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), decode_name(order[i]).release().ptr());
    }
    snapshot["columns"] = names;
    pybind11::dict data;
    for (const auto& [name, column] : columns) {
        data[decode_name(name)] = values_of(name, column.values());
    }
    snapshot["data"] = data;
    return snapshot;
}

}  // namespace

pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns) {
    return build_snapshot(order, columns,
                          [](const std::string&, const Column& values) { return to_float_list(values); });
}

pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, SnapshotFloats& floats) {
    const DistinctColumns distinct = distinct_columns(order);
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(distinct.count());
    for (std::size_t column = 0; column < distinct.count(); ++column)
        index.emplace(order[distinct.first_position[column]], column);
    pybind11::dict snapshot =
        build_snapshot(order, columns, [&](const std::string& name, const Column& values) {
            pybind11::list list = floats.take_list(index.at(name), values);
            check_for_signals();
            return list;
        });
    return snapshot;
}

}  // namespace varnel
