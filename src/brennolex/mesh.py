"""The Python mesh object that feeds the native topology layer.

:class:`Mesh` owns a polygon mesh's arrays (positions, corners and faces, and
optionally per-corner normals, per-face materials and UV sets), builds the
native ``MeshCore`` with it, computes the adjacency arrays (natively) when
a query first needs them, and hands out element collections::

    import brennolex
    m = brennolex.Mesh.from_faces(positions, [[0, 1, 2, 3]], name="Quad")
    m.faces[0].normal          # Face proxy -> Vec3
    m.edges[m.edges.indices % 2 == 0]   # boolean mask -> EdgeSeq
    brennolex.topology_stats(m)["boundary_edges"]

A mesh object never hands broken data to the core: every array is checked
when the mesh is made (``ValueError`` naming the array and the bad value), and
the index arrays the core reads are private read-only copies.

The adjacency arrays are computed by pure functions on arrays
(:func:`compute_topology`, :func:`newell_vectors`, :func:`vertex_fan_counts`).
Conventions of the arrays produced here:

* Edges are numbered in ascending order of their (lower vertex, higher vertex)
  pair. Each edge is stored in the direction of the first corner (in corner
  order) that uses it: ``edges[e] = (vertex_indices[c], vertex_indices[next(c)])``.
* ``corner_edge[c]`` is the edge joining the vertex of corner ``c`` and the
  vertex of its successor in the face.
* The face list of an edge holds each face that owns a corner using the edge,
  once, in ascending face order.
* The edge list of a vertex holds each edge that has the vertex as an end,
  once, in ascending edge order (a loop edge ``(v, v)`` is listed once).
* The face list of a vertex holds each face with a corner at the vertex, once,
  in ascending face order.

Every offsets array starts at 0, is non-decreasing and ends at the length of
its flat array. All index arrays are C-contiguous int32.
"""

from __future__ import annotations

import itertools
import operator
from dataclasses import dataclass
from typing import Any

import numpy as np

import _brennolex_kernels as _kernels
import _brennolex_native as native


__all__ = [
    "Mesh",
    "FaceSeq",
    "EdgeSeq",
    "VertSeq",
    "CornerSeq",
    "topology_stats",
    "as_seq",
    "TopologyArrays",
    "compute_topology",
    "corner_faces",
    "corner_successors",
    "newell_vectors",
    "vertex_fan_counts",
]

_INT32_MAX = np.iinfo(np.int32).max
_owner_keys = itertools.count(1)


# ---------------------------------------------------------------------------
# adjacency arrays

_I32 = np.int32


@dataclass(frozen=True)
class TopologyArrays:
    """The eight adjacency arrays of a mesh (read-only int32 numpy arrays).

    ``edges`` (E, 2), ``corner_edge`` (N,), ``edge_faces_flat`` with
    ``edge_faces_offsets`` (E+1,), ``vert_edges_flat`` with
    ``vert_edges_offsets`` (V+1,), ``vert_faces_flat`` with
    ``vert_faces_offsets`` (V+1,). The face list of edge ``e`` is
    ``edge_faces_flat[edge_faces_offsets[e]:edge_faces_offsets[e+1]]``, and
    likewise for the per-vertex lists.
    """

    edges: np.ndarray
    corner_edge: np.ndarray
    edge_faces_flat: np.ndarray
    edge_faces_offsets: np.ndarray
    vert_edges_flat: np.ndarray
    vert_edges_offsets: np.ndarray
    vert_faces_flat: np.ndarray
    vert_faces_offsets: np.ndarray

    @property
    def num_edges(self) -> int:
        """Number of edges E."""
        return int(self.edges.shape[0])

    @property
    def edge_face_counts(self) -> np.ndarray:
        """(E,) int32 number of faces of each edge."""
        return np.diff(self.edge_faces_offsets).astype(_I32, copy=False)

    def as_tuple(self) -> tuple:
        """The eight arrays in the order ``MeshCore.attach_topology`` takes them."""
        return (
            self.edges,
            self.corner_edge,
            self.edge_faces_flat,
            self.edge_faces_offsets,
            self.vert_edges_flat,
            self.vert_edges_offsets,
            self.vert_faces_flat,
            self.vert_faces_offsets,
        )


def _locked(a: np.ndarray) -> np.ndarray:
    """A read-only view whose base is read-only too, so that the view's
    ``writeable`` flag cannot be switched back on."""
    a.flags.writeable = False
    v = a.view()
    v.flags.writeable = False
    return v


def corner_faces(face_offsets: np.ndarray) -> np.ndarray:
    """(N,) int32 face of every corner, for valid (non-decreasing) offsets."""
    sizes = np.diff(face_offsets)
    return np.repeat(np.arange(sizes.shape[0], dtype=_I32), sizes)


def corner_successors(face_offsets: np.ndarray) -> np.ndarray:
    """(N,) int64 successor of every corner within its face (cyclic)."""
    fo = np.asarray(face_offsets, dtype=np.int64)
    n_corners = int(fo[-1])
    nxt = np.arange(1, n_corners + 1, dtype=np.int64)
    starts = fo[:-1]
    ends = fo[1:]
    nonempty = ends > starts
    nxt[ends[nonempty] - 1] = starts[nonempty]
    return nxt


def compute_topology(vertex_count: int, vertex_indices: np.ndarray, face_offsets: np.ndarray) -> TopologyArrays:
    """Compute the eight adjacency arrays of a valid polygon mesh.

    ``vertex_indices`` (N,) and ``face_offsets`` (F+1,) must satisfy the mesh
    invariants (offsets non-decreasing from 0 to N, every vertex index in
    [0, vertex_count)); the native kernel checks them again and raises
    ``ValueError`` otherwise. The work is a counting sort of the corners by
    edge and a few linear passes (``_brennolex_kernels.mesh_topology``).
    """
    vi = np.ascontiguousarray(vertex_indices, dtype=_I32)
    fo = np.ascontiguousarray(face_offsets, dtype=_I32)
    arrays = _kernels.mesh_topology(int(vertex_count), vi, fo)
    return TopologyArrays(*(_locked(a) for a in arrays))


def newell_vectors(positions: np.ndarray, vertex_indices: np.ndarray, face_offsets: np.ndarray) -> np.ndarray:
    """(F, 3) float64 Newell vector of every face.

    Each face's terms are summed from 0.0 in corner order, the same order as
    ``Face.normal`` and ``Face.area``, so a face whose terms cancel exactly
    gives exactly zero here too (``_brennolex_kernels.newell_vectors``).
    """
    pos = np.ascontiguousarray(positions, dtype=np.float64).reshape(-1, 3)
    vi = np.ascontiguousarray(vertex_indices, dtype=_I32)
    fo = np.ascontiguousarray(face_offsets, dtype=_I32)
    return _kernels.newell_vectors(pos, vi, fo)


def vertex_fan_counts(vertex_count: int, vertex_indices: np.ndarray, face_offsets: np.ndarray,
                      topo: TopologyArrays) -> np.ndarray:
    """(V,) number of separate corner fans around each vertex.

    Two corners at the same vertex belong to one fan when they are joined,
    directly or through other corners at that vertex, across edges that have
    exactly two faces and exactly two corners. A vertex used by no corner has
    0 fans. Connected components are found natively with a union-find over the
    corners (``_brennolex_kernels.vertex_fan_counts``).
    """
    vi = np.ascontiguousarray(vertex_indices, dtype=_I32)
    fo = np.ascontiguousarray(face_offsets, dtype=_I32)
    return _kernels.vertex_fan_counts(int(vertex_count), vi, fo, topo.corner_edge, topo.num_edges)


# ---------------------------------------------------------------------------
# input checking




def _as_array(name: str, value: Any) -> np.ndarray:
    try:
        return np.asarray(value)
    except Exception as exc:  # ragged lists and the like
        raise ValueError(f"{name} is not an array: {exc}") from None


def _float_rows(name: str, value: Any, width: int, rows: int | None) -> np.ndarray:
    arr = _as_array(name, value)
    if arr.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim != 2 or arr.shape[1] != width:
        raise ValueError(f"{name} must have shape (n, {width}), got {arr.shape}")
    if rows is not None and arr.shape[0] != rows:
        raise ValueError(f"{name} must have {rows} rows, got {arr.shape[0]}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _int_vector(name: str, value: Any) -> np.ndarray:
    arr = _as_array(name, value)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size == 0:
        return np.zeros(0, dtype=np.int64)
    if arr.dtype.kind not in "iu":
        raise ValueError(f"{name} must hold integers, got dtype {arr.dtype}")
    return arr


def _first_bad(mask: np.ndarray) -> int:
    return int(np.flatnonzero(mask)[0])


def _check_indices(name: str, arr: np.ndarray, limit: int, what: str) -> np.ndarray:
    """int32 copy of ``arr`` after checking 0 <= arr < limit."""
    if arr.size:
        bad = (arr < 0) | (arr >= limit)
        if bad.any():
            i = _first_bad(bad)
            raise ValueError(f"{name}[{i}] = {int(arr[i])} is out of range for {limit} {what}")
    return _locked(arr.astype(np.int32))


def _check_offsets(name: str, arr: np.ndarray, end: int, what: str) -> np.ndarray:
    if arr.shape[0] == 0:
        raise ValueError(f"{name} must have length F+1 (at least one entry)")
    if int(arr[0]) != 0:
        raise ValueError(f"{name}[0] must be 0, got {int(arr[0])}")
    if arr.shape[0] > 1:
        step = np.diff(arr.astype(np.int64))
        if (step < 0).any():
            i = _first_bad(step < 0) + 1
            raise ValueError(
                f"{name} must be non-decreasing: {name}[{i}] = {int(arr[i])} is below {name}[{i - 1}] = {int(arr[i - 1])}"
            )
    if int(arr[-1]) != end:
        raise ValueError(f"{name} must end at the {what} count {end}, got {int(arr[-1])}")
    return _locked(arr.astype(np.int32))


# ---------------------------------------------------------------------------
# collections


def _selection_positions(col, key) -> np.ndarray:
    """Positions (int64) into ``col`` selected by a sequence/array key."""
    n = len(col)
    arr = np.asarray(key)
    if arr.dtype == np.bool_:
        if arr.ndim != 1 or arr.shape[0] != n:
            raise IndexError(f"boolean mask of shape {arr.shape} does not match collection of size {n}")
        return np.flatnonzero(arr)
    if arr.size == 0 and arr.ndim == 1:
        return np.zeros(0, dtype=np.int64)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"collection indices must be integers or a boolean mask, got dtype {arr.dtype}")
    if arr.ndim != 1:
        raise IndexError(f"collection index arrays must be one-dimensional, got shape {arr.shape}")
    pos = arr.astype(np.int64)
    wrapped = np.where(pos < 0, pos + n, pos)
    bad = (wrapped < 0) | (wrapped >= n)
    if bad.any():
        k = int(pos[_first_bad(bad)])
        raise IndexError(f"index {k} is out of bounds for collection of size {n}")
    return wrapped


def _getitem_general(self, key):
    """Select elements by slice, integer sequence/array or boolean mask.

    Returns a new collection of the same kind over the selected elements, in
    the order of the key (duplicates kept). A boolean mask must have the
    collection's length (``IndexError`` otherwise); integers may be negative
    and count from the end. Any other key is a ``TypeError``.
    """
    n = len(self)
    if isinstance(key, slice):
        pos = np.arange(*key.indices(n), dtype=np.int64)
    elif isinstance(key, np.ndarray) and key.ndim == 0 and key.dtype.kind in "iu":
        return self[operator.index(key)]
    elif isinstance(key, (list, tuple, range, np.ndarray)):
        pos = _selection_positions(self, key)
    else:
        raise TypeError(
            f"{type(self).__name__} indices must be integers, slices, integer sequences or boolean masks, "
            f"not {type(key).__name__}"
        )
    if self._indices is None:  # the whole universe: positions are the elements
        sel = pos.astype(np.int32)
    else:
        sel = np.asarray(self.indices)[pos].astype(np.int32)
        if sel.size:
            # a shared index array may have been written since it was given
            universe = self._universe_size()
            bad = (sel < 0) | (sel >= universe)
            if bad.any():
                raise IndexError(
                    f"selected element {int(sel[_first_bad(bad)])} out of range for {universe} elements"
                )
    cls = _SEQ_BY_KIND.get(_kind_of(self), type(self))
    return cls(self.mesh, sel)


_SEQ_BY_KIND: dict[int, type] = {}
_KIND_OF_BASE: dict[type, int] = {}


def _kind_of(col) -> int:
    for base, kind in _KIND_OF_BASE.items():
        if isinstance(col, base):
            return kind
    return -1


_NATIVE_TOPOLOGY = all(
    hasattr(native, n) for n in ("MeshCore", "FaceCollection", "EdgeCollection", "VertexCollection",
                                 "CornerCollection", "UVChannel")
)

if _NATIVE_TOPOLOGY:

    class FaceSeq(native.FaceCollection):
        """Faces of a :class:`Mesh` (all, or a selection); items are ``Face`` proxies.

        Integer keys are answered natively; slices, integer sequences/arrays and
        boolean masks return a new :class:`FaceSeq`.
        """

        _getitem_general = _getitem_general

    class EdgeSeq(native.EdgeCollection):
        """Edges of a :class:`Mesh`; items are ``Edge`` proxies. Selects like :class:`FaceSeq`."""

        _getitem_general = _getitem_general

    class VertSeq(native.VertexCollection):
        """Vertices of a :class:`Mesh`; items are ``Vertex`` proxies. Selects like :class:`FaceSeq`."""

        _getitem_general = _getitem_general

    class CornerSeq(native.CornerCollection):
        """Corners of a :class:`Mesh`; items are ``Corner`` proxies. Selects like :class:`FaceSeq`."""

        _getitem_general = _getitem_general

    for _kind, (_base, _seq) in enumerate(
        [
            (native.FaceCollection, FaceSeq),
            (native.EdgeCollection, EdgeSeq),
            (native.VertexCollection, VertSeq),
            (native.CornerCollection, CornerSeq),
        ]
    ):
        _SEQ_BY_KIND[_kind] = _seq
        _KIND_OF_BASE[_base] = _kind

else:  # pragma: no cover - the native topology classes are not built

    class _Missing:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("_brennolex_native was built without the mesh topology classes")

    FaceSeq = EdgeSeq = VertSeq = CornerSeq = _Missing  # type: ignore[misc]


def as_seq(collection):
    """The same selection as ``collection`` in the brennolex collection class of its kind.

    Collections made natively by element queries (``Face.verts``,
    ``Vertex.link_edges``, ``Edge.link_faces``, ...) are plain native
    collections, which answer integer keys only. ``as_seq(face.verts)[1:]``
    selects from them by slice, sequence or mask. The new collection reads the
    same index memory; a collection that already is a brennolex one is
    returned as is.
    """
    kind = _kind_of(collection)
    if kind < 0:
        raise TypeError(f"not an element collection: {type(collection).__name__}")
    cls = _SEQ_BY_KIND[kind]
    if type(collection) is cls:
        return collection
    return cls(collection.mesh, collection._indices)


# ---------------------------------------------------------------------------
# the mesh object


class Mesh:
    """A polygon mesh: vertex positions, faces as runs of corners, and their adjacency.

    ``Mesh(positions, vertex_indices, face_offsets)`` takes ``positions`` as a
    (V, 3) array, ``vertex_indices`` as the (N,) vertex of every corner, and
    ``face_offsets`` as (F+1,) offsets: face ``f`` owns the corners
    ``face_offsets[f]`` up to ``face_offsets[f+1] - 1``. Optional keywords:
    ``corner_normals`` (N, 3), ``face_material`` (F,), ``uv_sets`` (a mapping
    or a sequence of ``(name, (N, 2) array)`` pairs) and ``name``.

    See also :meth:`from_faces` (an (F, k) array or a list of polygons),
    :meth:`from_scene` and :meth:`from_node` (meshes of a loaded scene).

    Every array is checked here: wrong shapes, vertex indices outside
    [0, V), offsets that do not start at 0, decrease, or do not end at N all
    raise ``ValueError``. Integer arrays are copied to read-only int32 arrays;
    ``positions`` is used in place when it already is a C-contiguous float64
    array, so writing into it moves the vertices seen by the element proxies.

    The native core is built with the mesh, together with the element
    collections ``faces`` (a :class:`FaceSeq` of ``Face`` proxies), ``edges``
    (:class:`EdgeSeq`), ``verts`` (:class:`VertSeq`) and ``corners``
    (:class:`CornerSeq`): plain attributes, one object each. The adjacency
    arrays are computed on the first query that needs them (:attr:`topology`).
    """

    def __init__(
        self,
        positions: Any,
        vertex_indices: Any,
        face_offsets: Any,
        *,
        corner_normals: Any = None,
        face_material: Any = None,
        uv_sets: Any = None,
        name: str = "",
    ) -> None:
        pos = _float_rows("positions", positions, 3, None)
        V = pos.shape[0]
        if V > _INT32_MAX:
            raise ValueError(f"too many vertices for 32-bit indices: {V}")
        vi_raw = _int_vector("vertex_indices", vertex_indices)
        N = vi_raw.shape[0]
        if N > _INT32_MAX:
            raise ValueError(f"too many corners for 32-bit indices: {N}")
        vi = _check_indices("vertex_indices", vi_raw, V, "vertices")
        fo = _check_offsets("face_offsets", _int_vector("face_offsets", face_offsets), N, "corner")
        F = fo.shape[0] - 1

        normals = None
        if corner_normals is not None:
            normals = _float_rows("corner_normals", corner_normals, 3, N)
        material = None
        if face_material is not None:
            fm = _int_vector("face_material", face_material)
            if fm.shape[0] != F:
                raise ValueError(f"face_material must have one entry per face ({F}), got {fm.shape[0]}")
            if fm.size:
                bad = (fm < np.iinfo(np.int32).min) | (fm > _INT32_MAX)
                if bad.any():
                    i = _first_bad(bad)
                    raise ValueError(f"face_material[{i}] = {int(fm[i])} does not fit a 32-bit integer")
            material = _locked(fm.astype(np.int32))

        uvs: list[tuple[str, np.ndarray]] = []
        if uv_sets is not None:
            items = uv_sets.items() if hasattr(uv_sets, "items") else uv_sets
            for entry in items:
                uv_name, uv = entry
                if not isinstance(uv_name, str):
                    raise ValueError(f"UV set names must be str, got {type(uv_name).__name__}")
                uvs.append((uv_name, _float_rows(f"uv set {uv_name!r}", uv, 2, N)))

        self._positions = pos
        self._vertex_indices = vi
        self._face_offsets = fo
        self._corner_normals = normals
        self._face_material = material
        self._uv_sets = uvs
        self.name = name
        self.owner_key: int = next(_owner_keys)
        self._topology: TopologyArrays | None = None
        self._topology_view = None
        self._core = None  # builds the core and the element collections

    # -- construction helpers ------------------------------------------------

    @classmethod
    def from_faces(cls, positions: Any, faces: Any, **kwargs: Any) -> "Mesh":
        """Make a mesh from positions and faces given as an (F, k) integer array
        (every face has k corners) or as a sequence of vertex-index sequences of
        any lengths. Keywords are those of :class:`Mesh`."""
        if not isinstance(faces, np.ndarray):
            faces = list(faces)
        arr = None
        if isinstance(faces, np.ndarray) or not _is_ragged(faces):
            arr = _as_array("faces", faces)
        if arr is not None and arr.ndim == 2:
            F, k = arr.shape
            offsets = np.arange(0, F * k + 1, k, dtype=np.int64) if k else np.zeros(F + 1, dtype=np.int64)
            return cls(positions, arr.reshape(-1), offsets, **kwargs)
        if arr is not None and arr.ndim == 1 and arr.size == 0:
            return cls(positions, np.zeros(0, np.int64), np.zeros(1, np.int64), **kwargs)
        if isinstance(faces, np.ndarray):
            raise ValueError(f"faces must be an (F, k) array, got shape {faces.shape}")
        polys = [list(p) for p in faces]
        sizes = np.fromiter((len(p) for p in polys), dtype=np.int64, count=len(polys))
        offsets = np.zeros(len(polys) + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        flat = np.array(list(itertools.chain.from_iterable(polys)), dtype=np.int64)
        return cls(positions, flat, offsets, **kwargs)

    @classmethod
    def from_scene(cls, scene_mesh: Any, name: str = "") -> "Mesh":
        """Make a mesh from a loaded scene's ``Mesh`` handle.

        Positions are used in place (no copy); the unsigned corner, offset and
        material arrays are checked and converted to int32; per-corner normals
        and every UV set are taken along. ``name`` is usually the owning node's
        name (see :meth:`from_node`)."""
        uvs = [(uv_name, scene_mesh.corner_uvs(i)) for i, uv_name in enumerate(scene_mesh.uv_channel_names)]
        return cls(
            scene_mesh.positions(),
            scene_mesh.vertex_indices(),
            scene_mesh.face_offsets(),
            corner_normals=scene_mesh.corner_normals(),
            face_material=scene_mesh.face_material(),
            uv_sets=uvs,
            name=name,
        )

    @classmethod
    def from_node(cls, node: Any) -> "Mesh":
        """Make a mesh from a scene ``Node`` that has a mesh, named after the node."""
        scene_mesh = node.mesh
        if scene_mesh is None:
            raise ValueError(f"node {node.name!r} has no mesh")
        return cls.from_scene(scene_mesh, name=node.name)

    # -- plain data ------------------------------------------------------------

    @property
    def positions(self) -> np.ndarray:
        """(V, 3) float64 vertex positions, the array the core reads (writable)."""
        return self._positions

    @property
    def vertex_indices(self) -> np.ndarray:
        """(N,) read-only int32 vertex of every corner."""
        return self._vertex_indices

    @property
    def face_offsets(self) -> np.ndarray:
        """(F+1,) read-only int32 corner offsets of the faces."""
        return self._face_offsets

    @property
    def corner_normals(self) -> np.ndarray | None:
        """(N, 3) float64 per-corner normals, or None."""
        return self._corner_normals

    @property
    def face_material(self) -> np.ndarray | None:
        """(F,) read-only int32 per-face material index, or None."""
        return self._face_material

    @property
    def num_vertices(self) -> int:
        """V, the number of vertices."""
        return int(self._positions.shape[0])

    @property
    def num_corners(self) -> int:
        """N, the number of corners."""
        return int(self._vertex_indices.shape[0])

    @property
    def num_faces(self) -> int:
        """F, the number of faces."""
        return int(self._face_offsets.shape[0]) - 1

    @property
    def uv_set_names(self) -> list[str]:
        """Names of the UV sets, in order."""
        return [n for n, _ in self._uv_sets]

    def __repr__(self) -> str:
        return (
            f"<brennolex.Mesh {self.name!r} vertices={self.num_vertices} "
            f"faces={self.num_faces} corners={self.num_corners}>"
        )

    # -- native protocol -------------------------------------------------------

    def _ensure_core(self):
        """The native ``MeshCore`` over this mesh's arrays (built once, with the mesh)."""
        core = self._core
        if core is None:
            core = native.MeshCore(
                self._positions,
                self._vertex_indices,
                self._face_offsets,
                self._corner_normals,
                self._face_material,
                owner_key=self.owner_key,
            )
            self._core = core
        return core

    def _topology_arrays(self) -> TopologyArrays:
        topo = self._topology
        if topo is None:
            topo = compute_topology(self.num_vertices, self._vertex_indices, self._face_offsets)
            self._topology = topo
        return topo

    @property
    def topology(self) -> TopologyArrays:
        """The eight adjacency arrays (a frozen record of read-only int32 arrays).

        Computed (natively) on first read and attached to the native core, which
        the element queries then read in place; later reads return the same
        record."""
        topo = self._topology_arrays()
        if self._topology_view is None:
            self._ensure_core().attach_topology(*topo.as_tuple())
            self._topology_view = topo
        return topo

    # -- element collections ---------------------------------------------------
    #
    # ``faces``, ``edges``, ``verts`` and ``corners`` are plain instance
    # attributes, so reading one costs one attribute lookup. They are made
    # together with the core they read, and made again whenever ``_core`` is
    # assigned (None builds a new core at once); the next ``topology`` read
    # attaches the adjacency arrays to the new core. Topology attached later
    # reaches the collections through their core.

    _COLLECTION_CLASSES = {"faces": FaceSeq, "edges": EdgeSeq, "verts": VertSeq, "corners": CornerSeq}

    @property
    def _core(self):
        """The native ``MeshCore`` over this mesh's arrays."""
        return self._native_core

    @_core.setter
    def _core(self, core) -> None:
        self._native_core = core
        self._topology_view = None  # a new core has no topology attached yet
        if core is None:
            self._ensure_core()  # assigns the new core, which makes the collections
            return
        for name, cls in Mesh._COLLECTION_CLASSES.items():
            # setattr, not self.__dict__: touching __dict__ would take every
            # attribute read of this object off CPython's fast path
            setattr(self, name, cls(self))

    def __getstate__(self) -> dict:
        # the core and the collections belong to this object; a copy makes its own
        state = dict(vars(self))
        state.pop("_native_core", None)
        for name in Mesh._COLLECTION_CLASSES:
            state.pop(name, None)
        return state

    def __setstate__(self, state: dict) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._core = None

    @property
    def uv_layers(self) -> list:
        """The UV sets as native ``UVChannel`` objects (index with a ``Corner``).

        Channels are made at each read over the same UV arrays (no copy); the
        mesh does not keep them, since a channel keeps its mesh alive."""
        return [native.UVChannel(self, i, n, uv) for i, (n, uv) in enumerate(self._uv_sets)]


def _is_ragged(faces: Any) -> bool:
    if isinstance(faces, np.ndarray):
        return False
    try:
        lengths = {len(p) for p in faces}
    except TypeError:
        return False
    return len(lengths) > 1


# ---------------------------------------------------------------------------
# statistics


def topology_stats(mesh: Any) -> dict:
    """Counts describing a mesh's topology, as a dict of ints.

    Keys: ``vertices``, ``faces``, ``corners``, ``edges``; ``boundary_edges``
    (one face), ``manifold_edges`` (two faces), ``wire_edges`` (no face),
    ``non_manifold_edges`` (no face or three and more, as ``Edge.is_non_manifold``);
    ``loose_vertices`` (on no edge); ``non_manifold_vertices``: vertices on at
    least one edge whose faces do not form one fan (as ``Vertex.is_manifold``
    answers False for them); ``zero_area_faces``: faces with fewer than three
    corners or a zero Newell vector (as ``Face.area == 0.0``).

    ``mesh`` is a :class:`Mesh`, or a scene ``Mesh`` handle. Everything is
    computed with whole-array numpy operations.
    """
    if not isinstance(mesh, Mesh):
        mesh = Mesh.from_scene(mesh)
    V, N, F = mesh.num_vertices, mesh.num_corners, mesh.num_faces
    topo = mesh._topology_arrays()
    E = topo.num_edges
    k = np.diff(topo.edge_faces_offsets.astype(np.int64))

    edge_ends = topo.edges.reshape(-1).astype(np.int64)
    not_loop = np.ones(2 * E, dtype=bool)
    not_loop[1::2] = topo.edges[:, 0] != topo.edges[:, 1]

    def per_vertex(edge_mask: np.ndarray) -> np.ndarray:
        m = np.repeat(edge_mask, 2) & not_loop
        return np.bincount(edge_ends[m], minlength=V)[:V]

    on_edge = np.diff(topo.vert_edges_offsets.astype(np.int64)) > 0
    bad_edge = per_vertex((k == 0) | (k > 2)) > 0
    boundary = per_vertex(k == 1)
    fans = vertex_fan_counts(V, mesh.vertex_indices, mesh.face_offsets, topo)
    non_manifold_v = on_edge & (bad_edge | (boundary > 2) | (fans != 1))

    sizes = np.diff(mesh.face_offsets.astype(np.int64))
    nv = newell_vectors(mesh.positions, mesh.vertex_indices, mesh.face_offsets)
    area = 0.5 * np.sqrt(nv[:, 0] * nv[:, 0] + nv[:, 1] * nv[:, 1] + nv[:, 2] * nv[:, 2])
    zero = (sizes < 3) | (area == 0.0)

    return {
        "vertices": V,
        "faces": F,
        "corners": N,
        "edges": E,
        "boundary_edges": int(np.count_nonzero(k == 1)),
        "manifold_edges": int(np.count_nonzero(k == 2)),
        "wire_edges": int(np.count_nonzero(k == 0)),
        "non_manifold_edges": int(np.count_nonzero((k == 0) | (k > 2))),
        "loose_vertices": int(np.count_nonzero(~on_edge)),
        "non_manifold_vertices": int(np.count_nonzero(non_manifold_v)),
        "zero_area_faces": int(np.count_nonzero(zero)),
    }
