"""Report writers of ``brennolex check``. Each takes the finished results and
the effective configuration, nothing else, and returns the report as text.

:func:`render` picks a writer by format name (:func:`render_parts` gives its
text in pieces); :func:`write_atomic` puts a report into a file without ever
leaving a half-written one behind.
"""

from __future__ import annotations

import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    from ..config import CheckConfig
    from ..results import FileResult

__all__ = ["FORMATS", "LAYOUT", "file_pieces", "render", "render_parts", "stored_piece", "write_atomic",
           "write_pieces"]

FORMATS = ("text", "json", "junit", "sarif")

# The number of the layout of a file's report parts (:func:`file_pieces`).
# They are made once, where the file is checked, kept in the result cache
# and spliced into later reports as they stand; a part of another layout is
# never spliced. Raise the number with any change to what
# ``findings_json_text`` or ``findings_lines_text`` write.
LAYOUT = 2


def file_pieces(result: FileResult) -> tuple[int, str, str]:
    """A file's part of the reports, for ``FileResult.rendered``:
    ``(LAYOUT, its findings as the JSON report writes them, its lines of the
    text report without path or colour)``."""
    from .json import findings_json_text
    from .text import findings_lines_text

    data = result.findings_data()
    return (LAYOUT, findings_json_text(data), findings_lines_text(data))


def stored_piece(result: FileResult, k: int) -> str | None:
    """Part ``k`` (1: JSON, 2: text) of the result's report parts when they
    are of this layout, else None."""
    rendered = result.rendered
    if rendered is not None and rendered[0] == LAYOUT:
        return rendered[k]
    return None


def render(fmt: str, results: Sequence[FileResult], config: CheckConfig, *, color: bool = False,
           width: int | None = None) -> str:
    """The report of ``results`` in format ``fmt`` ("text", "json", "junit" or "sarif").
    ``width``: the width of a text report's line (default 100 characters)."""
    return "".join(render_parts(fmt, results, config, color=color, width=width))


def render_parts(fmt: str, results: Sequence[FileResult], config: CheckConfig, *,
                 color: bool = False, width: int | None = None) -> list[str]:
    """:func:`render`'s report as pieces that concatenate to it. Written one
    by one (:func:`write_atomic` takes them), a report of a large library is
    never held twice, as text and again as the bytes of one write."""
    if fmt == "text":
        from .text import DEFAULT_WIDTH, render_text_parts
        return render_text_parts(results, config, color=color, width=width or DEFAULT_WIDTH)
    if fmt == "json":
        from .json import render_json_parts
        return render_json_parts(results, config)
    if fmt == "junit":
        from .junit import render_junit
        return [render_junit(results, config)]
    if fmt == "sarif":
        from .sarif import render_sarif
        return [render_sarif(results, config)]
    raise ValueError(f"unknown report format {fmt!r} (expected one of {', '.join(FORMATS)})")


def write_atomic(path: str | os.PathLike, text: str | Sequence[str]) -> None:
    """Write ``text`` (a str, or pieces of one) to the file ``path`` through a temporary file in the same
    folder and a rename, so the file is either the old one or the whole new
    one. A symbolic link is followed (the file it names is replaced, with its
    permissions); a path that is no regular file (``/dev/null``, a pipe) is
    written to directly, never replaced."""
    path = os.fspath(path)
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "w", encoding="utf-8", newline="\n") as fh:
            write_pieces(fh, text)
        return
    target = os.path.realpath(path)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    import tempfile  # here: a report to stdout or a device needs none of it

    folder, name = os.path.split(target)
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as fh:
            write_pieces(fh, text)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_pieces(out, text: str | Sequence[str]) -> None:
    """Write ``text`` (a str, or pieces of one) to the text stream ``out``.
    The stream's buffer gathers the pieces into writes of a few kilobytes."""
    if isinstance(text, str):
        out.write(text)
    else:
        out.writelines(text)
