"""A plain, loop-based mesh object for tests.

`ReferenceMesh` implements the mesh-object protocol that the native topology
layer calls (`_ensure_core()`, `topology`, `name`) in the most direct way, and
`reference_topology` computes the eight adjacency arrays with ordinary Python
loops. Both are meant to be obviously correct rather than fast, so they can
serve as the oracle for faster implementations.

Numbering and order of the adjacency arrays:

* edges are numbered in order of first appearance while walking the corners in
  corner order; corner c joins the vertex of c and the vertex of its successor
  in the face, and the edge is stored as (min, max) of those two vertices;
* `edge_faces` of edge e: the face of every corner c with corner_edge[c] == e,
  in corner order (a face that uses the edge at two corners is listed twice);
* `vert_edges` of vertex v: every edge with v as an end, once, ascending;
* `vert_faces` of vertex v: every face with a corner at v, once, ascending.
"""

from __future__ import annotations

import itertools

import numpy as np

import _brennolex_native as native

_owner_keys = itertools.count(1)

TOPOLOGY_KEYS = (
    "edges",
    "corner_edge",
    "edge_faces_flat",
    "edge_faces_offsets",
    "vert_edges_flat",
    "vert_edges_offsets",
    "vert_faces_flat",
    "vert_faces_offsets",
)


def _flatten(lists):
    flat, offsets = [], [0]
    for lst in lists:
        flat.extend(lst)
        offsets.append(len(flat))
    return np.asarray(flat, dtype=np.int32), np.asarray(offsets, dtype=np.int32)


def reference_topology(vertex_indices, face_offsets, num_vertices, loose_edges=()):
    """The eight adjacency arrays (int32) of a polygon mesh, as a dict.

    `loose_edges` lists extra (a, b) vertex pairs that become edges without
    faces (wire edges), numbered after the edges of the faces.
    """
    vi = [int(x) for x in np.asarray(vertex_indices).ravel()]
    fo = [int(x) for x in np.asarray(face_offsets).ravel()]
    num_faces = len(fo) - 1

    edge_ids: dict[tuple[int, int], int] = {}
    edges: list[tuple[int, int]] = []
    corner_edge = [0] * len(vi)
    corner_face = [0] * len(vi)
    for f in range(num_faces):
        start, end = fo[f], fo[f + 1]
        n = end - start
        for c in range(start, end):
            corner_face[c] = f
            succ = start + (c - start + 1) % n
            a, b = vi[c], vi[succ]
            key = (min(a, b), max(a, b))
            if key not in edge_ids:
                edge_ids[key] = len(edges)
                edges.append(key)
            corner_edge[c] = edge_ids[key]
    for a, b in loose_edges:
        key = (min(a, b), max(a, b))
        if key not in edge_ids:
            edge_ids[key] = len(edges)
            edges.append(key)

    edge_faces = [[] for _ in edges]
    for c, e in enumerate(corner_edge):
        edge_faces[e].append(corner_face[c])

    vert_edges = [[] for _ in range(num_vertices)]
    for e, (a, b) in enumerate(edges):
        vert_edges[a].append(e)
        if b != a:
            vert_edges[b].append(e)

    vert_faces = [[] for _ in range(num_vertices)]
    for c, v in enumerate(vi):
        f = corner_face[c]
        if f not in vert_faces[v]:
            vert_faces[v].append(f)
    vert_faces = [sorted(lst) for lst in vert_faces]

    ef_flat, ef_off = _flatten(edge_faces)
    ve_flat, ve_off = _flatten(vert_edges)
    vf_flat, vf_off = _flatten(vert_faces)
    return {
        "edges": np.asarray(edges, dtype=np.int32).reshape(-1, 2),
        "corner_edge": np.asarray(corner_edge, dtype=np.int32),
        "edge_faces_flat": ef_flat,
        "edge_faces_offsets": ef_off,
        "vert_edges_flat": ve_flat,
        "vert_edges_offsets": ve_off,
        "vert_faces_flat": vf_flat,
        "vert_faces_offsets": vf_off,
    }


class ReferenceMesh:
    """A mesh object over plain arrays.

    `faces` is a list of vertex-index lists; `loose_edges` adds wire edges.
    The core is built on the first `_ensure_core()`; reading `topology` computes the adjacency arrays once and
    attaches them to the core. `topology_reads` counts the reads of `topology`.
    """

    def __init__(self, positions, faces, name="mesh", owner_key=None, corner_normals=None,
                 face_material=None, loose_edges=()):
        self.positions = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
        self.vertex_indices, self.face_offsets = _flatten(faces)
        self.name = name
        self.owner_key = next(_owner_keys) if owner_key is None else owner_key
        self.corner_normals = corner_normals
        self.face_material = face_material
        self.loose_edges = tuple(loose_edges)
        self._core = None
        self._topology = None
        self.topology_reads = 0

    @classmethod
    def from_arrays(cls, positions, vertex_indices, face_offsets, **kwargs):
        """A mesh over arrays given as they are (no checks, no conversion)."""
        mesh = cls(np.zeros((0, 3)), [], **kwargs)
        mesh.positions = positions
        mesh.vertex_indices = vertex_indices
        mesh.face_offsets = face_offsets
        return mesh

    @property
    def num_vertices(self):
        return len(self.positions)

    def _ensure_core(self):
        if self._core is None:
            self._core = native.MeshCore(
                self.positions, self.vertex_indices, self.face_offsets, self.corner_normals,
                self.face_material, owner_key=self.owner_key)
        return self._core

    @property
    def core(self):
        return self._ensure_core()

    @property
    def topology(self):
        self.topology_reads += 1
        if self._topology is None:
            self._topology = reference_topology(
                self.vertex_indices, self.face_offsets, self.num_vertices, self.loose_edges)
            self._ensure_core().attach_topology(*(self._topology[k] for k in TOPOLOGY_KEYS))
        return self._topology

    # collections over this mesh
    @property
    def faces(self):
        return native.FaceCollection(self)

    @property
    def edges(self):
        return native.EdgeCollection(self)

    @property
    def verts(self):
        return native.VertexCollection(self)

    @property
    def corners(self):
        return native.CornerCollection(self)


# ---- element queries, transcribed step by step --------------------------------

def _topo_array(topo, name):
    return np.asarray(topo[name] if isinstance(topo, dict) else getattr(topo, name))


class _Walk:
    """Face ranges, successors and edge_corners over plain arrays (no native code)."""

    def __init__(self, topo, vertex_indices, face_offsets):
        self.vi = np.asarray(vertex_indices).tolist()
        self.fo = np.asarray(face_offsets).tolist()
        self.corner_face = np.repeat(np.arange(len(self.fo) - 1), np.diff(self.fo)).tolist()
        self.ce = _topo_array(topo, "corner_edge").tolist()
        self.ef = _topo_array(topo, "edge_faces_flat").tolist()
        self.eo = _topo_array(topo, "edge_faces_offsets").tolist()
        self.ve = _topo_array(topo, "vert_edges_flat").tolist()
        self.veo = _topo_array(topo, "vert_edges_offsets").tolist()
        self.vf = _topo_array(topo, "vert_faces_flat").tolist()
        self.vfo = _topo_array(topo, "vert_faces_offsets").tolist()

    def face_range(self, f):
        return self.fo[f], self.fo[f + 1]

    def succ(self, c):
        s, t = self.face_range(self.corner_face[c])
        return s + (c - s + 1) % (t - s)

    def pred(self, c):
        s, t = self.face_range(self.corner_face[c])
        return s + (c - s - 1 + (t - s)) % (t - s)

    def face_count(self, e):
        return self.eo[e + 1] - self.eo[e]

    def edge_corners(self, e):
        """(count, up to two corners) of the corners using edge e, through e's face list."""
        count, found = 0, []
        for g in self.ef[self.eo[e]:self.eo[e + 1]]:
            s, t = self.face_range(g)
            for c in range(s, t):
                if self.ce[c] == e:
                    if c in found[:2]:
                        continue
                    if len(found) < 2:
                        found.append(c)
                    count += 1
        return count, found

    def is_manifold(self, v):
        """The fan walk around vertex v: True/False, or None when the walk would never end."""
        vi, ce = self.vi, self.ce
        edges = self.ve[self.veo[v]:self.veo[v + 1]]
        if not edges:
            return False
        boundary, start = 0, None
        for e in edges:
            k = self.face_count(e)
            if k == 0 or k > 2:
                return False
            if k == 1:
                if boundary == 2:
                    return False
                boundary += 1
                start = e
        total = 0
        for g in self.vf[self.vfo[v]:self.vfo[v + 1]]:
            s, t = self.face_range(g)
            total += sum(1 for c in range(s, t) if vi[c] == v)
        if boundary == 0:
            start = edges[0]
        count, found = self.edge_corners(start)
        if count < 1:
            return False
        c0 = found[0]
        if vi[c0] != v:
            c0 = self.succ(c0)
        cur, came, visited = c0, start, 0
        # A walk that ends visits each corner at most once.
        for _ in range(len(vi) + 1):
            visited += 1
            out = ce[cur]
            p = self.pred(cur)
            inn = ce[p]
            if out == came:
                nxt = inn
            elif inn == came:
                nxt = out
            else:
                break
            if self.face_count(nxt) != 2:
                break
            count, found = self.edge_corners(nxt)
            if count != 2:
                break
            here = cur if out == nxt else p
            other = found[1] if found[0] == here else found[0]
            if vi[other] != v:
                other = self.succ(other)
            cur, came = other, nxt
            if cur == c0:
                break
        else:
            return None
        return visited == total


def reference_queries(topo, vertex_indices, face_offsets):
    """Step-by-step answers of the fan walk, edge_corners and corner successors over the given arrays.

    `topo` is a dict of the eight topology arrays or an object with them as attributes.
    """
    return _Walk(topo, vertex_indices, face_offsets)
