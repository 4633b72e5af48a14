// Asked between the stretches of long native work (the reads and parse of a
// load, the passes of the analytics): the one way such work lets a stop
// through, and on the interpreter's thread other threads' turns.
#pragma once

namespace varnel {

// Stops the work by throwing; returns when it may go on.
class StopCheck {
public:
    virtual void check() = 0;

protected:
    ~StopCheck() = default;
};

}  // namespace varnel
