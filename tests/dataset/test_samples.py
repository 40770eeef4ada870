"""Surface samples: on the surface, area-weighted, with the faces' normals, the
texture's colours at their UVs, deterministic per seed; the geometry hash."""

from __future__ import annotations

import io
import shutil
import tarfile

import numpy as np
import pytest
from helpers.texture_scenes import undeclared_colour_file

import _brennolex_native as native

from brennolex.dataset.asset import process_asset
from brennolex.scene_walk import mesh_nodes
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

pytest.importorskip("pyarrow")
trimesh = pytest.importorskip("trimesh")

CUBE = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
CUBE_TRIS = [[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
             [2, 3, 7], [2, 7, 6], [1, 2, 6], [1, 6, 5], [0, 4, 7], [0, 7, 3]]
WEDGE = [(0, 0, 0), (3, 0, 0), (0, 2, 0.5), (1, 1, 4)]
WEDGE_TRIS = [[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]]


def _members(result):
    """The shard members in a worker's result, read back with tarfile."""
    out = {}
    with tarfile.open(fileobj=io.BytesIO(result["blob"] + bytes(1024))) as tar:
        for info in tar:
            key, _, name = info.name.partition(".")
            assert key == result["row"]["key"]
            out[name] = tar.extractfile(info).read()
    return out


def _arrays(result):
    return {name[:-4]: np.load(io.BytesIO(data)) for name, data in _members(result).items() if name.endswith(".npy")}


def _nearest(triangles, points):
    """Distance from each point to the nearest triangle, and that triangle's number
    (trimesh's exact point-triangle distance, every pair)."""
    n, t = len(points), len(triangles)
    closest = trimesh.triangles.closest_point(np.tile(triangles, (n, 1, 1)), np.repeat(points, t, axis=0))
    distance = np.linalg.norm(closest - np.repeat(points, t, axis=0), axis=1).reshape(n, t)
    return distance.min(axis=1), distance.argmin(axis=1)


def _two_node_fbx(folder):
    """A cube and a wedge on nodes moved and scaled apart, in centimetres, Z up."""
    scene = SceneSpec(nodes=[
        NodeSpec("Cube", mesh=MeshSpec("Cube", CUBE, CUBE_TRIS), translation=(4, 1, -2), scaling=(1, 2, 0.5)),
        NodeSpec("Wedge", mesh=MeshSpec("Wedge", WEDGE, WEDGE_TRIS), translation=(-3, 0, 1)),
    ], up=(2, 1), front=(1, -1), coord=(0, 1))
    return write_fbx_ascii(folder / "two.fbx", scene)


def _world_triangles(path):
    """The triangles in the scene loader's world space (file units and axes)."""
    scene = native.load(str(path))
    out = []
    for node in mesh_nodes(scene.root):
        m = np.array(node.matrix_world_geometry().as_list()).reshape(4, 4)
        pos = node.mesh.positions() @ m[:3, :3].T + m[:3, 3]
        offsets = node.mesh.face_offsets()
        idx = node.mesh.vertex_indices()
        out += [pos[idx[offsets[f]:offsets[f + 1]]] for f in range(len(offsets) - 1)]
    return np.array(out)


def _y_up(triangles):
    """Z-up right-handed (x, y, z) -> Y-up right-handed (x, z, -y)."""
    return np.stack([triangles[..., 0], triangles[..., 2], -triangles[..., 1]], axis=-1)


def test_samples_lie_on_the_surface_in_the_stored_frame(tmp_path):
    path = _two_node_fbx(tmp_path)
    result = process_asset(str(path), "two.fbx", {"points": 5000, "seed": 3})
    row = result["row"]
    assert row["status"] == "ok", row["reason"]
    world = _y_up(_world_triangles(path))
    # The stored frame: the bounds' centre, the largest half-extent made 1 (world in metres: file cm / 100).
    lo, hi = world.reshape(-1, 3).min(0) / 100, world.reshape(-1, 3).max(0) / 100
    # The export reader keeps positions in float32: agreement to its precision.
    np.testing.assert_allclose(row["center"], (lo + hi) / 2, rtol=0, atol=1e-7)
    assert row["scale"] == pytest.approx(2 / (hi - lo).max(), rel=1e-7)
    np.testing.assert_allclose(row["bbox_min"], lo, atol=1e-7)
    np.testing.assert_allclose(row["bbox_max"], hi, atol=1e-7)
    normalised = (world / 100 - row["center"]) * row["scale"]
    points = _arrays(result)["points"]
    assert points.shape == (5000, 3) and points.dtype == np.float32
    distance, _ = _nearest(normalised, points.astype(np.float64))
    assert distance.max() <= 1e-6
    # Every face gets points: both nodes are there.
    assert (points[:, 0] > 0.5).any() and (points[:, 0] < -0.5).any()


def test_area_weighting_splits_points_as_the_areas(tmp_path):
    # Two triangles apart, of areas 1 and 9.
    positions = [(0, 0, 0), (2, 0, 0), (0, 1, 0), (10, 0, 0), (16, 0, 0), (10, 3, 0)]
    path = write_obj(tmp_path / "two.obj", positions, [[0, 1, 2], [3, 4, 5]])
    n = 100_000
    result = process_asset(str(path), "two.obj", {"points": n, "seed": 11})
    assert result["row"]["area"] == pytest.approx(10.0)
    points = _arrays(result)["points"]
    centre, scale = np.array(result["row"]["center"]), result["row"]["scale"]
    small = int(((points[:, 0] / scale + centre[0]) < 5.0).sum())
    # Binomial(n, 0.1): standard deviation sqrt(n * 0.1 * 0.9) ~ 95; five of them.
    assert abs(small - 0.1 * n) <= 5 * np.sqrt(n * 0.1 * 0.9)


def test_points_are_uniform_within_a_triangle(tmp_path):
    corners = np.array([(0, 0, 0), (4, 0, 0), (1, 3, 0)], dtype=float)
    path = write_obj(tmp_path / "tri.obj", corners, [[0, 1, 2]])
    n = 40_000
    result = process_asset(str(path), "tri.obj", {"points": n, "seed": 21})
    centre, scale = np.array(result["row"]["center"]), result["row"]["scale"]
    world = _arrays(result)["points"].astype(np.float64) / scale + centre
    bary = trimesh.triangles.points_to_barycentric(np.repeat(corners[None], n, axis=0), world)
    # The midpoints cut the triangle into four of equal area: a quarter of the points each.
    quarter = [int((bary[:, k] > 0.5).sum()) for k in range(3)]
    quarter.append(n - sum(quarter))
    bound = 5 * np.sqrt(n * 0.25 * 0.75)
    assert all(abs(q - n / 4) <= bound for q in quarter), quarter


@pytest.mark.parametrize("smooth", [False, True], ids=["face", "smooth"])
def test_normals_agree_with_the_faces(tmp_path, smooth):
    path = write_obj(tmp_path / "cube.obj", CUBE, CUBE_TRIS)
    result = process_asset(str(path), "cube.obj", {"points": 3000, "seed": 5, "smooth_normals": smooth})
    arrays = _arrays(result)
    mesh = trimesh.Trimesh(vertices=np.array(CUBE, dtype=float), faces=np.array(CUBE_TRIS), process=False)
    # Scale 1, centre 0: the cube is its own normalised frame.
    _, face = _nearest(mesh.triangles, arrays["points"].astype(np.float64))
    normals = arrays["normals"].astype(np.float64)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-6)
    if not smooth:
        # Away from the edges each point's nearest face is its own.
        inner = np.abs(arrays["points"]).max(axis=1) > 0.999
        inner &= (np.abs(arrays["points"]) < 0.99).sum(axis=1) == 2
        assert (normals[inner] * mesh.face_normals[face[inner]]).sum(axis=1).min() > 1 - 1e-6
    else:
        # Generated vertex normals of a welded-by-face cube are the faces' own (hard edges):
        # on a cube, interpolated normals point out of the face the point lies on.
        outward = (normals * arrays["points"]).sum(axis=1)
        assert outward.min() > 0


def test_smooth_normals_interpolate_the_vertex_normals(tmp_path):
    tilted = [(-0.6, 0.0, 0.8), (0.6, 0.0, 0.8), (0.0, 0.6, 0.8)]
    mesh = MeshSpec("Tri", [(0, 0, 0), (2, 0, 0), (0, 2, 0)], [[0, 1, 2]], corner_normals=tilted)
    path = write_fbx_ascii(tmp_path / "tri.fbx", SceneSpec(nodes=[NodeSpec("Tri", mesh=mesh)], up=(2, 1),
                                                           front=(1, -1), coord=(0, 1)))
    result = process_asset(str(path), "tri.fbx", {"points": 500, "seed": 2, "smooth_normals": True})
    arrays = _arrays(result)
    centre, scale = np.array(result["row"]["center"]), result["row"]["scale"]
    world = arrays["points"].astype(np.float64) / scale + centre          # Y up, metres
    triangle = _y_up(np.array([[(0, 0, 0), (2, 0, 0), (0, 2, 0)]], dtype=float)) / 100
    bary = trimesh.triangles.points_to_barycentric(np.repeat(triangle, len(world), axis=0), world)
    expected = bary @ _y_up(np.array(tilted))
    expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(arrays["normals"], expected, atol=1e-5)


def test_texture_colours_are_the_checker_at_the_sampled_uvs(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    checker = np.zeros((4, 4, 3), dtype=np.uint8)
    for y in range(4):
        for x in range(4):
            checker[y, x] = (250, 20, 20) if (x + y) % 2 else (20, 20, 240)
    checker[0, 3] = (0, 255, 0)    # the image's top-right texel: u near 1, v near 1
    Image.fromarray(checker).save(tmp_path / "checker.png")
    (tmp_path / "m.mtl").write_text("newmtl Check\nKd 1 1 1\nmap_Kd checker.png\n")
    quad = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    path = write_obj(tmp_path / "quad.obj", quad, [[0, 1, 2, 3]], corner_uvs=[(0, 0), (1, 0), (1, 1), (0, 1)],
                     material="Check", material_library="m.mtl")
    result = process_asset(str(path), "quad.obj", {"points": 4000, "seed": 9})
    assert result["row"]["has_textures"] and result["row"]["has_uvs"]
    arrays = _arrays(result)
    uv = arrays["uvs"].astype(np.float64)
    # The UV of a point is where it lies on the quad (u = x, v = y in the file).
    centre, scale = np.array(result["row"]["center"]), result["row"]["scale"]
    world = arrays["points"].astype(np.float64) / scale + centre
    np.testing.assert_allclose(uv, world[:, :2], atol=1e-6)
    # Away from texel borders the colour is the texel's (rows top down: v up).
    col, row = uv[:, 0] * 4, (1 - uv[:, 1]) * 4
    clear = (np.abs(col - np.rint(col)) > 1e-3) & (np.abs(row - np.rint(row)) > 1e-3)
    expected = checker[row[clear].astype(int), col[clear].astype(int)]
    np.testing.assert_array_equal(arrays["colors"][clear, :3], expected)
    np.testing.assert_array_equal(arrays["colors"][:, 3], 255)
    assert (arrays["colors"][:, :3] == (0, 255, 0)).all(axis=1).any()


@pytest.mark.parametrize("kind, colour", [("fbx", 231), ("obj without .mtl", 255), ("obj without Kd", 255)])
def test_an_undeclared_base_colour_samples_as_the_formats_default(tmp_path, kind, colour):
    # FBX's 0.8 (linear) is 231 in sRGB; glTF's white is 255.
    path = undeclared_colour_file(tmp_path, kind)
    result = process_asset(str(path), path.name, {"points": 50, "seed": 1})
    np.testing.assert_array_equal(_arrays(result)["colors"], np.full((50, 4), [colour, colour, colour, 255]))


def test_vertex_colours_are_interpolated(tmp_path):
    mesh = MeshSpec("Tri", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]],
                    corner_colors=[(1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 1)])
    path = write_fbx_ascii(tmp_path / "tri.fbx", SceneSpec(nodes=[NodeSpec("Tri", mesh=mesh)]))
    result = process_asset(str(path), "tri.fbx", {"points": 300, "seed": 4})
    assert result["row"]["has_vertex_colors"]
    arrays = _arrays(result)
    centre, scale = np.array(result["row"]["center"]), result["row"]["scale"]
    world = (arrays["points"].astype(np.float64) / scale + centre) * 100      # back to file units (Y up)
    bary = trimesh.triangles.points_to_barycentric(
        np.repeat(np.array([[(0, 0, 0), (1, 0, 0), (0, 1, 0)]], dtype=float), len(world), axis=0), world)
    expected = np.rint(np.clip(bary, 0, 1) * 255)
    np.testing.assert_allclose(arrays["colors"][:, :3], expected, atol=1)


def test_same_seed_same_bytes_other_seed_other_points(tmp_path):
    path = _two_node_fbx(tmp_path)
    first = process_asset(str(path), "two.fbx", {"points": 2000, "seed": 7, "views": 2, "size": 32})
    again = process_asset(str(path), "two.fbx", {"points": 2000, "seed": 7, "views": 2, "size": 32})
    other = process_asset(str(path), "two.fbx", {"points": 2000, "seed": 8, "views": 2, "size": 32})
    assert first["blob"] == again["blob"]
    assert sorted(_members(first)) == ["colors.npy", "meta.json", "normals.npy", "points.npy", "uvs.npy",
                                        "view_0.png", "view_1.png"]
    a, b = _arrays(first)["points"], _arrays(other)["points"]
    assert a.shape == b.shape and not np.isclose(a, b).all(axis=1).any()


def _reordered_obj(path, positions, faces, *, perm, face_order, move=None):
    positions = [list(p) for p in positions]
    if move is not None:
        positions[move[0]][move[1]] += 1e-3
    inverse = np.argsort(perm)
    new_positions = [positions[i] for i in perm]
    new_faces = [[int(inverse[i]) for i in faces[f]] for f in face_order]
    return write_obj(path, new_positions, new_faces)


def test_geometry_hash_ignores_order_and_copies_and_sees_a_moved_vertex(tmp_path):
    base = write_obj(tmp_path / "base.obj", WEDGE, WEDGE_TRIS)
    copy = tmp_path / "sub"
    copy.mkdir()
    shutil.copy(base, copy / "copy.obj")
    reordered = _reordered_obj(tmp_path / "reordered.obj", WEDGE, WEDGE_TRIS, perm=[2, 0, 3, 1],
                               face_order=[3, 1, 0, 2])
    moved = _reordered_obj(tmp_path / "moved.obj", WEDGE, WEDGE_TRIS, perm=[0, 1, 2, 3], face_order=[0, 1, 2, 3],
                           move=(3, 1))
    hashes = {p.name: process_asset(str(p), p.name, {"points": 10})["row"]["geometry_hash"]
              for p in (base, copy / "copy.obj", reordered, moved)}
    assert hashes["base.obj"] == hashes["copy.obj"] == hashes["reordered.obj"]
    assert hashes["moved.obj"] != hashes["base.obj"]
    assert len(hashes["base.obj"]) == 64


def test_farthest_point_sampling_keeps_the_requested_points(tmp_path):
    pytest.importorskip("fpsample")
    path = write_obj(tmp_path / "cube.obj", CUBE, CUBE_TRIS)
    full = _arrays(process_asset(str(path), "cube.obj", {"points": 4000, "seed": 1}))
    reduced = process_asset(str(path), "cube.obj", {"points": 4000, "seed": 1, "fps": True, "fps_points": 256})
    arrays = _arrays(reduced)
    assert reduced["row"]["points"] == 256
    assert {k: v.shape[0] for k, v in arrays.items()} == {"points": 256, "normals": 256, "colors": 256, "uvs": 256}
    # A subset of the full samples, spread out: no two kept points closer than a random subset's closest pair.
    full_rows = {tuple(p) for p in full["points"].tolist()}
    assert all(tuple(p) in full_rows for p in arrays["points"].tolist())
    from scipy.spatial import cKDTree
    nearest = cKDTree(arrays["points"]).query(arrays["points"], k=2)[0][:, 1].min()
    random_subset = full["points"][np.random.default_rng(0).choice(4000, 256, replace=False)]
    assert nearest > cKDTree(random_subset).query(random_subset, k=2)[0][:, 1].min()
