// Letting Ctrl-C through long calls. The interpreter's own signal handling
// runs only when the module asks for it: between the blocks of a load and
// after each of its waits (at least every few milliseconds, see
// interpreter_lock.h), and every few tens of thousands of values in the loops
// that build Python objects.
//
// A pending signal runs its Python handler right there; what the handler raises
// (KeyboardInterrupt for Ctrl-C) leaves the call as pybind11::error_already_set.
#pragma once

#include <cstddef>

namespace varnel {

// Runs the handlers of pending signals; throws what they raise.
void check_for_signals();

// How many values a loop handles between two checks: far under a millisecond of
// work, far over the cost of a check.
inline constexpr std::size_t kValuesBetweenSignalChecks = std::size_t{1} << 16;

}  // namespace varnel
