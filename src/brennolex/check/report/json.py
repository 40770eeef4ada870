"""The JSON report (schema ``brennolex-check/1``)."""

from __future__ import annotations

import math
from json.encoder import encode_basestring_ascii as _escape
from typing import Any, Sequence

import _brennolex_native as native

from ... import __version__
from ..config import CheckConfig
from ..jsontext import dumps_at, dumps_indented
from ..results import FileResult, Summary

SCHEMA = "brennolex-check/1"
_float_text = float.__repr__


def report_data(results: Sequence[FileResult], config: CheckConfig) -> dict[str, Any]:
    """The report as JSON-ready data; files sorted by path."""
    ordered = sorted(results, key=lambda r: r.path)
    return {
        "schema": SCHEMA,
        "brennolex_version": __version__,
        "ufbx_version": native.ufbx_version(),
        "config": config.to_json(),
        "summary": Summary.of(ordered, config.fail_on).to_json(),
        "files": [r.to_json() for r in ordered],
    }


def render_json(results: Sequence[FileResult], config: CheckConfig) -> str:
    """The report as text: ``json.dumps(report_data(...), indent=2)`` and a
    newline, put together from each file's findings text as it stands."""
    ordered = sorted(results, key=lambda r: r.path)
    head = dumps_indented({
        "schema": SCHEMA,
        "brennolex_version": __version__,
        "ufbx_version": native.ufbx_version(),
        "config": config.to_json(),
        "summary": Summary.of(ordered, config.fail_on).to_json(),
    })
    files = ",".join([
        '\n    {\n      "path": ' + _escape(r.path)
        + ',\n      "status": ' + _escape(r.status)
        + ',\n      "seconds": ' + (_float_text(r.seconds) if type(r.seconds) is float and math.isfinite(r.seconds)
                                   else dumps_at(r.seconds, "\n"))
        + ',\n      "cached": ' + ("true" if r.cached else "false")
        + ',\n      "findings": ' + r.findings_json + "\n    }"
        for r in ordered])
    files = "[" + files + "\n  ]" if ordered else "[]"
    # head ends with the closing "\n}" of the report
    return head[:-2] + ',\n  "files": ' + files + "\n}\n"
