#!/usr/bin/env bash
# Set everything up (Chromium included), run the whole test suite against the installed package,
# then run it again against the sanitizer build (skip that with
# BRENNOLEX_SKIP_SANITIZE=1).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# The HTML report tests open the page in a real browser.
"$ROOT/scripts/ensure-debian-package.sh" chromium "command -v chromium" "for the HTML report tests"
# The conversion tests read every glTF output with readers we did not write.
"$ROOT/scripts/ensure-debian-package.sh" gltfpack "command -v gltfpack" "for the conversion tests"
"$ROOT/scripts/ensure-debian-package.sh" assimp-utils "command -v assimp" "for the conversion tests"
VENV="${BRENNOLEX_VENV:-$ROOT/.venv}"
cd "$ROOT"
echo "== test suite"
if [ $# -eq 0 ]; then set -- tests; fi
"$VENV/bin/python" -m pytest -p no:cacheprovider -q "$@"
if [ "${BRENNOLEX_SKIP_SANITIZE:-0}" != 1 ]; then
    "$ROOT/scripts/test-sanitize.sh" "$@"
fi
