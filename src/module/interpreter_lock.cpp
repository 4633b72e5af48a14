#include "module/interpreter_lock.h"

#include <unistd.h>

namespace varnel {

void InterpreterLockRelease::after_wait() {
    if (Py_IsFinalizing()) throw InterpreterFinalizing();
    try {
        // Should shutdown begin between the check and here, CPython 3.13 ends
        // the thread in this call (pthread_exit), and the unwinding it starts
        // would free Python objects on the way out: it stops here instead.
        PyEval_RestoreThread(state_);
    } catch (...) {
        wait_for_process_exit();
    }
}

PyObject* call_parking_at_shutdown(PyObject* callable, PyObject* argument) noexcept {
    try {
        return PyObject_CallOneArg(callable, argument);
    } catch (...) {  // C code throws nothing else through here
        wait_for_process_exit();
    }
}

void wait_for_process_exit() noexcept {
    for (;;) ::pause();
}

}  // namespace varnel
