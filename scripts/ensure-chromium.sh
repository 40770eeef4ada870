#!/usr/bin/env bash
# Make sure headless Chromium (Debian's package) is installed: the HTML report
# tests open the page in it. Quiet when it is already there; installs it with
# apt-get otherwise (which needs root) and stops with a clear message when
# that is not possible.
set -euo pipefail

if command -v chromium >/dev/null 2>&1; then
    exit 0
fi

fail() {
    echo "error: Chromium is needed for the HTML report tests and could not be installed: $1" >&2
    echo "       install Debian's 'chromium' package (apt-get install chromium) and run again" >&2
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

echo "== installing Chromium (Debian package 'chromium')"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y -q chromium >"$log" 2>&1; then
    # The package lists may be missing or stale: refresh them once and retry.
    if ! $SUDO apt-get update -q >>"$log" 2>&1 \
        || ! $SUDO apt-get install -y -q chromium >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        fail "apt-get install chromium failed (output above)"
    fi
fi
command -v chromium >/dev/null 2>&1 || fail "the package installed but no 'chromium' command is on PATH"
