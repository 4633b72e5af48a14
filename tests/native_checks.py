"""The native check programs of tests/native, built for the suite.

They are built with CMake into build/tests-native (incrementally, one build at
a time however many test runs start side by side), unless VARNEL_NATIVE_CHECKS
names a folder that already holds them, as the sanitizer and valgrind runs do
with their own builds."""

import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = ROOT / "build" / "tests-native"


def native_env() -> dict[str, str]:
    # A sanitizer runtime preloaded into the interpreter must not be forced on
    # the compiler or on a program that brings its own.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def _run_or_fail(command: list[str], what: str) -> None:
    result = subprocess.run(command, capture_output=True, text=True, env=native_env())
    if result.returncode != 0:
        pytest.fail(f"{what} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")


def venv_tool(name: str) -> str | None:
    """A tool the set-up installed beside the interpreter running the suite (the
    venv's bin, whether or not it is on PATH), else one found on PATH."""
    beside = Path(sys.executable).parent / name  # not resolved: the venv's own bin
    if os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which(name)


def native_programs(*targets: str) -> Path:
    """The folder holding the built `targets`."""
    given = os.environ.get("VARNEL_NATIVE_CHECKS")
    if given:
        return Path(given)
    cmake = venv_tool("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the native checks")
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    with open(BUILD_DIR / ".build-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _run_or_fail(
            [
                cmake,
                "-S",
                str(ROOT),
                "-B",
                str(BUILD_DIR),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DVARNEL_MODULE=OFF",
                "-DVARNEL_NATIVE_TOOLS=ON",
                "-DVARNEL_WERROR=ON",
            ],
            "configuring the native build",
        )
        _run_or_fail(
            [cmake, "--build", str(BUILD_DIR), "--target", *targets, "-j", "2"],
            f"building {', '.join(targets)}",
        )
    return BUILD_DIR / "tests" / "native"


def run_native_check(program: Path, *arguments: str) -> None:
    """Runs a check program, which prints "no mismatch" when it found none."""
    result = subprocess.run(
        [str(program), *arguments], capture_output=True, text=True, env=native_env(), timeout=1800
    )
    report = result.stdout + result.stderr
    assert result.returncode == 0, report
    assert "no mismatch" in result.stdout, report
