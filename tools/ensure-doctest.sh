#!/usr/bin/env bash
# Prints the folder of doctest's CMake package (doctestConfig.cmake),
# installing Debian's doctest-dev with apt first when it is missing. The native
# checks (tests/native) are doctest programs; the module and `make demo` need
# none of it. Progress goes to stderr; stdout carries only the folder.
set -euo pipefail

log() { printf '[doctest] %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

config_folder() {
    local config
    config=$(dpkg -L doctest-dev 2>/dev/null | grep '/doctestConfig\.cmake$' | head -n 1) || true
    [ -n "$config" ] && [ -f "$config" ] && [ -f /usr/include/doctest/doctest.h ] || return 1
    dirname "$config"
}

if config_folder; then exit 0; fi

log "installing doctest-dev with apt"
out=$(mktemp)
if ! { as_root apt-get update -qq &&
       as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
           doctest-dev; } >"$out" 2>&1; then
    cat "$out" >&2; rm -f "$out"; exit 1
fi
rm -f "$out"
config_folder || { log "doctest-dev is installed but its CMake package is not where dpkg says"; exit 1; }
