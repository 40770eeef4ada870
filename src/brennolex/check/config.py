"""Configuration of ``brennolex check``: discovery, parsing, validation, defaults.

A configuration comes from ``brennolex.toml`` (table ``[check]``) or
``pyproject.toml`` (table ``[tool.brennolex.check]``), found by searching
upwards from a start folder to the nearest folder that has one
(``brennolex.toml`` wins over ``pyproject.toml`` in the same folder; a
``pyproject.toml`` without the table does not count). Command-line flags win
over the file: :meth:`CheckConfig.replace` applies them.

Every problem raises :class:`ConfigError` with one line naming the file, the
key and the reason.
"""

from __future__ import annotations

import math
import os

from .records import FrozenRecord
from .results import SEVERITY_RANK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any

__all__ = ["CheckConfig", "ConfigError", "find_config_file", "load_config", "discover_config",
           "parse_rule_list", "AXIS_NAMES"]

AXIS_NAMES = ("+X", "-X", "+Y", "-Y", "+Z", "-Z")
_SEVERITY_VALUES = ("error", "warning", "info", "off")
_FAIL_ON_VALUES = ("error", "warning", "info", "never")


class ConfigError(ValueError):
    """A configuration file or option that cannot be used; the message is one line."""


_DEFAULTS: dict[str, Any] = {
    "select": None,
    "ignore": (),
    "severity": None,   # a new empty table
    "merge_distance": 1e-6,
    "degenerate_area": 1e-12,
    "uv_overlap_min_area": 1e-6,
    "uv_stack_tolerance": 1e-5,
    "uv_range_tolerance": 1e-4,
    "max_sides": 4,
    "max_triangles": None,
    "expect_unit_meters": None,
    "expect_up_axis": None,
    "expect_front_axis": None,
    "size_range_meters": None,
    "node_name_pattern": None,
    "bone_name_pattern": None,
    "camera_name_pattern": None,
    "light_name_pattern": None,
    "other_name_pattern": None,
    "jobs": None,
    "timeout": None,
    "max_memory": None,
    "max_elements": 100,
    "fail_on": "error",
    "cache": None,
    "source": None,
}


class CheckConfig(FrozenRecord):
    """The effective configuration of a check run (defaults as the fields say).

    ``select`` None means every rule; ``severity`` maps rule ids to
    "error", "warning", "info" or "off". ``source`` is the configuration file
    read, if any. ``jobs`` None means one worker per CPU; ``timeout`` None
    means no limit. ``max_memory`` is the memory cap of each worker in bytes,
    "none" for no cap, or None for the default (:meth:`memory_cap`). ``cache`` names the result cache database (a relative
    path in a configuration file counts from that file's folder).

    The values are taken as given; :func:`load_config`, :meth:`replace` and
    :meth:`from_json` validate what they read.
    """

    _fields = tuple(_DEFAULTS)
    __slots__ = (*_fields, "_active")

    select: tuple[str, ...] | None
    ignore: tuple[str, ...]
    severity: dict[str, str]
    merge_distance: float
    degenerate_area: float
    uv_overlap_min_area: float
    uv_stack_tolerance: float
    uv_range_tolerance: float
    max_sides: int
    max_triangles: int | None
    expect_unit_meters: float | None
    expect_up_axis: str | None
    expect_front_axis: str | None
    size_range_meters: tuple[float, float] | None
    node_name_pattern: str | None
    bone_name_pattern: str | None
    camera_name_pattern: str | None
    light_name_pattern: str | None
    other_name_pattern: str | None
    jobs: int | None
    timeout: float | None
    max_memory: int | str | None
    max_elements: int
    fail_on: str
    cache: str | None
    source: str | None

    def __init__(self, **values: Any) -> None:
        for name in values:
            if name not in _DEFAULTS:
                raise TypeError(f"CheckConfig() got an unexpected keyword argument {name!r}")
        for name, default in _DEFAULTS.items():
            value = values.get(name, default)
            if name == "severity" and value is None:
                value = {}
            object.__setattr__(self, name, value)
        object.__setattr__(self, "_active", None)

    def __hash__(self) -> int:  # the severity table is a dict
        raise TypeError(f"unhashable type: {type(self).__name__!r}")

    # -- derived --------------------------------------------------------------

    def active_rules(self) -> dict[str, str]:
        """Rule id -> effective severity of every rule that runs, in registry order."""
        cached = self._active
        if cached is None:
            cached = self._compute_active()
            object.__setattr__(self, "_active", cached)
        return dict(cached)

    def _compute_active(self) -> dict[str, str]:
        from .rules import RULES

        chosen = set(RULES) if self.select is None else set(self.select)
        chosen -= set(self.ignore)
        out = {}
        for rule_id, rule in RULES.items():
            if rule_id not in chosen:
                continue
            sev = self.severity.get(rule_id, rule.severity)
            if sev != "off":
                out[rule_id] = sev
        return out

    def memory_cap(self, workers: int = 1) -> int | None:
        """The memory cap of each of ``workers`` workers in bytes (None: no
        cap): ``max_memory``, or when it is not set the default of
        :func:`brennolex.batch.limits.default_max_memory` (half the machine's
        memory shared among the workers, at most 8 GiB each)."""
        from ..batch.limits import default_max_memory, parse_size

        return default_max_memory(workers) if self.max_memory is None else parse_size(self.max_memory)

    def replace(self, **changes: Any) -> "CheckConfig":
        """A copy with ``changes`` (command-line values; None means not given)
        validated and applied."""
        values = {}
        for key, value in changes.items():
            if value is None:
                continue
            if key not in _KEYS:
                raise ConfigError(f"command line: {key}: unknown option")
            values[key] = _KEYS[key]("command line", _FLAG_NAMES.get(key, key), value)
        return self.copy_with(**values) if values else self

    def to_json(self) -> dict[str, Any]:
        """The configuration as JSON-ready data (every key, defaults included).

        ``jobs`` and ``cache`` are left out: they change how fast a run is,
        never what it finds.
        """
        return {
            "source": self.source,
            "select": None if self.select is None else list(self.select),
            "ignore": list(self.ignore),
            "severity": dict(sorted(self.severity.items())),
            "rules": self.active_rules(),
            "merge_distance": self.merge_distance,
            "degenerate_area": self.degenerate_area,
            "uv_overlap_min_area": self.uv_overlap_min_area,
            "uv_stack_tolerance": self.uv_stack_tolerance,
            "uv_range_tolerance": self.uv_range_tolerance,
            "max_sides": self.max_sides,
            "max_triangles": self.max_triangles,
            "expect_unit_meters": self.expect_unit_meters,
            "expect_up_axis": self.expect_up_axis,
            "expect_front_axis": self.expect_front_axis,
            "size_range_meters": None if self.size_range_meters is None else list(self.size_range_meters),
            "node_name_pattern": self.node_name_pattern,
            "bone_name_pattern": self.bone_name_pattern,
            "camera_name_pattern": self.camera_name_pattern,
            "light_name_pattern": self.light_name_pattern,
            "other_name_pattern": self.other_name_pattern,
            "timeout": self.timeout,
            "max_memory": self.max_memory,
            "max_elements": self.max_elements,
            "fail_on": self.fail_on,
        }

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> "CheckConfig":
        """The configuration :meth:`to_json` gave (validated again)."""
        data = dict(data)
        data.pop("rules", None)
        source = data.pop("source", None)
        if data.get("select") is None:
            data.pop("select", None)
        return _from_mapping(data, origin="configuration data", source=source)

    def fingerprint(self) -> str:
        """A hex digest of everything that decides a file's findings (rules,
        severities, thresholds, element limit), with the brennolex and ufbx
        versions: equal fingerprints give equal findings for equal files."""
        from .. import __version__
        from .._versions import UFBX_VERSION
        from hashlib import sha256

        data = self.to_json()
        # A file that passes the cap or the timeout gets no result worth keeping
        # (such results are never stored), so neither limit counts here.
        for key in ("source", "select", "ignore", "severity", "fail_on", "timeout", "max_memory"):
            data.pop(key)
        data["brennolex_version"] = __version__
        data["ufbx_version"] = UFBX_VERSION
        return sha256(_canonical_text(data).encode()).hexdigest()


def _canonical_text(value: Any) -> str:
    """A text of configuration data (dict, list, str, numbers, None) that
    equal data share and unequal data do not: dicts in key order."""
    if isinstance(value, dict):
        return "{" + ",".join(f"{k!r}:{_canonical_text(value[k])}" for k in sorted(value)) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(map(_canonical_text, value)) + "]"
    return repr(value)


# ---------------------------------------------------------------------------
# validation


def _fail(origin: str, key: str, reason: str) -> ConfigError:
    return ConfigError(f"{origin}: {key}: {reason}")


def _unknown(what: str, name: str, known, prefix: str = "") -> str:
    """"unknown <what> 'name'", with the nearest known name when one is close
    (names compared without their common ``prefix``)."""
    import difflib

    close = difflib.get_close_matches(name, list(known), n=1)
    hint = f" (did you mean {prefix + close[0]!r}?)" if close else ""
    return f"unknown {what} {prefix + name!r}{hint}"


def _number(origin, key, v, *, minimum=None, strictly=False) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise _fail(origin, key, f"expected a number, got {v!r}")
    v = float(v)
    if not math.isfinite(v):
        raise _fail(origin, key, f"expected a finite number, got {v!r}")
    if minimum is not None and (v < minimum or (strictly and v == minimum)):
        raise _fail(origin, key, f"must be {'>' if strictly else '>='} {minimum:g}, got {v:g}")
    return v


def _integer(origin, key, v, *, minimum=None) -> int:
    if isinstance(v, bool) or not isinstance(v, int):
        raise _fail(origin, key, f"expected an integer, got {v!r}")
    if minimum is not None and v < minimum:
        raise _fail(origin, key, f"must be >= {minimum}, got {v}")
    return v


def _rule_ids(origin, key, v) -> tuple[str, ...]:
    from .rules import RULES

    if isinstance(v, str):
        v = parse_rule_list(v)
    if not isinstance(v, (list, tuple)) or not all(isinstance(x, str) for x in v):
        raise _fail(origin, key, f"expected a list of rule ids, got {v!r}")
    for x in v:
        if x not in RULES:
            raise _fail(origin, key, _unknown("rule id", x, RULES))
    return tuple(dict.fromkeys(v))


def _severity_table(origin, key, v) -> dict[str, str]:
    from .rules import RULES

    if not isinstance(v, dict):
        raise _fail(origin, key, f"expected a table of rule = severity, got {v!r}")
    out = {}
    for rule_id, sev in v.items():
        if rule_id not in RULES:
            raise _fail(origin, f"{key}.{rule_id}", _unknown("rule id", rule_id, RULES))
        if sev not in _SEVERITY_VALUES:
            raise _fail(origin, f"{key}.{rule_id}", f"expected one of {', '.join(_SEVERITY_VALUES)}, got {sev!r}")
        out[rule_id] = sev
    return out


def _axis(origin, key, v) -> str:
    if not isinstance(v, str) or v.upper() not in AXIS_NAMES:
        raise _fail(origin, key, f"expected one of {', '.join(AXIS_NAMES)}, got {v!r}")
    return v.upper()


def _range(origin, key, v) -> tuple[float, float]:
    if not isinstance(v, (list, tuple)) or len(v) != 2:
        raise _fail(origin, key, f"expected [low, high] in meters, got {v!r}")
    lo = _number(origin, key, v[0], minimum=0.0)
    hi = _number(origin, key, v[1], minimum=0.0)
    if lo > hi:
        raise _fail(origin, key, f"low {lo:g} is above high {hi:g}")
    return (lo, hi)


def _pattern(origin, key, v) -> str:
    import re

    if not isinstance(v, str):
        raise _fail(origin, key, f"expected a regular expression string, got {v!r}")
    try:
        re.compile(v)
    except re.error as exc:
        raise _fail(origin, key, f"bad regular expression {v!r}: {exc}") from None
    return v


def _path(origin, key, v) -> str:
    if not isinstance(v, str) or not v.strip() or "\0" in v:
        raise _fail(origin, key, f"expected a file path, got {v!r}")
    return v


def _memory_size(origin, key, v) -> int | str:
    from ..batch.limits import parse_size

    try:
        size = parse_size(v)
    except ValueError as exc:
        raise _fail(origin, key, str(exc)) from None
    return "none" if size is None else size


def _choice(values):
    def check(origin, key, v):
        if v not in values:
            raise _fail(origin, key, f"expected one of {', '.join(values)}, got {v!r}")
        return v
    return check


_KEYS = {
    "select": _rule_ids,
    "ignore": _rule_ids,
    "severity": _severity_table,
    "merge_distance": lambda o, k, v: _number(o, k, v, minimum=0.0),
    "degenerate_area": lambda o, k, v: _number(o, k, v, minimum=0.0),
    "uv_overlap_min_area": lambda o, k, v: _number(o, k, v, minimum=0.0),
    "uv_stack_tolerance": lambda o, k, v: _number(o, k, v, minimum=0.0),
    "uv_range_tolerance": lambda o, k, v: _number(o, k, v, minimum=0.0),
    "max_sides": lambda o, k, v: _integer(o, k, v, minimum=3),
    "max_triangles": lambda o, k, v: _integer(o, k, v, minimum=0),
    "expect_unit_meters": lambda o, k, v: _number(o, k, v, minimum=0.0, strictly=True),
    "expect_up_axis": _axis,
    "expect_front_axis": _axis,
    "size_range_meters": _range,
    "node_name_pattern": _pattern,
    "bone_name_pattern": _pattern,
    "camera_name_pattern": _pattern,
    "light_name_pattern": _pattern,
    "other_name_pattern": _pattern,
    "jobs": lambda o, k, v: _integer(o, k, v, minimum=1),
    "timeout": lambda o, k, v: _number(o, k, v, minimum=0.0, strictly=True),
    "max_memory": _memory_size,
    "max_elements": lambda o, k, v: _integer(o, k, v, minimum=0),
    "fail_on": _choice(_FAIL_ON_VALUES),
    "cache": _path,
}

# How the command line names the keys it sets, for its error messages.
_FLAG_NAMES = {"select": "--select", "ignore": "--ignore", "jobs": "--jobs", "timeout": "--timeout",
               "max_memory": "--max-memory", "max_elements": "--max-elements", "fail_on": "--fail-on", "cache": "--cache"}


def _from_mapping(data: dict[str, Any], *, origin: str, source: str | None,
                  flag_names: bool = False) -> CheckConfig:
    values: dict[str, Any] = {}
    for key, value in data.items():
        check = _KEYS.get(key)
        if check is None:
            raise _fail(origin, key, _unknown("key", key, _KEYS))
        if value is None:  # JSON data spells an unset optional key as null
            continue
        values[key] = check(origin, _FLAG_NAMES.get(key, key) if flag_names else key, value)
    return CheckConfig(source=source, **values)


def parse_rule_list(text: str) -> list[str]:
    """Rule ids from a comma-separated list (blanks around ids are dropped)."""
    return [part.strip() for part in text.split(",") if part.strip()]


# ---------------------------------------------------------------------------
# files


def _read_toml(path: str | os.PathLike) -> dict[str, Any]:
    import tomllib

    try:
        with open(path, "rb") as fh:
            return tomllib.load(fh)
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(f"{path}: invalid TOML: {exc}") from None
    except OSError as exc:
        raise ConfigError(f"{path}: cannot read: {exc.strerror or exc}") from None


# The tables brennolex reads from its own file, or under [tool.brennolex].
TABLES = ("check",)


def _table(path: str | os.PathLike, doc: dict[str, Any]) -> dict[str, Any] | None:
    """The check table of a parsed file, or None when a pyproject.toml has none.
    Any other table of brennolex's (a misspelled ``[chek]``) is an error."""
    if os.path.basename(path) == "pyproject.toml":
        ours: Any = doc.get("tool", {})
        ours = ours.get("brennolex") if isinstance(ours, dict) else None
        if ours is None:
            return None
        prefix = "tool.brennolex."
        if not isinstance(ours, dict):
            raise ConfigError(f"{path}: [tool.brennolex] must be a table")
    else:
        ours, prefix = doc, ""
    for name in ours:
        if name not in TABLES:
            raise ConfigError(f"{path}: [{prefix}{name}]: " + _unknown("table", name, TABLES, prefix))
    if "check" not in ours:
        return None if prefix else {}
    table = ours["check"]
    where = f"[{prefix}check]"
    if not isinstance(table, dict):
        raise ConfigError(f"{path}: {where} must be a table")
    return table


def load_config(path: str | Path) -> CheckConfig:
    """Read one configuration file (``brennolex.toml`` or ``pyproject.toml``)."""
    from pathlib import Path

    path = Path(path)
    if not path.is_file():
        raise ConfigError(f"{path}: configuration file not found")
    doc = _read_toml(path)
    table = _table(path, doc)
    config = _from_mapping(table or {}, origin=str(path), source=str(path))
    if config.cache is not None:
        config = config.copy_with(cache=str(path.parent / Path(config.cache).expanduser()))
    return config


def find_config_file(start: str | Path) -> Path | None:
    """The nearest ``brennolex.toml``, or ``pyproject.toml`` with a
    ``[tool.brennolex.check]`` table, in ``start`` or a folder above it."""
    # os.path, not pathlib: this runs on every check, and most find nothing.
    folder = os.path.realpath(os.fspath(start))
    if not os.path.isdir(folder):
        folder = os.path.dirname(folder)
    while True:
        for name in ("brennolex.toml", "pyproject.toml"):
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate) and (name == "brennolex.toml"
                                              or _table(candidate, _read_toml(candidate)) is not None):
                from pathlib import Path
                return Path(candidate)
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def discover_config(paths: list[str] | None = None, *, cwd: str | Path | None = None) -> CheckConfig:
    """The configuration for checking ``paths``: the search starts in the first
    path (a folder) or the folder holding it (a file), or in ``cwd`` (default:
    the current folder) when there is no path. Defaults when nothing is found."""
    if paths:
        first = os.fspath(paths[0])
        start = first if os.path.isdir(first) else os.path.dirname(os.path.abspath(first))
    else:
        start = os.fspath(cwd) if cwd is not None else os.getcwd()
    found = find_config_file(start)
    return load_config(found) if found is not None else CheckConfig()


assert set(_KEYS) == set(CheckConfig._fields) - {"source"}, "configuration keys and fields disagree"
assert set(_FAIL_ON_VALUES) == set(SEVERITY_RANK)
