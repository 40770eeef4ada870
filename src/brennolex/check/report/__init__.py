"""Report writers of ``brennolex check``. Each takes the finished results and
the effective configuration, nothing else, and returns the report as text.

:func:`render` picks a writer by format name (:func:`render_parts` gives its
text in pieces); :func:`brennolex.batch.outputs.write_atomic` puts a report
into a file without ever leaving a half-written one behind. A file's part of
the reports, made where it is checked and kept in the cache, is described in
:mod:`.pieces`.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    from ..config import CheckConfig
    from ..results import FileResult

__all__ = ["FORMATS", "file_pieces", "render", "render_parts"]

FORMATS = ("text", "json", "junit", "sarif")


def file_pieces(result: FileResult) -> tuple[int, str, str]:
    """A file's part of the reports, for ``FileResult.rendered``:
    ``(LAYOUT, its findings as the JSON report writes them, its lines of the
    text report without path or colour)`` (:mod:`.pieces`)."""
    from . import pieces
    from .json import findings_json_text
    from .text import findings_lines_text

    data = result.findings_data()
    return (pieces.LAYOUT, findings_json_text(data), findings_lines_text(data))


def render(fmt: str, results: Sequence[FileResult], config: CheckConfig, *, color: bool = False,
           width: int | None = None) -> str:
    """The report of ``results`` in format ``fmt`` ("text", "json", "junit" or "sarif").
    ``width``: the width of a text report's line (default 100 characters)."""
    return "".join(render_parts(fmt, results, config, color=color, width=width))


def render_parts(fmt: str, results: Sequence[FileResult], config: CheckConfig, *,
                 color: bool = False, width: int | None = None) -> list[str]:
    """:func:`render`'s report as pieces that concatenate to it. Written one
    by one (:func:`~brennolex.batch.outputs.write_atomic` takes them), a report of a large library is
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
