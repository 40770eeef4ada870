"""Plain-data results of a check: findings, file results and a whole run.

Everything here is made of str, int, float, list and dict, so a result
crosses process (and network) boundaries unchanged and can be stored and read
back: ``FileResult.from_json(r.to_json()) == r``.
"""

from __future__ import annotations

from .records import Record

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Iterable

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
STATUSES = ("ok", "load-error", "crash", "timeout", "memory-limit")
ELEMENT_KINDS = ("vertices", "faces", "edges")


def severity_at_least(severity: str, threshold: str) -> bool:
    """True when a finding of ``severity`` reaches the ``threshold``
    (``"error"``, ``"warning"``, ``"info"`` or ``"never"``)."""
    return SEVERITY_RANK[severity] >= SEVERITY_RANK[threshold]


class Finding(Record):
    """One rule's verdict on one file, node or mesh.

    ``node``/``node_id`` are None for findings about the whole file;
    ``uv_set`` is set on UV rules only ("" for an unnamed set). ``count`` is
    the full number of elements at fault (1 for a finding without elements);
    ``elements`` maps one element kind ("vertices", "faces" or "edges") to the
    first of them, cut at the run's ``max_elements``. Edges are ``[a, b]``
    vertex pairs with a <= b.
    """

    __slots__ = _fields = ("rule", "severity", "message", "node", "node_id", "uv_set", "count", "elements")

    def __init__(self, rule: str, severity: str, message: str, node: str | None = None,
                 node_id: int | None = None, uv_set: str | None = None, count: int = 1,
                 elements: dict[str, list] | None = None) -> None:
        self.rule = rule
        self.severity = severity
        self.message = message
        self.node = node
        self.node_id = node_id
        self.uv_set = uv_set
        self.count = count
        self.elements = {} if elements is None else elements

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


_new_object = object.__new__


class FileResult:
    """The outcome of checking one file.

    ``status`` is ``"ok"`` (the file loaded and every rule ran),
    ``"load-error"``, ``"crash"`` (the worker died), ``"timeout"`` or
    ``"memory-limit"`` (checking it needs more memory than a worker may take);
    ``seconds`` is the wall time spent on the file in its worker. ``cached``
    is True for a result taken from the result cache (its ``seconds`` are
    those of the run that stored it).

    A result that comes from a worker or from the cache holds its findings
    as JSON data in text (:meth:`findings_data_text`) and their counts by
    severity; the :class:`Finding` objects are made from that text only when
    ``findings`` is first read. ``rendered`` is None or the file's part of
    the reports, ``(layout, json_text, text_lines)``, as the report writers
    made it for their layout number ``layout`` (see
    :func:`brennolex.check.report.file_pieces`): a writer splices it in when
    the number is its own and writes the part anew otherwise.

    ``measures`` are the values measured on the file whatever the rules
    decide, one dict each (today the texel density of every textured mesh:
    ``node``, ``node_id``, ``uv_set``, ``texture``, ``texels_per_meter``).
    """

    __slots__ = ("path", "status", "seconds", "cached", "pictures", "rendered", "depends", "_findings", "_data",
                 "_counts", "_measures", "_measures_text")

    def __init__(self, path: str, status: str = "ok", seconds: float = 0.0,
                 findings: list[Finding] | None = None, cached: bool = False,
                 pictures: "FilePictures | None" = None, measures: list[dict[str, Any]] | None = None) -> None:
        self.path = path
        self.status = status
        self.seconds = seconds
        self.cached = cached
        # Pictures for the HTML report, when the run asked for them; never part of the JSON.
        self.pictures = pictures
        self.rendered: tuple[int, str, str] | None = None
        # Files besides the scene whose state decided the findings (its
        # textures, and where they were looked for): ``(path, size, mtime_ns)``,
        # size -1 for a path where nothing was found.
        self.depends: tuple[tuple[str, int, int], ...] = ()
        self._findings: list[Finding] | None = [] if findings is None else findings
        self._data: str | None = None
        self._counts: tuple[int, int, int] | None = None
        self._measures: list[dict[str, Any]] | None = [] if measures is None else measures
        self._measures_text: str | None = None

    # ---------------------------------------------------------------- measures
    @property
    def measures(self) -> list[dict[str, Any]]:
        if self._measures is None:
            import json
            self._measures = json.loads(self._measures_text)
        self._measures_text = None
        return self._measures

    @measures.setter
    def measures(self, value: list[dict[str, Any]]) -> None:
        self._measures = value
        self._measures_text = None

    def measures_data_text(self) -> str:
        """:attr:`measures` as compact JSON text. Raises ValueError for
        measures that are no JSON data."""
        if self._measures_text is None:
            if not self._measures:
                return "[]"
            import json
            try:
                self._measures_text = json.dumps(self._measures, separators=(",", ":"), allow_nan=False)
            except TypeError as exc:
                raise ValueError(str(exc)) from None
        return self._measures_text

    # ---------------------------------------------------------------- findings
    @property
    def findings(self) -> list[Finding]:
        if self._findings is None:
            import json
            self._findings = [Finding.from_json(f) for f in json.loads(self._data)]
        # The list may change from here on: its text, counts and report parts are made again when asked for.
        self._data = self._counts = self.rendered = None
        return self._findings

    @findings.setter
    def findings(self, value: list[Finding]) -> None:
        self._findings = value
        self._data = self._counts = self.rendered = None

    def findings_data(self) -> list[dict[str, Any]]:
        """The findings as JSON data (what :meth:`Finding.to_json` gives),
        read straight from their text when the result holds it."""
        if self._findings is None:
            import json
            return json.loads(self._data)
        return [f.to_json() for f in self._findings]

    def findings_data_text(self) -> str:
        """:meth:`findings_data` as compact JSON text. Raises ValueError for
        findings that are no JSON data."""
        if self._data is None:
            import json
            try:
                self._data = json.dumps(self.findings_data(), separators=(",", ":"), allow_nan=False)
            except TypeError as exc:
                raise ValueError(str(exc)) from None
        return self._data

    @property
    def counts(self) -> tuple[int, int, int]:
        """The number of findings by severity: (errors, warnings, infos)."""
        if self._counts is None:
            errors = warnings = infos = 0
            for f in self._findings:
                if f.severity == "error":
                    errors += 1
                elif f.severity == "warning":
                    warnings += 1
                else:
                    infos += 1
            self._counts = (errors, warnings, infos)
        return self._counts

    def failed(self, fail_on: str) -> bool:
        """True when some finding reaches ``fail_on``."""
        errors, warnings, infos = self.counts
        if fail_on == "error":
            return errors > 0
        if fail_on == "warning":
            return errors + warnings > 0
        if fail_on == "info":
            return errors + warnings + infos > 0
        return False

    # ---------------------------------------------------------------- forms
    def to_json(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "status": self.status,
            "seconds": self.seconds,
            "cached": self.cached,
            "findings": self.findings_data(),
            "measures": self.measures,
        }

    @classmethod
    def from_json(cls, d: dict[str, Any]) -> "FileResult":
        return cls(
            path=d["path"],
            status=d["status"],
            seconds=float(d.get("seconds", 0.0)),
            findings=[Finding.from_json(f) for f in d.get("findings", [])],
            cached=bool(d.get("cached", False)),
            measures=list(d.get("measures", [])),
        )

    def pack(self) -> tuple[str, float, tuple[int, int, int], str, tuple[int, str, str] | None, str]:
        """The compact form that crosses processes and is stored:
        ``(status, seconds, counts, findings_data_text, rendered,
        measures_data_text)``; the path travels apart. Raises ValueError for
        findings or measures that are no JSON data."""
        return (self.status, self.seconds, self.counts, self.findings_data_text(), self.rendered,
                self.measures_data_text())

    @classmethod
    def unpack(cls, path: str, packed: tuple, *, cached: bool = False) -> "FileResult":
        """The result :meth:`pack` gave, for the file ``path``."""
        status, seconds, (errors, warnings, infos), data, rendered, measures = packed
        result = _new_object(cls)   # every slot set here: a library's results are made by the thousand
        result.path = path
        result.status = status
        result.seconds = float(seconds)
        result.cached = cached
        result.pictures = None
        result.rendered = rendered
        result.depends = ()
        result._findings = None
        result._data = data
        result._counts = (int(errors), int(warnings), int(infos))
        result._measures = None
        result._measures_text = measures
        return result

    # ---------------------------------------------------------------- object
    def _key(self) -> tuple:
        return (self.path, self.status, self.seconds, self.cached, self.findings, self.measures)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FileResult):
            return NotImplemented
        return self._key() == other._key()

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (f"FileResult(path={self.path!r}, status={self.status!r}, seconds={self.seconds!r}, "
                f"findings={self.findings!r}, cached={self.cached!r})")


class Summary(Record):
    """How many files were checked and failed, and the findings by severity."""

    __slots__ = _fields = ("files", "files_failed", "errors", "warnings", "infos")

    def __init__(self, files: int = 0, files_failed: int = 0, errors: int = 0, warnings: int = 0,
                 infos: int = 0) -> None:
        self.files = files
        self.files_failed = files_failed
        self.errors = errors
        self.warnings = warnings
        self.infos = infos

    @classmethod
    def of(cls, results: Iterable[FileResult], fail_on: str) -> "Summary":
        s = cls()
        for r in results:
            s.files += 1
            if r.failed(fail_on):
                s.files_failed += 1
            errors, warnings, infos = r.counts
            s.errors += errors
            s.warnings += warnings
            s.infos += infos
        return s

    def to_json(self) -> dict[str, int]:
        return {"files": self.files, "files_failed": self.files_failed, "errors": self.errors,
                "warnings": self.warnings, "infos": self.infos}
