"""Running `brennolex check` in a child process, for the check tests."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import REPO_ROOT


def cli_env(**extra: str) -> dict:
    env = os.environ.copy()
    src = str(REPO_ROOT / "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (src, env.get("PYTHONPATH", "")) if p)
    env.pop("NO_COLOR", None)
    env.update(extra)
    return env


def run_check(*args, cwd=None, env=None, timeout=120) -> subprocess.CompletedProcess:
    """`python -m brennolex check ARGS` with the sources of this checkout."""
    return subprocess.run([sys.executable, "-m", "brennolex", "check", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, env=env or cli_env(), timeout=timeout)
