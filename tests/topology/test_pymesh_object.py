"""The Python mesh object with the native core: protocol, collections, UV layers."""

from __future__ import annotations

import copy
import math
import pickle

import numpy as np
import pytest

import _brennolex_native as native

from brennolex import CornerSeq, EdgeSeq, FaceSeq, Mesh, VertSeq, as_seq, topology_stats
from brennolex.mesh import _NATIVE_TOPOLOGY, newell_vectors
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

pytestmark = pytest.mark.skipif(not _NATIVE_TOPOLOGY, reason="native topology classes not built")

CUBE_POS = [(x, y, z) for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]
CUBE_FACES = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]


@pytest.fixture
def cube():
    return Mesh.from_faces(np.array(CUBE_POS), CUBE_FACES, name="Cube")


def random_mesh(seed, V=15, F=30):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 6, size=F)
    fo = np.concatenate([[0], np.cumsum(sizes)])
    vi = rng.integers(0, V, size=int(fo[-1]))
    return Mesh(rng.random((V, 3)), vi, fo, name=f"R{seed}")


# ---------------------------------------------------------------------------
# protocol


def test_core_built_once_and_topology_lazy(cube):
    core = cube._ensure_core()
    assert isinstance(core, native.MeshCore)
    assert cube._ensure_core() is core
    f = cube.faces[0]
    assert f.area == 1.0 and len(f.corners) == 4
    assert cube._topology is None  # face and corner queries need no adjacency
    assert len(cube.edges) == 12
    topo = cube.topology
    assert topo is cube.topology
    assert topo.edges.shape == (12, 2)


def test_topology_read_through_proxies_matches_arrays():
    m = random_mesh(3)
    t = m.topology
    for e in m.edges:
        faces = t.edge_faces_flat[t.edge_faces_offsets[e.index] : t.edge_faces_offsets[e.index + 1]]
        assert [f.index for f in e.link_faces] == faces.tolist()
        assert e.vertex_indices == tuple(t.edges[e.index].tolist())
    for v in m.verts:
        edges = t.vert_edges_flat[t.vert_edges_offsets[v.index] : t.vert_edges_offsets[v.index + 1]]
        assert [e.index for e in v.link_edges] == edges.tolist()
        assert all(v.index in e.vertex_indices for e in v.link_edges)
    for c in m.corners:
        assert {c.vertex_index, c.next.vertex_index} == set(c.edge.vertex_indices)
        assert c.face in c.edge.link_faces


@pytest.mark.parametrize("seed", range(4))
def test_stats_agree_with_proxy_predicates(seed):
    m = random_mesh(10 + seed)
    s = topology_stats(m)
    edges = list(m.edges)
    assert s["boundary_edges"] == sum(e.is_boundary for e in edges)
    assert s["manifold_edges"] == sum(e.is_manifold for e in edges)
    assert s["non_manifold_edges"] == sum(e.is_non_manifold for e in edges)
    assert s["wire_edges"] == sum(e.is_wire for e in edges)
    used = [v for v in m.verts if len(v.link_edges)]
    assert s["non_manifold_vertices"] == sum(not v.is_manifold for v in used)
    assert s["loose_vertices"] == m.num_vertices - len(used)
    assert s["zero_area_faces"] == sum(f.area == 0.0 for f in m.faces)


def test_face_normal_is_unit_newell_vector():
    m = random_mesh(7)
    nv = newell_vectors(m.positions, m.vertex_indices, m.face_offsets)
    for f, n in zip(m.faces, nv):
        length = math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])
        want = (0.0, 0.0, 0.0) if not length > 0 else tuple(n / length)
        got = f.normal
        assert (got.x, got.y, got.z) == pytest.approx(want, abs=1e-12)


def test_hash_uses_owner_key(cube):
    key = cube.owner_key
    f = cube.faces[3]
    mixed = (((4 * key + 0) % 2**32) * 0x9E3779B1) % 2**32 ^ 3
    want = ((key << 34) | mixed) & (2**64 - 1)
    if want >= 2**63:
        want -= 2**64
    assert hash(f) == want
    assert repr(f) == "<Face #3 of 'Cube' corners=4>"


def test_positions_edits_are_seen(cube):
    cube.positions[7] = (2.0, 2.0, 2.0)
    co = cube.verts[7].co
    assert (co.x, co.y, co.z) == (2.0, 2.0, 2.0)


# ---------------------------------------------------------------------------
# selections through _getitem_general

KEYS = [
    (slice(1, 4), [1, 2, 3]),
    (slice(None, None, -2), [5, 3, 1]),
    (slice(-2, None), [4, 5]),
    (slice(10, 20), []),
    ([0, 2, 2], [0, 2, 2]),
    ([-1, 0], [5, 0]),
    ((1, 3), [1, 3]),
    (range(2, 5), [2, 3, 4]),
    (np.array([5, 1], dtype=np.int64), [5, 1]),
    (np.array([4], dtype=np.uint8), [4]),
    ([], []),
    ([True, False, True, False, False, True], [0, 2, 5]),
    (np.array([False] * 5 + [True]), [5]),
]


@pytest.mark.parametrize("key,want", KEYS, ids=[repr(k) for k, _ in KEYS])
def test_selection_keys_on_all_faces(cube, key, want):
    sel = cube.faces[key]
    assert type(sel) is FaceSeq
    assert sel.indices.tolist() == want
    assert [f.index for f in sel] == want


def test_selection_of_selection_uses_selected_elements(cube):
    sel = cube.faces[[5, 3, 1, 0]]
    assert sel[1:3].indices.tolist() == [3, 1]
    assert sel[[True, False, False, True]].indices.tolist() == [5, 0]
    assert sel[np.array([-1])].indices.tolist() == [0]
    assert repr(sel[1:]) == "<FaceCollection 3/6 on 'Cube'>"


@pytest.mark.parametrize("prop,cls", [("faces", FaceSeq), ("edges", EdgeSeq), ("verts", VertSeq), ("corners", CornerSeq)])
def test_every_kind_selects_its_own_kind(cube, prop, cls):
    col = getattr(cube, prop)
    assert type(col) is cls
    n = len(col)
    mask = np.arange(n) % 2 == 0
    sel = col[mask]
    assert type(sel) is cls and sel.indices.tolist() == list(range(0, n, 2))
    assert [x.index for x in col[::3]] == list(range(0, n, 3))


def test_collections_are_attributes_kept_by_the_mesh(cube):
    kept = {name: vars(cube)[name] for name in ("faces", "edges", "verts", "corners")}
    assert [type(c) for c in kept.values()] == [FaceSeq, EdgeSeq, VertSeq, CornerSeq]
    assert all(getattr(cube, name) is col for name, col in kept.items())
    assert cube._topology is None  # the edge collection computes nothing until asked
    assert len(cube.edges) == 12 and cube.edges[11].index == 11


def test_a_new_core_makes_new_collections(cube):
    cube.topology
    old_faces, old_core = cube.faces, cube._ensure_core()
    f0 = old_faces[0]
    cube._core = None  # as after a rebuild: the next core reads the same arrays
    core = cube._ensure_core()
    assert core is not old_core and cube._ensure_core() is core
    faces = cube.faces
    assert faces is not old_faces and faces is cube.faces
    assert faces[0] is not f0 and faces[0] == f0 and faces[0] is faces[0]
    assert old_faces[0] is f0  # a collection keeps reading the core it was made with
    assert len(cube.edges) == 12 and [e.index for e in cube.verts[0].link_edges] == [0, 1, 2]


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_copies_make_their_own_core_and_collections(cube, clone):
    cube.topology
    twin = clone(cube)
    assert twin._ensure_core() is not cube._ensure_core()
    assert twin.faces is not cube.faces and twin.faces[2].mesh is twin and cube.faces[2].mesh is cube
    assert len(twin.edges) == 12 and twin.faces[2].normal == cube.faces[2].normal
    assert cube.faces is vars(cube)["faces"]


def test_natively_made_collections_select_through_as_seq(cube):
    verts = cube.faces[0].verts
    assert type(verts) is native.VertexCollection
    seq = as_seq(verts)
    assert type(seq) is VertSeq
    assert seq.indices.tolist() == CUBE_FACES[0]
    assert [v.index for v in seq[1:3]] == CUBE_FACES[0][1:3]
    assert type(seq[[0]]) is VertSeq
    assert as_seq(cube.faces)._indices is None  # the whole universe stays so
    corners = as_seq(cube.faces[2].corners)
    assert corners.indices.tolist() == [8, 9, 10, 11] and type(corners) is CornerSeq
    with pytest.raises(TypeError):
        as_seq([1, 2])


BAD_KEYS = [
    ([True, False], IndexError, "boolean mask of shape (2,) does not match collection of size 6"),
    (np.ones(7, dtype=bool), IndexError, "does not match collection of size 6"),
    ([0, 6], IndexError, "index 6 is out of bounds for collection of size 6"),
    ([-7], IndexError, "index -7 is out of bounds for collection of size 6"),
    (np.zeros((2, 2), dtype=int), IndexError, "one-dimensional"),
    ([0.5, 1.0], TypeError, "dtype float64"),
    (None, TypeError, "not NoneType"),
    (1.0, TypeError, "not float"),
    ("0", TypeError, "not str"),
]


@pytest.mark.parametrize("key,exc,message", BAD_KEYS, ids=[repr(k) for k, _, _ in BAD_KEYS])
def test_bad_selection_keys(cube, key, exc, message):
    with pytest.raises(exc) as info:
        cube.faces[key]
    assert message in str(info.value)


def test_selection_refuses_stale_shared_indices(cube):
    shared = np.array([0, 1, 2], dtype=np.int32)
    sel = FaceSeq(cube, shared)
    shared[1] = 99
    with pytest.raises(IndexError, match="selected element 99 out of range for 6 elements"):
        sel[0:2]
    assert sel[::2].indices.tolist() == [0, 2]


def test_zero_dimensional_integer_array_is_one_element(cube):
    assert cube.faces[np.array(2)] is cube.faces[2]


def test_integer_keys_stay_native(cube):
    faces = cube.faces
    assert faces[-1].index == 5
    with pytest.raises(IndexError, match="index 6 out of range for 6 elements"):
        faces[6]


# ---------------------------------------------------------------------------
# scene meshes and UV layers


@pytest.fixture
def scene_mesh(tmp_path):
    if not hasattr(native, "load"):
        pytest.skip("scene loader not built")
    positions = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0.5, 0)]
    faces = [[0, 1, 2, 3], [1, 4, 2]]
    uv_a = [(i * 0.1, i * 0.2) for i in range(7)]
    uv_b = [(1 - i * 0.1, 0.5) for i in range(7)]
    normals = [(0, 0, 1)] * 7
    quad_tri = MeshSpec("QuadTri", positions, faces, corner_normals=normals,
                    uv_sets={"UVMap": uv_a, "Second": uv_b}, face_materials=[0, 1])
    path = write_fbx_ascii(tmp_path / "m.fbx", SceneSpec(nodes=[NodeSpec("QuadTri", mesh=quad_tri, materials=["A", "B"])]))
    scene = native.load(str(path))
    node = scene.root.children[0]
    return node, uv_a, uv_b


def test_from_node_converts_the_scene_arrays(scene_mesh):
    node, uv_a, uv_b = scene_mesh
    m = Mesh.from_node(node)
    assert m.name == "QuadTri"
    assert m.vertex_indices.dtype == np.int32 and m.vertex_indices.tolist() == [0, 1, 2, 3, 1, 4, 2]
    assert m.face_offsets.tolist() == [0, 4, 7]
    assert m.face_material.dtype == np.int32 and m.face_material.tolist() == [0, 1]
    assert m.corner_normals.dtype == np.float64 and m.corner_normals.shape == (7, 3)
    assert [f.material_index for f in m.faces] == [0, 1]
    assert m.corners[0].normal.z == 1.0
    s = topology_stats(m)
    assert (s["edges"], s["boundary_edges"], s["manifold_edges"]) == (6, 5, 1)
    assert topology_stats(node.mesh)["edges"] == 6


def test_uv_layers(scene_mesh):
    node, uv_a, uv_b = scene_mesh
    m = Mesh.from_scene(node.mesh, name="X")
    layers = m.uv_layers
    assert [(l.index, l.name) for l in layers] == [(0, "UVMap"), (1, "Second")]
    assert all(isinstance(l, native.UVChannel) and l.mesh is m for l in layers)
    for c in m.corners:
        uv = layers[0][c]
        assert (uv.x, uv.y) == pytest.approx(uv_a[c.index])
        assert layers[1][c].x == pytest.approx(uv_b[c.index][0])


def test_uv_layers_from_plain_arrays():
    uv = np.arange(8, dtype=np.float64).reshape(4, 2)
    m = Mesh.from_faces(np.zeros((4, 3)), [[0, 1, 2, 3]], uv_sets=[("UV", uv)])
    (layer,) = m.uv_layers
    assert layer.corner_uvs is uv
    assert [tuple(layer[c]) for c in m.corners] == [(0.0, 1.0), (2.0, 3.0), (4.0, 5.0), (6.0, 7.0)]


@pytest.mark.parametrize("seed", range(5))
def test_random_selections_follow_numpy_indexing(seed):
    """Random keys select what numpy selects from the index array, or both refuse."""
    rng = np.random.default_rng(900 + seed)
    m = random_mesh(seed, V=20, F=25)
    cols = [m.faces, m.edges, m.verts, m.corners, m.faces[::2], as_seq(m.faces[3].corners), as_seq(m.faces[4].verts)]
    for col in cols:
        base = np.asarray(col.indices)
        n = len(col)
        for _ in range(40):
            kind = rng.integers(0, 4)
            if kind == 0:
                a, b = rng.integers(-n - 3, n + 4, size=2)
                step = int(rng.choice([-3, -1, 1, 2]))
                key = slice(int(a), int(b), step)
            elif kind == 1:
                key = rng.integers(-n - 2, n + 2, size=rng.integers(0, 6)).tolist()
            elif kind == 2:
                key = rng.random(n + int(rng.choice([0, 0, 0, 1, -1]))) < 0.5
            else:
                key = rng.integers(-n, max(n, 1), size=3).astype(rng.choice([np.int8, np.int32, np.uint16, np.int64]))
                if n == 0:
                    key = key[:0]
            try:
                if isinstance(key, np.ndarray) and key.dtype == bool and key.shape[0] != n:
                    raise IndexError  # numpy would broadcast an empty mask over one element
                want = base[key]
            except IndexError:
                with pytest.raises(IndexError):
                    col[key]
                continue
            sel = col[key]
            assert np.asarray(sel.indices).tolist() == want.tolist()
            assert [x.index for x in sel] == want.tolist()
