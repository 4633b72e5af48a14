# One entry point for people and CI. Every target sets up what it needs:
# CPython 3.13 (tools/ensure-python313.sh), the virtual environment with the
# tools that target needs (requirements-*.txt), the module.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
BUILD_DEPS_STAMP := $(VENV)/.build-deps-installed
TEST_DEPS_STAMP := $(VENV)/.test-deps-installed
LINT_DEPS_STAMP := $(VENV)/.lint-deps-installed
BENCH_STAMP := $(VENV)/.bench-deps-installed
BUILD_STAMP := $(VENV)/.module-installed
WHEEL_STAMP := $(VENV)/.wheel-deps-installed
# What git sees (tracked files and new ones not ignored) that still exists, so
# an ignored cache under src/ forces no rebuild and a deleted file breaks none.
SOURCES := $(wildcard $(shell git ls-files --cached --others --exclude-standard src 2>/dev/null || find src -type f)) \
    CMakeLists.txt pyproject.toml
PIP_INSTALL := $(PY) -m pip install -q --disable-pip-version-check

.PHONY: demo test native-check check bench bench-stops ablation ablation-check build wheel lint format clean fresh-check

$(PY):
	@python=$$(bash tools/ensure-python313.sh) && "$$python" -m venv --clear $(VENV)

$(BUILD_DEPS_STAMP): requirements-build.txt | $(PY)
	$(PIP_INSTALL) -r requirements-build.txt
	@touch $@

$(TEST_DEPS_STAMP): requirements-test.txt $(BUILD_DEPS_STAMP)
	$(PIP_INSTALL) -r requirements-test.txt
	@touch $@

$(LINT_DEPS_STAMP): requirements-lint.txt | $(PY)
	$(PIP_INSTALL) -r requirements-lint.txt
	@touch $@

$(BENCH_STAMP): requirements-bench.txt $(TEST_DEPS_STAMP)
	$(PIP_INSTALL) -r requirements-bench.txt
	@touch $@

$(WHEEL_STAMP): requirements-wheel.txt $(BUILD_DEPS_STAMP)
	$(PIP_INSTALL) -r requirements-wheel.txt
	@touch $@

# Builds incrementally in build/ and installs the module into the venv; our own
# builds treat warnings as errors (a user's `pip install .` does not). The
# number conversion needs fast_float's headers (Debian's libfast-float-dev,
# installed with apt when missing).
$(BUILD_STAMP): $(BUILD_DEPS_STAMP) $(SOURCES)
	@bash tools/ensure-fast-float.sh >/dev/null
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    --config-settings=cmake.define.VARNEL_WERROR=ON .
	@touch $@

build: $(BUILD_STAMP)

test: $(BUILD_STAMP) $(TEST_DEPS_STAMP)
	$(PY) -m pytest
	@$(MAKE) --no-print-directory native-check

# The native checks of tests/native, doctest programs built into
# build/tests-native (incrementally) and run by ctest case by case; doctest is
# Debian's doctest-dev, installed with apt when missing. CTEST_ARGS: ctest's
# options, e.g. CTEST_ARGS="-R load_" or CTEST_ARGS=-N for the list.
NATIVE_BUILD := build/tests-native
CTEST_ARGS ?=
native-check: $(BUILD_DEPS_STAMP)
	@bash tools/ensure-fast-float.sh >/dev/null
	@mkdir -p build && doctest=$$(bash tools/ensure-doctest.sh) && \
	    $(VENV)/bin/cmake -S . -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVARNEL_MODULE=OFF \
	    -DVARNEL_NATIVE_TOOLS=ON -DVARNEL_WERROR=ON -Ddoctest_DIR="$$doctest" >$(NATIVE_BUILD).configure.log 2>&1 || \
	    { cat $(NATIVE_BUILD).configure.log >&2; exit 1; }
	@$(VENV)/bin/cmake --build $(NATIVE_BUILD) --target native_checks -j 4 >$(NATIVE_BUILD).build.log 2>&1 || \
	    { cat $(NATIVE_BUILD).build.log >&2; exit 1; }
	$(VENV)/bin/ctest --test-dir $(NATIVE_BUILD) --output-on-failure --no-tests=error -j 4 $(CTEST_ARGS)

# The quick inner loop: the suite without the tests marked slow (packaging,
# worker processes) and without the native checks. `make test` and CI run
# everything.
check: $(BUILD_STAMP) $(TEST_DEPS_STAMP)
	$(PY) -m pytest -m "not slow"

demo: $(BUILD_STAMP)
	$(PY) examples/demo.py

# BENCH_ARGS: options of bench/run.py, e.g. BENCH_ARGS="--cpus 2".
bench: $(BUILD_STAMP) $(BENCH_STAMP)
	$(PY) bench/run.py $(BENCH_ARGS)

# The bench's stop cases and two loads at once alone (bench/stops.py), on the
# CPUs this runs on: e.g. `taskset -c 8,9 make bench-stops STOPS_ARGS="--runs 3"`.
STOPS_ARGS ?=
bench-stops: $(BUILD_STAMP) $(BENCH_STAMP)
	$(PY) bench/stops.py $(STOPS_ARGS)

# Each speed mechanism on and off (bench/ablation.py): the shipped build and one
# with each mechanism's CMake switch off, each built once into build/ablation/,
# loaded in interleaved fresh processes on 2 and 4 CPUs. ABLATION_ARGS: its
# options, e.g. ABLATION_ARGS="--rounds 2 --shapes base,wide" for a quick look.
# ablation-check runs the loading core's native checks and the loading tests on
# every build.
ablation: $(BUILD_STAMP) $(BENCH_STAMP)
	$(PY) bench/ablation.py $(ABLATION_ARGS)

ablation-check: $(BUILD_STAMP) $(TEST_DEPS_STAMP)
	$(PY) bench/ablation.py --check $(ABLATION_ARGS)

# The manylinux wheel in dist/, built with zig's compiler against glibc 2.17 and
# checked by auditwheel, then the test suite against it installed in a fresh
# venv (tools/build-wheel.sh).
wheel: $(WHEEL_STAMP)
	bash tools/build-wheel.sh $(PY)

# The README's two commands on a minimal Debian root with a clean environment
# (tools/fresh-check.sh; SUITE=bookworm for Debian 12). It tests the committed
# HEAD, not uncommitted changes.
SUITE ?= trixie
fresh-check:
	SUITE=$(SUITE) bash tools/fresh-check.sh

# Python by ruff (pyproject.toml), C++ by clang-format (.clang-format); `make
# format` rewrites what `make lint` finds.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h')

lint: $(LINT_DEPS_STAMP)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

format: $(LINT_DEPS_STAMP)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

clean:
	rm -rf build $(VENV)

# ---- Native robustness checks -----------------------------------------------
# sanitize: the whole test suite against an ASan+UBSan build of the module (its
#           own venv under build/sanitize; .venv is left as it is).
# fuzz:     the libFuzzer harnesses of tests/fuzz (clang-14 from apt when
#           missing): their seed corpus, then FUZZ_SECONDS of fuzzing each.
# valgrind: the test suite under valgrind memcheck (slow; not run in CI).
.PHONY: sanitize fuzz valgrind
FUZZ_SECONDS ?= 60

sanitize: $(TEST_DEPS_STAMP)
	@bash tools/ensure-fast-float.sh >/dev/null
	bash tools/run-sanitized-tests.sh

fuzz: $(BUILD_DEPS_STAMP)
	@bash tools/ensure-fast-float.sh >/dev/null
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/run-fuzzers.sh

valgrind: $(TEST_DEPS_STAMP)
	@bash tools/ensure-fast-float.sh >/dev/null
	bash tools/run-valgrind-tests.sh
