"""The JSON report (schema ``brennolex-check/1``)."""

from __future__ import annotations

import json
import math
from json.encoder import encode_basestring_ascii as json_string

from ... import __version__
from ..._versions import UFBX_VERSION
from .pieces import stored_piece
from ..results import Summary

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Sequence

    from ..config import CheckConfig
    from ..results import FileResult

SCHEMA = "brennolex-check/1"
_float_text = float.__repr__

# Where a file's findings sit in the report: report -> "files" -> file -> "findings".
FINDINGS_NEWLINE = "\n      "


def findings_json_text(data: list[dict[str, Any]]) -> str:
    """Findings given as JSON data, as they read at their place in the report."""
    # A newline stands in JSON text only between its tokens: each one starts a line of the layout.
    return json.dumps(data, indent=2, allow_nan=False).replace("\n", FINDINGS_NEWLINE)


def findings_json(result: FileResult) -> str:
    """:func:`findings_json_text` of a result, spliced from its stored parts when it has them."""
    text = stored_piece(result, 1)
    return findings_json_text(result.findings_data()) if text is None else text


def measures_json(result: FileResult) -> str:
    """The result's measures as they read at their place in the report."""
    text = result.measures_data_text()
    return text if text == "[]" else findings_json_text(json.loads(text))


def report_data(results: Sequence[FileResult], config: CheckConfig) -> dict[str, Any]:
    """The report as JSON-ready data; files sorted by path."""
    ordered = sorted(results, key=lambda r: r.path)
    return {
        "schema": SCHEMA,
        "brennolex_version": __version__,
        "ufbx_version": UFBX_VERSION,
        "config": config.to_json(),
        "summary": Summary.of(ordered, config.fail_on).to_json(),
        "files": [r.to_json() for r in ordered],
    }


def render_json(results: Sequence[FileResult], config: CheckConfig) -> str:
    """The report as text: ``json.dumps(report_data(...), indent=2)`` and a
    newline, put together from each file's findings text as it stands."""
    # One join at the end: adding the findings texts to each other one by one
    # would copy the report over and over.
    return "".join(render_json_parts(results, config))


def render_json_parts(results: Sequence[FileResult], config: CheckConfig) -> list[str]:
    """:func:`render_json`'s text in pieces, for a writer that writes them
    one by one and so never holds the whole report a second time."""
    from .pieces import LAYOUT

    ordered = sorted(results, key=lambda r: r.path)
    head = json.dumps({
        "schema": SCHEMA,
        "brennolex_version": __version__,
        "ufbx_version": UFBX_VERSION,
        "config": config.to_json(),
        "summary": Summary.of(ordered, config.fail_on).to_json(),
    }, indent=2, allow_nan=False)
    parts = [head[:-2], ',\n  "files": [']   # head ends with the closing "\n}" of the report
    statuses: dict[str, str] = {}   # each status's JSON text, made once
    for r in ordered:
        status = statuses.get(r.status)
        if status is None:
            status = statuses[r.status] = json_string(r.status)
        seconds = r.seconds
        seconds_text = (_float_text(seconds) if type(seconds) is float and math.isfinite(seconds)
                        else json.dumps(seconds, allow_nan=False))
        cached = "true" if r.cached else "false"
        rendered = r.rendered   # stored_piece(r, 1), spelled out: it runs once per file
        findings = rendered[1] if rendered is not None and rendered[0] == LAYOUT else findings_json(r)
        # Three pieces a file: a writer pays for every piece it is given.
        parts += (f'\n    {{\n      "path": {json_string(r.path)},\n      "status": {status},\n'
                  f'      "seconds": {seconds_text},\n      "cached": {cached},\n      "findings": ',
                  findings, f',\n      "measures": {measures_json(r)}\n    }},')
    if ordered:
        parts[-1] = parts[-1][:-1] + "\n  ]\n}\n"   # the last file's closing brace without its comma
    else:
        parts.append("]\n}\n")
    return parts
