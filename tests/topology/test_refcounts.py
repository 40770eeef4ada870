"""No entry point keeps a reference it should have dropped: after every result is
gone, the mesh object, its core and the arrays are back at their reference counts."""

from __future__ import annotations

import gc
import sys

import numpy as np
import pytest

import _brennolex_native as m
from topo_meshes import fan


def run_everything(mesh, idx, uv):
    out = []
    for cls in (m.FaceCollection, m.EdgeCollection, m.VertexCollection, m.CornerCollection):
        for col in (cls(mesh), cls(mesh, idx), cls(mesh, [0, 1])):
            out += [len(col), bool(col), repr(col), col.indices, col._indices, list(col),
                    col[0], col[-1], col[np.int64(0)], col._make_proxy(1), col._universe_size()]
            for bad in (99, -99):
                try:
                    col[bad]
                except IndexError as e:
                    out.append(str(e))
    for f in m.FaceCollection(mesh):
        out += [f.corner_indices, f.vertex_indices, f.area, f.normal, f.centroid,
                f.material_index, list(f.verts), list(f.edges), list(f.corners), f.corners.indices,
                repr(f), hash(f), f == f, f == None]  # noqa: E711
    verts = list(m.VertexCollection(mesh))
    for e in m.EdgeCollection(mesh):
        out += [e.vertex_indices, list(e.verts), e.length, list(e.link_faces), e.is_boundary,
                e.is_manifold, e.is_wire, e.is_non_manifold, e.is_contiguous, repr(e),
                e.other_vert(verts[0]), e.other_vert(verts[4])]
    for v in verts:
        out += [v.co, list(v.link_edges), list(v.link_faces), v.is_manifold, list(v.link_verts),
                v.link_verts.indices, repr(v)]
    ch = m.UVChannel(mesh, 0, "uv", uv)
    for c in m.CornerCollection(mesh):
        out += [c.vertex_index, c.vertex, c.face_index, c.face, c.edge_index, c.edge, c.normal,
                c.next, c.prev, repr(c), ch[c]]
    out += [ch.mesh, ch.name, ch.corner_uvs, ch.index]
    return len(out)


def test_reference_counts_return_to_baseline():
    mesh = fan()
    core = mesh._ensure_core()
    mesh.topology  # attach first: the topology dict is then part of the baseline
    idx = np.array([3, 1, 2], np.int32)
    uv = np.zeros((16, 2))
    objs = (mesh, core, idx, uv, mesh.vertex_indices, mesh.positions, mesh.name)
    run_everything(mesh, idx, uv)
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(3):
        run_everything(mesh, idx, uv)
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before


@pytest.mark.parametrize("cls", [m.FaceCollection, m.VertexCollection])
def test_failed_construction_keeps_no_reference(cls):
    mesh = fan()
    core = mesh._ensure_core()
    gc.collect()
    before = sys.getrefcount(mesh), sys.getrefcount(core)
    for _ in range(5):
        with pytest.raises(ValueError):
            cls(mesh, [[0, 1]])
        with pytest.raises(RuntimeError):
            m.UVChannel(mesh, 0, "x", np.zeros((3, 3)))
    gc.collect()
    assert (sys.getrefcount(mesh), sys.getrefcount(core)) == before
