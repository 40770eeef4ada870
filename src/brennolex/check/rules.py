"""The rule registry and the rules of ``brennolex check``.

A rule is a small pure function registered with :func:`rule`: its id, default
severity, the kind of elements it points at, where it runs and a one-line
description. The registry (:data:`RULES`, in report order) drives the
``--select``/``--ignore`` validation, the configuration and ``brennolex rules``.

Rule functions take the facts of their scope and the configuration and return
a list of :class:`Hit` (empty when all is well):

* ``"file"``: ``fn(scene_facts, config)`` once per loaded file;
* ``"node"``: ``fn(node_facts, config)`` for every node;
* ``"mesh"``: ``fn(node_facts, config)`` for every node with a mesh;
* ``"uv"``: ``fn(node_facts, set_index, config)`` for every UV set of a mesh with faces;
* ``"run"``: reported by the runner itself (``load-error``, ``crash``, ``resource-limit``).
"""

from __future__ import annotations

import math

from .records import FrozenRecord, Record

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable

    import numpy as np

    from .facts import NodeFacts

__all__ = ["Rule", "Hit", "RULES", "rule", "rules_in_scope"]


class Rule(FrozenRecord):
    """A registered rule: its id, default severity, the kind of elements its
    findings name (None: none), scope, one-line description, function and the
    configuration keys it reads (its thresholds and settings; their defaults
    are :class:`~.config.CheckConfig`'s)."""

    __slots__ = _fields = ("id", "severity", "elements", "scope", "description", "check", "config_keys")

    def __init__(self, id: str, severity: str, elements: str | None, scope: str, description: str,
                 check: Callable[..., list[Hit]] | None, config_keys: tuple[str, ...] = ()) -> None:
        for name, value in zip(self._fields, (id, severity, elements, scope, description, check, config_keys)):
            object.__setattr__(self, name, value)


class Hit(Record):
    """One finding before the runner adds severity, node and the element cut.

    ``elements`` is an int array: (k,) vertex or face numbers or (k, 2) edges;
    None for a finding about a whole file, node or mesh. ``count`` is the
    number of elements at fault when ``elements`` holds only the first of
    them (None: all of them are there).
    """

    __slots__ = _fields = ("message", "elements", "uv_set", "count")

    def __init__(self, message: str, elements: np.ndarray | None = None, uv_set: str | None = None,
                 count: int | None = None) -> None:
        self.message = message
        self.elements = elements
        self.uv_set = uv_set
        self.count = count


RULES: dict[str, Rule] = {}


def rule(rule_id: str, severity: str, elements: str | None, scope: str, description: str,
         config_keys: tuple[str, ...] = ()):
    """Register the decorated function as a rule that reads ``config_keys``."""
    def register(fn):
        if rule_id in RULES:
            raise ValueError(f"rule {rule_id!r} registered twice")
        RULES[rule_id] = Rule(rule_id, severity, elements, scope, description, fn, tuple(config_keys))
        return fn
    return register


def rules_in_scope(scope: str, active: dict[str, str]) -> list[Rule]:
    """The active rules of one scope, in registry order."""
    return [r for r in RULES.values() if r.scope == scope and r.id in active]


def _nonzero(mask: np.ndarray) -> np.ndarray:
    return mask.nonzero()[0]


def _mask_hit(mask: np.ndarray, text: str) -> list[Hit]:
    idx = _nonzero(mask)
    if idx.size == 0:
        return []
    return [Hit(text.format(n=idx.size), idx)]


def _uv_label(name: str) -> str:
    return f"UV set {name!r}" if name else "the unnamed UV set"


# ---------------------------------------------------------------------------
# reported by the runner

rule("load-error", "error", None, "run", "the file does not load; the message carries the loader's reason")(None)
rule("crash", "error", None, "run", "the worker died (signal, out of memory) or passed --timeout on the file")(None)
rule("resource-limit", "error", None, "run", "checking the file needs more memory than --max-memory allows a worker")(None)


# ---------------------------------------------------------------------------
# geometry and topology


def _faces(nf: NodeFacts) -> bool:
    return nf.mesh.num_faces > 0  # rules on faces, edges and used vertices skip an empty mesh


@rule("non-finite-position", "error", "vertices", "mesh", "vertices with a NaN or infinite coordinate")
def non_finite_position(nf: NodeFacts, config) -> list[Hit]:
    return _mask_hit(nf.mesh.non_finite_vertices, "{n} vertices with a NaN or infinite coordinate")


@rule("non-manifold-edge", "error", "edges", "mesh", "edges used by more than two face sides")
def non_manifold_edge(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    m = nf.mesh
    idx = _nonzero(m.non_manifold_edges)
    if idx.size == 0:
        return []
    return [Hit(f"{idx.size} edges used by more than two face sides", m.edge_pairs(idx))]


@rule("degenerate-face", "warning", "faces", "mesh",
      "faces with fewer than 3 distinct vertices or a Newell area <= degenerate_area x (bounds diagonal)^2",
      ("degenerate_area",))
def degenerate_face(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _mask_hit(nf.mesh.degenerate_faces(config.degenerate_area),
                     "{n} faces with fewer than 3 distinct vertices or no area")


@rule("non-manifold-vertex", "warning", "vertices", "mesh",
      "vertices where separate fans of faces meet (bow-tie), not on a non-manifold edge")
def non_manifold_vertex(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    idx = nf.mesh.non_manifold_vertex_ids
    return [Hit(f"{idx.size} vertices where separate fans of faces meet", idx)] if idx.size else []


@rule("inconsistent-winding", "warning", "edges", "mesh", "edges with two face sides that run the same direction")
def inconsistent_winding(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    m = nf.mesh
    idx = _nonzero(m.inconsistent_edges)
    if idx.size == 0:
        return []
    return [Hit(f"{idx.size} edges between faces that wind opposite ways", m.edge_pairs(idx))]


@rule("open-boundary", "info", "edges", "mesh", "edges with exactly one face side")
def open_boundary(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    m = nf.mesh
    idx = _nonzero(m.boundary_edges)
    if idx.size == 0:
        return []
    return [Hit(f"{idx.size} open boundary edges", m.edge_pairs(idx))]


@rule("loose-geometry", "warning", "vertices", "mesh", "vertices that no face uses")
def loose_geometry(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    m = nf.mesh
    count = m.loose_vertex_count   # one pass; only the vertices listed are gathered
    if count == 0:
        return []
    return [Hit(f"{count} vertices used by no face", m.loose_vertex_ids(config.max_elements), count=count)]


@rule("duplicate-vertices", "warning", "vertices", "mesh",
      "vertices within merge_distance of a lower-numbered vertex", ("merge_distance",))
def duplicate_vertices(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    import numpy as np  # not at the top: a fully cached run never needs it

    idx = nf.mesh.duplicate_vertices(config.merge_distance)
    if len(idx) == 0:
        return []
    return [Hit(f"{len(idx)} vertices within {config.merge_distance:g} of a lower-numbered vertex",
                np.asarray(idx))]


@rule("ngon", "info", "faces", "mesh", "faces with more than max_sides corners", ("max_sides",))
def ngon(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _mask_hit(nf.mesh.face_sizes > config.max_sides, f"{{n}} faces with more than {config.max_sides} corners")


@rule("empty-mesh", "warning", None, "mesh", "mesh nodes whose mesh has no face")
def empty_mesh(nf: NodeFacts, config) -> list[Hit]:
    return [] if _faces(nf) else [Hit("mesh has no faces")]


@rule("missing-uvs", "warning", None, "mesh", "meshes with faces and no UV set")
def missing_uvs(nf: NodeFacts, config) -> list[Hit]:
    return [Hit("mesh has faces but no UV set")] if _faces(nf) and not nf.mesh.uv_names else []


# ---------------------------------------------------------------------------
# UV sets


@rule("uv-overlap", "warning", "faces", "uv",
      "faces whose UV area overlaps another face's in the same UV set by more than touching")
def uv_overlap(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    name = nf.mesh.uv_names[set_index]
    idx = _nonzero(nf.mesh.uv_overlap_faces(set_index))
    return [Hit(f"{idx.size} faces overlap other faces in {_uv_label(name)}", idx, name)] if idx.size else []


@rule("uv-flipped", "info", "faces", "uv", "faces whose UV polygon winds clockwise")
def uv_flipped(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    name = nf.mesh.uv_names[set_index]
    idx = _nonzero(nf.mesh.uv_flipped_faces(set_index))
    return [Hit(f"{idx.size} faces wind clockwise in {_uv_label(name)}", idx, name)] if idx.size else []


@rule("uv-zero-area", "warning", "faces", "uv", "faces with >= 3 distinct vertices and a UV area <= 1e-12")
def uv_zero_area(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    name = nf.mesh.uv_names[set_index]
    idx = _nonzero(nf.mesh.uv_zero_area_faces(set_index))
    return [Hit(f"{idx.size} faces have no area in {_uv_label(name)}", idx, name)] if idx.size else []


@rule("uv-out-of-range", "info", "faces", "uv", "faces with a corner UV outside [0, 1]")
def uv_out_of_range(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    name = nf.mesh.uv_names[set_index]
    idx = _nonzero(nf.mesh.uv_out_of_range_faces(set_index))
    return [Hit(f"{idx.size} faces have UVs outside [0, 1] in {_uv_label(name)}", idx, name)] if idx.size else []


# ---------------------------------------------------------------------------
# nodes and scene


@rule("missing-material", "warning", "faces", "mesh",
      "mesh nodes with no material, or faces whose material slot is empty")
def missing_material(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    count = nf.num_materials
    if count == 0:
        return [Hit("node has no material")]
    fm = nf.mesh.face_material
    if fm is None or fm.shape[0] != nf.mesh.num_faces:
        return []
    bad = _nonzero(fm >= count)
    if bad.size == 0:
        return []
    if bad.size == nf.mesh.num_faces:
        return [Hit(f"every face uses an empty material slot (the node has {count} materials)")]
    return [Hit(f"{bad.size} faces use an empty material slot (the node has {count} materials)", bad)]


@rule("negative-scale", "warning", None, "mesh", "mesh nodes whose world matrix is mirrored (negative determinant)")
def negative_scale(nf: NodeFacts, config) -> list[Hit]:
    (a, b, c), (d, e, f), (g, h, i) = nf.world_matrix[:3, :3].tolist()
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [Hit(f"world matrix is mirrored (determinant {det:.6g}), so normals flip")] if det < 0 else []


def _axis_name(axis) -> str:
    return {"PositiveX": "+X", "NegativeX": "-X", "PositiveY": "+Y", "NegativeY": "-Y",
            "PositiveZ": "+Z", "NegativeZ": "-Z"}.get(axis.name, "not declared")


@rule("unit-mismatch", "warning", None, "file", "the file's unit differs from expect_unit_meters (if set)")
def unit_mismatch(sf, config) -> list[Hit]:
    want = config.expect_unit_meters
    if want is None:
        return []
    unit = float(sf.settings.unit_meters)
    if math.isfinite(unit) and abs(unit - want) <= 1e-9 * want:
        return []
    got = f"{unit:g} m" if unit > 0 and math.isfinite(unit) else "not declared"
    return [Hit(f"unit is {got}, expected {want:g} m")]


@rule("axis-mismatch", "warning", None, "file",
      "the file's up or front axis differs from expect_up_axis / expect_front_axis (if set)")
def axis_mismatch(sf, config) -> list[Hit]:
    problems = []
    for label, want, axis in (("up", config.expect_up_axis, sf.settings.axis_up),
                              ("front", config.expect_front_axis, sf.settings.axis_front)):
        if want is not None and _axis_name(axis) != want:
            problems.append(f"{label} axis is {_axis_name(axis)}, expected {want}")
    return [Hit("; ".join(problems))] if problems else []


@rule("size-out-of-range", "warning", None, "mesh",
      "a mesh node's largest world extent in meters (of the vertices its faces use) is outside "
      "size_range_meters (if set)", ("size_range_meters",))
def size_out_of_range(nf: NodeFacts, config) -> list[Hit]:
    import numpy as np

    rng = config.size_range_meters
    m = nf.mesh
    if rng is None or m.num_vertices == 0:
        return []
    # The extent of what the faces draw: vertices no face uses don't count.
    p = m.used_positions if m.num_faces else m.positions
    finite = np.isfinite(p).all(axis=1)
    if not finite.all():
        p = p[finite]
    if p.shape[0] == 0:
        return []
    w = nf.world_matrix
    world = p @ w[:3, :3].T + w[:3, 3]
    extent = float((world.max(axis=0) - world.min(axis=0)).max()) * nf.unit_meters
    lo, hi = rng
    if lo <= extent <= hi:
        return []
    return [Hit(f"largest world extent is {extent:.6g} m, outside [{lo:g}, {hi:g}] m")]


@rule("polycount", "warning", None, "mesh", "meshes with more triangles than max_triangles (if set)",
      ("max_triangles",))
def polycount(nf: NodeFacts, config) -> list[Hit]:
    limit = config.max_triangles
    if limit is None:
        return []
    import numpy as np

    tris = int(np.maximum(nf.mesh.face_sizes - 2, 0).sum())
    return [Hit(f"{tris} triangles, above the limit of {limit}")] if tris > limit else []


@rule("naming", "warning", None, "node", "node names that don't fully match node_name_pattern (if set)")
def naming(nf: NodeFacts, config) -> list[Hit]:
    pattern = config.node_name_pattern
    if pattern is None or nf.is_root:
        return []
    import re   # here: a check whose files all come from the cache has no use for it

    if re.fullmatch(pattern, nf.name):
        return []
    return [Hit(f"node name {nf.name!r} does not match {pattern!r}")]
