"""The JSON report (schema ``brennolex-check/1``)."""

from __future__ import annotations

import json
from typing import Any, Sequence

import _brennolex_native as native

from ... import __version__
from ..config import CheckConfig
from ..results import FileResult, Summary

SCHEMA = "brennolex-check/1"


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
    return json.dumps(report_data(results, config), indent=2, allow_nan=False) + "\n"
