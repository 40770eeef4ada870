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

__all__ = ["Rule", "Hit", "RULES", "FILE_TOTALS", "rule", "rules_in_scope"]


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


_PLURALS = {"vertex": "vertices"}


def count_of(n: int, noun: str) -> str:
    """``n`` and the noun, singular or plural as ``n`` asks: "1 face", "2 faces"."""
    return f"{n} {noun if n == 1 else _PLURALS.get(noun, noun + 's')}"


def _mask_hit(mask: np.ndarray, noun: str, text: str) -> list[Hit]:
    """One hit naming the elements of ``mask``; its message is the count of
    ``noun`` followed by ``text``."""
    idx = _nonzero(mask)
    if idx.size == 0:
        return []
    return [Hit(f"{count_of(idx.size, noun)} {text}", idx)]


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
    # Rules on faces, edges and used vertices skip a mesh without polygons;
    # points and lines are not faces.
    return nf.mesh.num_polygons > 0


@rule("non-finite-position", "error", "vertices", "mesh", "vertices with a NaN or infinite coordinate")
def non_finite_position(nf: NodeFacts, config) -> list[Hit]:
    return _mask_hit(nf.mesh.non_finite_vertices, "vertex", "with a NaN or infinite coordinate")


def _edge_hit(nf: NodeFacts, mask: np.ndarray, text: str) -> list[Hit]:
    idx = _nonzero(mask)
    if idx.size == 0:
        return []
    return [Hit(f"{count_of(idx.size, 'edge')} {text}", nf.mesh.edge_pairs(idx))]


@rule("non-manifold-edge", "error", "edges", "mesh", "edges shared by more than two faces")
def non_manifold_edge(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _edge_hit(nf, nf.mesh.non_manifold_edges, "shared by more than two faces")


@rule("degenerate-face", "warning", "faces", "mesh",
      "faces with fewer than 3 distinct vertices or a Newell area <= degenerate_area x (bounds diagonal)^2",
      ("degenerate_area",))
def degenerate_face(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _mask_hit(nf.mesh.degenerate_faces(config.degenerate_area), "face",
                     "with fewer than 3 distinct vertices or no area")


@rule("non-manifold-vertex", "warning", "vertices", "mesh",
      "vertices where separate fans of faces meet (bow-tie), not on a non-manifold edge")
def non_manifold_vertex(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    idx = nf.mesh.non_manifold_vertex_ids
    return [Hit(f"{count_of(idx.size, 'vertex')} where separate fans of faces meet", idx)] if idx.size else []


@rule("inconsistent-winding", "warning", "edges", "mesh", "edges between two faces that wind opposite ways")
def inconsistent_winding(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _edge_hit(nf, nf.mesh.inconsistent_edges, "between faces that wind opposite ways")


@rule("open-boundary", "info", "edges", "mesh", "edges of exactly one face")
def open_boundary(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _edge_hit(nf, nf.mesh.boundary_edges, "on an open boundary")


@rule("loose-geometry", "warning", "vertices", "mesh",
      "vertices that no face, point or line uses; points and lines (elements of one or two vertices, not faces)")
def loose_geometry(nf: NodeFacts, config) -> list[Hit]:
    m = nf.mesh
    hits = []
    count = m.loose_vertex_count if _faces(nf) else 0  # one pass; only the vertices listed are gathered
    if count:
        hits.append(Hit(f"{count_of(count, 'vertex')} used by no face", m.loose_vertex_ids(config.max_elements),
                        count=count))
    for mask, noun in ((m.point_faces, "point"), (m.line_faces, "line")):
        n = int(mask.sum())
        if n:
            hits.append(Hit(f"{count_of(n, noun)}, not faces", m.face_vertices(mask)))
    return hits


@rule("duplicate-vertices", "warning", "vertices", "mesh",
      "vertices within merge_distance of a lower-numbered vertex", ("merge_distance",))
def duplicate_vertices(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    import numpy as np  # not at the top: a fully cached run never needs it

    idx = nf.mesh.duplicate_vertices(config.merge_distance)
    if len(idx) == 0:
        return []
    return [Hit(f"{count_of(len(idx), 'vertex')} within {config.merge_distance:g} of a lower-numbered vertex",
                np.asarray(idx))]


@rule("ngon", "info", "faces", "mesh", "faces with more than max_sides corners", ("max_sides",))
def ngon(nf: NodeFacts, config) -> list[Hit]:
    if not _faces(nf):
        return []
    return _mask_hit(nf.mesh.face_sizes > config.max_sides, "face", f"with more than {config.max_sides} corners")


@rule("empty-mesh", "warning", None, "mesh", "mesh nodes whose mesh has no face")
def empty_mesh(nf: NodeFacts, config) -> list[Hit]:
    return [] if _faces(nf) else [Hit("mesh has no faces")]


@rule("missing-uvs", "warning", None, "mesh", "meshes with faces and no UV set")
def missing_uvs(nf: NodeFacts, config) -> list[Hit]:
    return [Hit("mesh has faces but no UV set")] if _faces(nf) and not nf.mesh.uv_names else []


# ---------------------------------------------------------------------------
# UV sets


def _uv_hit(nf: NodeFacts, set_index: int, mask: np.ndarray, text: str) -> list[Hit]:
    name = nf.mesh.uv_names[set_index]
    idx = _nonzero(mask)
    return [Hit(f"{count_of(idx.size, 'face')} {text} in {_uv_label(name)}", idx, name)] if idx.size else []


@rule("uv-overlap", "warning", "faces", "uv",
      "faces whose UV area overlaps another face's in the same UV set by at least uv_overlap_min_area of the "
      "smaller face's area; shells stacked exactly on each other are uv-stacked-shells instead",
      ("uv_overlap_min_area", "uv_stack_tolerance"))
def uv_overlap(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    mask = nf.mesh.uv_overlap_faces(set_index, min_area=config.uv_overlap_min_area,
                                    stack_tolerance=config.uv_stack_tolerance)
    return _uv_hit(nf, set_index, mask, "overlapping other faces")


@rule("uv-stacked-shells", "info", "faces", "uv",
      "UV shells that lie exactly on another shell, the same or mirrored, within uv_stack_tolerance "
      "of the UV bounds (stacked on purpose, as games do)", ("uv_stack_tolerance",))
def uv_stacked_shells(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    m = nf.mesh
    stack, shells = m.uv_stacks(set_index, config.uv_stack_tolerance)
    idx = _nonzero(stack >= 0)
    if idx.size == 0:
        return []
    name = m.uv_names[set_index]
    num_shells = len(set(shells[idx].tolist()))
    return [Hit(f"{count_of(num_shells, 'UV shell')} ({count_of(idx.size, 'face')}) stacked exactly on "
                f"other shells in {_uv_label(name)}", idx, name)]


@rule("uv-flipped", "info", "faces", "uv", "faces whose UV polygon winds clockwise")
def uv_flipped(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    return _uv_hit(nf, set_index, nf.mesh.uv_flipped_faces(set_index), "winding clockwise")


@rule("uv-zero-area", "warning", "faces", "uv", "faces with >= 3 distinct vertices and a UV area <= 1e-12")
def uv_zero_area(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    return _uv_hit(nf, set_index, nf.mesh.uv_zero_area_faces(set_index), "without area")


@rule("uv-out-of-range", "info", "faces", "uv",
      "faces with a corner UV outside [0, 1] by more than uv_range_tolerance", ("uv_range_tolerance",))
def uv_out_of_range(nf: NodeFacts, set_index: int, config) -> list[Hit]:
    mask = nf.mesh.uv_out_of_range_faces(set_index, config.uv_range_tolerance)
    return _uv_hit(nf, set_index, mask, "with UVs outside [0, 1]")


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
    m = nf.mesh
    fm = m.face_material
    if fm is None or fm.shape[0] != m.num_faces:
        return []
    bad = _nonzero((fm >= count) & m.is_polygon)
    if bad.size == 0:
        return []
    materials = count_of(count, "material")
    if bad.size == m.num_polygons:
        return [Hit(f"every face on an empty material slot (the node has {materials})")]
    return [Hit(f"{count_of(bad.size, 'face')} on an empty material slot (the node has {materials})", bad)]


@rule("negative-scale", "warning", None, "mesh", "mesh nodes whose world matrix is mirrored (negative determinant)")
def negative_scale(nf: NodeFacts, config) -> list[Hit]:
    (a, b, c), (d, e, f), (g, h, i) = nf.world_matrix[:3, :3].tolist()
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [Hit(f"world matrix is mirrored (determinant {det:.6g}), so normals flip")] if det < 0 else []


_AXIS_NAMES = {"PositiveX": "+X", "NegativeX": "-X", "PositiveY": "+Y", "NegativeY": "-Y",
               "PositiveZ": "+Z", "NegativeZ": "-Z"}


def _axis_name(axis) -> str | None:
    """"+X" ... "-Z", or None for an axis the file does not declare."""
    return _AXIS_NAMES.get(axis.name)


def _unit(sf) -> float | None:
    """The file's meters per unit, or None when it declares none (as no OBJ does)."""
    unit = float(sf.settings.unit_meters)
    return unit if unit > 0 and math.isfinite(unit) else None


_AXIS_KEYS = ("expect_up_axis", "expect_front_axis")


def _expected_axes(sf, config):
    """(label, expected, declared or None) of every axis the configuration expects."""
    return [(label, want, _axis_name(axis))
            for label, want, axis in (("up", config.expect_up_axis, sf.settings.axis_up),
                                      ("front", config.expect_front_axis, sf.settings.axis_front))
            if want is not None]


@rule("unit-mismatch", "warning", None, "file",
      "the file's declared unit differs from expect_unit_meters (if set)", ("expect_unit_meters",))
def unit_mismatch(sf, config) -> list[Hit]:
    want = config.expect_unit_meters
    unit = _unit(sf)
    if want is None or unit is None or abs(unit - want) <= 1e-9 * want:
        return []
    return [Hit(f"unit is {unit:g} m, expected {want:g} m")]


@rule("axis-mismatch", "warning", None, "file",
      "the file's declared up or front axis differs from expect_up_axis / expect_front_axis (if set)", _AXIS_KEYS)
def axis_mismatch(sf, config) -> list[Hit]:
    problems = [f"{label} axis is {got}, expected {want}"
                for label, want, got in _expected_axes(sf, config) if got is not None and got != want]
    return [Hit("; ".join(problems))] if problems else []


@rule("undeclared-unit-axes", "info", None, "file",
      "the file declares no unit or axes (as no OBJ does), so the expected ones are not checked",
      ("expect_unit_meters", *_AXIS_KEYS))
def undeclared_unit_axes(sf, config) -> list[Hit]:
    missing = []
    if config.expect_unit_meters is not None and _unit(sf) is None:
        missing.append("unit")
    missing += [f"{label} axis" for label, _, got in _expected_axes(sf, config) if got is None]
    if not missing:
        return []
    return [Hit(f"the file declares no {' and no '.join(missing)}, so {'it is' if len(missing) == 1 else 'they are'}"
                " not checked")]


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


def _triangles(nf: NodeFacts) -> int:
    import numpy as np

    return int(np.maximum(nf.mesh.face_sizes - 2, 0).sum())


@rule("polycount", "warning", None, "mesh",
      "meshes with more triangles than max_triangles, and files whose meshes have more than max_triangles_file "
      "in all (each if set)", ("max_triangles", "max_triangles_file"))
def polycount(nf: NodeFacts, config) -> list[Hit]:
    limit = config.max_triangles
    if limit is None and config.max_triangles_file is None:
        return []
    tris = _triangles(nf)
    if nf.scene_facts is not None:
        nf.scene_facts.mesh_triangles += tris
    return [Hit(f"{count_of(tris, 'triangle')}, above the limit of {limit}")] if limit is not None and tris > limit else []


def _polycount_file(sf, config) -> list[Hit]:
    limit = config.max_triangles_file
    tris = sf.mesh_triangles
    if limit is None or tris <= limit:
        return []
    return [Hit(f"{count_of(tris, 'triangle')} in the file's meshes, above the file limit of {limit}")]


@rule("material-budget", "warning", None, "mesh",
      "mesh nodes with more materials than max_materials_mesh, and files whose meshes use more than "
      "max_materials_file in all (each if set)", ("max_materials_mesh", "max_materials_file"))
def material_budget(nf: NodeFacts, config) -> list[Hit]:
    sf = nf.scene_facts
    count = nf.num_materials
    if sf is not None and config.max_materials_file is not None:
        slots = nf.material_slots
        used = sf.__dict__.setdefault("used_materials", set())
        used.update((("n", m) for m in slots if m >= 0) if slots is not None
                    else (("name", m.name) for m in nf.node.materials))
    limit = config.max_materials_mesh
    if limit is None or count <= limit:
        return []
    return [Hit(f"{count_of(count, 'material')}, above the limit of {limit}")]


def _material_budget_file(sf, config) -> list[Hit]:
    limit = config.max_materials_file
    count = len(sf.__dict__.get("used_materials", ()))
    if limit is None or count <= limit:
        return []
    return [Hit(f"{count_of(count, 'material')} used by the file's meshes, above the file limit of {limit}")]


# Budgets over a whole file, run after its nodes by the rule of the same id
# (the mesh part of the rule adds up what they need).
FILE_TOTALS = {"polycount": _polycount_file, "material-budget": _material_budget_file}


# ---------------------------------------------------------------------------
# textures


def _texture_uses(sf) -> list:
    textures = sf.textures
    return [] if textures is None else sorted(textures.textures.values(), key=lambda u: u.index)


def _texture_label(use) -> str:
    materials = ", ".join(repr(m) for m in use.materials)
    return f"texture {use.shown!r} (material {materials})"


def _shown_path(path: str, folder: str) -> str:
    """A path relative to the file's folder when it lies below it, else as it is."""
    import os

    try:
        shown = os.path.relpath(path, folder)
    except ValueError:   # another drive
        return path
    return path if shown == os.pardir or shown.startswith(os.pardir + os.sep) else shown


@rule("missing-texture", "error", None, "file",
      "a texture that a material uses and that is not found (embedded, the stored relative or absolute path, or "
      "its bare name next to the file or in texture_paths / --texture-path); lists the paths tried",
      ("texture_paths",))
def missing_texture(sf, config) -> list[Hit]:
    hits = []
    for use in _texture_uses(sf):
        if use.found:
            continue
        folder = sf.textures.policy.source_dir
        tried = ", ".join(_shown_path(p, folder) for p in use.lookup.tried) or "no path"
        text = f"{_texture_label(use)} not found; tried {tried}"
        if use.lookup.refused:
            text += f"; not opened: {_shown_path(use.lookup.refused[0], folder)} (outside the file's folder " \
                    "and the texture paths)"
        hits.append(Hit(text))
    return hits


@rule("texture-path", "warning", None, "file",
      "a texture stored with an absolute path, a drive letter or UNC path, a URL, or a relative path that leads "
      "outside the file's folder, even when the file is found", ("texture_paths",))
def texture_path(sf, config) -> list[Hit]:
    hits = []
    for use in _texture_uses(sf):
        if use.concerns:
            where = f"; found as {_shown_path(use.path, sf.textures.policy.source_dir)}" if use.path else ""
            hits.append(Hit(f"{_texture_label(use)} is stored with {' and '.join(use.concerns)}{where}"))
    return hits


@rule("texture-format", "warning", None, "file",
      "a texture whose image format is not one of texture_formats (needs Pillow)", ("texture_formats",))
def texture_format(sf, config) -> list[Hit]:
    hits = []
    textures = sf.textures
    if textures is None or not textures.headers_read:
        return hits
    allowed = config.texture_formats
    for use in _texture_uses(sf):
        if not use.found:
            continue
        if use.header is None:
            hits.append(Hit(f"{_texture_label(use)} is not an image that can be read"))
        elif use.header.format not in allowed:
            hits.append(Hit(f"{_texture_label(use)} is {use.header.format}, not {' or '.join(allowed)}"))
    return hits


def _power_of_two(n: int) -> bool:
    return n > 0 and n & (n - 1) == 0


@rule("texture-size", "warning", None, "file",
      "a texture wider or taller than texture_max_size pixels, or not a power of two on both sides when "
      "texture_power_of_two is set (needs Pillow)", ("texture_max_size", "texture_power_of_two"))
def texture_size(sf, config) -> list[Hit]:
    hits = []
    for use in _texture_uses(sf):
        h = use.header
        if h is None:
            continue
        problems = []
        if max(h.width, h.height) > config.texture_max_size:
            problems.append(f"larger than {config.texture_max_size}")
        if config.texture_power_of_two and not (_power_of_two(h.width) and _power_of_two(h.height)):
            problems.append("not a power of two")
        if problems:
            hits.append(Hit(f"{_texture_label(use)} is {h.width}x{h.height}, {' and '.join(problems)}"))
    return hits


def _textured_width(nf: NodeFacts) -> tuple[int, str | None, Any] | None:
    """(width in pixels, UV set name, texture use) of the widest base-colour
    texture of the node's materials whose header was read, or None."""
    best = None
    textures = nf.scene_facts.textures if nf.scene_facts is not None else None
    for slot, use in nf.base_textures():
        if use.header is None:
            continue
        uv_set = textures.materials[nf.material_slots[slot]]["uv_set"] or None
        if best is None or use.header.width > best[0]:
            best = (use.header.width, uv_set, use)
    return best


def _uv_set_of(nf: NodeFacts, name: str | None) -> int | None:
    names = nf.mesh.uv_names
    if not names:
        return None
    return names.index(name) if name in names else 0


def texel_density_value(nf: NodeFacts) -> float | None:
    """Texels per metre of a textured mesh: the width of its base-colour
    texture x sqrt(UV area / world area in square metres); None for a mesh
    without a texture whose header was read, UVs or area."""
    measure = texel_density_measure(nf)
    return None if measure is None else measure["texels_per_meter"]


def texel_density_measure(nf: NodeFacts) -> dict[str, Any] | None:
    """The texel density of a textured mesh as the report lists it:
    ``{"node", "node_id", "uv_set", "texture", "texels_per_meter"}`` (the
    UV set by name, "" for an unnamed one; the texture as the file names
    it), or None where :func:`texel_density_value` gives None."""
    import numpy as np

    textured = _textured_width(nf)
    if textured is None or not _faces(nf):
        return None
    width, uv_name, use = textured
    set_index = _uv_set_of(nf, uv_name)
    if set_index is None:
        return None
    m = nf.mesh
    uv_area = float(np.abs(np.nan_to_num(m.uv_signed_areas(set_index)))[m.is_polygon].sum())
    from ..mesh import newell_vectors

    w = nf.world_matrix
    world = m.positions @ w[:3, :3].T + w[:3, 3]
    n = newell_vectors(np.ascontiguousarray(world) * nf.unit_meters, m.vertex_indices, m.face_offsets)
    areas = 0.5 * np.sqrt((n * n).sum(axis=1))
    world_area = float(np.nan_to_num(areas)[m.is_polygon].sum())
    if not (world_area > 0 and uv_area > 0 and math.isfinite(world_area) and math.isfinite(uv_area)):
        return None
    value = width * math.sqrt(uv_area / world_area)
    if not math.isfinite(value):
        return None
    return {"node": nf.name, "node_id": nf.element_id, "uv_set": m.uv_names[set_index] or "", "texture": use.shown,
            "texels_per_meter": value}


@rule("texel-density", "warning", None, "mesh",
      "textured meshes whose texel density (texture width x sqrt(UV area / world area), texels per metre) is "
      "outside texel_density_min / texel_density_max (each if set)", ("texel_density_min", "texel_density_max"))
def texel_density(nf: NodeFacts, config) -> list[Hit]:
    lo, hi = config.texel_density_min, config.texel_density_max
    if lo is None and hi is None:
        return []
    value = texel_density_value(nf)
    if value is None:
        return []
    if lo is not None and value < lo:
        return [Hit(f"texel density {value:.6g} texels/m, below the minimum of {lo:g}")]
    if hi is not None and value > hi:
        return [Hit(f"texel density {value:.6g} texels/m, above the maximum of {hi:g}")]
    return []


def _padding_groups(nf: NodeFacts, config) -> tuple[int | None, list[tuple[tuple[int, int], np.ndarray | None]]]:
    """(UV set number, [((width, height), faces mask or None for all faces)]):
    the faces of the mesh by the size of the base-colour texture they are
    painted with, uv_padding_size for faces without one."""
    import numpy as np

    m = nf.mesh
    default = (config.uv_padding_size, config.uv_padding_size)
    textured = [(slot, use) for slot, use in nf.base_textures() if use.header is not None]
    if not textured:
        return _uv_set_of(nf, None), [(default, None)]
    textures = nf.scene_facts.textures
    slots = nf.material_slots
    uv_name = textures.materials[slots[textured[0][0]]]["uv_set"] or None
    sizes = {slot: (use.header.width, use.header.height) for slot, use in textured}
    fm = m.face_material
    if fm is None or fm.shape[0] != m.num_faces:
        fm = np.zeros(m.num_faces, dtype=np.int64)
    # The faces of each texture size (slots of one size together), the rest at the default size.
    masks: dict[tuple[int, int], np.ndarray] = {}
    covered = np.zeros(m.num_faces, dtype=bool)
    for slot, size in sizes.items():
        mask = fm == slot
        covered |= mask
        masks[size] = masks[size] | mask if size in masks else mask
    if not covered.all():
        masks[default] = masks[default] | ~covered if default in masks else ~covered
    groups = [(size, masks[size]) for size in sorted(masks)]
    if len(groups) == 1:
        groups = [(groups[0][0], None)]
    return _uv_set_of(nf, uv_name), groups


@rule("uv-padding", "warning", "faces", "mesh",
      "UV shells closer than uv_padding_px pixels at the size of the base-colour texture they are painted with "
      "(uv_padding_size without one), which bleed into each other at lower mip levels; lists the pairs of shells "
      "by their first faces", ("uv_padding_px", "uv_padding_size"))
def uv_padding(nf: NodeFacts, config) -> list[Hit]:
    import _brennolex_kernels as _kernels
    import numpy as np

    if not _faces(nf) or not nf.mesh.uv_names or config.uv_padding_px <= 0:
        return []
    set_index, groups = _padding_groups(nf, config)
    m = nf.mesh
    stack, shell = m.uv_stacks(set_index, config.uv_stack_tolerance)
    # Shells stacked on each other share their texels on purpose: one island.
    if (stack >= 0).any():
        shell = np.where(stack >= 0, int(shell.max()) + 1 + stack, shell).astype(np.int32)
    first_face: dict[int, int] = {}
    found = []
    faces = np.zeros(m.num_faces, dtype=bool)
    partial = False
    for (width, height), mask in groups:
        group_shell = shell if mask is None else np.where(mask, shell, -1).astype(np.int32)
        pairs, gaps, near, complete = _kernels.uv_shell_gaps(m.uv(set_index), m.face_offsets,
                                                   np.ascontiguousarray(group_shell, dtype=np.int32),
                                                   float(width), float(height), float(config.uv_padding_px))
        partial |= not complete
        if len(pairs):
            faces |= near
            found += [(int(a), int(b), float(g), width, height) for (a, b), g in zip(pairs.tolist(), gaps)]
    if not found:
        return []
    for k in _nonzero(shell >= 0):
        first_face.setdefault(int(shell[k]), int(k))
    shown = []
    for a, b, gap, width, height in found[:5]:
        fa, fb = sorted((first_face[a], first_face[b]))
        shown.append(f"faces {fa} and {fb} ({gap:.3g} px at {width}x{height})")
    more = f", and {len(found) - 5} more" if len(found) > 5 else ""
    if partial:
        more += " (the layout is too dense to measure in full: there may be more)"
    name = m.uv_names[set_index]
    return [Hit(f"{count_of(len(found), 'pair')} of UV shells closer than {config.uv_padding_px:g} px in "
                f"{_uv_label(name)}: the shells of {', '.join(shown)}{more}", _nonzero(faces), name)]


# The key of each kind of node's name pattern; a kind without a key set is not checked.
NAME_PATTERN_KEYS = {"Mesh": "node_name_pattern", "Bone": "bone_name_pattern", "Camera": "camera_name_pattern",
                     "Light": "light_name_pattern"}
OTHER_NAME_PATTERN_KEY = "other_name_pattern"


@rule("naming", "warning", None, "node",
      "mesh node names that don't fully match node_name_pattern; bones, cameras, lights and other nodes "
      "against their own pattern (each only if set)",
      (*NAME_PATTERN_KEYS.values(), OTHER_NAME_PATTERN_KEY))
def naming(nf: NodeFacts, config) -> list[Hit]:
    if nf.is_root:
        return []
    kind = nf.node_type
    pattern = getattr(config, NAME_PATTERN_KEYS.get(kind, OTHER_NAME_PATTERN_KEY))
    if pattern is None:
        return []
    import re   # here: a check whose files all come from the cache has no use for it

    if re.fullmatch(pattern, nf.name):
        return []
    what = "node" if kind in ("Mesh", "Group", "Other") else kind.lower()
    return [Hit(f"{what} name {nf.name!r} does not match {pattern!r}")]
