"""`brennolex convert`: scene files to glTF and USD.

``convert(src, dst, **options)`` reads ``src`` with the export reader
(``reader.py``), hands the ExportScene to the writer that the suffix of
``dst`` picks from ``WRITERS``, and returns a ConvertResult. Writers are
imported when first used, so that a format's library (Pillow, pxr) is only
needed by those who write that format.
"""

from __future__ import annotations

import math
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
    layout: str = "triangles"     # what the reader builds: "triangles" (welded parts) or "polygons"
    compresses: bool = False      # True: takes ``compress`` and the ``quantize_*`` options


# Output suffix (lower case) -> writer. A new format is one more entry.
WRITERS: dict[str, Writer] = {
    ".glb": Writer("gltf", "write_gltf", compresses=True),
    ".gltf": Writer("gltf", "write_gltf", compresses=True),
    ".usda": Writer("usd", "write_usd", chooses_space=True, layout="polygons"),
    ".usdc": Writer("usd", "write_usd", chooses_space=True, layout="polygons"),
    ".usd": Writer("usd", "write_usd", chooses_space=True, layout="polygons"),
    ".usdz": Writer("usd", "write_usd", chooses_space=True, layout="polygons"),
}

COUNT_NAMES = ("nodes", "meshes", "primitives", "triangles", "materials", "textures")


def __getattr__(name: str):
    if name == "ConvertError":   # a conversion fails with the reader's error
        from ..export.reader import SceneReadError

        return SceneReadError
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
    # Per take: the written animation's largest deviation from the file's, relative to the scene's size.
    animation_check: list[dict] = field(default_factory=list)
    simplified: dict[str, Any] | None = None   # source_triangles, triangles, error (relative to mesh size)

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
            if self.animation_check:
                out["animation_check"] = [dict(c) for c in self.animation_check]
            if self.simplified is not None:
                out["simplified"] = dict(self.simplified)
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


# Bits of the quantised glTF attributes with ``compress``, and the ranges they may take.
QUANTIZE_DEFAULTS = {"quantize_position": 14, "quantize_uv": 12, "quantize_normal": 8, "quantize_tangent": 8}
QUANTIZE_RANGES = {"quantize_position": (1, 16), "quantize_uv": (1, 16), "quantize_normal": (2, 16),
                   "quantize_tangent": (2, 16)}


def check_options(writer: Writer, suffix: str, *, compress: bool = False, simplify: float | None = None,
                  simplify_error: float | None = None, **quantize: int | None) -> None:
    """ValueError (one line) when the options do not fit each other or the format."""
    if compress and not writer.compresses:
        raise ValueError(f"{suffix} output cannot be compressed (--compress is for .glb and .gltf)")
    for name, value in quantize.items():
        if name not in QUANTIZE_RANGES:
            raise TypeError(f"convert() got an unexpected keyword argument {name!r}")
        if value is None:
            continue
        if not compress:
            raise ValueError(f"{name} needs compress")
        lo, hi = QUANTIZE_RANGES[name]
        if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
            raise ValueError(f"{name} must be a whole number of bits from {lo} to {hi}, got {value!r}")
    if simplify is not None and not (isinstance(simplify, (int, float)) and 0.0 < simplify <= 1.0):
        raise ValueError(f"simplify must be a ratio in (0, 1], got {simplify!r}")
    if simplify_error is not None and not (isinstance(simplify_error, (int, float)) and
                                           math.isfinite(simplify_error) and simplify_error > 0.0):
        raise ValueError(f"simplify_error must be a number > 0, got {simplify_error!r}")


def convert(src: str | os.PathLike, dst: str | os.PathLike, *, texture_paths=(), max_memory: int | None = None,
            up: str | None = None, meters_per_unit: float | None = None, take: str | None = None,
            animation: bool = True, max_influences: int = 4, anim_rate: float | None = None,
            anim_tolerance: float = 1e-4, nurbs_resolution: int | None = None, optimize: bool = True,
            compress: bool = False, quantize_position: int | None = None, quantize_uv: int | None = None,
            quantize_normal: int | None = None, quantize_tangent: int | None = None,
            simplify: float | None = None, simplify_error: float | None = None,
            **writer_options: Any) -> ConvertResult:
    """Convert the scene file ``src`` to ``dst``, whose suffix names the format.

    ``texture_paths``: folders besides the source file's from which texture and
    material files named by the scene may be read. ``max_memory``: a cap in
    bytes on the reader's memory. ``up`` and ``meters_per_unit``: the target
    space, for formats that state theirs (glTF is always Y-up metres).
    ``take``: write only this animation stack (glTF writes every take by
    default). ``animation=False``: no takes. ``max_influences``: 4 or 8 joint
    influences a vertex. ``anim_rate``: resample the takes at this rate in Hz
    (default: the file's frame rate). ``anim_tolerance``: the largest deviation
    of the written animation, relative to the scene's size, that key reduction
    may introduce. ``nurbs_resolution``: segments a span when NURBS surfaces are
    tessellated (default ufbx's 4).
    ``optimize``: glTF vertices and triangles in vertex cache and fetch order,
    or with ``compress`` in the order that compresses best (False keeps the
    source order). ``compress`` (glTF): quantised attributes
    (KHR_mesh_quantization; ``quantize_position``/``_uv``/``_normal``/``_tangent``
    bits, default 14/12/8/8) compressed with EXT_meshopt_compression.
    ``simplify``: the share of triangles to keep, ``simplify_error``: the
    largest deviation allowed, relative to each mesh's size; either or both.
    Meshes with a skin or blend shapes are not simplified (a warning names
    each); their skin and morph streams are welded and ordered with the rest,
    and with ``compress`` their positions, weights and morph deltas stay float.
    Raises ConvertError (one line) when the file cannot be converted,
    MemoryError when an allocation is refused (a memory cap), and
    ValueError for an unknown output suffix or a bad option.
    """
    import importlib

    from ..export.reader import read_export_scene

    t0 = time.perf_counter()
    writer = writer_for(dst)
    suffix = os.path.splitext(os.fspath(dst))[1]
    if not writer.chooses_space and (up not in (None, "y") or meters_per_unit not in (None, 1.0)):
        raise ValueError(f"{suffix} output is always Y-up in metres")
    quantize = {"quantize_position": quantize_position, "quantize_uv": quantize_uv,
                "quantize_normal": quantize_normal, "quantize_tangent": quantize_tangent}
    check_options(writer, suffix, compress=compress, simplify=simplify, simplify_error=simplify_error, **quantize)
    ratio = float(simplify) if simplify is not None else (0.0 if simplify_error is not None else 1.0)
    order = ("strip" if compress else "cache") if optimize else "source"
    scene = read_export_scene(src, up=up or "y", meters_per_unit=meters_per_unit or 1.0,
                              texture_paths=texture_paths, max_memory=max_memory, animation=animation,
                              max_influences=max_influences, anim_rate=anim_rate, anim_tolerance=anim_tolerance,
                              nurbs_resolution=nurbs_resolution, layout=writer.layout, order=order,
                              simplify_ratio=ratio, simplify_error=float(simplify_error or 0.0))
    if take is not None:
        names = [t.name for t in scene.takes]
        if take not in names:
            from ..export.reader import SceneReadError

            raise SceneReadError(f"no take named {take!r} (the file has: {', '.join(map(repr, names)) or 'none'})")
        writer_options["take"] = take
    write = getattr(importlib.import_module(f".{writer.module}", __name__), writer.function)
    if writer.compresses and compress:
        writer_options["compress"] = {k: (v if v is not None else QUANTIZE_DEFAULTS[k]) for k, v in quantize.items()}
    counts, warnings = write(scene, dst, **writer_options)
    checks: list[dict] = []
    if scene.takes:
        from .verify import check_takes

        if take is not None:
            scene.takes = [t for t in scene.takes if t.name == take]
        checks, check_warnings = check_takes(scene, anim_tolerance)
        warnings = [*warnings, *check_warnings]
    return ConvertResult(source=os.fspath(src), output=os.fspath(dst), counts=dict(counts),
                         warnings=[*scene.warnings, *warnings], seconds=time.perf_counter() - t0,
                         animation_check=checks, simplified=scene.simplified)
