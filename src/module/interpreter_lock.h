// Letting other threads run while a call waits. A load gives up the
// interpreter lock for its waits (a FIFO's open, a pipe that has nothing to
// read, the workers still parsing): a thread of the caller's may be the one
// that feeds that pipe, and would otherwise wait for the lock for ever. Long
// calls also give it up for other threads' turns while they work (see
// lock_turns.h).
//
// While the lock is given up the waiting thread touches no Python object.
// The table stays marked busy (busy_mark.h): other threads calling into it
// are refused as before.
#pragma once

#include <Python.h>

#include <exception>

#include "table/engine/load/wait_hooks.h"

namespace varnel {

// Thrown instead of taking the lock back while the interpreter shuts down (a
// load on a daemon thread when the main thread ends). Nothing of Python may be
// touched from then on, not even to free it: the call that catches it stops
// its workers and ends in wait_for_process_exit.
struct InterpreterFinalizing : std::exception {
    const char* what() const noexcept override { return "the interpreter is shutting down"; }
};

class InterpreterLockRelease final : public WaitHooks {
public:
    void before_wait() noexcept override { state_ = PyEval_SaveThread(); }
    // Takes the lock back, or throws InterpreterFinalizing.
    void after_wait() override;

private:
    PyThreadState* state_ = nullptr;
};

// Parks the calling thread, which does not hold the lock, until the process
// exits, as the interpreter does with its own threads when they want the lock
// during shutdown: unwinding its call would free Python objects without the lock.
[[noreturn]] void wait_for_process_exit() noexcept;

// callable(argument), as PyObject_CallOneArg, for native work that calls out to
// Python code (a report's sys.stdout.write). That code may give up the lock (a
// write to a pipe); should the interpreter begin to shut down meanwhile,
// CPython 3.13 ends the thread when the code takes the lock back
// (pthread_exit), and the unwinding would run the destructors of the native
// frames below without the lock. It is caught right above the C call, before
// any of them, and the thread parked there for good.
PyObject* call_parking_at_shutdown(PyObject* callable, PyObject* argument) noexcept;

}  // namespace varnel
