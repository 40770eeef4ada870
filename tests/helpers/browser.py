"""Headless Chromium (Debian's package) for the tests that open pages in a real browser.

``scripts/test.sh`` installs it (``scripts/ensure-debian-package.sh chromium ...``). Outside CI a
missing browser skips those tests; in CI it fails them.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

_TIMEOUT = 120


def chromium() -> str:
    """The chromium command, or skip (fail in CI) when it is not installed."""
    exe = shutil.which("chromium")
    if exe is None:
        message = "chromium is not installed (scripts/test.sh installs it: apt-get install chromium)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return exe


def _run(args: list[str], profile: Path) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH")}
    # No network access is needed: the page must work from disk alone, so
    # proxy everything into nowhere to be sure it does.
    cmd = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
           "--disable-component-update", "--disable-sync",
           "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
           f"--user-data-dir={profile}", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=_TIMEOUT, env=env,
                          stdin=subprocess.DEVNULL)


def dump_dom(page: Path, fragment: str = "", width: int = 1280, height: int = 900) -> str:
    """The page's DOM after its scripts ran, as serialised by Chromium, in a window of that size."""
    url = Path(page).resolve().as_uri() + (f"#{fragment}" if fragment else "")
    with tempfile.TemporaryDirectory(prefix="chromium-profile-") as profile:
        done = _run([f"--window-size={width},{height}", "--virtual-time-budget=5000", "--dump-dom", url],
                    Path(profile))
    assert done.returncode == 0 and done.stdout.strip(), (
        f"chromium --dump-dom failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


def screenshot(page: Path, out: Path, width: int = 1200, height: int = 900) -> Path:
    """A PNG screenshot of the page's first screen."""
    url = Path(page).resolve().as_uri()
    with tempfile.TemporaryDirectory(prefix="chromium-profile-") as profile:
        done = _run([f"--window-size={width},{height}", "--hide-scrollbars",
                     f"--screenshot={out}", url], Path(profile))
    assert done.returncode == 0 and Path(out).is_file(), (
        f"chromium --screenshot failed ({done.returncode}): {done.stderr[-2000:]}")
    return Path(out)
