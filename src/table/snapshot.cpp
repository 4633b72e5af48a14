#include "table/snapshot.h"

#include <Python.h>

#include "module/interrupts.h"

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

pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns) {
    pybind11::dict snapshot;
    pybind11::list names = new_list(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), decode_name(order[i]).release().ptr());
    }
    snapshot["columns"] = names;
    pybind11::dict data;
    for (const auto& [name, column] : columns) {
        data[decode_name(name)] = to_float_list(column.values());
    }
    snapshot["data"] = data;
    return snapshot;
}

}  // namespace varnel
