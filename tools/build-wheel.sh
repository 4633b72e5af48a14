#!/usr/bin/env bash
# Builds the portable wheel and runs the test suite against it (`make wheel`).
#
#   0. A copy of the source tree as git sees it (tracked files and new ones not
#      ignored) in build/wheel/src: the wheel and the suite come from the same
#      files, however the checkout changes meanwhile, and the copy holds no
#      compiled module, so the suite can import only the installed one.
#   1. `pip wheel` of that copy with zig's compiler (tools/zig-cxx: glibc 2.17
#      symbols, LLVM's C++ library linked in statically, the stack unwinder
#      the system's libgcc_s.so.1, through a stand-in library built from
#      tools/wheel-libgcc_s.map), fast_float's headers
#      from a folder that holds nothing else, and warnings as errors
#      (the compiler is pinned, so its warnings change only with the pin),
#      built incrementally in build/wheel/cmake; the build's output is in
#      build/wheel/build.log and is shown when it fails.
#   2. `auditwheel repair --plat manylinux_2_17_x86_64`, which fails when the
#      module needs a newer symbol or a library outside the policy; then
#      `auditwheel show`. The wheel is copied to dist/.
#   3. A fresh virtual environment, build/wheel/venv, with requirements-test.txt
#      and that wheel, and the whole suite run in the copy, so that nothing is
#      written into the checkout. The suite checks the module's dynamic symbols
#      too (tests/test_packaging.py), here those of the wheel.
#
#   tools/build-wheel.sh [PYTHON [PYTEST_ARGUMENT ...]]
#   PYTHON has requirements-build.txt and requirements-wheel.txt (default .venv/bin/python).
set -euo pipefail
cd "$(dirname "$0")/.."
unset MAKEFLAGS MFLAGS MAKELEVEL  # a make above us would have the build print every folder
unset PYTHONPATH  # the suite must see the wheel

PY="${1:-.venv/bin/python}"
shift || true
[[ "$PY" = /* ]] || PY="$PWD/$PY"
tools_bin=$(dirname "$PY")
PLATFORM=manylinux_2_17_x86_64
OUT="$PWD/build/wheel"
quiet=(--disable-pip-version-check --no-input)
log() { printf '[wheel] %s\n' "$*" >&2; }
mkdir -p "$OUT" dist

# Files keep their times, so the build below stays incremental.
src="$OUT/src"
rm -rf "$src"
mkdir -p "$src"
list_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard
    else  # an unpacked sdist, say
        find . \( -path ./build -o -path ./dist -o -path ./.venv \) -prune -o -type f -printf '%P\0'
    fi
}
list_sources |
    while IFS= read -r -d '' file; do
        [ -f "$file" ] && [[ "$file" != *.so ]] && printf '%s\0' "$file"
    done | tar --null --files-from=- -cf - | tar -xf - -C "$src"

# fast_float's headers and CMake package copied into a prefix of their own: the
# package's include folder is the host's /usr/include, and on the zig
# compiler's path that would mix the host's glibc headers into a build against
# glibc 2.17.
fast_float_config=$(bash tools/ensure-fast-float.sh)
fast_float_prefix="$OUT/fast-float"
rm -rf "$fast_float_prefix"
mkdir -p "$fast_float_prefix/include" "$fast_float_prefix/lib/cmake"
cp -rp "$(cd "$fast_float_config/../../.." && pwd)/include/fast_float" "$fast_float_prefix/include/"
cp -rp "$fast_float_config" "$fast_float_prefix/lib/cmake/FastFloat"

VARNEL_ZIG=$("$PY" -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).with_name("zig"))')
export VARNEL_ZIG

# A libgcc_s.so.1 that only names the unwinder's symbols, to link against; at
# run time the loader finds the system's. Linked last, it leaves zig's copy of
# LLVM's unwinder out of the module.
unwinder="$OUT/unwinder"
rm -rf "$unwinder"
mkdir -p "$unwinder"
sed '/\/\*/,/\*\//d' tools/wheel-libgcc_s.map | tr ' ;' '\n\n' | grep -E '^_' | sort -u |
    sed 's/.*/void &(void) {}/' >"$unwinder/libgcc_s.c"
"$VARNEL_ZIG" cc -target x86_64-linux-gnu.2.17 -shared -nostdlib -o "$unwinder/libgcc_s.so.1" \
    "$unwinder/libgcc_s.c" -Wl,--version-script="$PWD/tools/wheel-libgcc_s.map" -Wl,-soname,libgcc_s.so.1
log "building with zig $("$VARNEL_ZIG" version) for x86_64-linux-gnu.2.17 (the first run also builds zig's libc++, about a minute)"
rm -rf "$OUT/raw" "$OUT/repaired"
"$PY" -m pip wheel "${quiet[@]}" -v --no-build-isolation --no-deps --wheel-dir "$OUT/raw" \
    --config-settings=build-dir="$OUT/cmake" \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER="$src/tools/zig-cxx" \
    --config-settings=cmake.define.VARNEL_WERROR=ON \
    --config-settings=cmake.define.CMAKE_CXX_STANDARD_LIBRARIES="$unwinder/libgcc_s.so.1" \
    --config-settings=cmake.define.FastFloat_DIR="$fast_float_prefix/lib/cmake/FastFloat" \
    "$src" >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log" >&2; exit 1; }
raw=("$OUT"/raw/varnel_core-*.whl)

log "auditwheel repair --plat $PLATFORM"
PATH="$tools_bin:$PATH" "$tools_bin/auditwheel" repair --plat "$PLATFORM" \
    --wheel-dir "$OUT/repaired" "${raw[@]}" >"$OUT/repair.log" 2>&1 ||
    { cat "$OUT/repair.log" >&2; exit 1; }
repaired=("$OUT"/repaired/varnel_core-*.whl)
[ "${#repaired[@]}" -eq 1 ] && [[ "${repaired[0]}" = *"$PLATFORM"* ]] ||
    { log "expected one $PLATFORM wheel, got: ${repaired[*]}"; exit 1; }
wheel="${repaired[0]}"
"$tools_bin/auditwheel" show "$wheel" 2>/dev/null | sed '/^$/d; s/^/[wheel]   /' >&2
rm -f dist/varnel_core-*-manylinux*.whl
cp "$wheel" dist/
log "dist/$(basename "$wheel")"

log "installing it with requirements-test.txt into a fresh venv, build/wheel/venv"
venv="$OUT/venv"
"$PY" -m venv --clear "$venv"
"$venv/bin/python" -m pip install "${quiet[@]}" -q --no-compile \
    -r "$src/requirements-test.txt" "dist/$(basename "$wheel")" >"$OUT/install.log" 2>&1 ||
    { cat "$OUT/install.log" >&2; exit 1; }

# From tests/, as pytest puts that folder first on sys.path.
module=$(cd "$src/tests" && "$venv/bin/python" -c 'import varnel_core; print(varnel_core.__file__)')
[[ "$module" = "$venv"/* ]] || { log "the suite would import $module, not the wheel"; exit 1; }
log "pytest in build/wheel/src, importing $module"
cd "$src"
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"
