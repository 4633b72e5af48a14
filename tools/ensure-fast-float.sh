#!/usr/bin/env bash
# Prints the folder of fast_float's CMake package (FastFloatConfig.cmake),
# installing Debian's libfast-float-dev with apt first when it is missing. The
# number conversion is built on its headers. Progress goes to stderr; stdout
# carries only the folder.
set -euo pipefail

log() { printf '[fast_float] %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

config_folder() {
    local config
    config=$(dpkg -L libfast-float-dev 2>/dev/null | grep '/FastFloatConfig\.cmake$' | head -n 1) || true
    [ -n "$config" ] && [ -f "$config" ] && [ -f /usr/include/fast_float/fast_float.h ] || return 1
    dirname "$config"
}

if config_folder; then exit 0; fi

log "installing libfast-float-dev with apt"
out=$(mktemp)
if ! { as_root apt-get update -qq &&
       as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
           libfast-float-dev; } >"$out" 2>&1; then
    cat "$out" >&2; rm -f "$out"; exit 1
fi
rm -f "$out"
config_folder || { log "libfast-float-dev is installed but its CMake package is not where dpkg says"; exit 1; }
