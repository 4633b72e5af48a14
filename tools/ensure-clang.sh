#!/usr/bin/env bash
# Prints the path of a clang++ that can build libFuzzer harnesses, installing
# Debian's clang-14 and its sanitizer and fuzzer runtimes first when missing.
# Progress goes to stderr; stdout carries only the compiler path.
set -euo pipefail

VERSION=14
log() { printf '[clang] %s\n' "$*" >&2; }

# Usable: links a trivial harness with -fsanitize=fuzzer,address,undefined.
usable() {
    local compiler="$1" scratch
    command -v "$compiler" >/dev/null 2>&1 || return 1
    scratch=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
        >"$scratch/probe.cpp"
    if "$compiler" -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" \
        >/dev/null 2>&1; then
        rm -rf "$scratch"; return 0
    fi
    rm -rf "$scratch"; return 1
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

compiler="${CLANGXX:-clang++-$VERSION}"
if usable "$compiler"; then command -v "$compiler"; exit 0; fi

log "installing clang-$VERSION and libclang-rt-$VERSION-dev with apt"
out=$(mktemp)
if ! { as_root apt-get update -qq &&
       as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
           "clang-$VERSION" "libclang-rt-$VERSION-dev"; } >"$out" 2>&1; then
    cat "$out" >&2; rm -f "$out"; exit 1
fi
rm -f "$out"
usable "clang++-$VERSION" || { log "clang++-$VERSION cannot link a fuzzer"; exit 1; }
command -v "clang++-$VERSION"
