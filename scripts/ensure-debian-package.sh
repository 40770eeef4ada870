#!/usr/bin/env bash
# Make sure a Debian package is installed.
#
#   ensure-debian-package.sh PACKAGE TEST WHAT-FOR
#
# Quiet when the shell command TEST succeeds (the package's files are there);
# otherwise installs PACKAGE with apt-get (which needs root) and stops with a
# clear message, naming WHAT-FOR, when that is not possible.
set -euo pipefail

package="$1" present="$2" purpose="$3"

if bash -c "$present" >/dev/null 2>&1; then
    exit 0
fi

fail() {
    echo "error: Debian's '$package' package is needed $purpose and could not be installed: $1" >&2
    echo "       install it (apt-get install $package) and run again" >&2
    exit 1
}

command -v apt-get >/dev/null 2>&1 || fail "apt-get is not available on this machine"
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        SUDO=sudo
    else
        fail "installing packages needs root"
    fi
else
    SUDO=
fi

echo "== installing Debian package '$package' ($purpose)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y -q "$package" >"$log" 2>&1; then
    # The package lists may be missing or stale: refresh them once and retry.
    if ! $SUDO apt-get update -q >>"$log" 2>&1 \
        || ! $SUDO apt-get install -y -q "$package" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        fail "apt-get install $package failed (output above)"
    fi
fi
bash -c "$present" >/dev/null 2>&1 || fail "the package installed, but its files are still not found"
