// The pace of the loops that make Python objects from many values (the
// snapshot's lists, a column's list): every so many values they let other
// threads take their turn at the interpreter lock (lock_turns.h) and run the
// handlers of pending signals (interrupts.h). One pace may span many loops (a
// list per column of a wide table), so that short ones add up to a turn too.
#pragma once

#include <cstddef>

#include "module/interrupts.h"
#include "module/lock_turns.h"

namespace varnel {

// Values between two offers of a turn: some tens of microseconds of work.
inline constexpr std::size_t kValuesBetweenTurnOffers = std::size_t{1} << 13;
static_assert(kValuesBetweenSignalChecks % kValuesBetweenTurnOffers == 0);

class LoopPace {
public:
    explicit LoopPace(LockTurns& turns) : turns_(turns) {}
    LoopPace(const LoopPace&) = delete;
    LoopPace& operator=(const LoopPace&) = delete;

    // How many values a loop may handle before it tells handled().
    std::size_t room() const { return kValuesBetweenTurnOffers - since_offer_; }

    // After `count` values, at most room(). May throw what a signal handler
    // raises, or InterpreterFinalizing (see LockTurns::offer).
    void handled(std::size_t count) {
        since_offer_ += count;
        if (since_offer_ < kValuesBetweenTurnOffers) return;
        since_offer_ = 0;
        if (++offers_ == kValuesBetweenSignalChecks / kValuesBetweenTurnOffers) {
            offers_ = 0;
            check_for_signals();
        }
        turns_.offer();
    }

    LockTurns& turns() { return turns_; }

private:
    LockTurns& turns_;
    std::size_t since_offer_ = 0;
    std::size_t offers_ = 0;
};

}  // namespace varnel
