"""Vectorised adjacency computation for polygon meshes (numpy only).

These are pure functions on arrays: they know nothing of the native core and
are used by :class:`brennolex.Mesh` to build the eight adjacency arrays the
core reads, and by :func:`brennolex.topology_stats`.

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

from dataclasses import dataclass

import numpy as np

__all__ = [
    "TopologyArrays",
    "corner_faces",
    "corner_successors",
    "compute_topology",
    "newell_vectors",
    "vertex_fan_counts",
]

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


def _frozen(a: np.ndarray) -> np.ndarray:
    a = np.ascontiguousarray(a, dtype=_I32)
    a.flags.writeable = False
    return a


def _offsets_from_counts(counts: np.ndarray) -> np.ndarray:
    out = np.empty(counts.shape[0] + 1, dtype=np.int64)
    out[0] = 0
    np.cumsum(counts, out=out[1:])
    return out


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

    ``vertex_indices`` (N,) and ``face_offsets`` (F+1,) must already satisfy
    the mesh invariants (offsets non-decreasing from 0 to N, every vertex index
    in [0, vertex_count)); :class:`brennolex.Mesh` checks them before calling.
    The work is a handful of sorts and prefix sums over the corners, with no
    Python loop per element.
    """
    V = int(vertex_count)
    vi = np.asarray(vertex_indices)
    fo = np.asarray(face_offsets)
    N = int(vi.shape[0])
    F = int(fo.shape[0]) - 1

    nxt = corner_successors(fo)
    cface = corner_faces(fo)
    a = vi.astype(np.int64)
    b = a[nxt]
    lo = np.minimum(a, b)
    hi = np.maximum(a, b)
    key = lo * max(V, 1) + hi

    # Group the corners by undirected edge; the stable sort keeps the corners
    # of one edge in corner order, hence in face order.
    order = np.argsort(key, kind="stable")
    skey = key[order]
    new_group = np.empty(N, dtype=bool)
    if N:
        new_group[0] = True
        np.not_equal(skey[1:], skey[:-1], out=new_group[1:])
    group_of_sorted = np.cumsum(new_group, dtype=np.int64) - 1
    E = int(group_of_sorted[-1]) + 1 if N else 0

    corner_edge = np.empty(N, dtype=_I32)
    corner_edge[order] = group_of_sorted
    first_corner = order[new_group]  # lowest corner of each edge
    edges = np.empty((E, 2), dtype=_I32)
    edges[:, 0] = a[first_corner]
    edges[:, 1] = b[first_corner]

    # Edge -> faces: faces of the sorted corners, duplicates (a face using the
    # same edge at two corners) dropped.
    sfaces = cface[order]
    keep = new_group.copy()
    if N:
        keep[1:] |= sfaces[1:] != sfaces[:-1]
    edge_faces_flat = sfaces[keep]
    ef_counts = np.bincount(group_of_sorted[keep], minlength=E) if E else np.zeros(0, np.int64)
    edge_faces_offsets = _offsets_from_counts(ef_counts)

    # Vertex -> edges: both ends of every edge, a loop edge once; a stable
    # sort by vertex over (e0.a, e0.b, e1.a, ...) keeps edges ascending.
    ends = edges.reshape(-1)
    edge_ids = np.repeat(np.arange(E, dtype=_I32), 2)
    not_loop = np.ones(2 * E, dtype=bool)
    not_loop[1::2] = edges[:, 0] != edges[:, 1]
    ends = ends[not_loop]
    edge_ids = edge_ids[not_loop]
    vorder = np.argsort(ends, kind="stable")
    vert_edges_flat = edge_ids[vorder]
    vert_edges_offsets = _offsets_from_counts(np.bincount(ends, minlength=V)[:V] if V else np.zeros(0, np.int64))

    # Vertex -> faces: corners sorted by vertex keep face order; drop a face
    # repeated at the same vertex.
    corder = np.argsort(vi, kind="stable")
    cv = vi[corder]
    cf = cface[corder]
    keepf = np.ones(N, dtype=bool)
    if N:
        keepf[1:] = (cv[1:] != cv[:-1]) | (cf[1:] != cf[:-1])
    vert_faces_flat = cf[keepf]
    vert_faces_offsets = _offsets_from_counts(
        np.bincount(cv[keepf], minlength=V)[:V] if V else np.zeros(0, np.int64)
    )
    del F

    return TopologyArrays(
        edges=_frozen(edges),
        corner_edge=_frozen(corner_edge),
        edge_faces_flat=_frozen(edge_faces_flat),
        edge_faces_offsets=_frozen(edge_faces_offsets),
        vert_edges_flat=_frozen(vert_edges_flat),
        vert_edges_offsets=_frozen(vert_edges_offsets),
        vert_faces_flat=_frozen(vert_faces_flat),
        vert_faces_offsets=_frozen(vert_faces_offsets),
    )


def newell_vectors(positions: np.ndarray, vertex_indices: np.ndarray, face_offsets: np.ndarray) -> np.ndarray:
    """(F, 3) float64 Newell vector of every face.

    Each face's terms are summed from 0.0 in corner order, the same order as
    ``Face.normal`` and ``Face.area``, so a face whose terms cancel exactly
    gives exactly zero here too.
    """
    pos = np.asarray(positions, dtype=np.float64)
    fo = np.asarray(face_offsets)
    F = int(fo.shape[0]) - 1
    vi = np.asarray(vertex_indices)
    if F <= 0:
        return np.zeros((max(F, 0), 3))
    nxt = corner_successors(fo)
    p = pos[vi]
    q = p[nxt]
    cface = corner_faces(fo)
    nx = (p[:, 1] - q[:, 1]) * (p[:, 2] + q[:, 2])
    ny = (p[:, 2] - q[:, 2]) * (p[:, 0] + q[:, 0])
    nz = (p[:, 0] - q[:, 0]) * (p[:, 1] + q[:, 1])
    out = np.empty((F, 3))
    out[:, 0] = np.bincount(cface, weights=nx, minlength=F)
    out[:, 1] = np.bincount(cface, weights=ny, minlength=F)
    out[:, 2] = np.bincount(cface, weights=nz, minlength=F)
    return out


def vertex_fan_counts(vertex_count: int, vertex_indices: np.ndarray, face_offsets: np.ndarray,
                      topo: TopologyArrays) -> np.ndarray:
    """(V,) number of separate corner fans around each vertex.

    Two corners at the same vertex belong to one fan when they are joined,
    directly or through other corners at that vertex, across edges that have
    exactly two faces and exactly two corners. A vertex used by no corner has
    0 fans. Connected components are found by label propagation with pointer
    jumping over all corners at once.
    """
    V = int(vertex_count)
    vi = np.asarray(vertex_indices).astype(np.int64)
    N = vi.shape[0]
    if N == 0:
        return np.zeros(V, dtype=np.int64)
    nxt = corner_successors(face_offsets)
    ce = np.asarray(topo.corner_edge).astype(np.int64)
    E = topo.num_edges
    ef_count = np.diff(topo.edge_faces_offsets)
    corners_per_edge = np.bincount(ce, minlength=E)
    inner = (ef_count == 2) & (corners_per_edge == 2)
    # The two corners of each inner edge, in corner order.
    sel = inner[ce]
    cs = np.nonzero(sel)[0]
    cs = cs[np.argsort(ce[cs], kind="stable")]
    c0 = cs[0::2]
    c1 = cs[1::2]
    same_dir = vi[c0] == vi[c1]
    # Corner at vi[c0] on the other side, and corner at vi[nxt[c0]].
    u1 = c0
    w1 = np.where(same_dir, c1, nxt[c1])
    u2 = nxt[c0]
    w2 = np.where(same_dir, nxt[c1], c1)
    # A link is valid only when both corners really sit at the same vertex.
    ok1 = vi[u1] == vi[w1]
    ok2 = vi[u2] == vi[w2]
    lu = np.concatenate([u1[ok1], u2[ok2]])
    lw = np.concatenate([w1[ok1], w2[ok2]])

    label = np.arange(N, dtype=np.int64)
    while True:
        m = np.minimum(label[lu], label[lw])
        new = label.copy()
        np.minimum.at(new, lu, m)
        np.minimum.at(new, lw, m)
        # pointer jumping until every label points at a root
        while True:
            jumped = new[new]
            if np.array_equal(jumped, new):
                break
            new = jumped
        if np.array_equal(new, label):
            break
        label = new
    roots = label == np.arange(N)
    return np.bincount(vi[roots], minlength=V)[:V]
