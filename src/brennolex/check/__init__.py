"""``brennolex check``: validate scene files with registered rules.

The pieces, one idea per module: :mod:`.rules` (the registry and the rules),
:mod:`.facts` (the derived arrays of a mesh, computed once), :mod:`.config`
(discovery and validation of the configuration), :mod:`.runner` (files,
workers, timeouts, executors), :mod:`.results` (plain-data results) and
:mod:`.report` (text, JSON and JUnit writers).
"""

from __future__ import annotations


from .config import CheckConfig, ConfigError, discover_config, find_config_file, load_config
from .results import FileResult, Finding, Summary
from .rules import RULES, Hit, Rule
from .runner import CheckRun, check_file, check_file_data, check_file_packed, check_paths, check_scene, discover_files

# The facts load numpy and the kernels: on first use only.
_LAZY = {"MeshFacts": ".facts", "NodeFacts": ".facts"}

__all__ = [
    "CheckConfig", "ConfigError", "discover_config", "find_config_file", "load_config",
    "MeshFacts", "NodeFacts", "FileResult", "Finding", "Summary", "RULES", "Hit", "Rule",
    "CheckRun", "check_file", "check_file_data", "check_file_packed", "check_paths", "check_scene", "discover_files",
]


def __getattr__(name: str):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value
