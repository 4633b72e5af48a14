// Other threads' turns at the interpreter lock during long native work that
// holds it: a load's parsing and floats on the calling thread, a column's list,
// the fill of missing values. While it runs Python code the interpreter hands
// the lock to a thread that has waited a switch interval for it
// (sys.getswitchinterval(), 5 ms by default); native work that never returns
// to it would keep every other thread waiting for the whole call. So such work
// offers a turn every few thousand values (see LoopPace): an offer reads a
// steady clock, and every one and a half switch intervals gives the lock up
// and takes it back; the threads of ours that gave it up take it back one at
// a time, in the order they came (the gate in lock_turns.cpp), so that two
// such calls at once do not win a third thread's turns. Why that interval,
// why a clock and why the gate: docs/design.md, "Other threads' turns".
//
// While the lock is given up the offering thread touches no Python object, and
// nothing it is still filling is reachable from Python (its lists are
// untracked, see snapshot.cpp); the table stays marked busy (busy_mark.h), as
// during a load's waits, so other threads calling into it are refused.
#pragma once

#include <chrono>

#include "module/interpreter_lock.h"
#include "table/engine/load/wait_hooks.h"

namespace varnel {

class LockTurns final : public WaitHooks {
public:
    // Reads the switch interval: a call of sys.getswitchinterval(), made here,
    // before the work holds anything half made.
    LockTurns();
    // Lets the next of ours in; should one wait, gives the lock up first, as
    // at a turn. Parks at shutdown, as a turn does.
    ~LockTurns();
    LockTurns(const LockTurns&) = delete;
    LockTurns& operator=(const LockTurns&) = delete;

    // Gives other threads a turn when one is due. Should the interpreter be
    // shutting down, parks the thread for good (wait_for_process_exit), or
    // within an UnwindAtShutdown throws InterpreterFinalizing.
    void offer() {
        if (Clock::now() >= due_) give_turn();
    }

    // The waits of a load, which give up the lock as a turn does; after_wait
    // throws InterpreterFinalizing at shutdown (see interpreter_lock.h).
    void before_wait() noexcept override { give_up(); }
    void after_wait() override { take_back(); }

    // For its extent, a turn at shutdown throws InterpreterFinalizing instead
    // of parking: for a load, whose driver stops its workers before it parks.
    class UnwindAtShutdown {
    public:
        explicit UnwindAtShutdown(LockTurns& turns) : turns_(turns) { turns_.unwind_ = true; }
        UnwindAtShutdown(const UnwindAtShutdown&) = delete;
        UnwindAtShutdown& operator=(const UnwindAtShutdown&) = delete;
        ~UnwindAtShutdown() { turns_.unwind_ = false; }

    private:
        LockTurns& turns_;
    };

private:
    using Clock = std::chrono::steady_clock;
    void give_turn();
    void give_up() noexcept;
    void take_back();

    InterpreterLockRelease lock_;
    Clock::duration interval_;
    Clock::time_point due_;
    bool unwind_ = false;
};

}  // namespace varnel
