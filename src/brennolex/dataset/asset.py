"""One asset: a source file turned into its metadata row and its shard members.

This is what a worker runs (:func:`process_asset`). It returns plain data:
``{"row": {...}, "blob": bytes}``, the blob (the asset's shard members as tar
members, :func:`.shards.asset_blob`) only for a file whose samples were made.
A file that cannot be loaded, or has no triangles, gives a row whose ``status`` and ``reason`` say so, never an
exception.

The file is loaded once by the scene loader: the check rules run on that
scene (:func:`brennolex.check.runner.check_scene`) and the counts are read
from it. The export reader then gives the world triangles with the vertex
colours, UVs and base-colour textures the samples carry (the scene loader
does not expose colours or textures).
"""

from __future__ import annotations

import hashlib
import io
import json
import math
import os
import time
from typing import Any

__all__ = ["OPTION_DEFAULTS", "process_asset", "asset_key", "npy_bytes"]

OPTION_DEFAULTS: dict[str, Any] = {
    "points": 16384, "seed": 0, "smooth_normals": False, "fps": False, "fps_points": 4096,
    "views": 0, "size": 256, "max_memory": None,
}

# Statuses of a row. Only "ok" rows have samples and shard members.
OK = "ok"


def asset_key(rel: str) -> str:
    """The asset's key in the shards: 16 hex digits of its relative path's hash
    (WebDataset keys may hold no dot, and a key stays the same across runs)."""
    return hashlib.sha1(rel.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def npy_bytes(array) -> bytes:
    import numpy as np

    buffer = io.BytesIO()
    np.save(buffer, np.ascontiguousarray(array), allow_pickle=False)
    return buffer.getvalue()


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        while chunk := fh.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def _empty_row(rel: str) -> dict[str, Any]:
    from .table import COLUMNS

    row = {name: None for name, _ in COLUMNS}
    row.update(path=rel, key=asset_key(rel), status="failed")
    return row


def failure_row(rel: str, status: str, reason: str, seconds: float = 0.0) -> dict[str, Any]:
    row = _empty_row(rel)
    row.update(status=status, reason=reason, seconds=round(seconds, 6))
    return row


def _axis_name(axis) -> str | None:
    name = getattr(axis, "name", None)
    return None if name in (None, "Unknown") else name


def _scene_counts(scene) -> dict[str, int]:
    """Counts as the scene loader gives them: every node below the root and the
    root itself; mesh nodes and their vertices, faces, triangles (a face of n
    corners makes n - 2), the most UV sets of a mesh and the distinct materials."""
    import numpy as np

    from ..scene_walk import walk_nodes

    counts = dict(nodes=0, meshes=0, vertices=0, faces=0, triangles=0, uv_sets=0, materials=0)
    materials: set[str] = set()
    for node in walk_nodes(scene.root):
        counts["nodes"] += 1
        for m in node.materials:
            materials.add(m.name)
        mesh = node.mesh
        if mesh is None:
            continue
        counts["meshes"] += 1
        counts["vertices"] += mesh.num_vertices
        counts["faces"] += mesh.num_faces
        sizes = np.diff(mesh.face_offsets().astype(np.int64))
        counts["triangles"] += int(np.maximum(sizes - 2, 0).sum())
        counts["uv_sets"] = max(counts["uv_sets"], len(mesh.uv_channel_names))
    counts["materials"] = len(materials)
    return counts


def _findings_by_rule(scene) -> dict[str, int]:
    from ..check import CheckConfig, check_scene

    counts: dict[str, int] = {}
    for finding in check_scene(scene, CheckConfig()):
        counts[finding.rule] = counts.get(finding.rule, 0) + 1
    return counts


def process_asset(path: str, rel: str, options: dict[str, Any]) -> dict[str, Any]:
    """The row and members of one source file (``rel``: its path relative to its source root)."""
    import numpy as np

    from ..batch.faults import before_task

    t0 = time.perf_counter()
    before_task(path)   # the test suite's hanging and crashing files (named so, with an environment switch)
    try:
        with np.errstate(all="ignore"):
            return _process(path, rel, {**OPTION_DEFAULTS, **options}, t0)
    except MemoryError:
        return {"row": failure_row(rel, "memory-limit", _out_of_memory(), time.perf_counter() - t0)}


def _out_of_memory() -> str:
    from ..batch.limits import memory_limit_message

    return memory_limit_message()


def _process(path: str, rel: str, options: dict[str, Any], t0: float) -> dict[str, Any]:
    import numpy as np

    row = _empty_row(rel)
    try:
        row["size_bytes"] = os.path.getsize(path)
        row["sha256"] = _sha256(path)
    except OSError as exc:
        return {"row": failure_row(rel, "load-error", f"cannot read the file: {exc.strerror or exc}",
                                   time.perf_counter() - t0)}

    def failed(status: str, reason: str) -> dict[str, Any]:
        row.update(status=status, reason=reason, seconds=round(time.perf_counter() - t0, 6))
        return {"row": row}

    import _brennolex_native as native

    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return failed("load-error", "the file name is not valid UTF-8")
    try:
        scene = native.load(path)
    except (RuntimeError, OSError, ValueError) as exc:
        from ..export.load_errors import loader_failure, loader_out_of_memory

        if loader_out_of_memory(exc):
            return failed("memory-limit", _out_of_memory())
        return failed("load-error", loader_failure(path, exc))

    settings = scene.settings
    unit = float(settings.unit_meters)
    row.update(unit_meters=unit if unit > 0 else None, axis_up=_axis_name(settings.axis_up),
               axis_front=_axis_name(settings.axis_front), axis_right=_axis_name(settings.axis_right))
    row.update(_scene_counts(scene))
    try:
        findings = _findings_by_rule(scene)
    except MemoryError:
        raise
    except Exception as exc:   # a fault of ours must not lose the asset
        return failed("crash", f"checking failed: {type(exc).__name__}: {exc}")
    from .table import COLUMNS, findings_column
    row.update({name: 0 for name, _ in COLUMNS if name.startswith("findings_")})
    for rule_id, n in findings.items():
        column = findings_column(rule_id)
        if column in row:
            row[column] = n
    del scene

    from ..export.reader import SceneReadError, read_export_scene

    try:
        export = read_export_scene(path, max_memory=options.get("max_memory"))
    except SceneReadError as exc:   # refused memory arrives as MemoryError, by its type
        return failed("load-error", str(exc))

    from .surface import closed_volume, finite_surface, geometry_hash, sample_surface, surface_of

    surface = finite_surface(surface_of(export, normals=bool(options["smooth_normals"])))
    row["textures"] = len(export.textures)
    del export
    row["has_textures"] = any(t is not None for t in surface.textures)
    row["has_uvs"] = surface.has_uvs
    row["has_vertex_colors"] = surface.has_vertex_colors
    if surface.count == 0:
        return failed("empty", "no faces with finite positions")
    lo, hi = surface.bounds()
    centre, scale = surface.frame()
    area = surface.area()
    # The flags are the check's topology of the file's own meshes (its vertices as the file numbers them).
    manifold = not (findings.get("non-manifold-edge") or findings.get("non-manifold-vertex"))
    watertight = manifold and not (findings.get("open-boundary") or findings.get("inconsistent-winding"))
    volume = closed_volume(surface.corners) if watertight else None
    row.update(bbox_min=lo.tolist(), bbox_max=hi.tolist(), area=_finite(area), volume=_finite(volume),
               watertight=watertight, manifold=manifold, center=centre.tolist(), scale=scale,
               geometry_hash=geometry_hash(surface.corners, centre, scale))
    if not area > 0.0:
        return failed("empty", "every face has zero area")
    if not (math.isfinite(area) and np.isfinite(lo).all() and np.isfinite(hi).all() and scale > 0.0):
        return failed("load-error", "positions too large to measure")

    samples = sample_surface(surface, int(options["points"]), int(options["seed"]), centre, scale,
                             smooth_normals=bool(options["smooth_normals"]))
    if options["fps"]:
        from .surface import farthest_points
        keep = farthest_points(samples.points, int(options["fps_points"]))
        samples.points, samples.normals, samples.uvs, samples.colors = (
            a[keep] for a in (samples.points, samples.normals, samples.uvs, samples.colors))
    members = {"points.npy": npy_bytes(samples.points), "normals.npy": npy_bytes(samples.normals),
               "colors.npy": npy_bytes(samples.colors), "uvs.npy": npy_bytes(samples.uvs)}
    row["points"] = int(len(samples.points))
    views = int(options["views"])
    if views:
        from ..render import encode_png
        from .views import orbit, render_views

        cameras = orbit(views)
        for k, image in enumerate(render_views(surface, centre, scale, cameras, int(options["size"]))):
            members[f"view_{k}.png"] = encode_png(image)
        row["cameras"] = json.dumps(cameras)
    row.update(status=OK, seconds=round(time.perf_counter() - t0, 6))
    members["meta.json"] = meta_json(row)
    from .shards import asset_blob
    return {"row": row, "blob": asset_blob(row["key"], members)}


def _finite(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


def meta_json(row: dict[str, Any]) -> bytes:
    """The row as the shard's meta.json (cameras as a list, not text)."""
    meta = dict(row)
    if isinstance(meta.get("cameras"), str):
        meta["cameras"] = json.loads(meta["cameras"])
    # The shard's bytes depend on the asset alone: not on how long it took, nor where it is kept.
    meta.pop("seconds", None)
    meta.pop("shard", None)
    return (json.dumps(meta, sort_keys=True, indent=1) + "\n").encode("utf-8")
