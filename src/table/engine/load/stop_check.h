// Looking for a stop in the middle of a chunk: a line of hundreds of megabytes
// is one chunk, whose reads and parse would otherwise run to their end before
// anything could stop the load.
#pragma once

#include <cstddef>

#include "table/engine/stop_check.h"

namespace varnel {

// A parse checks this often (a multiple of 64, the bytes of a word of the
// separator index): a few hundred microseconds of work. No chunk but one that
// holds a longer line is this long, so the others are never checked.
inline constexpr std::size_t kStopCheckBytes = std::size_t{1} << 18;

}  // namespace varnel
