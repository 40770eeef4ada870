#!/usr/bin/env bash
# Set everything up from a clean clone: a Python 3.12 virtual environment with
# the pinned tools, the pinned third-party sources (from the local mirror or the
# download cache, checked by sha256) and the package built and installed into it.
# Safe to run again: each step is skipped or incremental when nothing changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${BRENNOLEX_VENV:-$ROOT/.venv}"

find_python312() {
    local c
    for c in "${PYTHON312:-}" python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$c" ] || continue
        if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            echo "$c"; return 0
        fi
    done
    # pyenv installs that are not the selected version
    for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
        if [ -x "$c" ]; then echo "$c"; return 0; fi
    done
    echo "error: Python 3.12 not found (set PYTHON312)" >&2
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    PY="$(find_python312)"
    echo "== creating virtual environment $VENV with $PY"
    "$PY" -m venv "$VENV"
fi

stamp="$VENV/.requirements-dev.sha256"
want="$(sha256sum "$ROOT/requirements-dev.txt" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "== installing pinned tools into $VENV"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip==25.3
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r "$ROOT/requirements-dev.txt"
    echo "$want" > "$stamp"
fi

export PATH="$VENV/bin:$PATH"

echo "== third-party sources"
"$VENV/bin/python" "$ROOT/cmake/fetch_third_party.py" "$ROOT/build/third_party-check"

if [ "${BRENNOLEX_SKIP_INSTALL:-0}" != 1 ]; then
    echo "== building and installing brennolex"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps "$ROOT"
fi
