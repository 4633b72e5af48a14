"""The fast number conversion and the loader's inline fast path against the
C-locale reference conversion.

The work is done by a native program, tests/native/number_conversion_check.cpp:
a table of hard cases, a few million generated and mutated texts, and generated
CSV documents loaded by the C++ loading core. It is built here with CMake (the
build is incremental) unless VARNEL_NATIVE_CHECK names an already built one, as
`make sanitize` does with its sanitizer build.
"""

import fcntl
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = ROOT / "build" / "tests-native"
TARGET = "number_conversion_check"


def _native_env():
    # A sanitizer runtime preloaded into the interpreter must not be forced on
    # the compiler or on a program that brings its own.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def _run_or_fail(command, what):
    result = subprocess.run(command, capture_output=True, text=True, env=_native_env())
    if result.returncode != 0:
        pytest.fail(f"{what} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")


@pytest.fixture(scope="module")
def conversion_check():
    given = os.environ.get("VARNEL_NATIVE_CHECK")
    if given:
        return Path(given)
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the native conversion check")
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    # Test runs started side by side must not build into one folder at once.
    with open(BUILD_DIR / ".build-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _run_or_fail(
            [cmake, "-S", str(ROOT), "-B", str(BUILD_DIR), "-DCMAKE_BUILD_TYPE=Release",
             "-DVARNEL_MODULE=OFF", "-DVARNEL_NATIVE_TOOLS=ON", "-DVARNEL_WERROR=ON"],
            "configuring the native build",
        )
        _run_or_fail([cmake, "--build", str(BUILD_DIR), "--target", TARGET, "-j", "2"],
                     "building the native conversion check")
    return BUILD_DIR / "tests" / "native" / TARGET


@pytest.mark.slow
def test_fast_paths_agree_with_reference_conversion(conversion_check):
    result = subprocess.run([str(conversion_check)], capture_output=True, text=True,
                            env=_native_env(), timeout=1800)
    report = result.stdout + result.stderr
    assert result.returncode == 0, report
    assert "no mismatch" in result.stdout, report
