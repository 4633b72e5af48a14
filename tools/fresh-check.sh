#!/usr/bin/env bash
# Proves that a fresh machine runs the README's two commands (`make fresh-check`).
#
# Builds a minimal Debian root (debootstrap --variant=minbase, SUITE=trixie by
# default, `SUITE=bookworm` for Debian 12) from the archive this machine's apt
# uses, adds only make, git and ca-certificates, clones the committed HEAD into
# it from outside, and runs `make demo` and `make test` there under `env -i`:
# HOME, the system's PATH, LANG=C.UTF-8 and the PIP_* variables, nothing else.
#
# The root gets only what its package clients need to reach the registries this
# machine reaches: apt's configuration, pip's configuration files and the files
# and folders they name (read-only bind mounts for folders), and the CA
# certificates this machine added. Nothing is written into the checkout.
#
# The whole job runs in its own mount and PID namespaces: the root's mounts and
# every process started in it (a test's worker processes, say) end with the job
# even when it is killed. The root is deleted only once no mount is left under it.
set -euo pipefail
cd "$(dirname "$0")/.."
unset MAKEFLAGS MFLAGS MAKELEVEL

SUITE="${SUITE:-trixie}"
CACHE_ROOT="${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-core}"
WORK_PARENT="${FRESH_CHECK_DIR:-/var/tmp}"
log() { printf '[fresh-check] %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ---- Inside the namespaces: mount, run, unmount ----------------------------
if [ "${1:-}" = --inside ]; then
    root="$2"
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir -p "$root/dev/shm" "$root/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$root/dev/$(echo stdin stdout stderr | cut -d' ' -f$((i + 1)))"; done
    # Folders that pip's configuration names, read-only at the same paths.
    while IFS= read -r folder; do
        [ -n "$folder" ] || continue
        mkdir -p "$root$folder"
        mount --bind "$folder" "$root$folder"
        mount -o remount,bind,ro "$root$folder"
    done <"$root/.fresh-check-folders"

    pip_env=()
    while IFS= read -r assignment; do
        [ -n "$assignment" ] && pip_env+=("$assignment")
    done <"$root/.fresh-check-pip-env"
    status=0
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${pip_env[@]}" \
        /bin/bash -c 'cd /root/varnel_core && time make demo && du -sh .venv && time make test && du -sh .venv' \
        </dev/null || status=$?

    # Children first, then the mounts, deepest first.
    kill -KILL -1 2>/dev/null || true
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
        sort -r | while IFS= read -r point; do umount -l "$point"; done
    exit "$status"
fi

# ---- Outside: build the root, then run the job in fresh namespaces ---------
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
    log "note: uncommitted changes are not tested; the root gets the committed HEAD"

command -v debootstrap >/dev/null || {
    log "installing debootstrap with apt"
    as_root apt-get update -qq && as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q debootstrap >/dev/null
}

# The Debian archive and its security archive, as this machine's apt names them.
sources_stanzas() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && awk '
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { if (uri != "" && deb) print uri, suites; uri=""; suites=""; deb=0; next }
            /^URIs:/   { uri=$2 }
            /^Types:/  { for (i=2;i<=NF;i++) if ($i=="deb") deb=1 }
            /^Suites:/ { suites=$2; for (i=3;i<=NF;i++) suites=suites "," $i }
            END { if (uri != "" && deb) print uri, suites }' "$f"
    done
    [ -f /etc/apt/sources.list ] && awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /:\/\//) { print $i, $(i+1); break } }' \
        /etc/apt/sources.list
    true
}
mirror=$(sources_stanzas | awk '$2 !~ /security/ { print $1; exit }')
security=$(sources_stanzas | awk '$2 ~ /security/ { print $1; exit }')
[ -n "$mirror" ] || { log "cannot find the Debian archive in the apt sources"; exit 1; }

# Roots of earlier runs that were killed: no mount is left under them once
# their namespaces are gone.
mounted_under() { awk -v root="$1" '$5 == root || index($5, root "/") == 1' /proc/self/mountinfo | grep -q .; }
for stale in "$WORK_PARENT"/varnel-fresh-check.*; do
    [ -d "$stale" ] && ! mounted_under "$stale" && rm -rf --one-file-system "$stale"
done

work=$(mktemp -d "$WORK_PARENT/varnel-fresh-check.XXXXXX")
root="$work/root"
cleanup() {
    if mounted_under "$work"; then
        log "mounts are still under $work; leaving it"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

started=$SECONDS
log "building a minimal $SUITE root in $root"
mkdir -p "$CACHE_ROOT/debootstrap-$SUITE"
debootstrap --variant=minbase --include=make,git,ca-certificates \
    --cache-dir="$CACHE_ROOT/debootstrap-$SUITE" "$SUITE" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { cat "$work/debootstrap.log" >&2; exit 1; }

# apt: the root's own suite from the same archives, this machine's configuration.
{
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$SUITE" "$SUITE"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ -n "$security" ]; then
        printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security" "$SUITE"
        printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
} >"$root/etc/apt/sources.list.d/debian.sources"
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/"
[ -d /etc/apt/auth.conf.d ] && cp -a /etc/apt/auth.conf.d/. "$root/etc/apt/auth.conf.d/"

# CA certificates this machine added, and the bundle that names them.
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null 2>&1 || true
fi

# pip: its configuration files, the files and folders they name, the PIP_* variables.
pip_files=(/etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf")
[ -n "${PIP_CONFIG_FILE:-}" ] && pip_files+=("$PIP_CONFIG_FILE")
: >"$root/.fresh-check-folders"
: >"$root/.fresh-check-pip-env"
bring_in() {  # an absolute path or file:// URL named by pip's configuration
    local path="${1#file://}"
    [[ "$path" = /* ]] || return 0
    while [ ! -e "$path" ] && [ "$path" != / ]; do path=$(dirname "$path"); done  # .../simple of an index
    [ "$path" != / ] || return 0
    # A local index's pages link files beside its simple/ folder.
    [ "$(basename "$path")" = simple ] && path=$(dirname "$path")
    if [ -d "$path" ]; then
        echo "$path" >>"$root/.fresh-check-folders"
    else
        mkdir -p "$root$(dirname "$path")"
        cp -aL "$path" "$root$path"
    fi
}
for f in "${pip_files[@]}"; do
    [ -f "$f" ] || continue
    target="$root${f/#$HOME//root}"
    mkdir -p "$(dirname "$target")"
    cp -a "$f" "$target"
    # Every value that is a path or a file:// URL, continuation lines included.
    for value in $(sed -e 's/^[^=]*=//' -e 's/#.*//' "$f"); do bring_in "$value"; done
done
while IFS='=' read -r name value; do
    printf '%s=%s\n' "$name" "$value" >>"$root/.fresh-check-pip-env"
    for part in $value; do bring_in "$part"; done
done < <(env | grep '^PIP_' || true)
sort -u -o "$root/.fresh-check-folders" "$root/.fresh-check-folders"

git clone -q --no-hardlinks . "$root/root/varnel_core"
log "root ready in $((SECONDS - started)) s; running make demo and make test in it"

status=0
unshare --mount --pid --fork --kill-child bash "$PWD/tools/fresh-check.sh" --inside "$root" || status=$?
log "the $SUITE root's job ended with status $status after $((SECONDS - started)) s"
exit "$status"
