"""The SARIF 2.1.0 report, for code-scanning dashboards.

One run: the tool (name, version, the rules of the registry with their
descriptions and default levels) and one result per finding, with the rule,
its level (``info`` is SARIF's ``note``), the message and the file's path as
a URI relative to ``SRCROOT``: the repository holding the current folder, or
the current folder itself outside a repository. A file outside it is named
by an absolute ``file:`` URI. The node, node id, UV set, count and elements
of a finding go in the result's ``properties``; so does the status of a file
that did not load, crashed its worker, timed out or passed the memory cap
(whose findings are results of their own rules).
"""

from __future__ import annotations

import json
import os
from urllib.parse import quote

from ... import __version__
from ..rules import RULES

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Sequence

    from ..config import CheckConfig
    from ..results import FileResult

__all__ = ["SARIF_SCHEMA", "render_sarif", "sarif_data", "source_root"]

SARIF_SCHEMA = "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json"
SARIF_VERSION = "2.1.0"
ROOT_ID = "SRCROOT"
TOOL_NAME = "brennolex"
_LEVELS = {"error": "error", "warning": "warning", "info": "note"}


def source_root(start: str | None = None) -> str:
    """The folder the report's paths count from: the nearest folder at or
    above ``start`` (default: the current folder) that holds ``.git``, else
    ``start`` itself."""
    start = os.path.abspath(start or os.getcwd())
    folder = start
    while True:
        if os.path.exists(os.path.join(folder, ".git")):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return start
        folder = parent


def _folder_uri(folder: str) -> str:
    path = os.path.abspath(folder).replace(os.sep, "/")
    if not path.startswith("/"):   # a drive letter
        path = "/" + path
    return "file://" + quote(path.rstrip("/") + "/", errors="surrogateescape")


def _location(path: str, root: str) -> dict[str, Any]:
    full = os.path.abspath(path)
    rel = os.path.relpath(full, root) if os.path.splitdrive(full)[0] == os.path.splitdrive(root)[0] else None
    if rel is None or rel == os.pardir or rel.startswith(os.pardir + os.sep):
        uri = {"uri": _folder_uri(os.path.dirname(full)) + quote(os.path.basename(full), errors="surrogateescape")}
    else:
        uri = {"uri": quote(rel.replace(os.sep, "/"), errors="surrogateescape"), "uriBaseId": ROOT_ID}
    return {"physicalLocation": {"artifactLocation": uri}}


def _information_uri() -> str | None:
    """The project's home page, as its package declares it (None when it declares none)."""
    try:
        from importlib.metadata import PackageNotFoundError, metadata
    except ImportError:  # pragma: no cover
        return None
    try:
        meta = metadata(TOOL_NAME)
    except PackageNotFoundError:
        return None
    for entry in meta.get_all("Project-URL") or ():
        label, _, url = entry.partition(",")
        if label.strip().lower() in ("homepage", "home", "repository", "source") and url.strip():
            return url.strip()
    return meta.get("Home-page") or None


def _driver() -> dict[str, Any]:
    driver: dict[str, Any] = {"name": TOOL_NAME, "version": __version__, "semanticVersion": __version__}
    uri = _information_uri()
    if uri:
        driver["informationUri"] = uri
    driver["rules"] = [{
        "id": r.id,
        "shortDescription": {"text": r.description},
        "defaultConfiguration": {"level": _LEVELS[r.severity]},
        "properties": {"scope": r.scope, **({"elements": r.elements} if r.elements else {})},
    } for r in RULES.values()]
    return driver


def sarif_data(results: Sequence[FileResult], config: CheckConfig, *, root: str | None = None) -> dict[str, Any]:
    """The report as JSON-ready data; files sorted by path, their findings
    in the order found. ``root`` is the folder paths count from (default:
    :func:`source_root`)."""
    root = os.path.abspath(root) if root is not None else source_root()
    index = {rule_id: i for i, rule_id in enumerate(RULES)}
    out: list[dict[str, Any]] = []
    for r in sorted(results, key=lambda r: r.path):
        location = _location(r.path, root)
        for f in r.findings_data():
            props: dict[str, Any] = {}
            for key in ("node", "node_id", "uv_set"):
                if f.get(key) is not None:
                    props[key] = f[key]
            props["count"] = f["count"]
            if f["elements"]:
                props["elements"] = f["elements"]
            if r.status != "ok":
                props["status"] = r.status
            result: dict[str, Any] = {
                "ruleId": f["rule"],
                "level": _LEVELS[f["severity"]],
                "message": {"text": f["message"]},
                "locations": [location],
                "properties": props,
            }
            if f["rule"] in index:
                result["ruleIndex"] = index[f["rule"]]
            out.append(result)
    return {
        "$schema": SARIF_SCHEMA,
        "version": SARIF_VERSION,
        "runs": [{
            "tool": {"driver": _driver()},
            "originalUriBaseIds": {ROOT_ID: {"uri": _folder_uri(root)}},
            "columnKind": "unicodeCodePoints",
            "results": out,
        }],
    }


def render_sarif(results: Sequence[FileResult], config: CheckConfig) -> str:
    """The report as text: JSON indented by two spaces, ASCII only (a name
    that is no UTF-8 keeps its bytes as escapes), and a newline."""
    return json.dumps(sarif_data(results, config), indent=2) + "\n"
