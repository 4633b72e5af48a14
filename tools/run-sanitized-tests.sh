#!/usr/bin/env bash
# Runs the whole test suite against a build of the module with AddressSanitizer
# and UndefinedBehaviorSanitizer (`make sanitize`).
#
# The sanitized module lives in its own virtual environment, build/sanitize/venv
# (see tools/build-side-venv.sh); the project's .venv stays as it is. The
# interpreter itself is not instrumented, so the ASan runtime is preloaded into it.
#
# Leak checking is off here: at exit the interpreter leaves most of its own
# objects allocated by design, which would bury anything of ours. Leaks are
# covered by tests/test_memory.py, by the native checks below (run with leak
# checking on) and by `make valgrind`.
set -euo pipefail
cd "$(dirname "$0")/.."
# CMake and Ninja as the set-up installed them, whatever the caller's PATH holds.
export PATH="$PWD/.venv/bin:$PATH"

BUILD="$PWD/build/sanitize"
log() { printf '[sanitize] %s\n' "$*" >&2; }

log "building the module and the native checks with -fsanitize=address,undefined"
bash tools/build-side-venv.sh "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_SANITIZE=ON

# The interpreter is a C program: libstdc++ must be loaded before the ASan
# runtime sets up its interceptors, or the one for C++ throws finds nothing to
# call and the first exception aborts the process.
asan_runtime=$(g++ -print-file-name=libasan.so)
cxx_runtime=$(g++ -print-file-name=libstdc++.so)
[ -e "$asan_runtime" ] || { log "no libasan.so beside g++"; exit 1; }

# Reports go to files: pytest captures the test's stderr, and an abort loses it.
reports="$BUILD/reports"
rm -rf "$reports"
mkdir -p "$reports"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
common_asan="abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"

show_reports() {
    local status=$?
    if compgen -G "$reports/*" >/dev/null; then
        log "sanitizer reports:"
        cat "$reports"/* >&2
        status=1
    fi
    exit "$status"
}
trap show_reports EXIT

# Every native check, case by case, at the sizes `make test` runs.
log "native checks (leak checking on)"
ASAN_OPTIONS="$common_asan:detect_leaks=1" ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j 4

# The load's worker threads and their hand-over of blocks under
# ThreadSanitizer: the engine and the native checks of the block load
# (load_*_check, the `load_checks` target), the page warmer, the arena pool and
# describe's workers (column_statistics_check), built apart (TSan cannot share
# a process with ASan).
log "native block load, page warmer, arena pool and column statistics checks under ThreadSanitizer"
tsan="$BUILD/tsan"
cmake -S . -B "$tsan" -DVARNEL_MODULE=OFF -DVARNEL_NATIVE_TOOLS=ON -DVARNEL_WERROR=ON \
    -DVARNEL_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tsan.configure.log" 2>&1 ||
    { cat "$tsan.configure.log" >&2; exit 1; }
cmake --build "$tsan" --target load_checks page_warmer_check arena_pool_check column_statistics_check -j 2 >"$tsan.build.log" 2>&1 ||
    { cat "$tsan.build.log" >&2; exit 1; }
TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan" ctest --test-dir "$tsan" --output-on-failure \
    --no-tests=error -j 4 -R '^(load_[a-z_]+|page_warmer|arena_pool|column_statistics)_check:'

log "pytest with the ASan runtime preloaded"
# PYTHONMALLOC=malloc sends the interpreter's small objects (the lists and floats
# that the module fills) through malloc, where ASan guards them. A small
# quarantine keeps freed memory poisoned long enough to catch a late use while
# letting resident memory settle, which tests/test_memory.py measures.
export ASAN_OPTIONS="$common_asan:detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=256"
export PYTHONMALLOC=malloc
LD_PRELOAD="$asan_runtime $cxx_runtime" "$BUILD/venv/bin/python" -m pytest -p no:cacheprovider "$@"
