#!/usr/bin/env bash
# Build the extension with AddressSanitizer + UndefinedBehaviorSanitizer and
# run the test suite against it. Expects scripts/setup.sh to have run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${BRENNOLEX_VENV:-$ROOT/.venv}"
BUILD="$ROOT/build/sanitize"
export PATH="$VENV/bin:$PATH"

echo "== sanitizer build ($BUILD)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRENNOLEX_SANITIZE=ON -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$BUILD"

LIBASAN="$(gcc -print-file-name=libasan.so)"
LIBUBSAN="$(gcc -print-file-name=libubsan.so)"
export LD_PRELOAD="$LIBASAN $LIBUBSAN"
# CPython itself keeps memory until exit; leaks are checked by the dedicated
# leak test, which turns detection on in its own child process.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:strict_init_order=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export BRENNOLEX_SANITIZED=1
export PYTHONPATH="$BUILD:$ROOT/src"
echo "== test suite under sanitizers"
cd "$ROOT"
if [ $# -eq 0 ]; then set -- tests; fi
exec "$VENV/bin/python" -m pytest -p no:cacheprovider -q "$@"
