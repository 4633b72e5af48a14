#include "table/snapshot.h"

#include <Python.h>

#include <cstring>
#include <map>
#include <string_view>

#include "module/interrupts.h"
#include "table/engine/load_pipeline.h"

namespace varnel {
namespace {

pybind11::str decode_name(const std::string& name) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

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
    for (const std::vector<PyObject*>& floats : columns_)
        for (PyObject* item : floats) Py_DECREF(item);
}

void SnapshotFloats::add(std::size_t column, const Column& values, std::size_t count) {
    if (columns_.size() <= column) columns_.resize(column + 1);
    std::vector<PyObject*>& floats = columns_[column];
    // As much room as the column has: its capacity follows the input.
    if (floats.capacity() < values.size()) floats.reserve(values.capacity());
    for (std::size_t i = values.size() - count; i < values.size(); ++i) {
        if (++since_check_ == kValuesBetweenSignalChecks) {
            since_check_ = 0;
            check_for_signals();
        }
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) throw pybind11::error_already_set();
        floats.push_back(item);  // within the capacity reserved: cannot throw
    }
}

pybind11::list SnapshotFloats::take_list(std::size_t column, const Column& values) {
    if (column >= columns_.size() || columns_[column].size() != values.size()) return to_float_list(values);
    std::vector<PyObject*>& floats = columns_[column];
    pybind11::list list = new_list(floats.size());
    // The list takes over the references.
    if (!floats.empty())
        std::memcpy(&PyList_GET_ITEM(list.ptr(), 0), floats.data(), floats.size() * sizeof(PyObject*));
    std::vector<PyObject*>().swap(floats);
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
    const std::vector<std::size_t> positions = distinct_positions(order);
    std::map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < order.size(); ++i) index.emplace(order[i], positions[i]);
    pybind11::dict snapshot =
        build_snapshot(order, columns, [&](const std::string& name, const Column& values) {
            pybind11::list list = floats.take_list(index.at(name), values);
            check_for_signals();
            return list;
        });
    return snapshot;
}

}  // namespace varnel
