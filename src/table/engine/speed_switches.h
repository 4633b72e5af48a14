// The speed mechanisms a build may switch off, so that the ablation can
// measure what each buys (docs/performance.md). CMake defines every
// VARNEL_SWITCH_<name> as 1 or 0 (its VARNEL_<name> options, on in every
// build we ship). Each site tests its switch with `if constexpr`, so every
// build compiles both ways and a build with a switch off cannot rot unseen.
#pragma once

#if !defined(VARNEL_SWITCH_WORKERS) || !defined(VARNEL_SWITCH_ARENA_WARMING) ||                        \
    !defined(VARNEL_SWITCH_LIST_SLOT_WARMING) || !defined(VARNEL_SWITCH_COLUMN_RUNS) ||                \
    !defined(VARNEL_SWITCH_COLUMN_RUNS_SHORTER) || !defined(VARNEL_SWITCH_COLUMN_RUNS_SMALL_PIECES) || \
    !defined(VARNEL_SWITCH_SEPARATOR_INDEX) || !defined(VARNEL_SWITCH_SIXTEEN_BYTE_RUNS) ||            \
    !defined(VARNEL_SWITCH_SHORT_RUNS) || !defined(VARNEL_SWITCH_HAND_READINGS) ||                     \
    !defined(VARNEL_SWITCH_DESCRIBE_WORKERS)
#error "the build defines every VARNEL_SWITCH_<name> (CMakeLists.txt)"
#endif

namespace varnel::speed {

// Worker threads parse while the calling thread makes the floats.
inline constexpr bool kWorkers = VARNEL_SWITCH_WORKERS;
// The arenas of a load's floats faulted in ahead on threads with time to spare.
inline constexpr bool kArenaWarming = VARNEL_SWITCH_ARENA_WARMING;
// The lists' slots faulted in ahead of the floats.
inline constexpr bool kListSlotWarming = VARNEL_SWITCH_LIST_SLOT_WARMING;
// Floats made a column run at a time, rather than as each block brings them.
inline constexpr bool kColumnRuns = VARNEL_SWITCH_COLUMN_RUNS;
// Shorter runs on tables of more than 64 columns.
inline constexpr bool kColumnRunsShorter = VARNEL_SWITCH_COLUMN_RUNS_SHORTER;
// Runs in pieces below a page on tables of more than 1,024 columns.
inline constexpr bool kColumnRunsSmallPieces = VARNEL_SWITCH_COLUMN_RUNS_SMALL_PIECES;
// Cells found through a bit index of the separators, rather than memchr.
inline constexpr bool kSeparatorIndex = VARNEL_SWITCH_SEPARATOR_INDEX;
// A decimal's first digits read sixteen bytes at once, rather than a word.
inline constexpr bool kSixteenByteRuns = VARNEL_SWITCH_SIXTEEN_BYTE_RUNS;
// A decimal's first digits read from words loaded at once.
inline constexpr bool kShortRuns = VARNEL_SWITCH_SHORT_RUNS;
// Our own readings of decimals, rather than fast_float's from_chars alone.
inline constexpr bool kHandReadings = VARNEL_SWITCH_HAND_READINGS;
// describe's groups of columns shared out between the calling thread and workers.
inline constexpr bool kDescribeWorkers = VARNEL_SWITCH_DESCRIBE_WORKERS;

}  // namespace varnel::speed
