// Which calls are running on a table right now, so that one call cannot pull a
// table out from under another.
//
// Every console report runs Python code (sys.stdout.write), and so does every
// check for pending signals: that code may call back into the same table, and a
// write to a pipe or a file releases the interpreter lock, so another thread may
// call in too. A call that changes the table (a load, the filling of missing
// values) keeps pointers into its columns across those reports, so it must run
// alone: while it runs every other call is refused, and while any call runs it
// is refused. Calls that only read may overlap.
//
// The mark is read and changed only with the interpreter lock held, so the
// counts need no atomics. A load gives the lock up while it waits (for input,
// or for its workers), and long calls give other threads their turns at it
// (module/lock_turns.h), but they touch the mark only before and after: other
// threads that run meanwhile find the table busy.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace varnel {

class BusyMark {
public:
    BusyMark() = default;
    // A copy or a moved-to table starts idle: the calls running belong to the source.
    BusyMark(const BusyMark&) noexcept {}
    BusyMark& operator=(const BusyMark&) noexcept { return *this; }

private:
    friend class MarkedCall;

    [[noreturn]] static void refuse() {
        throw std::runtime_error("VarnelDataFrame is busy: another call on this table is in progress");
    }

    std::uint32_t readers_ = 0;
    bool writing_ = false;
};

// Whether a call only reads the table (calls that read may overlap) or
// changes it (it must run alone).
enum class CallAccess : std::uint8_t { kReading, kWriting };

// Marks a call on the table for its whole extent; refused (by throwing) when
// it would overlap a changing call, or, changing, any call.
class MarkedCall {
public:
    MarkedCall(BusyMark& mark, CallAccess access) : mark_(mark), access_(access) {
        if (mark_.writing_ || (access_ == CallAccess::kWriting && mark_.readers_ != 0)) BusyMark::refuse();
        if (access_ == CallAccess::kWriting)
            mark_.writing_ = true;
        else
            ++mark_.readers_;
    }
    MarkedCall(const MarkedCall&) = delete;
    MarkedCall& operator=(const MarkedCall&) = delete;
    ~MarkedCall() {
        if (access_ == CallAccess::kWriting)
            mark_.writing_ = false;
        else
            --mark_.readers_;
    }

private:
    BusyMark& mark_;
    CallAccess access_;
};

}  // namespace varnel
