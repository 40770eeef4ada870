"""The mesh kernels of _brennolex_kernels: results against plain loops on random
meshes, and every broken input refused before anything is read through it."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_kernels as k


def random_mesh(rng, V=12, F=30, max_size=6):
    sizes = rng.integers(1, max_size + 1, F)
    fo = np.zeros(F + 1, np.int32)
    np.cumsum(sizes, out=fo[1:])
    vi = rng.integers(0, V, int(fo[-1])).astype(np.int32)
    return V, vi, fo


def faces_of(vi, fo):
    return [[int(x) for x in vi[fo[f]:fo[f + 1]]] for f in range(len(fo) - 1)]


@pytest.mark.parametrize("seed", range(6))
def test_per_face_and_per_edge_results_match_plain_loops(seed):
    rng = np.random.default_rng(seed)
    V, vi, fo = random_mesh(rng)
    faces = faces_of(vi, fo)
    assert k.face_distinct_vertex_counts(V, vi, fo).tolist() == [len(set(f)) for f in faces]

    uv = rng.random((len(vi), 2)) * 1.4 - 0.2
    uv[rng.integers(0, len(vi))] = np.nan
    area, outside = k.uv_face_measures(uv, fo)
    for f in range(len(faces)):
        pts = uv[fo[f]:fo[f + 1]]
        twice = 0.0
        for i in range(len(pts)):
            a, b = pts[i], pts[(i + 1) % len(pts)]
            twice += a[0] * b[1] - b[0] * a[1]
        assert area[f] == 0.5 * twice or (np.isnan(area[f]) and np.isnan(twice))
        assert outside[f] == any(not (0 <= u <= 1 and 0 <= v <= 1) for u, v in pts)

    topo = k.mesh_topology(V, vi, fo)
    edges, corner_edge = topo[0], topo[1]
    light = k.mesh_edges(V, vi, fo)
    assert light[0].tolist() == edges.tolist() and light[1].tolist() == corner_edge.tolist()
    sides, forward = k.edge_side_counts(vi, corner_edge, len(edges))
    expect_sides = [0] * len(edges)
    expect_forward = [0] * len(edges)
    for c, e in enumerate(corner_edge):
        expect_sides[e] += 1
        expect_forward[e] += int(vi[c] == edges[e][0])
    assert sides.tolist() == expect_sides and forward.tolist() == expect_forward


def test_vertex_bounds_leave_out_non_finite_vertices():
    p = np.array([(1, 2, 3), (np.nan, 0, 0), (-1, 5, 0), (0, np.inf, 0), (0.5, -2, 9)], float)
    nonfinite, box = k.vertex_bounds(p)
    assert nonfinite.tolist() == [False, True, False, True, False]
    assert box.tolist() == [[-1, -2, 0], [1, 5, 9]]
    nonfinite, box = k.vertex_bounds(np.full((2, 3), np.nan))
    assert nonfinite.tolist() == [True, True] and np.isnan(box).all()
    assert k.vertex_bounds(np.zeros((0, 3)))[0].shape == (0,)


def test_fans_of_a_bowtie_and_a_disc():
    # two triangles meeting at vertex 0 only; a closed fan of four around vertex 5
    vi = np.array([0, 1, 2, 0, 3, 4, 5, 6, 7, 5, 7, 8, 5, 8, 9, 5, 9, 6], np.int32)
    fo = np.arange(0, 19, 3, dtype=np.int32)
    topo = k.mesh_topology(10, vi, fo)
    fans = k.vertex_fan_counts(10, vi, fo, topo[1], len(topo[0]))
    assert fans.tolist() == [2, 1, 1, 1, 1, 1, 1, 1, 1, 1]


def test_results_are_read_only():
    vi = np.array([0, 1, 2], np.int32)
    fo = np.array([0, 3], np.int32)
    for arr in (*k.mesh_topology(3, vi, fo), k.face_distinct_vertex_counts(3, vi, fo)):
        assert not arr.flags.writeable
        with pytest.raises(ValueError):
            arr.flags.writeable = True


GOOD_VI = np.array([0, 1, 2, 2, 1, 3], np.int32)
GOOD_FO = np.array([0, 3, 6], np.int32)


@pytest.mark.parametrize("vcount,vi,fo,message", [
    (4, GOOD_VI, np.array([1, 3, 6], np.int32), "face_offsets[0] must be 0"),
    (4, GOOD_VI, np.array([0, 4, 3, 6], np.int32), "non-decreasing"),
    (4, GOOD_VI, np.array([0, 3, 7], np.int32), "must end at the corner count 6"),
    (4, GOOD_VI, np.array([0, 3, 5], np.int32), "must end at the corner count 6"),
    (4, GOOD_VI, np.zeros(0, np.int32), "at least one entry"),
    (3, GOOD_VI, GOOD_FO, "vertex_indices[5] = 3 is out of range for 3 vertices"),
    (4, np.array([0, 1, -1, 2, 1, 3], np.int32), GOOD_FO, "vertex_indices[2] = -1 is out of range"),
    (-1, GOOD_VI, GOOD_FO, "vertex_count must be in"),
    (2 ** 31, GOOD_VI, GOOD_FO, "vertex_count must be in"),
])
def test_broken_meshes_are_refused(vcount, vi, fo, message):
    for call in (lambda: k.mesh_topology(vcount, vi, fo), lambda: k.mesh_edges(vcount, vi, fo),
                 lambda: k.face_distinct_vertex_counts(vcount, vi, fo),
                 lambda: k.vertex_fan_counts(vcount, vi, fo, np.zeros(len(vi), np.int32), 1)):
        with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
            call()
    if vcount == 4 and "vertex_indices" not in message:
        with pytest.raises(ValueError):
            k.newell_vectors(np.zeros((4, 3)), vi, fo)
        with pytest.raises(ValueError):
            k.uv_face_measures(np.zeros((len(vi), 2)), fo)


@pytest.mark.parametrize("corner_edge,num_edges,message", [
    (np.array([0, 1, 2, 3, 1, 4], np.int32), 5, None),
    (np.array([0, 1, 2, 3, 1, 5], np.int32), 5, r"corner_edge\[5\] = 5 is out of range for 5 edges"),
    (np.array([0, 1, 2, -3, 1, 4], np.int32), 5, r"corner_edge\[3\] = -3"),
    (np.array([0, 1, 2], np.int32), 5, "one entry per corner"),
    (np.array([0, 1, 2, 3, 1, 4], np.int32), 7, "num_edges must be in"),
])
def test_broken_edge_numbers_are_refused(corner_edge, num_edges, message):
    calls = (lambda: k.vertex_fan_counts(4, GOOD_VI, GOOD_FO, corner_edge, num_edges),
             lambda: k.edge_side_counts(GOOD_VI, corner_edge, num_edges))
    for call in calls:
        if message is None:
            call()
        else:
            with pytest.raises(ValueError, match=message):
                call()


def test_wrong_shapes_and_types_are_refused():
    with pytest.raises(TypeError):
        k.newell_vectors(np.zeros((4, 2)), GOOD_VI, GOOD_FO)
    with pytest.raises(TypeError):
        k.uv_face_measures(np.zeros((6, 3)), GOOD_FO)
    with pytest.raises(TypeError):
        k.mesh_topology(4, GOOD_VI.reshape(2, 3), GOOD_FO)
    # other integer types are converted
    assert k.face_distinct_vertex_counts(4, GOOD_VI.astype(np.int64), GOOD_FO.astype(np.uint32)).tolist() == [3, 3]


def test_empty_mesh():
    vi = np.zeros(0, np.int32)
    fo = np.zeros(1, np.int32)
    topo = k.mesh_topology(0, vi, fo)
    assert [a.shape for a in topo] == [(0, 2), (0,), (0,), (1,), (0,), (1,), (0,), (1,)]
    assert k.newell_vectors(np.zeros((0, 3)), vi, fo).shape == (0, 3)
    assert [a.shape for a in k.uv_face_measures(np.zeros((0, 2)), fo)] == [(0,), (0,)]
