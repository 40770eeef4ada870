"""The text report: one line per finding, grouped by file, then a summary line."""

from __future__ import annotations

from . import stored_piece
from ..results import Summary

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    from ..config import CheckConfig
    from ..results import FileResult, Finding

_COLORS = {"error": "\033[31;1m", "warning": "\033[33m", "info": "\033[36m"}
_BOLD = "\033[1m"
_RESET = "\033[0m"
SHOWN_ELEMENTS = 8


def _elements_text(f: dict) -> str:
    for kind, items in f["elements"].items():
        shown = ", ".join(str(list(e)) if isinstance(e, (list, tuple)) else str(e) for e in items[:SHOWN_ELEMENTS])
        more = ", ..." if f["count"] > min(len(items), SHOWN_ELEMENTS) else ""
        return f" ({kind} {shown}{more})"
    return ""


def finding_line(f: Finding | dict, *, color: bool = False) -> str:
    """``severity rule [node, UV set]: message (first elements)`` for one
    finding, given as a :class:`Finding` or as its JSON data."""
    if not isinstance(f, dict):
        f = f.to_json()
    where = []
    if f["node"] is not None:
        where.append(repr(f["node"]))
    uv_set = f.get("uv_set")
    if uv_set is not None:
        where.append(f"uv {uv_set!r}")
    place = f" [{', '.join(where)}]" if where else ""
    sev = f["severity"]
    if color:
        sev = f"{_COLORS[sev]}{sev}{_RESET}"
    # one line per finding, whatever the message holds (the JSON report keeps it as it is)
    message = f["message"].replace("\r", " ").replace("\n", " ")
    return f"{sev} {f['rule']}{place}: {message}{_elements_text(f)}"


def findings_lines_text(data: list[dict]) -> str:
    """The lines of findings given as JSON data, without the file's path or
    colour, joined by newlines ("" for none)."""
    return "\n".join([finding_line(f) for f in data])


def findings_lines(result: FileResult) -> str:
    """:func:`findings_lines_text` of a result, spliced from its stored parts when it has them."""
    text = stored_piece(result, 2)
    return findings_lines_text(result.findings_data()) if text is None else text


def render_text(results: Sequence[FileResult], config: CheckConfig, *, color: bool = False) -> str:
    return "".join(render_text_parts(results, config, color=color))


def render_text_parts(results: Sequence[FileResult], config: CheckConfig, *, color: bool = False) -> list[str]:
    """:func:`render_text`'s text in pieces (see ``report.render_parts``)."""
    lines = []   # each with its newline
    ordered = sorted(results, key=lambda r: r.path)
    for r in ordered:
        if not any(r.counts):
            continue
        if color:
            path = f"{_BOLD}{r.path}{_RESET}: "
            for line in findings_lines(r).split("\n"):
                severity, _, rest = line.partition(" ")
                lines.append(f"{path}{_COLORS[severity]}{severity}{_RESET} {rest}\n")
        else:
            path = f"{r.path}: "
            lines += [f"{path}{line}\n" for line in findings_lines(r).split("\n")]
    s = Summary.of(ordered, config.fail_on)
    files = "1 file" if s.files == 1 else f"{s.files} files"
    failed = "" if config.fail_on == "never" else f", {s.files_failed} failed at {config.fail_on} or above"
    lines.append(f"{files} checked{failed}: {s.errors} errors, {s.warnings} warnings, {s.infos} infos\n")
    return lines
