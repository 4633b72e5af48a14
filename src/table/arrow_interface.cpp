// VarnelDataFrame::__arrow_c_schema__ and __arrow_c_stream__: the table handed
// to any library that speaks the Arrow PyCapsule interface (pyarrow, polars,
// pandas, duckdb), sharing the columns' memory instead of copying it.
#include <Python.h>

#include <memory>
#include <new>
#include <string_view>

#include "module/call_scope.h"
#include "table/data_frame.h"
#include "table/engine/arrow/arrow_export.h"

namespace varnel {
namespace {

// The distinct names in header order, each where it first stands: a repeated
// name is one column, and consumers refuse duplicate field names.
std::vector<std::string> distinct_names(const ColumnOrder& order) {
    std::vector<std::string> names;
    for (const std::size_t position : distinct_columns(order).first_position)
        names.push_back(order[position]);
    return names;
}

// Field names are UTF-8 in Arrow: a name that is not raises UnicodeDecodeError,
// as it does in the snapshot. And they are C strings, which end at a NUL byte:
// a name holding one would reach the consumer cut short (three names "a\0x",
// "a\0y" and "a" all as "a"), so it raises ValueError naming the column.
void require_arrow_names(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (text == nullptr) throw pybind11::error_already_set();
        if (name.find('\0') != std::string::npos) {
            PyErr_Format(PyExc_ValueError,
                         "column %R: its name holds a NUL byte, which an Arrow field name cannot hold", text);
            Py_DECREF(text);
            throw pybind11::error_already_set();
        }
        Py_DECREF(text);
    }
}

template <typename Struct>
void release_capsule(PyObject* capsule, const char* name) {
    auto* exported = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (exported == nullptr) {
        PyErr_WriteUnraisable(capsule);  // not ours: nothing to free
        return;
    }
    // Still set when no consumer took the data over.
    if (exported->release != nullptr) exported->release(exported);
    delete exported;
}

void release_schema_capsule(PyObject* capsule) { release_capsule<ArrowSchema>(capsule, "arrow_schema"); }

void release_stream_capsule(PyObject* capsule) {
    release_capsule<ArrowArrayStream>(capsule, "arrow_array_stream");
}

// A capsule owning `exported`, whose release callback is already set.
template <typename Struct>
pybind11::object make_capsule(std::unique_ptr<Struct> exported, const char* name,
                              PyCapsule_Destructor destructor) {
    PyObject* capsule = PyCapsule_New(exported.get(), name, destructor);
    if (capsule == nullptr) {
        exported->release(exported.get());
        throw pybind11::error_already_set();
    }
    exported.release();
    return pybind11::reinterpret_steal<pybind11::object>(capsule);
}

template <typename Struct>
std::unique_ptr<Struct> new_released() {
    auto exported = std::make_unique<Struct>();
    exported->release = nullptr;
    return exported;
}

}  // namespace

pybind11::object VarnelDataFrame::arrow_c_schema() {
    const CallScope call(busy, CallAccess::kReading);
    const std::vector<std::string> names = distinct_names(column_order);
    require_arrow_names(names);
    auto schema = new_released<ArrowSchema>();
    arrow::export_schema(names, schema.get());
    return make_capsule(std::move(schema), "arrow_schema", release_schema_capsule);
}

pybind11::object VarnelDataFrame::arrow_c_stream(const pybind11::object& /*requested_schema*/) {
    // The requested schema is a wish, not an order: this table exports float64
    // columns only, so whatever was asked for, its own schema is what it gives.
    const CallScope call(busy, CallAccess::kReading);
    std::vector<std::string> names = distinct_names(column_order);
    require_arrow_names(names);
    std::vector<arrow::ColumnExport> columns;
    columns.reserve(names.size());
    for (std::string& name : names) {
        const StoredColumn& column = column_map.at(name);
        columns.push_back({std::move(name), column.share(), column.may_have_missing()});
    }
    auto stream = new_released<ArrowArrayStream>();
    arrow::export_stream(std::move(columns), stream.get());
    return make_capsule(std::move(stream), "arrow_array_stream", release_stream_capsule);
}

}  // namespace varnel
