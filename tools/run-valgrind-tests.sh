#!/usr/bin/env bash
# Runs the native conversion checks (conversion_*_check, all their cases) and
# then the whole test suite under valgrind memcheck (`make valgrind`; about ten minutes on two cores, not run in CI).
#
# The interpreter's small-object allocator is switched off (PYTHONMALLOC=malloc)
# so that memcheck sees every allocation. Every memory error counts. Leaks are
# another matter: at exit the interpreter drops much of what it holds without
# freeing it, by design, so its leak report is mostly the interpreter's own.
# tools/valgrind-python.supp hides start-up and imports; of the rest, a definite
# or indirect leak counts when a frame of its allocation lies in our code (the
# module or the native check). "Possibly lost" blocks are objects still alive at
# exit that only interior pointers reach (the interpreter's lists of tracked
# objects); they are summed up but not judged. Logs: build/valgrind/*.log.
set -euo pipefail
cd "$(dirname "$0")/.."
# CMake and Ninja as the set-up installed them, whatever the caller's PATH holds.
export PATH="$PWD/.venv/bin:$PATH"

OUT=build/valgrind
PY=.venv/bin/python
BUILD="$PWD/build/valgrind-module"
mkdir -p "$OUT"
rm -f "$OUT"/*.log
log() { printf '[valgrind] %s\n' "$*" >&2; }

memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --num-callers=100
          --suppressions=tools/valgrind-python.supp)

# An optimised build with debug information, so that reports name the functions.
log "building the module and the native checks with debug information"
bash tools/build-side-venv.sh "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo

status=0
log "native conversion checks"
# Each takes the sizes that apply to it; the _portable twins are left out.
for check in "$BUILD"/tests/native/conversion_*_check; do
    "${memcheck[@]}" --log-file="$OUT/native-$(basename "$check").log" \
        "$check" --cells 20000 --documents 40 || status=1
done

# Programs that the tests start run natively; a forked interpreter is traced
# into a log of its own. The resident-memory test is left out: under memcheck
# it measures memcheck's allocator, which holds freed blocks back on purpose.
# The other native checks are ctest's, in `make test` and `make sanitize`.
log "pytest"
PYTHONMALLOC=malloc \
    "${memcheck[@]}" --log-file="$OUT/pytest.%p.log" "$BUILD/venv/bin/python" -m pytest \
    -p no:cacheprovider -q --deselect tests/test_memory.py::test_repetition_does_not_grow_memory \
    "$@" || status=1

# Prints the leak records that pass through our code; fails when there is one.
ours_leaked() {
    "$PY" - "$1" <<'PY'
import re, sys
records, current = [], None
for line in open(sys.argv[1], errors="replace"):
    text = re.sub(r"^==\d+== ?", "", line.rstrip("\n"))
    if re.search(r"are (definitely|indirectly) lost in loss record", text):
        current = [text]
    elif current is not None:
        if text.strip():
            current.append(text)
        else:
            records.append(current)
            current = None
ours = [r for r in records if any("varnel" in frame for frame in r[1:])]
for record in ours:
    print("\n".join(record), file=sys.stderr)
print(f"    leak records: {len(records)}, through varnel code: {len(ours)}", file=sys.stderr)
sys.exit(1 if ours else 0)
PY
}

for file in "$OUT"/*.log; do
    # A fork that went on to run another program leaves a log with no summary.
    grep -q 'ERROR SUMMARY' "$file" || continue
    log "$file:"
    grep -E 'ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:|suppressed:' \
        "$file" | sed 's/^==[0-9]*== */    /' >&2
    ours_leaked "$file" || status=1
done
exit "$status"
