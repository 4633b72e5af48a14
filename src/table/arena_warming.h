// The arenas of a load's floats warmed ahead (see engine/warming/arena_pool.h),
// through the interpreter's public arena-allocator hook.
#pragma once

#include "table/engine/warming/arena_pool.h"

namespace varnel {

// The pool that stands in place of the interpreter's arena allocator, put in
// place by the first call, for good: other interpreters read the allocator
// without any lock of ours, so it is never put back. A load warms it only
// with workers to spare (engine/warming/load_warming.h): the first load that
// does installs it. nullptr in a build with VARNEL_ARENA_WARMING off.
ArenaPool* floats_arena_pool();

}  // namespace varnel
