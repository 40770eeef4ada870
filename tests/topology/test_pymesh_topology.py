"""Adjacency arrays and statistics of the Python mesh object, on plain arrays.

These tests need no native topology: the arrays are checked against the
invariants the core relies on and against a loop-by-loop recomputation.
"""

from __future__ import annotations

import numpy as np
import pytest

from brennolex.mesh import (
    Mesh,
    compute_topology,
    corner_successors,
    newell_vectors,
    topology_stats,
)
from helpers.reference_mesh import reference_queries

# ---------------------------------------------------------------------------
# small meshes

CUBE_POS = [(x, y, z) for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]
CUBE_FACES = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
# 3x3 grid of vertices, four quads around the centre vertex 4
FAN_POS = [(x, y, 0.0) for y in range(3) for x in range(3)]
FAN_FACES = [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]
QUAD_POS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
TRI2_POS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
BOWTIE_POS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (-1, 0, 0), (-1, -1, 0)]
FIN_POS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)]


def mesh_of(pos, faces, **kw):
    return Mesh.from_faces(np.array(pos, dtype=float), faces, **kw)


MESHES = {
    "cube": (CUBE_POS, CUBE_FACES),
    "closed_fan": (FAN_POS, FAN_FACES),
    "quad": (QUAD_POS, [[0, 1, 2, 3]]),
    "tris_opposite": (TRI2_POS, [[0, 1, 2], [2, 1, 3]]),
    "tris_same_dir": (TRI2_POS, [[0, 1, 2], [1, 2, 3]]),
    "bowtie": (BOWTIE_POS, [[0, 1, 2], [0, 3, 4]]),
    "isolated_vertex": (QUAD_POS + [(5, 5, 5)], [[0, 1, 2, 3]]),
    "fin": (FIN_POS, [[0, 1, 2], [1, 0, 3], [0, 1, 4]]),
    "line_face": (QUAD_POS, [[0, 1]]),
    "degenerate_tri": (QUAD_POS, [[0, 1, 1], [0, 1, 2]]),
    "empty": (QUAD_POS, []),
}


# ---------------------------------------------------------------------------
# loop-by-loop reference


def reference(V, vi, fo):
    vi = [int(x) for x in vi]
    fo = [int(x) for x in fo]
    edge_faces: dict[tuple[int, int], set[int]] = {}
    first_use: dict[tuple[int, int], tuple[int, int]] = {}
    corner_key = []
    for f in range(len(fo) - 1):
        s, e = fo[f], fo[f + 1]
        for c in range(s, e):
            a, b = vi[c], vi[s + (c - s + 1) % (e - s)]
            key = (min(a, b), max(a, b))
            corner_key.append(key)
            edge_faces.setdefault(key, set()).add(f)
            first_use.setdefault(key, (a, b))
    vert_edges = {v: set() for v in range(V)}
    for key in edge_faces:
        vert_edges[key[0]].add(key)
        vert_edges[key[1]].add(key)
    vert_faces = {v: set() for v in range(V)}
    for f in range(len(fo) - 1):
        for c in range(fo[f], fo[f + 1]):
            vert_faces[vi[c]].add(f)
    return edge_faces, first_use, corner_key, vert_edges, vert_faces


def check_offsets(flat, offsets, count):
    assert offsets.dtype == np.int32 and offsets.flags.c_contiguous
    assert offsets.shape == (count + 1,)
    assert offsets[0] == 0 and offsets[-1] == flat.shape[0]
    assert np.all(np.diff(offsets) >= 0)


def check_against_reference(V, vi, fo):
    vi = np.asarray(vi, dtype=np.int32)
    fo = np.asarray(fo, dtype=np.int32)
    t = compute_topology(V, vi, fo)
    N = vi.shape[0]
    F = fo.shape[0] - 1
    edge_faces, first_use, corner_key, vert_edges, vert_faces = reference(V, vi, fo)
    E = len(edge_faces)
    for arr in t.as_tuple():
        assert arr.dtype == np.int32 and arr.flags.c_contiguous and not arr.flags.writeable
    assert t.edges.shape == (E, 2)
    assert t.corner_edge.shape == (N,)
    check_offsets(t.edge_faces_flat, t.edge_faces_offsets, E)
    check_offsets(t.vert_edges_flat, t.vert_edges_offsets, V)
    check_offsets(t.vert_faces_flat, t.vert_faces_offsets, V)
    if N:
        assert 0 <= t.corner_edge.min() and t.corner_edge.max() < E
    for flat, hi in ((t.edge_faces_flat, F), (t.vert_edges_flat, E), (t.vert_faces_flat, F)):
        if flat.size:
            assert 0 <= flat.min() and flat.max() < hi

    keys = [(min(a, b), max(a, b)) for a, b in t.edges.tolist()]
    assert sorted(keys) == keys and len(set(keys)) == E  # numbered by (low, high)
    index_of = {k: e for e, k in enumerate(keys)}
    for e, key in enumerate(keys):
        assert tuple(t.edges[e]) == first_use[key]
        got = t.edge_faces_flat[t.edge_faces_offsets[e] : t.edge_faces_offsets[e + 1]].tolist()
        assert got == sorted(edge_faces[key])
    for c in range(N):
        assert t.corner_edge[c] == index_of[corner_key[c]]
    for v in range(V):
        got_e = t.vert_edges_flat[t.vert_edges_offsets[v] : t.vert_edges_offsets[v + 1]].tolist()
        assert got_e == sorted(index_of[k] for k in vert_edges[v])
        got_f = t.vert_faces_flat[t.vert_faces_offsets[v] : t.vert_faces_offsets[v + 1]].tolist()
        assert got_f == sorted(vert_faces[v])
    return t


@pytest.mark.parametrize("name", list(MESHES))
def test_small_meshes_match_reference(name):
    pos, faces = MESHES[name]
    m = mesh_of(pos, faces)
    check_against_reference(m.num_vertices, m.vertex_indices, m.face_offsets)


def random_mesh(rng, V, F, max_size=6, allow_empty=True):
    sizes = rng.integers(0 if allow_empty else 1, max_size + 1, size=F)
    fo = np.zeros(F + 1, dtype=np.int64)
    np.cumsum(sizes, out=fo[1:])
    vi = rng.integers(0, V, size=int(fo[-1]))
    return vi, fo


@pytest.mark.parametrize("seed", range(12))
def test_random_meshes_match_reference(seed):
    rng = np.random.default_rng(seed)
    V = int(rng.integers(1, 40))
    F = int(rng.integers(0, 60))
    vi, fo = random_mesh(rng, V, F)
    check_against_reference(V, vi, fo)


def test_corner_successor_wraps_within_faces():
    fo = np.array([0, 3, 3, 4, 8])
    assert corner_successors(fo).tolist() == [1, 2, 0, 3, 5, 6, 7, 4]


# ---------------------------------------------------------------------------
# statistics

STATS = [
    # name, edges, boundary, manifold, non-manifold edges, non-manifold verts, loose, zero-area
    ("cube", 12, 0, 12, 0, 0, 0, 0),
    ("closed_fan", 12, 8, 4, 0, 0, 0, 0),
    ("quad", 4, 4, 0, 0, 0, 0, 0),
    ("tris_opposite", 5, 4, 1, 0, 0, 0, 0),
    # same direction: still two faces on the shared edge, but the fans are broken
    ("tris_same_dir", 5, 4, 1, 0, 0, 0, 0),
    ("bowtie", 6, 6, 0, 0, 1, 0, 0),
    ("isolated_vertex", 4, 4, 0, 0, 0, 1, 0),
    ("fin", 7, 6, 0, 1, 2, 0, 0),
    ("line_face", 1, 1, 0, 0, 0, 2, 1),
    ("degenerate_tri", 4, 3, 1, 0, 2, 1, 1),
    ("empty", 0, 0, 0, 0, 0, 4, 0),
]


@pytest.mark.parametrize("name,E,bnd,man,nme,nmv,loose,zero", STATS, ids=[s[0] for s in STATS])
def test_topology_stats(name, E, bnd, man, nme, nmv, loose, zero):
    pos, faces = MESHES[name]
    s = topology_stats(mesh_of(pos, faces))
    assert (s["edges"], s["boundary_edges"], s["manifold_edges"], s["non_manifold_edges"]) == (E, bnd, man, nme)
    assert (s["non_manifold_vertices"], s["loose_vertices"], s["zero_area_faces"]) == (nmv, loose, zero)
    assert s["wire_edges"] == 0
    assert s["faces"] == len(faces) and s["vertices"] == len(pos)


def test_closed_cube_euler_characteristic():
    s = topology_stats(mesh_of(CUBE_POS, CUBE_FACES))
    assert s["vertices"] - s["edges"] + s["faces"] == 2


def manifold_mesh(rng, n):
    """A triangulated n x n grid with random faces removed and some flipped."""
    ii, jj = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    v = (ii * (n + 1) + jj).ravel()
    tris = np.concatenate(
        [np.stack([v, v + n + 1, v + 1], -1), np.stack([v + 1, v + n + 1, v + n + 2], -1)]
    )
    tris = tris[rng.random(tris.shape[0]) > 0.3]
    return (n + 1) ** 2, tris


@pytest.mark.parametrize("seed", range(8))
def test_non_manifold_vertices_follow_the_fan_walk(seed):
    rng = np.random.default_rng(100 + seed)
    if seed % 2:
        V, tris = manifold_mesh(rng, 6)
        vi = tris.reshape(-1)
        fo = np.arange(0, vi.shape[0] + 1, 3)
    else:
        V = 12
        vi, fo = random_mesh(rng, V, 25, max_size=5, allow_empty=False)
    pos = rng.random((V, 3))
    m = Mesh(pos, vi, fo)
    t = compute_topology(V, m.vertex_indices, m.face_offsets)
    on_edge = np.diff(t.vert_edges_offsets) > 0
    walk = reference_queries(t, m.vertex_indices, m.face_offsets)
    # An endless walk (None) is cut short natively and reported as non-manifold.
    expected = sum(1 for v in range(V) if on_edge[v] and walk.is_manifold(v) is not True)
    assert topology_stats(m)["non_manifold_vertices"] == expected


def test_zero_area_uses_exact_cancellation():
    # corners 0 and 2 coincide: the Newell sums cancel exactly
    pos = np.array([(0.1, 0.2, 0.3), (0.7, 0.11, 0.5), (0.1, 0.2, 0.3), (1, 1, 1)])
    m = Mesh.from_faces(pos, [[0, 1, 2], [0, 1, 3]])
    nv = newell_vectors(m.positions, m.vertex_indices, m.face_offsets)
    assert nv[0].tolist() == [0.0, 0.0, 0.0]
    assert np.linalg.norm(nv[1]) > 0
    assert topology_stats(m)["zero_area_faces"] == 1


def test_newell_vector_of_unit_square():
    m = mesh_of(QUAD_POS, [[0, 1, 2, 3]])
    assert newell_vectors(m.positions, m.vertex_indices, m.face_offsets).tolist() == [[0.0, 0.0, 2.0]]


# ---------------------------------------------------------------------------
# checking what a mesh is made from

P4 = np.zeros((4, 3))

BAD_INPUT = [
    (lambda: Mesh(np.zeros((4, 2)), [0], [0, 1]), "positions must have shape (n, 3), got (4, 2)"),
    (lambda: Mesh(np.zeros(12), [0], [0, 1]), "positions must have shape (n, 3)"),
    (lambda: Mesh([["a", "b", "c"]], [0], [0, 1]), "positions must hold real numbers"),
    (lambda: Mesh(P4, [0, 4, 1], [0, 3]), "vertex_indices[1] = 4 is out of range for 4 vertices"),
    (lambda: Mesh(P4, [0, -1, 1], [0, 3]), "vertex_indices[1] = -1 is out of range for 4 vertices"),
    (lambda: Mesh(P4, [[0, 1, 2]], [0, 3]), "vertex_indices must be one-dimensional"),
    (lambda: Mesh(P4, [0.0, 1.0, 2.0], [0, 3]), "vertex_indices must hold integers"),
    (lambda: Mesh(P4, np.array([0, 2**32 + 1], dtype=np.uint64), [0, 2]), "vertex_indices[1] = 4294967297"),
    (lambda: Mesh(P4, [0, 1, 2], []), "face_offsets must have length F+1"),
    (lambda: Mesh(P4, [0, 1, 2], [1, 3]), "face_offsets[0] must be 0, got 1"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 2, 1, 3]), "face_offsets must be non-decreasing: face_offsets[2] = 1"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 2]), "face_offsets must end at the corner count 3, got 2"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 4]), "face_offsets must end at the corner count 3, got 4"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 3], corner_normals=np.zeros((2, 3))), "corner_normals must have 3 rows"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 3], face_material=[0, 1]), "face_material must have one entry per face (1)"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 3], face_material=[2**31]), "face_material[0] = 2147483648 does not fit"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 3], uv_sets={"UV": np.zeros((3, 3))}), "uv set 'UV' must have shape (n, 2)"),
    (lambda: Mesh(P4, [0, 1, 2], [0, 3], uv_sets={"UV": np.zeros((4, 2))}), "uv set 'UV' must have 3 rows"),
    (lambda: Mesh.from_faces(P4, np.zeros((2, 2, 2), dtype=int)), "faces must be an (F, k) array"),
]


@pytest.mark.parametrize("make,message", BAD_INPUT, ids=[m for _, m in BAD_INPUT])
def test_bad_input_is_refused(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert message in str(info.value)


def test_from_faces_forms_agree():
    grid = Mesh.from_faces(np.zeros((9, 3)), np.array(FAN_FACES))
    ragged = Mesh.from_faces(np.zeros((9, 3)), [[0, 1, 4, 3], [1, 2, 5], [3, 4, 7, 6]])
    assert grid.face_offsets.tolist() == [0, 4, 8, 12, 16]
    assert grid.vertex_indices.tolist() == sum(FAN_FACES, [])
    assert ragged.face_offsets.tolist() == [0, 4, 7, 11]
    assert ragged.vertex_indices.tolist() == [0, 1, 4, 3, 1, 2, 5, 3, 4, 7, 6]
    assert Mesh.from_faces(np.zeros((1, 3)), []).num_faces == 0
    gen = Mesh.from_faces(np.zeros((9, 3)), (f for f in [[0, 1, 2], [2, 3, 4, 5]]))
    assert gen.face_offsets.tolist() == [0, 3, 7]


def test_index_arrays_are_private_read_only_int32():
    vi = np.array([0, 1, 2, 3], dtype=np.uint32)
    m = Mesh(np.zeros((4, 3)), vi, np.array([0, 4], dtype=np.uint32))
    t = m._topology_arrays()
    for arr in (m.vertex_indices, m.face_offsets, *t.as_tuple()):
        assert arr.dtype == np.int32 and not arr.flags.writeable
        with pytest.raises(ValueError):
            arr.flags.writeable = True  # the core reads these: they stay locked
    vi[0] = 99  # the caller's array is not the one kept
    assert m.vertex_indices[0] == 0


def test_positions_used_in_place_and_owner_keys_unique():
    pos = np.zeros((4, 3))
    a = Mesh(pos, [0, 1, 2], [0, 3], name="A")
    b = Mesh(pos, [0, 1, 2], [0, 3])
    assert a.positions is pos
    assert a.owner_key != b.owner_key
    assert a.name == "A" and repr(a) == "<brennolex.Mesh 'A' vertices=4 faces=1 corners=3>"


# ---------------------------------------------------------------------------
# the shared loop-based oracle (numbers edges by first use and lists a face
# once per corner on the edge): compared through edge keys and face sets


def canonical(t, V):
    t = {k: np.asarray(v) for k, v in (t.items() if isinstance(t, dict) else zip(TOPO_KEYS, t.as_tuple()))}
    keys = [tuple(sorted(e)) for e in t["edges"].tolist()]

    def lists(flat, off, n):
        return [flat[off[i] : off[i + 1]].tolist() for i in range(n)]

    ef = lists(t["edge_faces_flat"], t["edge_faces_offsets"], len(keys))
    ve = lists(t["vert_edges_flat"], t["vert_edges_offsets"], V)
    vf = lists(t["vert_faces_flat"], t["vert_faces_offsets"], V)
    return (
        [keys[e] for e in t["corner_edge"].tolist()],
        {keys[e]: sorted(set(fs)) for e, fs in enumerate(ef)},
        [sorted(keys[e] for e in es) for es in ve],
        [sorted(fs) for fs in vf],
    )


TOPO_KEYS = (
    "edges", "corner_edge", "edge_faces_flat", "edge_faces_offsets",
    "vert_edges_flat", "vert_edges_offsets", "vert_faces_flat", "vert_faces_offsets",
)


@pytest.mark.parametrize("seed", range(6))
def test_matches_shared_reference(seed):
    ref = pytest.importorskip("helpers.reference_mesh")
    rng = np.random.default_rng(500 + seed)
    V = int(rng.integers(1, 30))
    vi, fo = random_mesh(rng, V, int(rng.integers(0, 40)))
    ours = compute_topology(V, vi.astype(np.int32), fo.astype(np.int32))
    theirs = ref.reference_topology(vi, fo, V)
    assert len(theirs["edges"]) == ours.num_edges
    assert canonical(ours, V) == canonical(theirs, V)
