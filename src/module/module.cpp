// The module entry: registrations in order, nothing else. Argument and result
// conversion and exception translation are pybind11's own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/console.h"
#include "table/data_frame.h"

namespace py = pybind11;
using varnel::VarnelDataFrame;

PYBIND11_MODULE(varnel_core, m) {
    m.doc() = "Varnel'in C++ ile yazılmış performans çekirdeği.";

    py::class_<VarnelDataFrame>(m, "VarnelDataFrame")
        .def(py::init<>())
        .def("read_csv", &VarnelDataFrame::read_csv)
        .def("auto_preprocess", &VarnelDataFrame::auto_preprocess)
        .def("get_column", &VarnelDataFrame::get_column)
        .def("describe", &VarnelDataFrame::describe)
        .def("shape", &VarnelDataFrame::shape)
        .def("count_nan", &VarnelDataFrame::count_nan)
        .def("filter_by", &VarnelDataFrame::filter_by);

    m.def("get_mean", &varnel::get_mean, "Get the mean of the specified column.");
    m.def("merhaba_varnel", [] { varnel::console::greeting(); });
}
