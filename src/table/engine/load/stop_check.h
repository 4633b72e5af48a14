// Looking for a stop in the middle of a chunk: a line of hundreds of megabytes
// is one chunk, whose reads and parse would otherwise run to their end before
// anything could stop the load.
#pragma once

#include <cstddef>

#include "table/engine/load/load_cancel.h"

namespace varnel {

// Asked before each read that lengthens a line longer than a chunk, after
// each kStopCheckBytes of a chunk's parse, and of a column's values moved as
// it grows (see ColumnSizer). Stops the work by throwing.
class StopCheck {
public:
    virtual void check() = 0;

protected:
    ~StopCheck() = default;
};

// A parse checks this often (a multiple of 64, the bytes of a word of the
// separator index): a few hundred microseconds of work. No chunk but one that
// holds a longer line is this long, so the others are never checked.
inline constexpr std::size_t kStopCheckBytes = std::size_t{1} << 18;

// On a worker: throws LoadCancelled once the load is cancelled.
class CancelledCheck final : public StopCheck {
public:
    explicit CancelledCheck(LoadCancel& cancel) : cancel_(cancel) {}
    void check() override { cancel_.check(); }

private:
    LoadCancel& cancel_;
};

}  // namespace varnel
