#!/usr/bin/env bash
# Builds the module and the native checks into BUILD_DIR with the given
# extra CMake options (`ctest --test-dir BUILD_DIR` runs the checks), and makes
# BUILD_DIR/venv: a virtual environment that imports this build of varnel_core
# and takes every other package (pytest and the rest) from the project's .venv
# through a .pth file. The project's .venv is left
# as it is, and a test that runs `sys.executable` in a subprocess gets this build
# too. Used by the sanitizer and valgrind runs.
#
#   tools/build-side-venv.sh BUILD_DIR [CMAKE_OPTION ...]
set -euo pipefail
cd "$(dirname "$0")/.."
# CMake and Ninja as the set-up installed them, whatever the caller's PATH holds.
export PATH="$PWD/.venv/bin:$PATH"
unset MAKEFLAGS MFLAGS MAKELEVEL  # a make above us would have the build print every folder

build="$1"
shift
PY="$PWD/.venv/bin/python"
mkdir -p "$build"

# The native checks are doctest programs (Debian's doctest-dev).
doctest=$(bash tools/ensure-doctest.sh)
cmake -S . -B "$build" -DVARNEL_NATIVE_TOOLS=ON -DVARNEL_WERROR=ON -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" -Ddoctest_DIR="$doctest" "$@" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
# The build's own output is shown only when it fails.
cmake --build "$build" --target varnel_core native_checks -j 2 >"$build.build.log" 2>&1 ||
    { cat "$build.build.log" >&2; exit 1; }

venv="$build/venv"
[ -x "$venv/bin/python" ] || "$PY" -m venv --without-pip "$venv"
site_packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
project_site=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
echo "import site; site.addsitedir('$project_site')" >"$site_packages/project-venv.pth"
cmake --install "$build" --prefix "$site_packages" >/dev/null
