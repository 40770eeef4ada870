"""The reference adjacency arrays keep the invariants the native core relies on,
on random meshes and on the OBJ files among the shared scene fixtures."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import SCENE_FILES
from helpers.reference_mesh import TOPOLOGY_KEYS, ReferenceMesh, reference_topology

OBJ_FILES = [p for p in SCENE_FILES if p.suffix == ".obj"]


def read_obj(path):
    positions, faces = [], []
    for line in path.read_text(errors="replace").splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "v":
            positions.append([float(x) for x in parts[1:4]])
        elif parts[0] == "f":
            face = []
            for tok in parts[1:]:
                i = int(tok.split("/")[0])
                face.append(i - 1 if i > 0 else len(positions) + i)
            faces.append(face)
    return positions, faces


def check_invariants(vi, fo, nv, topo):
    for k in TOPOLOGY_KEYS:
        assert topo[k].dtype == np.int32 and topo[k].flags.c_contiguous, k
    edges, ce = topo["edges"], topo["corner_edge"]
    ne, nf = len(edges), len(fo) - 1
    assert edges.shape == (ne, 2) and (edges[:, 0] <= edges[:, 1]).all()
    assert len({tuple(e) for e in edges}) == ne  # no duplicate edge
    assert ((edges >= 0) & (edges < nv)).all()
    assert len(ce) == len(vi)
    corner_face = np.repeat(np.arange(nf), np.diff(fo))
    for name, count, flat_range in (("edge_faces", ne, nf), ("vert_edges", nv, ne),
                                    ("vert_faces", nv, nf)):
        off, flat = topo[name + "_offsets"], topo[name + "_flat"]
        assert len(off) == count + 1 and off[0] == 0 and off[-1] == len(flat)
        assert (np.diff(off) >= 0).all()
        assert ((flat >= 0) & (flat < flat_range)).all()
    for f in range(nf):
        s, t = fo[f], fo[f + 1]
        for c in range(s, t):
            succ = s + (c - s + 1) % (t - s)
            assert sorted((vi[c], vi[succ])) == list(edges[ce[c]])
    ef, eo = topo["edge_faces_flat"], topo["edge_faces_offsets"]
    for e in range(ne):
        users = [corner_face[c] for c in range(len(vi)) if ce[c] == e]
        assert list(ef[eo[e]:eo[e + 1]]) == users
    ve, vo = topo["vert_edges_flat"], topo["vert_edges_offsets"]
    vf, vfo = topo["vert_faces_flat"], topo["vert_faces_offsets"]
    for v in range(nv):
        assert list(ve[vo[v]:vo[v + 1]]) == [e for e in range(ne) if v in edges[e]]
        assert list(vf[vfo[v]:vfo[v + 1]]) == sorted({corner_face[c] for c in range(len(vi))
                                                      if vi[c] == v})


def test_first_appearance_numbering():
    topo = reference_topology(np.array([0, 1, 2, 2, 1, 3], np.int32),
                              np.array([0, 3, 6], np.int32), 4)
    assert topo["edges"].tolist() == [[0, 1], [1, 2], [0, 2], [1, 3], [2, 3]]
    assert topo["corner_edge"].tolist() == [0, 1, 2, 1, 3, 4]
    assert topo["edge_faces_flat"].tolist() == [0, 0, 1, 0, 1, 1]
    assert topo["edge_faces_offsets"].tolist() == [0, 1, 3, 4, 5, 6]


@pytest.mark.parametrize("seed", range(5))
def test_random_meshes(seed):
    rng = np.random.default_rng(seed)
    for _ in range(20):
        nv = int(rng.integers(1, 8))
        faces = [list(rng.integers(0, nv, size=int(rng.integers(1, 6))))
                 for _ in range(int(rng.integers(0, 6)))]
        mesh = ReferenceMesh(np.zeros((nv, 3)), faces)
        check_invariants(mesh.vertex_indices, mesh.face_offsets, nv, mesh.topology)


@pytest.mark.parametrize("path", [pytest.param(p, id=p.name) for p in OBJ_FILES]
                         or [pytest.param(None, marks=pytest.mark.skip("no fixtures"))])
def test_obj_fixtures(path):
    positions, faces = read_obj(path)
    mesh = ReferenceMesh(positions, faces, name=path.stem)
    check_invariants(mesh.vertex_indices, mesh.face_offsets, len(positions), mesh.topology)
    edges = list(mesh.edges)
    for e in edges:
        for f in e.link_faces:  # each of an edge's faces owns a corner using it
            assert any(c.edge is e for c in f.corners)
    if path.name in ("blender_279_default.obj", "blender_340_z_up.obj"):
        assert len(mesh.verts) - len(edges) + len(mesh.faces) == 2
        assert not any(e.is_boundary for e in edges)
        assert all(v.is_manifold for v in mesh.verts)
        assert all(e.is_contiguous for e in edges)
