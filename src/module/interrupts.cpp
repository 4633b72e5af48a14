/*
 * Carries a signal handler's Python error into C++; needs the interpreter lock.
 */
#include "module/interrupts.h"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace varnel {

void check_for_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace varnel
