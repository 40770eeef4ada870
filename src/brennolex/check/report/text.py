"""The text report: one line per finding, grouped by file, then a summary line.

A file's findings are written where the file is checked (and stored in the
result cache) as *stored lines*: ``severity rule [node, UV set]: message``,
then, for a finding with elements, a tab, the element kind and the first
elements, each after a tab (and a last ``...`` when there are more). The
report turns them into the lines it shows: the file's path in front
(relative to the current folder when the file lies below it) and the element
list cut at the width of a line.
"""

from __future__ import annotations

import os

from .pieces import stored_piece
from ..results import Summary

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    from ..config import CheckConfig
    from ..results import FileResult, Finding

_COLORS = {"error": "\033[31;1m", "warning": "\033[33m", "info": "\033[36m"}
_BOLD = "\033[1m"
_RESET = "\033[0m"
#: Width of a report line when the report does not go to a terminal.
DEFAULT_WIDTH = 100
#: Elements a stored line keeps; a line never shows more.
STORED_ELEMENTS = 40
_SINGULAR = {"vertices": "vertex", "faces": "face", "edges": "edge", "elements": "element"}


def _plural(n: int, word: str, words: str | None = None) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {words or word + 's'}"


def stored_finding_line(f: Finding | dict) -> str:
    """One finding (a :class:`Finding` or its JSON data) as a stored line."""
    if not isinstance(f, dict):
        f = f.to_json()
    where = []
    if f["node"] is not None:
        where.append(repr(f["node"]))
    uv_set = f.get("uv_set")
    if uv_set is not None:
        where.append(f"uv {uv_set!r}")
    place = f" [{', '.join(where)}]" if where else ""
    # one line per finding, whatever the message holds (the JSON report keeps it as it is);
    # a tab is the stored line's own separator
    message = f["message"].replace("\r", " ").replace("\n", " ").replace("\t", " ")
    line = f"{f['severity']} {f['rule']}{place}: {message}"
    for kind, items in f["elements"].items():
        shown = [str(list(e)) if isinstance(e, (list, tuple)) else str(e) for e in items[:STORED_ELEMENTS]]
        more = ["..."] if f["count"] > len(shown) else []
        line += "\t" + "\t".join([kind, *shown, *more])
        break
    return line


def findings_lines_text(data: list[dict]) -> str:
    """The stored lines of findings given as JSON data, joined by newlines ("" for none)."""
    return "\n".join([stored_finding_line(f) for f in data])


def findings_lines(result: FileResult) -> str:
    """:func:`findings_lines_text` of a result, spliced from its stored parts when it has them."""
    text = stored_piece(result, 2)
    return findings_lines_text(result.findings_data()) if text is None else text


def _elements_text(stored: str, room: int | None) -> str:
    """`` (faces 1, 2, ...)`` from the stored element part (kind, items, maybe
    "..."), with as many items as fit in ``room`` characters (at least one)."""
    items = stored.split("\t")
    kind = items[0]
    more = items[-1] == "..."
    items = items[1:-1] if more else items[1:]
    if room is not None:
        # " (kind " + the items joined by ", " + ", ..." when cut or when there are more + ")"
        def length(n: int) -> int:
            cut = more or n < len(items)
            return len(kind) + 4 + sum(map(len, items[:n])) + 2 * (n - 1) + (5 if cut else 0)
        n = len(items)
        while n > 1 and length(n) > room:
            n -= 1
        if n < len(items):
            items, more = items[:n], True
    if len(items) == 1 and not more:
        kind = _SINGULAR.get(kind, kind)
    return f" ({kind} {', '.join(items)}{', ...' if more else ''})"


def shown_line(stored: str, room: int | None = None, *, color: bool = False) -> str:
    """The line the report shows for a stored line, its element list cut to
    fit in ``room`` characters (None: every stored element)."""
    head, tab, elements = stored.partition("\t")
    text = _elements_text(elements, None if room is None else room - len(head)) if tab else ""
    if color:
        severity, _, rest = head.partition(" ")
        head = f"{_COLORS[severity]}{severity}{_RESET} {rest}"
    return head + text


def finding_line(f: Finding | dict, *, color: bool = False) -> str:
    """``severity rule [node, UV set]: message (first elements)`` for one
    finding, given as a :class:`Finding` or as its JSON data."""
    return shown_line(stored_finding_line(f), color=color)


def shown_path(path: str, folder: str | None = None) -> str:
    """``path`` relative to ``folder`` (default: the current folder) when it lies below it, else as given."""
    if folder is None:
        try:
            folder = os.getcwd()
        except OSError:
            return path
    prefix = folder if folder.endswith(os.sep) else folder + os.sep
    return path[len(prefix):] if path.startswith(prefix) else path


def summary_line(s: Summary, fail_on: str) -> str:
    """``3 files checked, 1 failed at error or above: 1 error, 2 warnings, 0 infos``."""
    failed = "" if fail_on == "never" else f", {s.files_failed} failed at {fail_on} or above"
    return (f"{_plural(s.files, 'file')} checked{failed}: {_plural(s.errors, 'error')}, "
            f"{_plural(s.warnings, 'warning')}, {_plural(s.infos, 'info')}")


def render_text(results: Sequence[FileResult], config: CheckConfig, *, color: bool = False,
                width: int = DEFAULT_WIDTH) -> str:
    return "".join(render_text_parts(results, config, color=color, width=width))


def render_text_parts(results: Sequence[FileResult], config: CheckConfig, *, color: bool = False,
                      width: int = DEFAULT_WIDTH) -> list[str]:
    """:func:`render_text`'s text in pieces (see ``report.render_parts``).
    Element lists are cut so that a line fits in ``width`` characters."""
    lines = []   # each with its newline
    ordered = sorted(results, key=lambda r: r.path)
    try:
        folder: str | None = os.getcwd()
    except OSError:
        folder = None
    for r in ordered:
        if not any(r.counts):
            continue
        path = r.path if folder is None else shown_path(r.path, folder)
        room = width - len(path) - 2
        shown = f"{_BOLD}{path}{_RESET}: " if color else f"{path}: "
        lines += [f"{shown}{shown_line(line, room, color=color)}\n" for line in findings_lines(r).split("\n")]
    lines.append(summary_line(Summary.of(ordered, config.fail_on), config.fail_on) + "\n")
    return lines
