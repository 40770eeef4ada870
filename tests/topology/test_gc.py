"""Reference cycles through proxies, collections, iterators and UV channels are
freed by the cyclic garbage collector, and a cleared object stays safe to touch."""

from __future__ import annotations

import ctypes
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import _brennolex_native as m
from helpers.reference_mesh import TOPOLOGY_KEYS
from brennolex.mesh import CornerSeq, EdgeSeq, FaceSeq, Mesh, VertSeq
from topo_meshes import FAN_FACES, GRID_POSITIONS, fan

ALL_TYPES = [m.Face, m.Edge, m.Vertex, m.Corner, m.FaceCollection, m.EdgeCollection,
             m.VertexCollection, m.CornerCollection, m.UVChannel]


class Sentinel:
    pass


def watched(mesh):
    """Give `mesh` an attribute that dies with it; return a weak reference to that."""
    s = Sentinel()
    mesh.sentinel = s
    return weakref.ref(s)


def uvs(n=16):
    return np.arange(2.0 * n).reshape(n, 2)


# Each maker returns an object that refers (directly or not) to `mesh`.
MAKERS = {
    "face": lambda mesh: m.FaceCollection(mesh)[1],
    "edge": lambda mesh: m.EdgeCollection(mesh)[2],
    "vertex": lambda mesh: m.VertexCollection(mesh)[4],
    "corner": lambda mesh: m.CornerCollection(mesh)[5],
    "faces": lambda mesh: m.FaceCollection(mesh),
    "edges_indexed": lambda mesh: m.EdgeCollection(mesh, [2, 0]),
    "face_verts_view": lambda mesh: m.FaceCollection(mesh)[0].verts,
    "face_edges_view": lambda mesh: m.FaceCollection(mesh)[0].edges,
    "face_corners_range": lambda mesh: m.FaceCollection(mesh)[3].corners,
    "link_verts": lambda mesh: m.VertexCollection(mesh)[4].link_verts,
    "corners_indices_read": lambda mesh: (lambda c: (c.indices, c)[1])(m.FaceCollection(mesh)[2].corners),
    "face_iter": lambda mesh: iter(m.FaceCollection(mesh)),
    "vertex_iter_started": lambda mesh: (lambda it: (next(it), it)[1])(iter(m.VertexCollection(mesh))),
    "uv_channel": lambda mesh: m.UVChannel(mesh, 0, "uv", uvs()),
}


@pytest.fixture(autouse=True)
def _collect_only_when_asked():
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()
        gc.collect()


@pytest.mark.parametrize("make", MAKERS.values(), ids=list(MAKERS))
def test_cycle_through_mesh_attribute_is_collected(make):
    mesh = fan()
    alive = watched(mesh)
    mesh.keep = make(mesh)
    del mesh
    assert alive() is not None  # only the collector can free the cycle
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("make", MAKERS.values(), ids=list(MAKERS))
def test_cycle_through_container_is_collected(make):
    # object -> mesh -> list -> object, with the list not owned by the mesh's dict only
    mesh = fan()
    alive = watched(mesh)
    box = [make(mesh)]
    mesh.box = box
    box.append(box)
    del mesh, box
    gc.collect()
    assert alive() is None


def test_cycle_through_brennolex_mesh_collection_is_collected():
    mesh = Mesh.from_faces(GRID_POSITIONS, FAN_FACES, name="Fan", uv_sets={"uv": uvs()})
    alive = watched(mesh)
    mesh.cache = (mesh.faces, mesh.edges, mesh.verts, mesh.corners, mesh.uv_layers,
                  mesh.faces[0], mesh.edges[1], iter(mesh.corners))
    del mesh
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("seq", [FaceSeq, EdgeSeq, VertSeq, CornerSeq])
def test_python_subclass_self_cycle_is_collected(seq):
    mesh = Mesh.from_faces(GRID_POSITIONS, FAN_FACES)
    col = seq(mesh)
    col.me = col  # a cycle through the instance dict only
    col.sentinel = Sentinel()
    alive = weakref.ref(col.sentinel)
    col_ref = weakref.ref(col)
    del col
    gc.collect()
    assert alive() is None and col_ref() is None
    assert len(seq(mesh)) == len(getattr(mesh, {FaceSeq: "faces", EdgeSeq: "edges",
                                                 VertSeq: "verts", CornerSeq: "corners"}[seq]))


@pytest.mark.parametrize("seq", [FaceSeq, EdgeSeq, VertSeq, CornerSeq])
def test_python_subclass_cycle_through_mesh_is_collected(seq):
    mesh = Mesh.from_faces(GRID_POSITIONS, FAN_FACES)
    alive = watched(mesh)
    col = seq(mesh)
    col.owner = mesh
    mesh.cache = col
    assert col[1:3].mesh is mesh  # selection still works on a GC-aware subclass
    del mesh, col
    gc.collect()
    assert alive() is None


def test_collector_sees_the_held_objects():
    mesh = fan()
    arr = np.array([1, 0], np.int32)
    uv = uvs()
    face = m.FaceCollection(mesh)[0]
    col = m.FaceCollection(mesh, arr)
    it = iter(col)
    ch = m.UVChannel(mesh, 0, "uv", uv)
    core = mesh._ensure_core()
    assert all(gc.is_tracked(o) for o in (face, col, it, ch))
    refs = gc.get_referents(face)
    assert mesh in refs and any(r is core for r in refs)
    refs = gc.get_referents(col)
    assert mesh in refs and any(r is arr for r in refs)
    assert any(r is col for r in gc.get_referents(it))
    assert any(r is uv for r in gc.get_referents(ch)) and mesh in gc.get_referents(ch)


# ---- the identity cache across collections ---------------------------------


class SharedCoreMesh:
    """A mesh object answering with another mesh's core: its proxies share that core's cache."""

    def __init__(self, inner):
        self.inner = inner
        self.name = "Shared"

    def _ensure_core(self):
        return self.inner._ensure_core()

    @property
    def topology(self):
        return self.inner.topology


@pytest.mark.parametrize("cls", [m.FaceCollection, m.EdgeCollection, m.VertexCollection,
                                 m.CornerCollection])
def test_identity_cache_after_collecting_cached_proxies(cls):
    mesh = fan()
    for _ in range(3):
        other = SharedCoreMesh(mesh)
        alive = watched(other)
        other.keep = list(cls(other))  # every cache slot now holds a proxy in a cycle
        del other
        gc.collect()
        assert alive() is None
        c = cls(mesh)
        for i in range(len(c)):
            p = c[i]
            assert p is c[i] and p.index == i and p.mesh is mesh
        assert [p.index for p in c] == list(range(len(c)))
        del c, p
        gc.collect()


def test_identity_kept_for_proxy_that_survives_collection():
    mesh = fan()
    faces = m.FaceCollection(mesh)
    survivor = faces[2]
    junk = [faces[2], faces[3]]
    junk.append(junk)
    del junk
    gc.collect()
    assert faces[2] is survivor and faces[3] is faces[3]


# ---- a cleared object stays safe ---------------------------------------------


def tp_clear(obj):
    """Run the type's tp_clear on obj, as the collector does on a cycle member."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    addr = get_slot(type(obj), 51)  # Py_tp_clear
    assert addr, f"{type(obj).__name__} has no tp_clear"
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(addr)(obj)


def unusable(action):
    """A bound member refuses a cleared instance (nanobind warns that it is uninitialised)."""
    with pytest.warns(RuntimeWarning, match="uninitialized instance"):
        with pytest.raises(TypeError):
            action()


def cleared_collection(action, name):
    with pytest.raises(RuntimeError, match=f"^{name} object is uninitialised or has been cleared$"):
        action()


@pytest.mark.parametrize("cls", [m.FaceCollection, m.EdgeCollection, m.VertexCollection,
                                 m.CornerCollection])
def test_cleared_proxy_frees_its_cache_slot_and_refuses_use(cls):
    mesh = fan()
    col = cls(mesh)
    p = col[1]
    before = sys.getrefcount(mesh)
    assert tp_clear(p) == 0
    assert sys.getrefcount(mesh) == before - 1
    q = col[1]
    assert q is not p and q is col[1] and q.index == 1
    assert q != p and not (q == p)
    for action in (lambda: p.index, lambda: p.mesh, lambda: repr(p), lambda: hash(p),
                   lambda: p == q):
        unusable(action)
    assert tp_clear(p) == 0  # a second clear does nothing
    del p
    gc.collect()
    assert col[1] is q


def test_cleared_proxy_as_argument_is_refused():
    mesh = fan()
    verts = m.VertexCollection(mesh)
    corner = m.CornerCollection(mesh)[0]
    v = verts[0]
    tp_clear(v)
    unusable(lambda: m.EdgeCollection(mesh)[0].other_vert(v))
    ch = m.UVChannel(mesh, 0, "uv", uvs())
    tp_clear(corner)
    unusable(lambda: ch[corner])


def test_clear_keeps_a_newer_proxy_in_the_slot():
    mesh = fan()
    e_old = m.EdgeCollection(mesh)[0]
    # attaching again gives the edge slots to new proxies
    mesh._ensure_core().attach_topology(*(mesh.topology[k] for k in TOPOLOGY_KEYS))
    e_new = m.EdgeCollection(mesh)[0]
    assert e_new is not e_old
    tp_clear(e_old)
    assert m.EdgeCollection(mesh)[0] is e_new


@pytest.mark.parametrize("make", [lambda mesh: m.FaceCollection(mesh),
                                  lambda mesh: m.EdgeCollection(mesh, [1, 0]),
                                  lambda mesh: m.FaceCollection(mesh)[0].verts,
                                  lambda mesh: FaceSeq(mesh)],
                         ids=["all", "indexed", "view", "python_subclass"])
def test_cleared_collection_refuses_use(make):
    mesh = fan()
    col = make(mesh)
    name = [t.__name__ for t in type(col).__mro__ if t.__module__ == "_brennolex_native"][0]
    it = iter(col)
    next(it)
    tp_clear(col)
    for action in (lambda: len(col), lambda: col.mesh, lambda: col.indices, lambda: repr(col)):
        unusable(action)
    for action in (lambda: col[0], lambda: iter(col)):
        cleared_collection(action, name)
    with pytest.raises(ReferenceError, match="^the collection of this iterator has been cleared$"):
        next(it)
    del col, it
    gc.collect()


@pytest.mark.parametrize("cls", [m.FaceCollection, m.CornerCollection])
def test_never_constructed_collection_says_so(cls, recwarn):
    col = cls.__new__(cls)
    for action in (lambda: col[0], lambda: iter(col)):
        cleared_collection(action, cls.__name__)


def test_cleared_iterator_and_uv_channel_refuse_use():
    mesh = fan()
    it = iter(m.CornerCollection(mesh))
    tp_clear(it)
    with pytest.raises(TypeError, match="^_CornerIter object is uninitialised or has been cleared$"):
        next(it)
    ch = m.UVChannel(mesh, 0, "uv", uvs())
    corner = m.CornerCollection(mesh)[0]
    tp_clear(ch)
    for action in (lambda: ch[corner], lambda: ch.name, lambda: ch.corner_uvs, lambda: ch.mesh):
        unusable(action)


def test_cleared_collection_can_be_initialised_again():
    mesh = fan()
    col = m.FaceCollection(mesh, [3, 2, 1, 0])
    it = iter(col)
    assert next(it).index == 3
    tp_clear(col)
    col.__init__(mesh, [1])
    assert len(col) == 1 and col[0] is m.FaceCollection(mesh)[1]
    # the iterator reads the new, shorter selection and never past its end
    assert list(it) == []


def test_types_take_part_in_collection():
    mesh = fan()
    iter_types = [type(iter(cls(mesh))) for cls in (m.FaceCollection, m.EdgeCollection,
                                                    m.VertexCollection, m.CornerCollection)]
    for typ in ALL_TYPES + iter_types:
        assert typ.__flags__ & (1 << 14), typ  # Py_TPFLAGS_HAVE_GC


# ---- interpreter exit ---------------------------------------------------------


def test_no_leaked_instances_reported_at_exit():
    script = textwrap.dedent(
        """
        import numpy as np
        import _brennolex_native as m
        from brennolex.mesh import Mesh
        from topo_meshes import fan, FAN_FACES, GRID_POSITIONS
        for _ in range(3):
            mesh = fan()
            mesh.keep = [m.FaceCollection(mesh)[0], m.EdgeCollection(mesh)[1],
                         m.VertexCollection(mesh)[2], m.CornerCollection(mesh)[3],
                         m.FaceCollection(mesh, [1]), iter(m.CornerCollection(mesh)),
                         m.UVChannel(mesh, 0, "uv", np.zeros((16, 2)))]
            pm = Mesh.from_faces(GRID_POSITIONS, FAN_FACES)
            pm.cache = pm.faces
            sub = pm.edges
            sub.me = sub
        print("done")
        """
    )
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, os.path.dirname(here), *sys.path) if p)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert "leaked" not in proc.stderr, proc.stderr
