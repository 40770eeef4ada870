"""Topology of every mesh in the real scene files, and a cross-check against trimesh."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_native as native
from conftest import scene_params

from brennolex.mesh import Mesh, compute_topology, corner_faces, topology_stats

pytestmark = pytest.mark.skipif(not hasattr(native, "load"), reason="scene loader not built")


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def meshes_of(path):
    scene = native.load(str(path))
    return [Mesh.from_node(n) for n in walk(scene.root) if n.mesh is not None]


def is_box(m):
    return (m.num_vertices, m.num_faces, m.num_corners) == (8, 6, 24)


@pytest.mark.parametrize("path", scene_params())
def test_fixture_topology(path):
    for m in meshes_of(path):
        t = compute_topology(m.num_vertices, m.vertex_indices, m.face_offsets)
        # every (edge, face) listed is a face owning a corner on that edge,
        # and every such pair is listed
        cface = corner_faces(m.face_offsets)
        used = set(zip(t.corner_edge.tolist(), cface.tolist()))
        counts = np.diff(t.edge_faces_offsets)
        listed = set(zip(np.repeat(np.arange(t.num_edges), counts).tolist(), t.edge_faces_flat.tolist()))
        assert listed == used
        # the ends of each corner's edge are the corner's vertex and its successor's
        nxt = np.arange(1, m.num_corners + 1)
        sizes = np.diff(m.face_offsets)
        nxt[m.face_offsets[1:][sizes > 0] - 1] = m.face_offsets[:-1][sizes > 0]
        ends = np.sort(t.edges[t.corner_edge], axis=1)
        pair = np.sort(np.stack([m.vertex_indices, m.vertex_indices[nxt]], 1), axis=1)
        assert np.array_equal(ends, pair)
        s = topology_stats(m)
        if is_box(m):
            assert s["vertices"] - s["edges"] + s["faces"] == 2
            assert s["boundary_edges"] == 0 and s["non_manifold_edges"] == 0
            assert s["non_manifold_vertices"] == 0


# files named after a cube (the "empty cube" file holds an empty object, no mesh)
CUBE_FILES = [
    p
    for p in scene_params()
    if p.values[0] is not None and "cube" in p.values[0].name.lower() and "empty" not in p.values[0].name.lower()
]


@pytest.mark.parametrize("path", CUBE_FILES or scene_params())
def test_cube_files_are_closed(path):
    boxes = [m for m in meshes_of(path) if is_box(m)]
    assert boxes, "a cube file holds a box mesh"
    for m in boxes:
        s = topology_stats(m)
        assert (s["edges"], s["boundary_edges"], s["manifold_edges"]) == (12, 0, 12)
        assert s["vertices"] - s["edges"] + s["faces"] == 2


def fan_triangles(m):
    """Fan triangulation of every face with 3+ corners, degenerate triangles dropped."""
    fo = m.face_offsets.astype(np.int64)
    vi = m.vertex_indices.astype(np.int64)
    sizes = np.diff(fo)
    ntri = np.maximum(sizes - 2, 0)
    face = np.repeat(np.arange(sizes.shape[0]), ntri)
    k = np.arange(ntri.sum()) - np.repeat(np.cumsum(ntri) - ntri, ntri)
    start = fo[:-1][face]
    tris = np.stack([vi[start], vi[start + k + 1], vi[start + k + 2]], 1)
    ok = (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
    return tris[ok]


@pytest.mark.parametrize("path", scene_params())
def test_against_trimesh(path):
    trimesh = pytest.importorskip("trimesh")
    for m in meshes_of(path):
        tris = fan_triangles(m)
        if tris.shape[0] == 0:
            continue
        tm = trimesh.Trimesh(m.positions.copy(), tris, process=False, validate=False)
        ours = Mesh.from_faces(m.positions, tris)
        t = compute_topology(ours.num_vertices, ours.vertex_indices, ours.face_offsets)
        assert t.num_edges == len(tm.edges_unique)
        s = topology_stats(ours)
        # trimesh: an edge appearing once in edges_sorted is a boundary edge
        _, edge_uses = np.unique(tm.edges_unique_inverse, return_counts=True)
        assert s["boundary_edges"] == int(np.count_nonzero(edge_uses == 1))
        ours_adj = []
        counts = np.diff(t.edge_faces_offsets)
        for e in np.flatnonzero(counts == 2):
            f = t.edge_faces_flat[t.edge_faces_offsets[e] : t.edge_faces_offsets[e + 1]]
            ours_adj.append(sorted(f.tolist()))
        theirs = np.sort(tm.face_adjacency, axis=1).tolist() if len(tm.face_adjacency) else []
        assert sorted(ours_adj) == sorted(theirs)


@pytest.mark.parametrize("path", scene_params())
def test_fixture_topology_through_proxies(path):
    from brennolex.mesh import _NATIVE_TOPOLOGY

    if not _NATIVE_TOPOLOGY:
        pytest.skip("native topology classes not built")
    for m in meshes_of(path):
        for e in m.edges:
            for f in e.link_faces:
                assert e in f.edges  # the face owns a corner using the edge
            assert all(v.index in e.vertex_indices for v in e.verts)
        s = topology_stats(m)
        assert s["boundary_edges"] == sum(e.is_boundary for e in m.edges)
        used = [v for v in m.verts if len(v.link_edges)]
        assert s["non_manifold_vertices"] == sum(not v.is_manifold for v in used)
        if is_box(m):
            assert all(v.is_manifold for v in m.verts)
            assert all(e.is_contiguous for e in m.edges)
