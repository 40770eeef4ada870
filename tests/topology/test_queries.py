"""Element queries of faces, edges, vertices and corners on small hand-made meshes."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _brennolex_native as m
from helpers.reference_mesh import ReferenceMesh
from topo_meshes import (bowtie, fan, single_quad, tetra, three_fins, two_tris_opposite,
                         two_tris_same, with_isolated_and_wire)

needs_vec = pytest.mark.skipif(not hasattr(m, "Vec3"), reason="Vec3/Vec2 not in this build")


def xyz(v):
    return (v.x, v.y, v.z)


def edge_between(mesh, a, b):
    for e in mesh.edges:
        if set(e.vertex_indices) == {a, b}:
            return e
    raise AssertionError(f"no edge {a}-{b}")


# ---- faces ------------------------------------------------------------------

def test_face_index_arrays():
    mesh = fan()
    face = mesh.faces[2]
    ci = face.corner_indices
    assert ci.tolist() == [8, 9, 10, 11]
    assert ci.dtype == np.int32 and ci.flags.writeable and ci.flags.c_contiguous
    assert face.corner_indices is not ci
    vi = face.vertex_indices
    assert vi.tolist() == [3, 4, 7, 6]
    assert vi.dtype == np.int32 and not vi.flags.writeable
    mesh.vertex_indices[8] = 5
    assert vi.tolist() == [5, 4, 7, 6]  # a view of the core's memory


def test_face_collections():
    mesh = fan()
    face = mesh.faces[1]
    assert [v.index for v in face.verts] == [1, 2, 5, 4]
    assert repr(face.verts) == "<VertexCollection 4/9 on 'Fan'>"
    assert [c.index for c in face.corners] == [4, 5, 6, 7]
    edges = face.edges
    assert [e.index for e in edges] == mesh.topology["corner_edge"][4:8].tolist()
    assert [tuple(e.vertex_indices) for e in edges] == [(1, 2), (2, 5), (4, 5), (1, 4)]


def test_face_verts_keep_duplicates():
    mesh = ReferenceMesh([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 0, 2]])
    assert [v.index for v in mesh.faces[0].verts] == [0, 1, 0, 2]


@needs_vec
@pytest.mark.parametrize(
    "positions, face, area, normal",
    [
        pytest.param([(0, 0, 0), (2, 0, 0), (2, 3, 0), (0, 3, 0)], [0, 1, 2, 3], 6.0, (0, 0, 1),
                     id="quad"),
        pytest.param([(0, 0, 0), (0, 3, 0), (2, 3, 0), (2, 0, 0)], [0, 1, 2, 3], 6.0, (0, 0, -1),
                     id="quad-flipped"),
        pytest.param([(0, 0, 0), (1, 0, 0), (0, 0, 1)], [0, 1, 2], 0.5, (0, -1, 0), id="tri-xz"),
        pytest.param([(0, 0, 0), (1, 1, 1), (0, 0, 0)], [0, 1, 2], 0.0, (0, 0, 0),
                     id="coincident-corners"),
        pytest.param([(0, 0, 0), (1, 0, 0)], [0, 1], 0.0, (0, 0, 0), id="two-corners"),
        pytest.param([(5, 5, 5)], [0], 0.0, (0, 0, 0), id="one-corner"),
        pytest.param([(0, 0, 0), (1, 0, 0), (2, 0, 0)], [0, 1, 2], 0.0, (0, 0, 0), id="collinear"),
    ],
)
def test_area_and_normal(positions, face, area, normal):
    mesh = ReferenceMesh(positions, [face])
    f = mesh.faces[0]
    assert f.area == area
    assert xyz(f.normal) == tuple(float(x) for x in normal)


@needs_vec
def test_normal_exact_newell():
    pos = np.array([(0.1, 0.2, 0.3), (1.7, 0.1, -0.4), (1.1, 2.3, 0.9), (-0.3, 1.4, 0.2)])
    mesh = ReferenceMesh(pos, [[0, 1, 2, 3]])
    nx = ny = nz = 0.0
    for i in range(4):
        p, q = pos[i], pos[(i + 1) % 4]
        nx += (p[1] - q[1]) * (p[2] + q[2])
        ny += (p[2] - q[2]) * (p[0] + q[0])
        nz += (p[0] - q[0]) * (p[1] + q[1])
    length = math.sqrt(nx * nx + ny * ny + nz * nz)
    f = mesh.faces[0]
    assert xyz(f.normal) == (nx / length, ny / length, nz / length)
    assert f.area == 0.5 * length
    assert m.Face.normal.__doc__ == \
        "Unit Newell normal of the face, in mesh space; zero vector for degenerate input."


@needs_vec
def test_centroid():
    pos = [(0, 0, 0), (3, 0, 0), (0, 6, 0)]
    mesh = ReferenceMesh(pos, [[0, 1, 2], [0, 1, 1, 2]])
    assert xyz(mesh.faces[0].centroid) == (1.0, 2.0, 0.0)
    assert xyz(mesh.faces[1].centroid) == (1.5, 1.5, 0.0)  # vertex 1 counts twice


@needs_vec
def test_centroid_of_face_without_corners_is_nan():
    core = m.MeshCore(np.zeros((1, 3)), np.zeros(0, np.int32), np.array([0, 0], np.int32),
                      owner_key=0)

    class H:
        name = "h"

        def _ensure_core(self):
            return core

    f = m.FaceCollection(H())[0]
    assert all(math.isnan(c) for c in xyz(f.centroid))
    assert f.area == 0.0
    assert repr(f) == "<Face #0 of 'h' corners=0>"


def test_material_index():
    assert [f.material_index for f in fan().faces] == [0, 0, 0, 0]
    mats = np.array([3, -1, 7, 0], np.int32)
    assert [f.material_index for f in fan(face_material=mats).faces] == [3, -1, 7, 0]


# ---- edges ------------------------------------------------------------------

@pytest.mark.parametrize(
    "make, ends, k",
    [
        pytest.param(single_quad, (0, 1), 1, id="one-face"),
        pytest.param(two_tris_opposite, (0, 2), 2, id="two-faces"),
        pytest.param(three_fins, (0, 1), 3, id="three-faces"),
        pytest.param(with_isolated_and_wire, (4, 5), 0, id="wire"),
    ],
)
def test_edge_predicates(make, ends, k):
    mesh = make()
    e = edge_between(mesh, *ends)
    assert len(e.link_faces) == k
    assert (e.is_wire, e.is_boundary, e.is_manifold, e.is_non_manifold) == \
        (k == 0, k == 1, k == 2, k == 0 or k >= 3)


@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(two_tris_opposite, True, id="opposite"),
        pytest.param(two_tris_same, False, id="same-direction"),
        pytest.param(single_quad, False, id="boundary"),
        pytest.param(three_fins, False, id="three-faces"),
    ],
)
def test_is_contiguous(make, expected):
    mesh = make()
    shared = edge_between(mesh, 0, 2) if make in (two_tris_opposite, two_tris_same) else \
        edge_between(mesh, 0, 1)
    assert shared.is_contiguous is expected


def test_is_contiguous_same_face_twice():
    # A face that runs along edge 0-1 both ways: two corners, one face.
    mesh = ReferenceMesh([(0, 0, 0), (1, 0, 0), (1, 1, 0)], [[0, 1, 2, 1]])
    e = edge_between(mesh, 1, 2)
    assert [f.index for f in e.link_faces] == [0, 0]
    assert e.is_contiguous is True


def test_edge_members():
    mesh = fan()
    e = edge_between(mesh, 4, 7)
    assert e.vertex_indices == (4, 7)
    assert isinstance(e.vertex_indices, tuple)
    assert [v.index for v in e.verts] == [4, 7]
    assert not e.verts.indices.flags.writeable
    assert e.length == 1.0
    assert [f.index for f in e.link_faces] == [2, 3]
    verts = mesh.verts
    assert e.other_vert(verts[4]) is verts[7]
    assert e.other_vert(verts[7]) is verts[4]
    assert e.other_vert(verts[0]) is None


def test_edge_length_exact():
    mesh = ReferenceMesh([(0.1, 0.2, 0.3), (1.4, -2.2, 0.05)], [[0, 1]])
    d = (0.1 - 1.4, 0.2 + 2.2, 0.3 - 0.05)
    assert mesh.edges[0].length == math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])


def test_other_vert_checks_core():
    a, b = fan(), fan()
    e = edge_between(a, 0, 1)
    assert e.other_vert(b.verts[0]) is None
    with pytest.raises(TypeError):
        e.other_vert(None)
    with pytest.raises(TypeError):
        e.other_vert(a.faces[0])


def test_other_vert_of_loop_edge():
    mesh = ReferenceMesh([(0, 0, 0), (1, 0, 0)], [[0, 1]], loose_edges=[(1, 1)])
    loop = edge_between(mesh, 1, 1)
    v1 = mesh.verts[1]
    assert loop.other_vert(v1) is v1
    assert loop.length == 0.0


# ---- vertices ---------------------------------------------------------------

@pytest.mark.parametrize(
    "make, vertex, expected",
    [
        pytest.param(fan, 4, True, id="closed-fan-centre"),
        pytest.param(fan, 0, True, id="grid-corner"),
        pytest.param(fan, 1, True, id="grid-side"),
        pytest.param(single_quad, 0, True, id="quad-corner"),
        pytest.param(tetra, 0, True, id="closed-tetra"),
        pytest.param(two_tris_opposite, 0, True, id="shared-edge-end"),
        pytest.param(two_tris_same, 0, True, id="flipped-neighbour"),
        pytest.param(bowtie, 0, False, id="bowtie"),
        pytest.param(bowtie, 1, True, id="bowtie-wing"),
        pytest.param(three_fins, 0, False, id="three-face-edge"),
        pytest.param(with_isolated_and_wire, 3, False, id="isolated"),
        pytest.param(with_isolated_and_wire, 4, False, id="wire"),
    ],
)
def test_vertex_is_manifold(make, vertex, expected):
    assert make().verts[vertex].is_manifold is expected


def test_two_separate_fans_not_manifold():
    # Two closed fans (pyramids without base) glued at their apex: each apex
    # edge has two faces, but the corners at vertex 0 form two cycles.
    pos = [(0, 0, 0)] + [(math.cos(t), math.sin(t), 1) for t in (0, 2, 4)] + \
          [(math.cos(t), math.sin(t), -1) for t in (0, 2, 4)]
    faces = [[0, 1, 2], [0, 2, 3], [0, 3, 1], [0, 5, 4], [0, 6, 5], [0, 4, 6]]
    mesh = ReferenceMesh(pos, faces)
    assert mesh.verts[0].is_manifold is False
    assert mesh.verts[1].is_manifold is True


def test_vertex_links():
    mesh = fan()
    v = mesh.verts[4]
    assert [e.index for e in v.link_edges] == mesh.topology["vert_edges_flat"][
        mesh.topology["vert_edges_offsets"][4]:mesh.topology["vert_edges_offsets"][5]].tolist()
    assert [f.index for f in v.link_faces] == [0, 1, 2, 3]
    lv = v.link_verts
    assert [x.index for x in lv] == [1, 3, 5, 7]
    arr = lv.indices
    assert arr.dtype == np.int32 and arr.flags.writeable and lv._indices is arr
    assert repr(lv) == "<VertexCollection 4/9 on 'Fan'>"


def test_link_verts_dedup_and_loop():
    # Edges 0-1 listed twice in vertex 0's edge list and a loop edge at 0.
    mesh = ReferenceMesh([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], loose_edges=[(0, 0)])
    core = mesh._ensure_core()
    topo = dict(mesh.topology)
    topo["vert_edges_flat"] = np.array([3, 2, 0, 0, 0, 1, 1, 2], np.int32)
    topo["vert_edges_offsets"] = np.array([0, 5, 7, 8], np.int32)
    core.attach_topology(*topo.values())
    assert mesh.verts[0].link_verts.indices.tolist() == [0, 1, 2]


def test_isolated_vertex_links_are_empty():
    v = with_isolated_and_wire().verts[3]
    assert len(v.link_edges) == 0 and len(v.link_faces) == 0 and len(v.link_verts) == 0


@needs_vec
def test_vertex_co():
    mesh = single_quad()
    assert xyz(mesh.verts[2].co) == (2.0, 3.0, 0.0)


# ---- corners ----------------------------------------------------------------

@pytest.mark.parametrize(
    "faces, corner, nxt, prv",
    [
        pytest.param([[0, 1, 2, 3]], 0, 1, 3, id="first"),
        pytest.param([[0, 1, 2, 3]], 3, 0, 2, id="last"),
        pytest.param([[0, 1, 2], [1, 3, 2]], 3, 4, 5, id="second-face-first"),
        pytest.param([[0, 1, 2], [1, 3, 2]], 5, 3, 4, id="second-face-last"),
        pytest.param([[0], [1, 2]], 0, 0, 0, id="one-corner-face"),
    ],
)
def test_corner_next_prev(faces, corner, nxt, prv):
    mesh = ReferenceMesh([(0, 0, 0)] * 4, faces)
    c = mesh.corners[corner]
    assert (c.next.index, c.prev.index) == (nxt, prv)
    assert c.next.face is c.face


def test_corner_members():
    mesh = fan()
    c = mesh.corners[6]
    assert (c.vertex_index, c.face_index) == (5, 1)
    assert c.vertex is mesh.verts[5] and c.face is mesh.faces[1]
    assert c.edge_index == mesh.topology["corner_edge"][6]
    assert c.edge is mesh.edges[c.edge_index]
    assert set(c.edge.vertex_indices) == {5, 4}
    assert c.normal is None


@needs_vec
def test_corner_normal():
    normals = np.arange(12.0).reshape(4, 3)
    mesh = single_quad(corner_normals=normals)
    assert xyz(mesh.corners[2].normal) == (6.0, 7.0, 8.0)
    assert type(mesh.corners[2].normal) is m.Vec3
