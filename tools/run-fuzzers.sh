#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang into build/fuzz, replays
# each over its seed corpus in tests/fuzz/corpus/<harness>, then fuzzes all of
# them at once for FUZZ_SECONDS (default 60). Inputs found along the way go to
# build/fuzz/corpus/<harness> (the seed corpus is never written), a failing input
# to build/fuzz/artifacts/, each harness's output to build/fuzz/<harness>.log.
#
#   FUZZ_SECONDS=1800 FUZZ_NICE=19 tools/run-fuzzers.sh   # a long run
#   FUZZ_HARNESSES=load_fuzzer tools/run-fuzzers.sh        # one harness
set -euo pipefail
cd "$(dirname "$0")/.."
# CMake and Ninja as the set-up installed them, whatever the caller's PATH holds.
export PATH="$PWD/.venv/bin:$PATH"
unset MAKEFLAGS MFLAGS MAKELEVEL  # a make above us would have the build print every folder

seconds="${FUZZ_SECONDS:-60}"
harnesses=(${FUZZ_HARNESSES:-load_fuzzer number_fuzzer row_fuzzer page_warmer_fuzzer})
BUILD=build/fuzz
log() { printf '[fuzz] %s\n' "$*" >&2; }

clangxx=$(bash tools/ensure-clang.sh)
log "building the harnesses with $clangxx"
mkdir -p "$BUILD"
CXX="$clangxx" cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNEL_MODULE=OFF -DVARNEL_FUZZ=ON -DVARNEL_WERROR=ON >"$BUILD.configure.log" 2>&1 ||
    { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" --target "${harnesses[@]}" -j 2 >"$BUILD.build.log" 2>&1 ||
    { cat "$BUILD.build.log" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
mkdir -p "$BUILD/artifacts"

for harness in "${harnesses[@]}"; do
    log "$harness: replaying the seed corpus"
    "$BUILD/tests/fuzz/$harness" tests/fuzz/corpus/"$harness"/* 2>"$BUILD/$harness.replay.log" ||
        { cat "$BUILD/$harness.replay.log" >&2; exit 1; }
done

log "fuzzing each harness for $seconds s"
pids=()
for harness in "${harnesses[@]}"; do
    mkdir -p "$BUILD/corpus/$harness"
    case "$harness" in
        load_fuzzer) max_len=4096 ;;
        *) max_len=1024 ;;   # past the reference conversion's 256-byte stack buffer
    esac
    nice -n "${FUZZ_NICE:-0}" "$BUILD/tests/fuzz/$harness" -max_total_time="$seconds" \
        -max_len="$max_len" -timeout=10 -print_final_stats=1 -dict=tests/fuzz/tokens.dict \
        -entropic_scale_per_exec_time=1 \
        -artifact_prefix="$BUILD/artifacts/$harness-" \
        "$BUILD/corpus/$harness" tests/fuzz/corpus/"$harness" >"$BUILD/$harness.log" 2>&1 &
    pids+=($!)
done

failed=0
for index in "${!harnesses[@]}"; do
    harness=${harnesses[$index]}
    if wait "${pids[$index]}"; then
        # The last status line (executions, coverage, corpus) and the final stats.
        grep -E '^#[0-9]+' "$BUILD/$harness.log" | tail -n 1 | sed "s/^/[fuzz] $harness: /" >&2
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
            "$BUILD/$harness.log" | sed "s/^/[fuzz] $harness: /" >&2
    else
        failed=1
        log "$harness FAILED; its output:"
        tail -n 60 "$BUILD/$harness.log" >&2
        ls "$BUILD/artifacts" >&2
    fi
done
exit "$failed"
