"""Output files written together or not at all.

A conversion may write several files (``.gltf``, its ``.bin``, its images).
Each goes to a temporary file in its own folder; only when every one is
complete are they renamed into place, so a failed conversion leaves no new
file behind and never a partial one.
"""

from __future__ import annotations

import os
import tempfile
from typing import BinaryIO


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


class AtomicFiles:
    """``with AtomicFiles() as files: with files.open(path) as fh: ...``: the
    files appear when the outer block ends without an exception."""

    def __init__(self) -> None:
        self._pending: list[tuple[str, str]] = []   # (temporary, final)

    def open(self, path: str) -> BinaryIO:
        return open(self.reserve(path), "wb")

    def reserve(self, path: str, suffix: str = ".tmp") -> str:
        """The temporary path that becomes ``path``, for a library that writes
        the file itself (``suffix`` keeps the extension it picks a format by)."""
        target = os.path.realpath(path)
        folder, name = os.path.split(target)
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=suffix, dir=folder)
        os.close(fd)
        self._pending.append((tmp, target))
        return tmp

    def __enter__(self) -> "AtomicFiles":
        return self

    def __exit__(self, kind, value, tb) -> None:
        if kind is None:
            try:
                mode = _new_file_mode()
                for tmp, _ in self._pending:
                    os.chmod(tmp, mode)
                for tmp, target in self._pending:
                    os.replace(tmp, target)
                self._pending.clear()
                return
            except BaseException:
                self._discard()
                raise
        self._discard()

    def _discard(self) -> None:
        for tmp, _ in self._pending:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        self._pending.clear()
