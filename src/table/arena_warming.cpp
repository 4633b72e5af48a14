#include "table/arena_warming.h"

#include "table/engine/speed_switches.h"

#include <Python.h>

#include <cstddef>
#include <mutex>

namespace varnel {
namespace {

// The interpreter's arena size, which no public header gives; only requests
// of exactly this size are served (docs/design.md, "Arena warming").
constexpr std::size_t kArenaBytes = sizeof(void*) == 8 ? std::size_t{1} << 20 : std::size_t{256} << 10;
// The floats an arena holds: pools of 16 KiB aligned to their size, each a
// header of 48 bytes and blocks of 32 bytes; one pool fewer than fit, since
// an arena aligned to a page only leaves a partial pool unused at each end.
// The debug allocator's larger blocks make it fewer: the pool then takes less
// than the floats use, and the allocator makes up the rest.
constexpr std::size_t kPoolBytes = std::size_t{16} << 10;
constexpr std::size_t kFloatsPerArena = (kArenaBytes / kPoolBytes - 1) * ((kPoolBytes - 48) / 32);
void* pool_alloc(void* pool, std::size_t bytes) { return static_cast<ArenaPool*>(pool)->alloc(bytes); }

void pool_free(void* pool, void* arena, std::size_t bytes) {
    static_cast<ArenaPool*>(pool)->free(arena, bytes);
}

// Installed on first use and kept for the life of the process (both statics
// are trivially destructible, so nothing is undone at exit). The pool calls
// the allocator it replaces on the workers, without the interpreter's lock:
// interpreters with locks of their own call it side by side already, so it
// takes calls from any thread (the default one maps and unmaps memory).
ArenaPool* installed_pool() {
    static std::once_flag once;
    static ArenaPool* pool = nullptr;
    std::call_once(once, [] {
        PyObjectArenaAllocator previous;
        PyObject_GetArenaAllocator(&previous);
        pool = new ArenaPool(ArenaSource{previous.ctx, previous.alloc, previous.free}, kArenaBytes,
                             kFloatsPerArena, kPoolBytes);
        PyObjectArenaAllocator mine{pool, &pool_alloc, &pool_free};
        PyObject_SetArenaAllocator(&mine);
    });
    return pool;
}

}  // namespace

ArenaPool* floats_arena_pool() {
    if constexpr (speed::kArenaWarming)
        return installed_pool();
    else
        return nullptr;
}

}  // namespace varnel
