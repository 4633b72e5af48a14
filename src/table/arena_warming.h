// The arenas of a load's floats warmed ahead (see engine/arena_pool.h),
// through the interpreter's public arena-allocator hook.
#pragma once

#include <cstdint>
#include <optional>

#include "table/engine/arena_pool.h"

namespace varnel {

// Warms the arenas of one load's floats from construction to destruction,
// when the load has two workers or more to warm them (three CPUs or more) and
// no other load warms already.
// The first such load puts the process's pool in place of the interpreter's
// arena allocator, for good: other interpreters read the allocator without
// any lock of ours, so it is never put back. Made and destroyed on the
// thread that runs the load.
class ArenaWarming {
public:
    ArenaWarming(std::uint64_t input_bytes, unsigned workers);
    ArenaWarming(const ArenaWarming&) = delete;
    ArenaWarming& operator=(const ArenaWarming&) = delete;
    ~ArenaWarming();

    // The pool to tell about the load's values, or nullptr: nothing to tell.
    ArenaPool* pool() const { return ticket_ != 0 ? pool_ : nullptr; }

private:
    ArenaPool* pool_ = nullptr;
    std::uint64_t ticket_ = 0;
    std::optional<ArenaWarmers> warmers_;  // on the CPUs the workers leave idle
};

}  // namespace varnel
