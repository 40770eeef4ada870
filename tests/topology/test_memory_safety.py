"""Broken arrays and random keys through every entry point of the topology layer.

The mesh object is expected to keep its arrays consistent, but nothing native
may trust that: out-of-range indices in any array (given at construction,
attached later, or written afterwards into an array that is read in place) must
end in an exception, never in a read or write outside an array. Run under the
sanitizer build, any such access aborts the test process.

Valid data, on the other hand, must give exactly the documented answers: the
second half compares the bounded native fan walk and edge queries with a direct
Python transcription of the algorithms on random valid meshes.
"""

from __future__ import annotations

import gc

import numpy as np
import pytest

import _brennolex_native as m
from helpers.reference_mesh import TOPOLOGY_KEYS, ReferenceMesh, reference_queries, reference_topology

ALLOWED = (IndexError, ValueError, OverflowError, RuntimeError)
COLLECTIONS = [m.FaceCollection, m.EdgeCollection, m.VertexCollection, m.CornerCollection]
ATTRS = {
    m.Face: ["corner_indices", "vertex_indices", "area", "normal", "centroid", "material_index",
             "verts", "edges", "corners"],
    m.Edge: ["vertex_indices", "verts", "length", "link_faces", "is_boundary", "is_manifold",
             "is_wire", "is_non_manifold", "is_contiguous"],
    m.Vertex: ["co", "link_edges", "link_faces", "is_manifold", "link_verts"],
    m.Corner: ["vertex_index", "vertex", "face_index", "face", "edge_index", "edge", "normal",
               "next", "prev"],
}
HAS_VEC = hasattr(m, "Vec3")


class FuzzMesh:
    """A mesh object over arbitrary (possibly broken) arrays."""

    def __init__(self, core_args, topology, name="fuzz"):
        self.core_args = core_args
        self.topo = topology
        self.name = name
        self.core = None

    def _ensure_core(self):
        if self.core is None:
            self.core = m.MeshCore(*self.core_args, owner_key=7)
        return self.core

    @property
    def topology(self):
        self._ensure_core().attach_topology(*(self.topo[k] for k in TOPOLOGY_KEYS))
        return self.topo


def random_valid(rng):
    nv = int(rng.integers(1, 9))
    faces = [list(rng.integers(0, nv, size=int(rng.integers(1, 6)))) for _ in
             range(int(rng.integers(0, 6)))]
    positions = rng.normal(size=(nv, 3))
    vi = np.array([v for f in faces for v in f], np.int32)
    fo = np.cumsum([0] + [len(f) for f in faces]).astype(np.int32)
    loose = [tuple(rng.integers(0, nv, size=2)) for _ in range(int(rng.integers(0, 2)))]
    topo = reference_topology(vi, fo, nv, loose)
    return positions, vi, fo, topo


def corrupt(arr, rng):
    """Return a broken variant of an int32 array (values, length or both)."""
    arr = np.array(arr, dtype=np.int32, copy=True)
    choice = int(rng.integers(0, 5))
    if arr.size and choice in (0, 1, 2):
        idx = tuple(rng.integers(0, s) for s in arr.shape)
        arr[idx] = rng.choice([-1, -(2**31), 2**31 - 1, int(rng.integers(-50, 50)),
                               arr.size, arr.size + 1])
    if choice == 3 and arr.shape[0]:
        arr = arr[: int(rng.integers(0, arr.shape[0]))]
    if choice == 4:
        arr = np.concatenate([arr, rng.integers(-5, 40, size=(3,) + arr.shape[1:]).astype(np.int32)])
    return np.ascontiguousarray(arr)


def random_key(rng, n):
    choice = int(rng.integers(0, 6))
    if choice == 0:
        return int(rng.integers(-n - 3, n + 3)) if n else int(rng.integers(-3, 3))
    if choice == 1:
        return np.int64(rng.integers(-n - 3, n + 3))
    if choice == 2:
        return int(rng.choice([2**31, -(2**31) - 1, 2**62, -(2**63), 2**63 - 1]))
    if choice == 3:
        return np.uint64(rng.integers(0, 2**63)) * np.uint64(2)
    if choice == 4:
        return bool(rng.integers(0, 2))
    return np.int8(rng.integers(-128, 127))


def touch(value, depth=0):
    """Read everything a query result offers."""
    if isinstance(value, tuple(COLLECTIONS)):
        attempt(lambda: repr(value))
        attempt(lambda: len(value))
        attempt(lambda: value._indices)
        attempt(lambda: value.indices)
        items = attempt(lambda: list(value)) or []
        if depth == 0:
            for item in items[:4]:
                exercise_proxy(item, depth + 1)
    elif isinstance(value, tuple(ATTRS)) and depth == 0:
        exercise_proxy(value, depth + 1)


def attempt(fn):
    try:
        return fn()
    except ALLOWED:
        return None


def exercise_proxy(p, depth=0):
    attempt(lambda: repr(p))
    attempt(lambda: hash(p))
    attempt(lambda: p == p)
    for name in ATTRS[type(p)]:
        if not HAS_VEC and name in ("normal", "centroid", "co"):
            continue
        touch(attempt(lambda: getattr(p, name)), depth)


def exercise(mesh, rng, uv_rows):
    cols = []
    for cls in COLLECTIONS:
        cols.append(cls(mesh))
        idx = rng.integers(-4, 20, size=int(rng.integers(0, 6))).astype(np.int32)
        cols.append(cls(mesh, idx))
    for col in cols:
        n = attempt(lambda: len(col)) or 0
        touch(col)
        for _ in range(4):
            key = random_key(rng, n)
            got = attempt(lambda: col[key])
            if got is not None:
                exercise_proxy(got)
        attempt(lambda: col._make_proxy(int(rng.integers(-3, 30))))
        attempt(lambda: col._universe_size())
    # collections whose shared index arrays are rewritten after construction
    shared = np.array([0, 1, 2], np.int32)
    col = m.VertexCollection(mesh, shared)
    shared[:] = rng.integers(-(2**31), 2**31 - 1, size=3)
    touch(col)
    corners = attempt(lambda: m.FaceCollection(mesh)[0].corners)
    if corners is not None:
        arr = attempt(lambda: corners.indices)
        if arr is not None and arr.size:
            arr[0] = -5
            touch(corners)
    # UV channels shorter or longer than the corners
    if HAS_VEC:
        ch = m.UVChannel(mesh, 0, "uv", np.zeros((uv_rows, 2)))
        for c in attempt(lambda: list(m.CornerCollection(mesh))) or []:
            attempt(lambda: ch[c])
    # other_vert with vertices of this and of another core
    edges = attempt(lambda: list(m.EdgeCollection(mesh))) or []
    verts = attempt(lambda: list(m.VertexCollection(mesh))) or []
    for e in edges[:5]:
        for v in verts[:5]:
            attempt(lambda: e.other_vert(v))


@pytest.mark.parametrize("seed", range(12))
def test_broken_arrays_never_leave_bounds(seed):
    rng = np.random.default_rng(1000 + seed)
    for _ in range(25):
        positions, vi, fo, topo = random_valid(rng)
        broken = set(rng.choice(["vi", "fo"] + list(TOPOLOGY_KEYS), size=int(rng.integers(1, 4))))
        if "vi" in broken:
            vi = corrupt(vi, rng)
        if "fo" in broken:
            fo = corrupt(fo, rng)
        topo = {k: corrupt(v, rng) if k in broken else v for k, v in topo.items()}
        normals = np.zeros((max(len(vi) - int(rng.integers(0, 2)), 0), 3))
        material = np.zeros(max(len(fo) - 1 - int(rng.integers(0, 2)), 0), np.int32)
        try:
            mesh = FuzzMesh((positions, vi, fo, normals, material), topo)
            mesh._ensure_core()
        except ValueError:
            continue  # an empty face_offsets
        exercise(mesh, rng, uv_rows=max(len(vi) - int(rng.integers(0, 3)), 0))
        # arrays read in place and rewritten by Python afterwards
        for arr in (vi, fo, *topo.values()):
            if arr.size and rng.integers(0, 3) == 0:
                flat = arr.reshape(-1)
                flat[int(rng.integers(0, flat.size))] = rng.choice([-7, 2**31 - 1, 10**6])
        exercise(mesh, rng, uv_rows=int(rng.integers(0, 4)))
        del mesh
        gc.collect()


def test_reattach_with_fewer_edges_leaves_old_proxies_harmless():
    rng = np.random.default_rng(7)
    mesh = ReferenceMesh(rng.normal(size=(8, 3)), [[0, 1, 2, 3], [4, 5, 6, 7], [0, 4, 5, 1]])
    old = list(mesh.edges)
    small = reference_topology(np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), 8)
    mesh._ensure_core().attach_topology(*(small[k] for k in TOPOLOGY_KEYS))
    for e in old:
        exercise_proxy(e)
    new = list(mesh.edges)
    del old
    gc.collect()
    assert [e.index for e in mesh.edges] == [0, 1, 2]
    assert all(a is b for a, b in zip(new, mesh.edges))


def test_fan_walk_is_bounded_on_inconsistent_topology():
    # A quad strip whose corner_edge is rewritten so that the walk around
    # vertex 1 keeps crossing the same two edges without returning to its start.
    mesh = ReferenceMesh([(0, 0, 0)] * 6, [[0, 1, 4, 3], [1, 2, 5, 4]])
    topo = mesh.topology
    ce = topo["corner_edge"]
    ce[:] = ce[0]
    for v in mesh.verts:
        assert v.is_manifold in (True, False)


# ---- valid data: the documented answers -------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_valid_random_meshes_match_direct_transcription(seed):
    rng = np.random.default_rng(seed)
    compared = 0
    for _ in range(60):
        nv = int(rng.integers(3, 10))
        faces = []
        for _ in range(int(rng.integers(1, 8))):
            n = int(rng.integers(3, 6))
            faces.append(list(rng.choice(nv, size=min(n, nv), replace=False)))
        mesh = ReferenceMesh(rng.normal(size=(nv, 3)), faces)
        topo = mesh.topology
        vi, fo = mesh.vertex_indices, mesh.face_offsets
        walk = reference_queries(topo, vi, fo)
        for v in mesh.verts:
            expected = walk.is_manifold(v.index)
            if expected is not None:
                assert v.is_manifold is expected, (faces, v.index)
                compared += 1
        for e in mesh.edges:
            count, found = walk.edge_corners(e.index)
            k = len(e.link_faces)
            assert e.is_contiguous is bool(k == 2 and count == 2 and vi[found[0]] != vi[found[1]])
        for c in mesh.corners:
            s, t = walk.face_range(walk.corner_face[c.index])
            assert c.next.index == s + (c.index - s + 1) % (t - s)
            assert c.prev.index == s + (c.index - s - 1 + (t - s)) % (t - s)
    assert compared > 0


# ---- objects that were never initialised -------------------------------------

@pytest.mark.parametrize("cls", [m.MeshCore, m.Face, m.Edge, m.Vertex, m.Corner, m._FaceIter,
                                 m.FaceCollection, m.EdgeCollection, m.VertexCollection,
                                 m.CornerCollection, m.UVChannel])
def test_uninitialised_instances_are_refused(cls, recwarn):
    try:
        obj = cls.__new__(cls)
    except TypeError:
        return
    for op in (lambda: obj[0], lambda: iter(obj), lambda: len(obj), lambda: repr(obj),
               lambda: next(obj), lambda: hash(obj) if cls in (m.Face, m.Corner) else None):
        try:
            op()
        except (TypeError, RuntimeError, AttributeError):
            pass


def test_uninitialised_core_from_ensure_core_is_bad_cast(recwarn):
    class M:
        name = "m"

        def _ensure_core(self):
            return m.MeshCore.__new__(m.MeshCore)

    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.FaceCollection(M())


def test_second_init_is_refused(recwarn):
    args = (np.zeros((3, 3)), np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32))
    core = m.MeshCore(*args, owner_key=1)
    with pytest.raises(TypeError):
        core.__init__(*args, owner_key=2)
    col = m.FaceCollection(ReferenceMesh([(0, 0, 0)], [[0]]))
    with pytest.raises(TypeError):
        col.__init__(ReferenceMesh([(0, 0, 0)] * 2, [[0, 1]]))
    assert len(col) == 1
