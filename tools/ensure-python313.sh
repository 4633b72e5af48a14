#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter that has its C headers and venv,
# installing or building one first when the machine has none.
#
#   Debian 13 and later: the distribution's python3.13, python3.13-dev and
#                        python3.13-venv packages (installed with apt when missing).
#   Debian 12:           the upstream source shipped in the newer Debian release's
#                        python3.13 source package, fetched through the apt sources
#                        this machine already uses, built once into a cache folder
#                        outside the checkout (about five minutes on two cores) and
#                        reused afterwards.
#
# All progress goes to stderr; stdout carries only the interpreter path.
set -euo pipefail

CACHE_ROOT="${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-core}"
BUILT_PREFIX="$CACHE_ROOT/cpython-3.13"
SOURCE_SUITE="trixie"

log() { printf '[python3.13] %s\n' "$*" >&2; }

# A usable interpreter: reports 3.13, has Python.h and can create a venv.
usable() {
    local py="$1"
    [ -x "$py" ] || return 1
    "$py" - <<'PY' >/dev/null 2>&1
import ensurepip, os, sys, sysconfig, venv
assert sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# apt's own chatter goes to a log that is shown only when something fails.
apt_install() {
    log "apt-get install $*"
    local out
    out=$(mktemp)
    if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >"$out" 2>&1; then
        cat "$out" >&2; rm -f "$out"; return 1
    fi
    rm -f "$out"
}

apt_updated=0
apt_update_once() {
    if [ "$apt_updated" -eq 0 ]; then
        log "apt-get update"
        as_root apt-get update -qq >&2
        apt_updated=1
    fi
}

# 1. Already built into the cache by an earlier run.
if usable "$BUILT_PREFIX/bin/python3.13"; then
    echo "$BUILT_PREFIX/bin/python3.13"; exit 0
fi

# 2. The distribution's own interpreter.
if usable /usr/bin/python3.13; then
    echo /usr/bin/python3.13; exit 0
fi

. /etc/os-release
if [ "${ID:-}" = debian ] && [ "${VERSION_ID%%.*}" -ge 13 ] 2>/dev/null; then
    apt_update_once
    apt_install python3.13 python3.13-dev python3.13-venv
    command -v g++ >/dev/null || apt_install g++
    usable /usr/bin/python3.13 && { echo /usr/bin/python3.13; exit 0; }
    log "the installed python3.13 is not usable"; exit 1
fi

# 3. Build from the newer release's source package.
log "no CPython 3.13 here: building it from the ${SOURCE_SUITE} source package into $BUILT_PREFIX"
apt_update_once
apt_install build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev \
    liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libgdbm-dev libexpat1-dev

# The Debian mirror this machine already uses, read from its own apt sources.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '
        /^[[:space:]]*$/ { if (deb && suite) { print uri; exit } uri=""; deb=0; suite=0; next }
        /^URIs:/   { uri=$2 }
        /^Types:/  { for (i=2;i<=NF;i++) if ($i=="deb") deb=1 }
        /^Suites:/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+$/) suite=1 }
        END { if (deb && suite && uri != "") print uri }' "$f" | grep -v security | head -n1 || true)
    [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /:\/\//) { print $i; exit } }' \
        /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { log "cannot find the Debian mirror in the apt sources"; exit 1; }

work="$CACHE_ROOT/build"
rm -rf "$work"; mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/etc"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$SOURCE_SUITE" > "$work/etc/sources.list"
apt_private=(-o "Dir::Etc::SourceList=$work/etc/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives"
             -o "APT::Sandbox::User=root")
log "fetching the ${SOURCE_SUITE} source index"
apt-get "${apt_private[@]}" update -qq >&2
log "downloading the python3.13 source package (signature-checked by apt)"
( cd "$work" && apt-get "${apt_private[@]}" source --download-only -qq python3.13 >&2 )
orig=$(ls "$work"/python3.13_*.orig.tar.* | head -n1)
log "unpacking $(basename "$orig")"
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src" --strip-components=1

log "configuring and building (about five minutes on two cores)"
( cd "$work/src" &&
  ./configure --prefix="$BUILT_PREFIX" --with-ensurepip=install --without-static-libpython \
      >"$work/configure.log" 2>&1 &&
  make -j"$(nproc)" >"$work/make.log" 2>&1 &&
  make install >"$work/install.log" 2>&1 ) || {
    log "build failed; logs in $work"; exit 1; }
rm -rf "$work"
usable "$BUILT_PREFIX/bin/python3.13" || { log "the built interpreter is not usable"; exit 1; }
log "built $("$BUILT_PREFIX/bin/python3.13" -c 'import sys; print(sys.version.split()[0])')"
echo "$BUILT_PREFIX/bin/python3.13"
