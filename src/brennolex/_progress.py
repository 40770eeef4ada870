"""A small progress bar on a terminal stream: done of total, rate, time left."""

from __future__ import annotations

import shutil
import time
from typing import TextIO


def _clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


class ProgressBar:
    """``[#####-----] 120/400 files  35.2/s  0:08 left`` redrawn in place at most 10 times a second."""

    def __init__(self, total: int, stream: TextIO, unit: str = "files") -> None:
        self.total = total
        self.stream = stream
        self.unit = unit
        self.start = time.monotonic()
        self._last = 0.0
        self._shown = False

    def update(self, done: int) -> None:
        now = time.monotonic()
        if done < self.total and now - self._last < 0.1:
            return
        self._last = now
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        left = _clock((self.total - done) / rate) if rate > 0 and done else "?"
        text = f" {done}/{self.total} {self.unit}  {rate:.1f}/s  {left} left"
        width = max(10, min(40, shutil.get_terminal_size((80, 20)).columns - len(text) - 3))
        filled = width * done // self.total if self.total else width
        self.stream.write(f"\r[{'#' * filled}{'-' * (width - filled)}]{text}\033[K")
        self.stream.flush()
        self._shown = True

    def close(self) -> None:
        if self._shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self._shown = False
