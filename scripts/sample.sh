#!/usr/bin/env bash
# Set everything up, then run the main job on the built-in sample scene.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
VENV="${BRENNOLEX_VENV:-$ROOT/.venv}"
exec "$VENV/bin/brennolex" inspect "$@"
