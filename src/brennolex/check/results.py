"""Plain-data results of a check: findings, file results and a whole run.

Everything here is made of str, int, float, list and dict, so a result
crosses process (and network) boundaries unchanged and can be stored and read
back: ``FileResult.from_json(r.to_json()) == r``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterable

if TYPE_CHECKING:
    from .pictures import FilePictures

__all__ = [
    "SEVERITIES",
    "SEVERITY_RANK",
    "STATUSES",
    "Finding",
    "FileResult",
    "Summary",
    "severity_at_least",
]

# Most severe first; "never" as a --fail-on threshold fails on nothing.
SEVERITIES = ("error", "warning", "info")
SEVERITY_RANK = {"error": 3, "warning": 2, "info": 1, "never": 4}
STATUSES = ("ok", "load-error", "crash", "timeout")
ELEMENT_KINDS = ("vertices", "faces", "edges")


def severity_at_least(severity: str, threshold: str) -> bool:
    """True when a finding of ``severity`` reaches the ``threshold``
    (``"error"``, ``"warning"``, ``"info"`` or ``"never"``)."""
    return SEVERITY_RANK[severity] >= SEVERITY_RANK[threshold]


@dataclass
class Finding:
    """One rule's verdict on one file, node or mesh.

    ``node``/``node_id`` are None for findings about the whole file;
    ``uv_set`` is set on UV rules only ("" for an unnamed set). ``count`` is
    the full number of elements at fault (1 for a finding without elements);
    ``elements`` maps one element kind ("vertices", "faces" or "edges") to the
    first of them, cut at the run's ``max_elements``. Edges are ``[a, b]``
    vertex pairs with a <= b.
    """

    rule: str
    severity: str
    message: str
    node: str | None = None
    node_id: int | None = None
    uv_set: str | None = None
    count: int = 1
    elements: dict[str, list] = field(default_factory=dict)

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "rule": self.rule,
            "severity": self.severity,
            "node": self.node,
            "node_id": self.node_id,
        }
        if self.uv_set is not None:
            out["uv_set"] = self.uv_set
        out["message"] = self.message
        out["count"] = self.count
        out["elements"] = {k: [list(e) if isinstance(e, (list, tuple)) else e for e in v]
                           for k, v in self.elements.items()}
        return out

    @classmethod
    def from_json(cls, d: dict[str, Any]) -> "Finding":
        return cls(
            rule=d["rule"],
            severity=d["severity"],
            message=d["message"],
            node=d.get("node"),
            node_id=d.get("node_id"),
            uv_set=d.get("uv_set"),
            count=int(d.get("count", 1)),
            elements={k: [list(e) if isinstance(e, (list, tuple)) else e for e in v]
                      for k, v in d.get("elements", {}).items()},
        )


@dataclass
class FileResult:
    """The outcome of checking one file.

    ``status`` is ``"ok"`` (the file loaded and every rule ran),
    ``"load-error"``, ``"crash"`` (the worker died) or ``"timeout"``;
    ``seconds`` is the wall time spent on the file in its worker. ``cached``
    is True for a result taken from the result cache (its ``seconds`` are
    those of the run that stored it).
    """

    path: str
    status: str = "ok"
    seconds: float = 0.0
    findings: list[Finding] = field(default_factory=list)
    cached: bool = False
    # Pictures for the HTML report, when the run asked for them; never part of the JSON.
    pictures: "FilePictures | None" = field(default=None, compare=False, repr=False)

    def to_json(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "status": self.status,
            "seconds": self.seconds,
            "cached": self.cached,
            "findings": [f.to_json() for f in self.findings],
        }

    @classmethod
    def from_json(cls, d: dict[str, Any]) -> "FileResult":
        return cls(
            path=d["path"],
            status=d["status"],
            seconds=float(d.get("seconds", 0.0)),
            findings=[Finding.from_json(f) for f in d.get("findings", [])],
            cached=bool(d.get("cached", False)),
        )

    def failed(self, fail_on: str) -> bool:
        """True when some finding reaches ``fail_on``."""
        return any(severity_at_least(f.severity, fail_on) for f in self.findings)


@dataclass
class Summary:
    files: int = 0
    files_failed: int = 0
    errors: int = 0
    warnings: int = 0
    infos: int = 0

    @classmethod
    def of(cls, results: Iterable[FileResult], fail_on: str) -> "Summary":
        s = cls()
        for r in results:
            s.files += 1
            if r.failed(fail_on):
                s.files_failed += 1
            for f in r.findings:
                if f.severity == "error":
                    s.errors += 1
                elif f.severity == "warning":
                    s.warnings += 1
                else:
                    s.infos += 1
        return s

    def to_json(self) -> dict[str, int]:
        return {"files": self.files, "files_failed": self.files_failed, "errors": self.errors,
                "warnings": self.warnings, "infos": self.infos}
