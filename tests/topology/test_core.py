"""MeshCore: array conversion, corner faces, lazy topology through the mesh object."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import _brennolex_native as m
from helpers.reference_mesh import TOPOLOGY_KEYS, ReferenceMesh, reference_topology
from topo_meshes import fan, single_quad, tetra, two_tris_opposite

POS = np.zeros((4, 3))
VI = np.array([0, 1, 2, 3], dtype=np.int32)
FO = np.array([0, 4], dtype=np.int32)


class Holder:
    """A mesh object around a given core whose topology attaches nothing."""

    def __init__(self, core, name="h", topology=None):
        self.core = core
        self.name = name
        self._topology = topology
        self.reads = 0

    def _ensure_core(self):
        return self.core

    @property
    def topology(self):
        self.reads += 1
        if self._topology is not None:
            self._topology(self.core)
        return None


def _params(doc):
    """(name, type) of every parameter after self in a rendered signature."""
    inner = doc.split("(", 1)[1].rsplit(") ->", 1)[0]
    out = []
    for part in inner.split(", ")[1:]:
        name, kind = part.split(": ", 1)
        out.append((name, kind.split(" = ")[0].removesuffix(" | None")))
    return out


def test_signatures():
    doc = m.MeshCore.__init__.__doc__
    assert doc.startswith("__init__(self, positions: object")
    assert doc.endswith(", owner_key: int) -> None")
    assert _params(doc) == [("positions", "object"), ("vertex_indices", "object"),
                            ("face_offsets", "object"), ("corner_normals", "object"),
                            ("face_material", "object"), ("owner_key", "int")]
    assert "corner_normals: object | None = None, face_material: object | None = None" in doc
    doc = m.MeshCore.attach_topology.__doc__
    assert doc.startswith("attach_topology(self, edges: object") and doc.endswith(") -> None")
    assert _params(doc) == [(k, "object") for k in TOPOLOGY_KEYS]
    assert [n for n in vars(m.MeshCore) if not n.startswith("__")] == ["attach_topology"]


def test_face_offsets_single_zero_gives_no_faces():
    core = m.MeshCore(np.zeros((0, 3)), np.zeros(0, np.int32), np.array([0], np.int32), owner_key=0)
    assert len(m.FaceCollection(Holder(core))) == 0
    assert len(m.CornerCollection(Holder(core))) == 0


def test_empty_face_offsets_is_value_error():
    with pytest.raises(ValueError, match=r"^face_offsets must have length F\+1$"):
        m.MeshCore(POS, VI, np.zeros(0, np.int32), owner_key=0)


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((np.zeros((4, 2)), VI, FO), id="positions-two-columns"),
        pytest.param((np.zeros(12), VI, FO), id="positions-1d"),
        pytest.param(([[0.0, 0.0, 0.0]] * 4, VI, FO), id="positions-list"),
        pytest.param((POS, [0, 1, 2, 3], FO), id="vertex-indices-list"),
        pytest.param((POS, VI.reshape(2, 2), FO), id="vertex-indices-2d"),
        pytest.param((POS, VI, FO.reshape(1, 2)), id="face-offsets-2d"),
    ],
)
def test_rejected_arrays_are_bad_cast(args):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.MeshCore(*args, owner_key=0)


def test_empty_face_offsets_checked_after_conversion():
    # The three required arrays are converted first: a bad positions array wins.
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.MeshCore(np.zeros((4, 2)), VI, np.zeros(0, np.int32), owner_key=0)


@pytest.mark.parametrize(
    "kw",
    [
        pytest.param({"corner_normals": np.zeros((4, 2))}, id="normals-two-columns"),
        pytest.param({"corner_normals": [[0.0, 0.0, 1.0]] * 4}, id="normals-list"),
        pytest.param({"face_material": np.zeros((1, 1), np.int32)}, id="material-2d"),
    ],
)
def test_rejected_optional_arrays_are_bad_cast(kw):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.MeshCore(POS, VI, FO, owner_key=0, **kw)


@pytest.mark.parametrize("which", range(3))
def test_none_array_is_bad_cast(which):
    # None has no array interface: the conversion refuses it like a list.
    args = [POS, VI, FO]
    args[which] = None
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.MeshCore(*args, owner_key=0)


@pytest.mark.parametrize("which", range(8))
def test_none_topology_array_is_bad_cast(which):
    core = m.MeshCore(POS, VI, FO, owner_key=0)
    topo = reference_topology(VI, FO, 4)
    args = [topo[k] for k in TOPOLOGY_KEYS]
    args[which] = None
    with pytest.raises(RuntimeError, match="^bad cast$"):
        core.attach_topology(*args)
    with pytest.raises(RuntimeError, match=NO_TOPOLOGY):
        len(m.EdgeCollection(Holder(core)))


def test_owner_key_is_required_keyword_or_sixth_positional():
    with pytest.raises(TypeError):
        m.MeshCore(POS, VI, FO)
    m.MeshCore(POS, VI, FO, None, None, 3)
    m.MeshCore(POS, VI, FO, owner_key=np.int64(3))
    with pytest.raises(TypeError):
        m.MeshCore(POS, VI, FO, owner_key=2**63)
    with pytest.raises(TypeError):
        m.MeshCore(POS, VI, FO, owner_key=1.5)


def test_converted_copy_stays_alive():
    vi = np.array([0, 1, 2, 3], dtype=np.uint32)
    core = m.MeshCore(np.arange(12.0).reshape(4, 3), vi, FO, owner_key=0)
    holder = Holder(core)
    del vi
    gc.collect()
    junk = [np.full(4, 99, np.uint32) for _ in range(50)]
    corners = m.CornerCollection(holder)
    assert [c.vertex_index for c in corners] == [0, 1, 2, 3]
    assert [tuple(c.vertex.co) for c in corners][3] == (9.0, 10.0, 11.0) if hasattr(m, "Vec3") \
        else True
    del junk


def test_readonly_and_strided_arrays_accepted():
    pos = np.arange(24.0).reshape(4, 6)[:, ::2]  # not contiguous: converted
    vi = VI.copy()
    vi.flags.writeable = False
    core = m.MeshCore(pos, vi, FO, owner_key=0)
    face = m.FaceCollection(Holder(core))[0]
    assert list(face.vertex_indices) == [0, 1, 2, 3]


def test_arrays_are_read_in_place():
    mesh = single_quad()
    core = mesh._ensure_core()
    corner = m.CornerCollection(mesh)[2]
    assert corner.vertex_index == 2
    mesh.vertex_indices[2] = 0
    assert corner.vertex_index == 0
    assert core is mesh._ensure_core()


def test_corner_face_skips_faces_with_decreasing_offsets():
    core = m.MeshCore(np.zeros((4, 3)), VI, np.array([0, 3, 2, 4], np.int32), owner_key=0)
    assert [c.face_index for c in m.CornerCollection(Holder(core))] == [0, 0, 2, 2]


def test_face_with_no_corners_keeps_default_face():
    core = m.MeshCore(np.zeros((4, 3)), VI, np.array([0, 0, 4], np.int32), owner_key=0)
    assert [c.face_index for c in m.CornerCollection(Holder(core))] == [1, 1, 1, 1]


def test_topology_is_lazy():
    mesh = fan()
    faces = m.FaceCollection(mesh)
    verts = m.VertexCollection(mesh)
    corners = m.CornerCollection(mesh)
    for f in faces:
        f.area, f.centroid if hasattr(m, "Vec3") else None, list(f.verts), list(f.corners)
    for c in corners:
        c.next, c.prev, c.face, c.vertex
    list(verts)
    assert mesh.topology_reads == 0
    m.EdgeCollection(mesh)  # construction alone does not need topology
    assert mesh.topology_reads == 0
    len(m.EdgeCollection(mesh))
    assert mesh.topology_reads == 1
    corners[0].edge
    assert mesh.topology_reads == 1


NO_TOPOLOGY = "^mesh.topology did not attach native topology$"


@pytest.mark.parametrize(
    "query",
    [
        pytest.param(lambda h: len(m.EdgeCollection(h)), id="edge-len"),
        pytest.param(lambda h: m.FaceCollection(h)[0].edges, id="face-edges"),
        pytest.param(lambda h: m.VertexCollection(h)[0].link_edges, id="link-edges"),
        pytest.param(lambda h: m.VertexCollection(h)[0].link_faces, id="link-faces"),
        pytest.param(lambda h: m.VertexCollection(h)[0].link_verts, id="link-verts"),
        pytest.param(lambda h: m.VertexCollection(h)[0].is_manifold, id="vert-manifold"),
        pytest.param(lambda h: m.CornerCollection(h)[0].edge_index, id="edge-index"),
        pytest.param(lambda h: m.CornerCollection(h)[0].edge, id="corner-edge"),
        pytest.param(lambda h: m.EdgeCollection(h, [0])[0], id="edge-proxy"),
        pytest.param(lambda h: m.EdgeCollection(h, [0])._make_proxy(0), id="make-proxy"),
    ],
)
def test_topology_not_attached(query):
    holder = Holder(m.MeshCore(POS, VI, FO, owner_key=0))
    with pytest.raises(RuntimeError, match=NO_TOPOLOGY):
        query(holder)
    assert holder.reads == 1
    with pytest.raises(RuntimeError, match=NO_TOPOLOGY):
        query(holder)
    assert holder.reads == 2


def test_topology_exception_propagates_unchanged():
    class Boom(Exception):
        pass

    def fail(core):
        raise Boom("no topology today")

    holder = Holder(m.MeshCore(POS, VI, FO, owner_key=0), topology=fail)
    with pytest.raises(Boom, match="no topology today"):
        m.CornerCollection(holder)[0].edge_index


def test_topology_attached_by_reading():
    topo = reference_topology(VI, FO, 4)
    holder = Holder(m.MeshCore(POS, VI, FO, owner_key=0),
                    topology=lambda core: core.attach_topology(*(topo[k] for k in TOPOLOGY_KEYS)))
    assert len(m.EdgeCollection(holder)) == 4
    assert m.CornerCollection(holder)[3].edge_index == 3
    assert holder.reads == 1


def test_attach_topology_rejects_bad_arrays():
    core = m.MeshCore(POS, VI, FO, owner_key=0)
    topo = reference_topology(VI, FO, 4)
    args = [topo[k] for k in TOPOLOGY_KEYS]
    bad = list(args)
    bad[0] = topo["edges"].reshape(-1)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        core.attach_topology(*bad)
    bad = list(args)
    bad[5] = list(topo["vert_edges_offsets"])
    with pytest.raises(RuntimeError, match="^bad cast$"):
        core.attach_topology(*bad)
    # nothing attached by the failed calls
    with pytest.raises(RuntimeError, match=NO_TOPOLOGY):
        len(m.EdgeCollection(Holder(core)))


def test_attach_twice_uses_new_arrays_and_fresh_edge_proxies():
    mesh = two_tris_opposite()
    edges = m.EdgeCollection(mesh)
    old = edges[4]
    assert old.vertex_indices == (0, 3)
    assert mesh.topology_reads == 1
    # Re-attach with the same topology but edges reversed in number.
    topo = dict(mesh.topology)
    order = np.arange(len(topo["edges"]))[::-1]
    inverse = np.argsort(order)
    new = {
        "edges": np.ascontiguousarray(topo["edges"][order]),
        "corner_edge": inverse[topo["corner_edge"]].astype(np.int32),
    }
    ef = [list(topo["edge_faces_flat"][topo["edge_faces_offsets"][e]:topo["edge_faces_offsets"][e + 1]])
          for e in order]
    new["edge_faces_flat"] = np.array(sum(ef, []), np.int32)
    new["edge_faces_offsets"] = np.cumsum([0] + [len(x) for x in ef]).astype(np.int32)
    new["vert_edges_flat"] = inverse[topo["vert_edges_flat"]].astype(np.int32)
    for k in ("vert_edges_offsets", "vert_faces_flat", "vert_faces_offsets"):
        new[k] = topo[k]
    mesh._ensure_core().attach_topology(*(new[k] for k in TOPOLOGY_KEYS))
    fresh = edges[4]
    assert fresh is not old
    assert fresh.vertex_indices == (0, 1)
    assert edges[4] is fresh
    # the old proxy reads the new arrays with its old index
    assert old.vertex_indices == (0, 1)
    del old
    gc.collect()
    assert edges[4] is fresh  # the old proxy did not clear the new one's slot


def test_old_edge_proxy_beyond_new_edge_count():
    mesh = tetra()
    edges = m.EdgeCollection(mesh)
    last = edges[5]
    core = mesh._ensure_core()
    small = reference_topology(np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), 4)
    core.attach_topology(*(small[k] for k in TOPOLOGY_KEYS))
    assert len(edges) == 3
    with pytest.raises(IndexError):
        repr(last)
    with pytest.raises(IndexError):
        last.length
    del last
    gc.collect()
    assert [e.index for e in edges] == [0, 1, 2]


def test_core_outlives_mesh_object_through_proxies():
    mesh = ReferenceMesh([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], name="T")
    corner = m.CornerCollection(mesh)[1]
    del mesh
    gc.collect()
    assert corner.next.index == 2
    assert corner.face.vertex_indices.tolist() == [0, 1, 2]


def test_registration_order_of_topology_names():
    wanted = ["MeshCore", "Face", "Edge", "Vertex", "Corner", "_FaceIter", "FaceCollection",
              "_EdgeIter", "EdgeCollection", "_VertexIter", "VertexCollection", "_CornerIter",
              "CornerCollection", "UVChannel"]
    assert [n for n in vars(m) if n in wanted] == wanted
    names = list(vars(m))
    if "KDTree" in names:
        assert names.index("KDTree") < names.index("MeshCore")
    if "Quat" in names:
        assert names.index("UVChannel") < names.index("Quat")
