"""Element proxies: identity cache, equality, element hash, reprs, registration."""

from __future__ import annotations

import gc
import random
import sys

import numpy as np
import pytest

import _brennolex_native as m
from helpers.reference_mesh import ReferenceMesh
from topo_meshes import fan, single_quad, two_tris_opposite

KINDS = [
    (m.Face, m.FaceCollection, 0),
    (m.Edge, m.EdgeCollection, 1),
    (m.Vertex, m.VertexCollection, 2),
    (m.Corner, m.CornerCollection, 3),
]

COMMON_FIRST = ["index", "_index", "mesh", "_mesh"]
COMMON_LAST = ["__eq__", "__hash__", "__repr__"]
SPECIFIC = {
    m.Face: ["corner_indices", "vertex_indices", "area", "normal", "centroid", "material_index",
             "verts", "edges", "corners"],
    m.Edge: ["vertex_indices", "verts", "length", "link_faces", "other_vert", "is_boundary",
             "is_manifold", "is_wire", "is_non_manifold", "is_contiguous"],
    m.Vertex: ["co", "link_edges", "link_faces", "is_manifold", "link_verts"],
    m.Corner: ["vertex_index", "vertex", "face_index", "face", "edge_index", "edge", "normal",
               "next", "prev"],
}


@pytest.mark.parametrize("cls", list(SPECIFIC))
def test_member_order(cls):
    names = [n for n in vars(cls) if n in set(COMMON_FIRST + COMMON_LAST + SPECIFIC[cls])]
    assert names == COMMON_FIRST + SPECIFIC[cls] + COMMON_LAST


@pytest.mark.parametrize("cls", list(SPECIFIC))
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="no constructor defined"):
        cls()


@pytest.mark.parametrize("cls, col, kind", KINDS)
def test_identity_and_release(cls, col, kind):
    mesh = fan()
    c = col(mesh)
    first = c[1]
    assert isinstance(first, cls)
    assert c[1] is first
    assert col(mesh)[1] is first  # another collection, same core
    assert (first.index, first._index, first.mesh, first._mesh) == (1, 1, mesh, mesh)
    # The cache holds a borrowed pointer only: our name and the argument.
    assert sys.getrefcount(first) == 2
    h = hash(first)
    del first
    gc.collect()
    again = c[1]
    assert again.index == 1 and hash(again) == h
    assert sys.getrefcount(again) == 2


def test_identity_through_queries():
    mesh = fan()
    corners = m.CornerCollection(mesh)
    verts = m.VertexCollection(mesh)
    faces = m.FaceCollection(mesh)
    v4 = verts[4]
    assert corners[2].vertex is v4
    assert faces[0].verts[2] is v4
    assert corners[0].face is faces[0]
    assert corners[0].next is corners[1]
    edge = corners[0].edge
    assert edge is m.EdgeCollection(mesh)[edge.index]
    assert edge.other_vert(verts[0]) is verts[1]


def test_new_proxy_equals_old():
    mesh = single_quad()
    faces = m.FaceCollection(mesh)
    a = faces[0]
    key = (a.index, hash(a), repr(a))
    del a
    gc.collect()
    b = faces[0]
    assert (b.index, hash(b), repr(b)) == key


def test_equality():
    mesh = fan()
    other = fan()
    f0 = m.FaceCollection(mesh)[0]
    assert f0 == m.FaceCollection(mesh, [3, 0])[1]
    assert not (f0 != m.FaceCollection(mesh, [0])[0])
    assert f0 != m.FaceCollection(mesh)[1]
    assert f0 != m.FaceCollection(other)[0]  # other mesh object
    assert f0 != m.EdgeCollection(mesh)[0]
    assert f0 != m.VertexCollection(mesh)[0]
    assert not (f0 == None)  # noqa: E711
    assert f0 != 0
    assert f0 != "Face"
    assert f0.__eq__(None) is False


def test_equality_compares_mesh_objects_not_cores():
    mesh = single_quad()
    a = m.FaceCollection(mesh)[0]
    mesh._core = None  # the next _ensure_core builds a second core
    b = m.FaceCollection(mesh)[0]
    assert a is not b
    assert a == b


def test_equality_with_uninitialised_instance_is_false():
    f0 = m.FaceCollection(single_quad())[0]
    try:
        raw = m.Face.__new__(m.Face)
    except TypeError:
        pytest.skip("instances cannot be made without a constructor")
    assert (f0 == raw) is False


@pytest.mark.parametrize(
    "owner_key, kind, index, expected",
    [
        (0, 0, 0, 0),
        (5, 0, 7, 87448453587),
        (5, 1, 7, 94397856642),
        (0, 3, 2, 16553241873),
        (-1, 3, 0, -2654435761),
    ],
)
def test_hash_examples(owner_key, kind, index, expected):
    # twelve separate triangles: 12 faces, 36 edges, vertices and corners
    mesh = ReferenceMesh([(float(i), 0.0, 0.0) for i in range(36)],
                         [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(12)], owner_key=owner_key)
    col = KINDS[kind][1](mesh)
    assert hash(col[index]) == expected


def element_hash(key, kind, idx):
    mixed = ((((4 * key + kind) % 2**32) * 0x9E3779B1) % 2**32) ^ (idx & 0xFFFFFFFF)
    h = ((key << 34) % 2**64) | (kind << 32) | mixed
    h = h - 2**64 if h >= 2**63 else h
    return -2 if h == -1 else h


def test_hash_random_keys():
    rng = random.Random(1234)
    for _ in range(40):
        key = rng.choice([rng.randrange(-(2**63), 2**63), rng.randrange(-100, 100), 2**63 - 1, -(2**63)])
        mesh = fan(owner_key=key)
        for kind, (_, col, _) in enumerate(KINDS):
            c = col(mesh)
            i = rng.randrange(len(c))
            assert hash(c[i]) == element_hash(key, kind, i), (key, kind, i)


def test_repr():
    mesh = fan(name="Cube")
    assert repr(m.FaceCollection(mesh)[3]) == "<Face #3 of 'Cube' corners=4>"
    assert repr(m.EdgeCollection(mesh)[7]) == "<Edge #7 of 'Cube' v=4,7>"
    assert repr(m.VertexCollection(mesh)[8]) == "<Vertex #8 of 'Cube'>"
    assert repr(m.CornerCollection(mesh)[6]) == "<Corner #6 of 'Cube' face=1 vert=5>"


@pytest.mark.parametrize(
    "name, shown",
    [("Cube", "'Cube'"), ("wé", "'wé'"), (None, "None"), (42, "42"), (b"x", "b'x'")],
)
def test_repr_uses_repr_of_name(name, shown):
    mesh = two_tris_opposite(name=name)
    assert repr(m.VertexCollection(mesh)[0]) == f"<Vertex #0 of {shown}>"


def test_repr_errors_propagate():
    class BadName:
        def __repr__(self):
            raise ZeroDivisionError("no repr")

    mesh = single_quad(name=BadName())
    with pytest.raises(ZeroDivisionError, match="no repr"):
        repr(m.FaceCollection(mesh)[0])
    del mesh.name
    with pytest.raises(AttributeError):
        repr(m.CornerCollection(mesh)[0])


@pytest.mark.parametrize("attr", ["index", "_index", "mesh", "_mesh"])
def test_properties_are_read_only(attr):
    face = m.FaceCollection(single_quad())[0]
    with pytest.raises(AttributeError):
        setattr(face, attr, 1)


def test_proxies_keep_core_and_mesh_alive():
    mesh = single_quad()
    corner = m.CornerCollection(mesh)[3]
    ref_mesh = corner.mesh
    del mesh, ref_mesh
    gc.collect()
    assert corner.mesh.name == "Quad"
    assert corner.prev.index == 2
    assert list(np.asarray(corner.face.vertex_indices)) == [0, 1, 2, 3]
