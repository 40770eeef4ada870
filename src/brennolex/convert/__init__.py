"""`brennolex convert`: scene files to glTF and USD.

``convert(src, dst, **options)`` reads ``src`` with the export reader
(``reader.py``), hands the ExportScene to the writer that the suffix of
``dst`` picks from ``WRITERS``, and returns a ConvertResult. Writers are
imported when first used, so that a format's library (Pillow, pxr) is only
needed by those who write that format.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import Any

__all__ = ["ConvertError", "ConvertResult", "Writer", "WRITERS", "convert", "writer_for"]


@dataclass(frozen=True)
class Writer:
    """An output format: ``module.function(scene, dst, **options) -> (counts, warnings)``."""

    module: str                 # under brennolex.convert
    function: str
    chooses_space: bool = False   # True: the caller may choose ``up`` and ``meters_per_unit``


# Output suffix (lower case) -> writer. A new format is one more entry.
WRITERS: dict[str, Writer] = {
    ".glb": Writer("gltf", "write_gltf"),
    ".gltf": Writer("gltf", "write_gltf"),
    ".usda": Writer("usd", "write_usd", chooses_space=True),
    ".usdc": Writer("usd", "write_usd", chooses_space=True),
    ".usd": Writer("usd", "write_usd", chooses_space=True),
    ".usdz": Writer("usd", "write_usd", chooses_space=True),
}

COUNT_NAMES = ("nodes", "meshes", "primitives", "triangles", "materials", "textures")


def __getattr__(name: str):
    if name == "ConvertError":
        from .reader import ConvertError

        return ConvertError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@dataclass
class ConvertResult:
    """What one conversion did: its counts and warnings, or why it failed."""

    source: str
    output: str | None
    status: str = "converted"   # "converted", "failed", "memory-limit", "timeout" or "crashed"
    counts: dict[str, int] = field(default_factory=dict)
    warnings: list[str] = field(default_factory=list)
    error: str | None = None
    seconds: float = 0.0

    def __getattr__(self, name: str) -> int:
        if name in COUNT_NAMES:
            return self.counts.get(name, 0)
        raise AttributeError(name)

    @property
    def ok(self) -> bool:
        return self.status == "converted"

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"path": self.source, "output": self.output, "status": self.status,
                               "seconds": round(self.seconds, 6)}
        if self.ok:
            out["counts"] = {k: int(v) for k, v in self.counts.items()}   # each writer's own
        else:
            out["error"] = self.error
        out["warnings"] = list(self.warnings)
        return out


def writer_for(dst: str | os.PathLike) -> Writer:
    """The writer for an output path, by its suffix; ValueError for an unknown one."""
    suffix = os.path.splitext(os.fspath(dst))[1].lower()
    writer = WRITERS.get(suffix)
    if writer is None:
        known = ", ".join(sorted(WRITERS))
        raise ValueError(f"cannot write '{suffix or os.path.basename(os.fspath(dst))}' files (known: {known})")
    return writer


def convert(src: str | os.PathLike, dst: str | os.PathLike, *, texture_paths=(), max_memory: int | None = None,
            up: str | None = None, meters_per_unit: float | None = None, **writer_options: Any) -> ConvertResult:
    """Convert the scene file ``src`` to ``dst``, whose suffix names the format.

    ``texture_paths``: folders besides the source file's from which texture and
    material files named by the scene may be read. ``max_memory``: a cap in
    bytes on the reader's memory. ``up`` and ``meters_per_unit``: the target
    space, for formats that state theirs (glTF is always Y-up metres).
    Raises ConvertError (one line) when the file cannot be converted,
    MemoryError when an allocation is refused (a memory cap), and
    ValueError for an unknown output suffix or a bad option.
    """
    import importlib

    from .reader import read_export_scene

    t0 = time.perf_counter()
    writer = writer_for(dst)
    if not writer.chooses_space and (up not in (None, "y") or meters_per_unit not in (None, 1.0)):
        raise ValueError(f"{os.path.splitext(os.fspath(dst))[1]} output is always Y-up in metres")
    scene = read_export_scene(src, up=up or "y", meters_per_unit=meters_per_unit or 1.0,
                              texture_paths=texture_paths, max_memory=max_memory)
    write = getattr(importlib.import_module(f".{writer.module}", __name__), writer.function)
    counts, warnings = write(scene, dst, **writer_options)
    return ConvertResult(source=os.fspath(src), output=os.fspath(dst), counts=dict(counts),
                         warnings=[*scene.warnings, *warnings], seconds=time.perf_counter() - t0)
