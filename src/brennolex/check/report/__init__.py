"""Report writers of ``brennolex check``. Each takes the finished results and
the effective configuration, nothing else, and returns the report as text.

:func:`render` picks a writer by format name; :func:`write_atomic` puts a
report into a file without ever leaving a half-written one behind.
"""

from __future__ import annotations

import os
import stat
import tempfile
from pathlib import Path
from typing import Sequence

from ..config import CheckConfig
from ..results import FileResult

__all__ = ["FORMATS", "render", "write_atomic"]

FORMATS = ("text", "json", "junit")


def render(fmt: str, results: Sequence[FileResult], config: CheckConfig, *, color: bool = False) -> str:
    """The report of ``results`` in format ``fmt`` ("text", "json" or "junit")."""
    if fmt == "text":
        from .text import render_text
        return render_text(results, config, color=color)
    if fmt == "json":
        from .json import render_json
        return render_json(results, config)
    if fmt == "junit":
        from .junit import render_junit
        return render_junit(results, config)
    raise ValueError(f"unknown report format {fmt!r} (expected one of {', '.join(FORMATS)})")


def write_atomic(path: str | os.PathLike, text: str) -> None:
    """Write ``text`` to the file ``path`` through a temporary file in the same
    folder and a rename, so the file is either the old one or the whole new
    one. A symbolic link is followed (the file it names is replaced, with its
    permissions); a path that is no regular file (``/dev/null``, a pipe) is
    written to directly, never replaced."""
    path = Path(path)
    if path.exists() and not path.is_file():
        with open(path, "w", encoding="utf-8", newline="\n") as fh:
            fh.write(text)
        return
    target = Path(os.path.realpath(path))
    if target.exists():
        mode = stat.S_IMODE(target.stat().st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as fh:
            fh.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
