#include "module/lock_turns.h"

#include <Python.h>

#include <cmath>

namespace varnel {
namespace {

// The interpreter's default, should sys.getswitchinterval be missing or
// replaced by something that gives no positive number of seconds; and a
// bound that keeps the clock's arithmetic far from overflowing.
constexpr double kDefaultSwitchSeconds = 0.005;
constexpr double kLongestSwitchSeconds = 3600.0;

double switch_interval_seconds() {
    PyObject* const get = PySys_GetObject("getswitchinterval");  // borrowed
    if (get == nullptr) return kDefaultSwitchSeconds;
    PyObject* const value = PyObject_CallNoArgs(get);
    double seconds = value == nullptr ? -1.0 : PyFloat_AsDouble(value);
    Py_XDECREF(value);
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    if (!(seconds > 0.0)) return kDefaultSwitchSeconds;  // a NaN too
    return std::fmin(seconds, kLongestSwitchSeconds);
}

}  // namespace

LockTurns::LockTurns()
    : interval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.5 * switch_interval_seconds()))),
      due_(Clock::now() + interval_) {}

void LockTurns::give_turn() {
    lock_.before_wait();
    try {
        lock_.after_wait();
    } catch (const InterpreterFinalizing&) {
        if (unwind_) throw;
        // Without the lock, unwinding would free Python objects: parked instead.
        wait_for_process_exit();
    }
    due_ = Clock::now() + interval_;
}

}  // namespace varnel
