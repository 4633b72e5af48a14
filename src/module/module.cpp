// The module entry: registrations in order, nothing else. Argument and result
// conversion and exception translation are pybind11's own, except for `self`
// (see ConstructedTable below).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module/console.h"
#include "table/data_frame.h"
#include "table/engine/threads/thread_start.h"

// The project's version, from the build (CMakeLists.txt): __version__ costs
// the import no look-up of the installed metadata.
#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace py = pybind11;
using varnel::VarnelDataFrame;

namespace {

// `self` of every method: a table whose constructor has run. An instance made by
// `VarnelDataFrame.__new__` alone (or by a subclass's `__new__`) has no C++ table
// yet, and pybind11's own conversion would hand the method freshly allocated,
// never constructed memory in its place.
struct ConstructedTable {
    VarnelDataFrame* table = nullptr;
    VarnelDataFrame* operator->() const { return table; }
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<ConstructedTable> {
    // Shown as the class in signatures, exactly like a plain VarnelDataFrame& self.
    PYBIND11_TYPE_CASTER(ConstructedTable, make_caster<VarnelDataFrame>::name);

    bool load(handle source, bool convert) {
        // The first of our code that every method runs: from here on the call may throw.
        varnel::prepare_calling_thread();
        // Not a table at all: pybind11 reports the mismatched arguments itself.
        if (!isinstance<VarnelDataFrame>(source)) return false;
        const value_and_holder slot =
            reinterpret_cast<instance*>(source.ptr())
                ->get_value_and_holder(get_type_info(typeid(VarnelDataFrame)), false);
        if (slot.inst == nullptr || !slot.holder_constructed()) {
            throw type_error("varnel_core.VarnelDataFrame.__init__() has not been called on this object");
        }
        make_caster<VarnelDataFrame> table;
        if (!table.load(source, convert)) return false;
        value.table = cast_op<VarnelDataFrame*>(table);
        return true;
    }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(varnel_core, m) {
    varnel::prepare_calling_thread();
    m.doc() = "Varnel'in C++ ile yazılmış performans çekirdeği.";
    m.attr("__version__") = VARNEL_VERSION;

    py::class_<VarnelDataFrame>(m, "VarnelDataFrame")
        .def(py::init<>())
        .def("read_csv", [](ConstructedTable self, const std::string& path) { return self->read_csv(path); })
        .def("auto_preprocess", [](ConstructedTable self) { return self->auto_preprocess(); })
        .def("get_column",
             [](ConstructedTable self, const std::string& name) { return self->get_column(name); })
        .def("describe", [](ConstructedTable self) { return self->describe(); })
        .def("shape", [](ConstructedTable self) { return self->shape(); })
        .def("count_nan",
             [](ConstructedTable self, const std::string& name) { return self->count_nan(name); })
        .def("filter_by", [](ConstructedTable self, const std::string& name,
                             double value) { return self->filter_by(name, value); })
        // The Arrow PyCapsule interface, through which pyarrow, polars, pandas
        // and duckdb take the table over without copying its values.
        .def("__arrow_c_schema__", [](ConstructedTable self) { return self->arrow_c_schema(); })
        .def(
            "__arrow_c_stream__",
            [](ConstructedTable self, const py::object& requested_schema) {
                return self->arrow_c_stream(requested_schema);
            },
            py::arg("requested_schema") = py::none())
        // Tables cannot be pickled or copied. From protocol 2 on the interpreter's
        // default reduction refuses with a TypeError; before it, the default would
        // call pybind11's shared base class on the table to copy its state, and
        // that call aborts the process. So every protocol gets the protocol-2
        // reduction, with its TypeError (or a subclass's own __reduce__).
        .def("__reduce_ex__", [](py::handle self, int protocol) {
            const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
            return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
        });

    m.def(
        "get_mean",
        [](const std::vector<double>& values) {
            varnel::prepare_calling_thread();
            return varnel::get_mean(values);
        },
        "Get the mean of the specified column.");
    m.def("merhaba_varnel", [] {
        varnel::prepare_calling_thread();
        varnel::console::greeting();
    });
}
