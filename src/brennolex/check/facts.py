"""MeshFacts: the derived arrays of one mesh, each computed once on first use
and shared by every rule (and by pictures that colour the same elements).

Topology comes from the native kernels behind :func:`brennolex.mesh.compute_topology`
and :func:`brennolex.mesh.vertex_fan_counts`, the functions the Python mesh
object uses (the rules need only the edges, so they ask for just those); UV
overlap and duplicate vertices come from the native kernels too.

The rules read the topology of the mesh's polygons only (:attr:`MeshFacts.polygons`):
a face side from a vertex to itself is not an edge, so a run of repeated
corners counts as one corner; a face with fewer than three distinct vertices
(a degenerate face) has no edges; and faces of one or two corners are points
and lines, not faces.
"""

from __future__ import annotations

from functools import cached_property
from typing import Any, Callable, Sequence

import numpy as np

import _brennolex_kernels as _kernels

from ..mesh import compute_topology, newell_vectors
from .config import CheckConfig

_DEFAULTS = CheckConfig()  # the thresholds of a caller that names none

__all__ = ["MeshFacts", "NodeFacts", "UV_ZERO_AREA"]

UV_ZERO_AREA = 1e-12


def _index_array(a: Any) -> np.ndarray:
    a = np.asarray(a)
    if a.dtype != np.int32:
        a = a.astype(np.int32)
    return np.ascontiguousarray(a)


class MeshFacts:
    """Derived arrays of one polygon mesh (numbering as the mesh's own).

    ``uv_sets`` is a sequence of ``(name, uv)`` pairs where ``uv`` is an
    (N, 2) array or a callable that returns one (read on first use).
    Element masks are (F,), (E,) or (V,) bool arrays; edge ids index
    ``topology.edges``.
    """

    def __init__(self, positions: Any, vertex_indices: Any, face_offsets: Any, *,
                 uv_sets: Sequence[tuple[str, Any]] = (), face_material: Any = None) -> None:
        self.positions = np.ascontiguousarray(positions, dtype=np.float64).reshape(-1, 3)
        self.vertex_indices = _index_array(vertex_indices)
        self.face_offsets = _index_array(face_offsets)
        self.face_material = None if face_material is None else np.asarray(face_material)
        self.num_vertices = int(self.positions.shape[0])
        self.num_corners = int(self.vertex_indices.shape[0])
        self.num_faces = int(self.face_offsets.shape[0]) - 1
        self.uv_names = [name for name, _ in uv_sets]
        self._uv_sources = [src for _, src in uv_sets]
        self._uv_cache: dict[int, np.ndarray] = {}
        self._per_set: dict[tuple[str, int], np.ndarray] = {}

    @classmethod
    def from_scene_mesh(cls, mesh: Any) -> "MeshFacts":
        """Facts of a loaded scene's ``Mesh`` handle (positions used in place)."""
        names = list(mesh.uv_channel_names)
        return cls(mesh.positions(), mesh.vertex_indices(), mesh.face_offsets(),
                   uv_sets=[(n, (lambda i=i: mesh.corner_uvs(i))) for i, n in enumerate(names)],
                   face_material=mesh.face_material())

    @classmethod
    def from_mesh(cls, mesh: Any) -> "MeshFacts":
        """Facts of a :class:`brennolex.Mesh` (its topology is reused when built)."""
        facts = cls(mesh.positions, mesh.vertex_indices, mesh.face_offsets,
                    uv_sets=[(n, uv) for n, uv in mesh._uv_sets], face_material=mesh.face_material)
        if mesh._topology is not None:
            facts.__dict__["topology"] = mesh._topology
        return facts

    # -- counts -----------------------------------------------------------------


    @cached_property
    def face_sizes(self) -> np.ndarray:
        """(F,) int64 corners per face."""
        return np.diff(self.face_offsets.astype(np.int64))

    @cached_property
    def is_polygon(self) -> np.ndarray:
        """(F,) bool: faces of three corners or more (the others are points and lines)."""
        return self.face_sizes >= 3

    @cached_property
    def num_polygons(self) -> int:
        return int(np.count_nonzero(self.is_polygon))

    @cached_property
    def point_faces(self) -> np.ndarray:
        """(F,) bool: faces of one corner, points (an OBJ ``p``)."""
        return self.face_sizes == 1

    @cached_property
    def line_faces(self) -> np.ndarray:
        """(F,) bool: faces of two corners, lines (an OBJ ``l``)."""
        return self.face_sizes == 2

    def face_vertices(self, faces: np.ndarray) -> np.ndarray:
        """int64 ascending: the vertices the given faces (a bool mask) use."""
        corner_faces = np.repeat(faces, self.face_sizes)
        return np.unique(self.vertex_indices[corner_faces]).astype(np.int64)

    # -- topology -----------------------------------------------------------------

    # -- the vertices the faces use ----------------------------------------------
    #
    # A file can hold far more vertices than its faces use (a hundred million
    # and a cube). The unused ones are counted in one pass and listed up to a
    # limit; every other per-vertex work (topology, fans, duplicates, extents)
    # runs on the used vertices alone, numbered in ascending order of their own
    # numbers ("compact" numbers), and its results are given in the mesh's own
    # numbering again. Ascending order keeps every order the kernels define
    # (edges sorted by their vertex pairs, "lower-numbered" vertices).

    @cached_property
    def _use(self) -> tuple[np.ndarray, np.ndarray | None, np.ndarray, int]:
        """(used mask (V,), the used vertices' numbers ascending or None when
        every vertex is used, every corner's compact vertex number, how many are used)."""
        V, vi = self.num_vertices, self.vertex_indices
        if self.num_corners:
            lo, hi = int(vi.min()), int(vi.max())
            if lo < 0 or hi >= V:
                raise ValueError(f"vertex index {lo if lo < 0 else hi} outside [0, {V})")
        used = np.zeros(V, dtype=bool)
        used[vi] = True
        count = int(np.count_nonzero(used))
        if count == V:
            return used, None, vi, V
        ids = np.flatnonzero(used).astype(np.int32)
        return used, ids, np.searchsorted(ids, vi).astype(np.int32), count

    @property
    def num_used_vertices(self) -> int:
        return self._use[3]

    @property
    def loose_vertex_count(self) -> int:
        """How many vertices no face uses."""
        return self.num_vertices - self._use[3]

    def loose_vertex_ids(self, limit: int) -> np.ndarray:
        """int64 ascending: the first ``limit`` vertices that no face uses."""
        used = self._use[0]
        if self.loose_vertex_count == 0 or limit <= 0:
            return np.zeros(0, dtype=np.int64)
        found: list[np.ndarray] = []
        have = 0
        block = 1 << 20
        for start in range(0, used.shape[0], block):
            idx = np.flatnonzero(~used[start:start + block])
            if idx.size:
                found.append(idx[:limit - have] + start)
                have += found[-1].size
                if have >= limit:
                    break
        return np.concatenate(found)

    def _original(self, compact: np.ndarray) -> np.ndarray:
        """The mesh's own numbers of vertices given by compact number."""
        ids = self._use[1]
        return compact if ids is None else ids[compact]

    @cached_property
    def used_positions(self) -> np.ndarray:
        """(U, 3) positions of the used vertices, in compact numbering."""
        ids = self._use[1]
        return self.positions if ids is None else self.positions[ids]

    # -- topology -----------------------------------------------------------------

    @cached_property
    def polygons(self) -> tuple[np.ndarray, np.ndarray]:
        """``(vertex_indices, face_offsets)`` of the faces the topology rules
        read: the faces with three distinct vertices or more, each run of
        repeated corners (around the face) kept as one corner. The edges below
        are this mesh's; they are named by their vertices, never by number."""
        vi, fo = self.vertex_indices, self.face_offsets
        sizes = self.face_sizes
        keep_face = self.distinct_vertex_counts >= 3
        nxt = np.arange(1, self.num_corners + 1, dtype=np.int64)  # each corner's successor in its face
        used = sizes > 0
        nxt[fo[1:][used].astype(np.int64) - 1] = fo[:-1][used]
        keep = (vi != vi[nxt]) & np.repeat(keep_face, sizes)
        if keep.all():
            return vi, fo
        corner_face = np.repeat(np.arange(self.num_faces), sizes)[keep]
        counts = np.bincount(corner_face, minlength=self.num_faces)[keep_face]
        offsets = np.zeros(counts.shape[0] + 1, dtype=np.int32)
        np.cumsum(counts, out=offsets[1:])
        return np.ascontiguousarray(vi[keep]), offsets

    @cached_property
    def edges(self) -> np.ndarray:
        """(E, 2) int32 edges of :attr:`polygons`, numbered and directed as in
        :func:`brennolex.mesh.compute_topology`."""
        return self._edge_arrays[0]

    @cached_property
    def corner_edge(self) -> np.ndarray:
        """(N',) int32 edge of every corner of :attr:`polygons` (to its successor)."""
        return self._edge_arrays[1]

    @cached_property
    def _edge_arrays(self) -> tuple[np.ndarray, np.ndarray]:
        vi, fo = self.polygons
        topo = self.__dict__.get("topology")
        if topo is not None and vi is self.vertex_indices:
            return topo.edges, topo.corner_edge
        # The first two arrays of compute_topology, without the lists the rules never read.
        _, ids, _, count = self._use
        compact, fo = self._compact_polygons
        edges, corner_edge = _kernels.mesh_edges(count, compact, fo)
        return (edges if ids is None else ids[edges]), corner_edge

    @cached_property
    def _compact_polygons(self) -> tuple[np.ndarray, np.ndarray]:
        """:attr:`polygons` with its vertices in compact numbering."""
        vi, fo = self.polygons
        _, ids, compact, _ = self._use
        if vi is self.vertex_indices:
            return compact, fo
        return (vi if ids is None else np.searchsorted(ids, vi).astype(np.int32)), fo

    @cached_property
    def topology(self):
        """The mesh's full adjacency arrays (:class:`brennolex.mesh.TopologyArrays`)."""
        return compute_topology(self.num_vertices, self.vertex_indices, self.face_offsets)

    @cached_property
    def _edge_sides(self) -> tuple[np.ndarray, np.ndarray]:
        return _kernels.edge_side_counts(self.polygons[0], self.corner_edge, self.edges.shape[0])

    @property
    def edge_side_counts(self) -> np.ndarray:
        """(E,) number of face sides (corners) on each edge."""
        return self._edge_sides[0]

    def edge_pairs(self, edge_ids: np.ndarray) -> np.ndarray:
        """(k, 2) int64 ``[a, b]`` vertex pairs, a <= b, of the given edges."""
        return np.sort(self.edges[edge_ids].astype(np.int64), axis=1)

    @cached_property
    def non_manifold_edges(self) -> np.ndarray:
        return self.edge_side_counts > 2

    @cached_property
    def boundary_edges(self) -> np.ndarray:
        return self.edge_side_counts == 1

    @cached_property
    def inconsistent_edges(self) -> np.ndarray:
        """Edges with exactly two face sides running the same way."""
        sides, forward = self._edge_sides
        edges = self.edges
        return (sides == 2) & (forward == 2) & (edges[:, 0] != edges[:, 1])

    @cached_property
    def vertex_fans(self) -> np.ndarray:
        """(U,) number of separate face fans around each used vertex (compact numbering)."""
        compact, fo = self._compact_polygons
        return _kernels.vertex_fan_counts(self._use[3], compact, fo, self.corner_edge, self.edges.shape[0])

    @cached_property
    def non_manifold_vertex_ids(self) -> np.ndarray:
        """Ascending: vertices with more than one fan that lie on no non-manifold edge."""
        bad = np.unique(self.edges[self.non_manifold_edges].reshape(-1))
        ids = self._use[1]
        on_bad = np.zeros(self._use[3], dtype=bool)
        on_bad[bad if ids is None else np.searchsorted(ids, bad)] = True
        return self._original(np.flatnonzero((self.vertex_fans > 1) & ~on_bad))

    # -- geometry -----------------------------------------------------------------

    @cached_property
    def _bounds(self) -> tuple[np.ndarray, np.ndarray]:
        return _kernels.vertex_bounds(self.positions)

    @property
    def non_finite_vertices(self) -> np.ndarray:
        return self._bounds[0]

    @property
    def finite_bounds(self) -> np.ndarray:
        """(2, 3) minimum and maximum of the finite vertices (NaN without any)."""
        return self._bounds[1]

    @cached_property
    def bounds_diagonal(self) -> float:
        """Diagonal of the bounds of the finite vertices (0.0 without any)."""
        lo, hi = self.finite_bounds
        d = float(np.sqrt(((hi - lo) ** 2).sum()))
        return d if d == d else 0.0

    @cached_property
    def face_areas(self) -> np.ndarray:
        """(F,) Newell area of every face."""
        n = newell_vectors(self.positions, self.vertex_indices, self.face_offsets)
        return 0.5 * np.sqrt((n * n).sum(axis=1))

    @cached_property
    def distinct_vertex_counts(self) -> np.ndarray:
        """(F,) number of distinct vertices of every face."""
        return _kernels.face_distinct_vertex_counts(self.num_vertices, self.vertex_indices, self.face_offsets)

    @cached_property
    def degenerate_faces_base(self) -> np.ndarray:
        """Faces with fewer than three distinct vertices."""
        return self.distinct_vertex_counts < 3

    def degenerate_faces(self, degenerate_area: float) -> np.ndarray:
        """Faces (not points or lines) with fewer than three distinct vertices
        or a Newell area <= degenerate_area x (bounds diagonal)^2."""
        limit = degenerate_area * self.bounds_diagonal ** 2
        return (self.degenerate_faces_base | (self.face_areas <= limit)) & self.is_polygon

    def duplicate_vertices(self, merge_distance: float) -> np.ndarray:
        """int32 ascending: used vertices within ``merge_distance`` of a
        lower-numbered used one (unused vertices are loose geometry, not duplicates)."""
        key = ("dup", float(merge_distance))
        out = self._per_set.get(key)  # type: ignore[arg-type]
        if out is None:
            out = self._original(_kernels.duplicate_vertices(self.used_positions, float(merge_distance)))
            self._per_set[key] = out  # type: ignore[index]
        return out

    # -- UV sets --------------------------------------------------------------------

    def uv(self, set_index: int) -> np.ndarray:
        """(N, 2) float64 corner UVs of UV set ``set_index``."""
        arr = self._uv_cache.get(set_index)
        if arr is None:
            src = self._uv_sources[set_index]
            arr = np.ascontiguousarray(src() if callable(src) else src, dtype=np.float64).reshape(-1, 2)
            self._uv_cache[set_index] = arr
        return arr

    def _cached(self, what: Any, set_index: int, compute: Callable[[], Any]) -> Any:
        key = (what, set_index)
        out = self._per_set.get(key)
        if out is None:
            out = compute()
            self._per_set[key] = out
        return out

    def _uv_measures(self, set_index: int, range_tolerance: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
        key = ("measures", set_index, float(range_tolerance))
        out = self._per_set.get(key)  # type: ignore[arg-type]
        if out is None:
            out = _kernels.uv_face_measures(self.uv(set_index), self.face_offsets, float(range_tolerance))
            self._per_set[key] = out  # type: ignore[index]
        return out

    def uv_signed_areas(self, set_index: int) -> np.ndarray:
        """(F,) signed UV area of every face (positive when counter-clockwise)."""
        return self._uv_measures(set_index)[0]

    def uv_stacks(self, set_index: int, stack_tolerance: float = _DEFAULTS.uv_stack_tolerance
                  ) -> tuple[np.ndarray, np.ndarray]:
        """((F,) int32 stack, (F,) int32 shell) of every face in this set: its
        UV shell (faces joined through shared UV edges that wind the same way;
        -1 for a face without UV area) and the stack of shells lying exactly on
        each other, within ``stack_tolerance`` of the UV bounds, that the shell
        belongs to (-1 when it lies on no other shell)."""
        def compute():
            shell, stack = _kernels.uv_shell_stacks(self.uv(set_index), self.num_vertices, self.vertex_indices,
                                                   self.face_offsets, float(stack_tolerance))
            return stack, shell
        return self._cached(("stacks", float(stack_tolerance)), set_index, compute)

    def uv_stacked_faces(self, set_index: int, stack_tolerance: float = _DEFAULTS.uv_stack_tolerance) -> np.ndarray:
        """(F,) bool: faces of UV shells that lie exactly on another shell (``uv-stacked-shells``)."""
        return self.uv_stacks(set_index, stack_tolerance)[0] >= 0

    def uv_overlap_faces(self, set_index: int, min_area: float = _DEFAULTS.uv_overlap_min_area,
                         stack_tolerance: float = _DEFAULTS.uv_stack_tolerance) -> np.ndarray:
        """(F,) bool: faces whose UV area overlaps another face's in this set by
        at least ``min_area`` of the smaller face's area, leaving out overlaps
        between two shells stacked on each other (:meth:`uv_stacks`)."""
        def compute():
            stack, shell = self.uv_stacks(set_index, stack_tolerance)
            if not (stack >= 0).any():
                return _kernels.uv_overlap_faces(self.uv(set_index), self.face_offsets, float(min_area))
            return _kernels.uv_overlap_faces(self.uv(set_index), self.face_offsets, float(min_area), shell, stack)
        return self._cached(("overlap", float(min_area), float(stack_tolerance)), set_index, compute)

    def uv_flipped_faces(self, set_index: int) -> np.ndarray:
        """(F,) bool: faces whose UV polygon winds clockwise."""
        return self._cached("flipped", set_index, lambda: self.uv_signed_areas(set_index) < 0.0)

    def uv_zero_area_faces(self, set_index: int) -> np.ndarray:
        """(F,) bool: faces with >= 3 distinct vertices and a UV area <= 1e-12."""
        return self._cached("zero", set_index,
                            lambda: (self.distinct_vertex_counts >= 3)
                            & (np.abs(self.uv_signed_areas(set_index)) <= UV_ZERO_AREA))

    def uv_out_of_range_faces(self, set_index: int,
                              tolerance: float = _DEFAULTS.uv_range_tolerance) -> np.ndarray:
        """(F,) bool: faces (not points or lines) with a corner UV outside
        [-tolerance, 1 + tolerance] (NaN counts as outside)."""
        return self._uv_measures(set_index, tolerance)[1] & self.is_polygon


class NodeFacts:
    """What the node-level rules read about one scene node."""

    def __init__(self, node: Any, *, is_root: bool = False, unit_meters: float = 1.0,
                 scene_facts: Any = None, walk_index: int = -1) -> None:
        self.node = node
        # The file's facts (its materials and textures) and this node's place in the walk of its nodes.
        self.scene_facts = scene_facts
        self.walk_index = walk_index
        # Meters per file unit; files that declare none (OBJ) count as meters.
        self.unit_meters = unit_meters if unit_meters > 0 and unit_meters < float("inf") else 1.0
        self.name: str = node.name
        self.node_type: str = node.node_type.name  # "Mesh", "Bone", "Camera", "Light", "Group" or "Other"
        self.element_id: int = node.element_id
        self.is_root = is_root
        self._mesh = node.mesh

    @property
    def has_mesh(self) -> bool:
        return self._mesh is not None

    @cached_property
    def mesh(self) -> MeshFacts:
        return MeshFacts.from_scene_mesh(self._mesh)

    @cached_property
    def num_materials(self) -> int:
        return len(self.node.materials)

    @cached_property
    def material_slots(self) -> list[int] | None:
        """The file's material numbers of this node's material slots (-1 for
        an empty slot), or None when the file's materials are not known."""
        textures = None if self.scene_facts is None else self.scene_facts.textures
        return None if textures is None else textures.node_slots(self.walk_index, self.name)

    def base_textures(self) -> list[tuple[int, Any]]:
        """(slot, :class:`~.texture_facts.TextureUse`) of every material slot
        whose material has a base-colour texture."""
        slots = self.material_slots
        if not slots:
            return []
        textures = self.scene_facts.textures
        out = []
        for k, material in enumerate(slots):
            use = textures.base_texture(material)
            if use is not None:
                out.append((k, use))
        return out

    @cached_property
    def world_matrix(self) -> np.ndarray:
        """(4, 4) matrix that places the mesh's vertices in the world (geometry to world)."""
        return np.array(self.node.matrix_world_geometry().as_list(), dtype=np.float64).reshape(4, 4)
