#include "table/out_of_range_error.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>

namespace varnel {
namespace {

// The text as the note shows it: decoded with backslashreplace, so that any
// bytes decode, and cut to kNoteCodePoints code points with "..." after them.
pybind11::str shown(const OutOfRangePlace::Kept& kept) {
    auto text = pybind11::reinterpret_steal<pybind11::str>(
        PyUnicode_DecodeUTF8(kept.bytes, static_cast<Py_ssize_t>(kept.size), "backslashreplace"));
    if (!text) throw pybind11::error_already_set();
    const auto most = static_cast<Py_ssize_t>(kNoteCodePoints);
    if (!kept.cut && PyUnicode_GetLength(text.ptr()) <= most) return text;
    const auto head = pybind11::reinterpret_steal<pybind11::str>(PyUnicode_Substring(text.ptr(), 0, most));
    if (!head) throw pybind11::error_already_set();
    auto cut = pybind11::reinterpret_steal<pybind11::str>(PyUnicode_FromFormat("%U...", head.ptr()));
    if (!cut) throw pybind11::error_already_set();
    return cut;
}

}  // namespace

void OutOfRangePlace::Kept::keep(std::string_view text) noexcept {
    size = std::min(text.size(), kKeptBytes);
    std::memcpy(bytes, text.data(), size);
    cut = text.size() > kKeptBytes;
}

void OutOfRangePlace::keep(const OutOfRangeCell& cell) noexcept {
    line_ = cell.line;
    name_.keep(cell.name);
    cell_.keep(cell.text);
}

void OutOfRangePlace::raise() const {
    // The message and arguments of the conversion's error: args == ("stod",).
    auto error =
        pybind11::reinterpret_steal<pybind11::object>(PyObject_CallFunction(PyExc_IndexError, "s", "stod"));
    if (!error) throw pybind11::error_already_set();
    try {
        const auto note = pybind11::reinterpret_steal<pybind11::str>(
            PyUnicode_FromFormat("line %llu, column %R, cell %R", static_cast<unsigned long long>(line_),
                                 shown(name_).ptr(), shown(cell_).ptr()));
        if (!note) throw pybind11::error_already_set();
        error.attr("add_note")(note);
    } catch (...) {
        // No memory for it, most likely: the error goes as it always did. (A
        // Python error was taken into the exception and goes with it.)
    }
    PyErr_SetRaisedException(error.release().ptr());
    throw pybind11::error_already_set();
}

}  // namespace varnel
