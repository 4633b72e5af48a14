#include "module/lock_turns.h"

#include <Python.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>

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

// Which of the threads that gave the lock up, at a turn or a wait, takes it
// back next. The interpreter hands the lock to any thread that waits for it,
// and a thread of ours waiting in the interpreter (a second load's) would win
// most turns from a thread of Python code that asked for one. So ours wait here
// instead, without the lock, in the order they came; the one let in takes the
// lock back and holds the gate until it gives the lock up again.
class TakeBackGate {
public:
    using Clock = std::chrono::steady_clock;

    TakeBackGate() { pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child); }

    // Returns once this thread may take the lock back, or after `longest`
    // anyway, holding the gate in the holder's place: the holder may have
    // given the lock up in Python code of its own (a report's write to a
    // pipe), and no thread must wait for that.
    void enter(Clock::duration longest) noexcept {
        const pthread_t self = pthread_self();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!held_) {
            held_ = true;
            holder_ = self;
            return;
        }
        if (pthread_equal(holder_, self)) return;  // never waits for itself
        Waiter me{self};
        (last_ == nullptr ? first_ : last_->next) = &me;
        last_ = &me;
        const Clock::time_point deadline = Clock::now() + longest;
        while (!me.admitted)
            if (admitted_.wait_until(lock, deadline) == std::cv_status::timeout && !me.admitted) {
                unlink(&me);
                holder_ = self;
                return;
            }
    }

    bool others_wait() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_ != nullptr;
    }

    // Lets the first waiting thread in, if this thread holds the gate.
    void leave() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!held_ || !pthread_equal(holder_, pthread_self())) return;
        Waiter* const next = first_;
        if (next == nullptr) {
            held_ = false;
            return;
        }
        first_ = next->next;
        if (first_ == nullptr) last_ = nullptr;
        next->admitted = true;
        holder_ = next->thread;
        admitted_.notify_all();
    }

private:
    struct Waiter {
        pthread_t thread;
        Waiter* next = nullptr;
        bool admitted = false;
    };

    void unlink(Waiter* waiter) noexcept {
        Waiter* before = nullptr;
        for (Waiter* at = first_; at != waiter; at = at->next) before = at;
        (before == nullptr ? first_ : before->next) = waiter->next;
        if (last_ == waiter) last_ = before;
    }

    static void prepare_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    std::mutex mutex_;
    std::condition_variable admitted_;
    bool held_ = false;
    pthread_t holder_{};
    Waiter* first_ = nullptr;
    Waiter* last_ = nullptr;
};

// Never destroyed: a thread parked for good at shutdown may still be waiting.
union GateStorage {
    GateStorage() : gate() {}
    ~GateStorage() {}
    TakeBackGate gate;
} storage;

// The mutex is held only for a few steps, so fork waits for no more than that.
void TakeBackGate::prepare_fork() noexcept { storage.gate.mutex_.lock(); }

void TakeBackGate::after_fork_in_parent() noexcept { storage.gate.mutex_.unlock(); }

// Only the forking thread is left: it keeps the gate if it held it; the
// waiters are gone, and the condition variable is made anew without them.
void TakeBackGate::after_fork_in_child() noexcept {
    TakeBackGate& gate = storage.gate;
    gate.held_ = gate.held_ && pthread_equal(gate.holder_, pthread_self());
    gate.first_ = nullptr;
    gate.last_ = nullptr;
    new (&gate.admitted_) std::condition_variable;
    gate.mutex_.unlock();
}

}  // namespace

LockTurns::LockTurns()
    : interval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.5 * switch_interval_seconds()))),
      due_(Clock::now() + interval_) {}

// The call returns to Python code, which takes the lock as any thread does: the
// next of ours goes on only once the lock has been given up, as at a turn.
LockTurns::~LockTurns() {
    if (!storage.gate.others_wait()) {
        storage.gate.leave();
        return;
    }
    give_up();
    try {
        lock_.after_wait();
    } catch (const InterpreterFinalizing&) {
        wait_for_process_exit();
    }
}

void LockTurns::give_up() noexcept {
    lock_.before_wait();
    storage.gate.leave();
}

// A thread of ours that waits longer than a few intervals is let go (see enter).
void LockTurns::take_back() {
    storage.gate.enter(3 * interval_);
    lock_.after_wait();
    due_ = Clock::now() + interval_;
}

void LockTurns::give_turn() {
    give_up();
    try {
        take_back();
    } catch (const InterpreterFinalizing&) {
        if (unwind_) throw;
        // Without the lock, unwinding would free Python objects: parked instead.
        wait_for_process_exit();
    }
}

}  // namespace varnel
