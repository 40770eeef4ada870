#!/usr/bin/env bash
# Set everything up, then run the main job: `brennolex check` on the built-in
# sample library (or on the paths and options given), printing its report.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
VENV="${BRENNOLEX_VENV:-$ROOT/.venv}"
status=0
"$VENV/bin/brennolex" check "$@" || status=$?
# The sample library holds its defects on purpose: findings (exit status 1)
# are the expected outcome there, not a failure of this script.
if [ $# -eq 0 ] && [ "$status" -eq 1 ]; then
    status=0
fi
exit "$status"
