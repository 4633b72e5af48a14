// What every Python-facing method of a table holds for its extent, made as
// its first step, in the order each part needs the one before: the busy mark
// (busy_mark.h), other threads' turns at the interpreter lock
// (lock_turns.h), the pace of its loops that make Python objects
// (loop_pace.h), and the check its native loops ask between stretches
// (signals, then a turn when one is due). A method's loops take their pace
// and stops from here; none wires its own.
#pragma once

#include "module/interrupts.h"
#include "module/lock_turns.h"
#include "module/loop_pace.h"
#include "table/engine/columns/busy_mark.h"
#include "table/engine/stop_check.h"

namespace varnel {

class CallScope final : public StopCheck {
public:
    CallScope(BusyMark& mark, CallAccess access) : marked_(mark, access), pace_(turns_) {}
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    LockTurns& turns() { return turns_; }
    LoopPace& pace() { return pace_; }

    // Runs the handlers of pending signals (what they raise leaves the call),
    // then gives other threads a turn when one is due.
    void check() override {
        check_for_signals();
        turns_.offer();
    }

private:
    MarkedCall marked_;
    LockTurns turns_;
    LoopPace pace_;
};

}  // namespace varnel
