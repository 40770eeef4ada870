"""Round trips that catch the classic faults of converters: lost materials,
lost UV sets, concave n-gons, vertex colours, units and axes, instancing."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import SCENES_DIR
from helpers.gltf_files import accessor_array, check_accessor_rules, load_glb, read_with, world_triangles

from brennolex.convert import convert
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

# An L-shaped hexagon: concave at (1, 1); a fan from corner 0 would cover the notch.
L_SHAPE = [(0.0, 0.0, 0.0), (2.0, 0.0, 0.0), (2.0, 1.0, 0.0), (1.0, 1.0, 0.0), (1.0, 2.0, 0.0), (0.0, 2.0, 0.0)]
QUAD = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0), (2.0, 0.5, -1.0)]


def _write(tmp_path, mesh: MeshSpec, name="scene.fbx", **node) -> str:
    return str(write_fbx_ascii(tmp_path / name, SceneSpec(nodes=[NodeSpec(mesh.name, mesh=mesh, **node)],
                                                           unit_scale_factor=100.0)))


def _primitives(gltf):
    return [p for m in gltf.meshes for p in m.primitives]


def test_multi_material_mesh_one_primitive_per_material(tmp_path):
    mesh = MeshSpec("Two", positions=QUAD, faces=[[0, 1, 2, 3], [1, 4, 2], [0, 2, 3]], face_materials=[1, 0, 1])
    src = _write(tmp_path, mesh, materials=["Red", "Blue"])
    result = convert(src, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    per = {gltf.materials[p.material].name: gltf.accessors[p.indices].count // 3 for p in _primitives(gltf)}
    assert per == {"Blue": 3, "Red": 1}
    assert (result.primitives, result.materials, result.triangles) == (2, 2, 4)
    check_accessor_rules(gltf, blob)


def test_second_uv_set_kept_in_order_and_v_flipped(tmp_path):
    uv_a = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    uv_b = [(0.5, 0.25), (0.75, 0.25), (0.75, 0.5), (0.5, 0.5)]
    mesh = MeshSpec("UV", positions=QUAD[:4], faces=[[0, 1, 2, 3]], uv_sets={"First": uv_a, "Second": uv_b})
    convert(_write(tmp_path, mesh), tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    (prim,) = _primitives(gltf)
    pos = accessor_array(gltf, blob, prim.attributes.POSITION)
    for k, uvs in enumerate((uv_a, uv_b)):
        got = accessor_array(gltf, blob, getattr(prim.attributes, f"TEXCOORD_{k}"))
        for p, t in zip(pos, got):
            corner = [i for i, q in enumerate(QUAD[:4]) if np.allclose(q, p)][0]
            assert t.tolist() == pytest.approx([uvs[corner][0], 1.0 - uvs[corner][1]])
    assert getattr(prim.attributes, "TEXCOORD_2", None) is None


def test_concave_ngon_triangulated_inside(tmp_path):
    mesh = MeshSpec("L", positions=L_SHAPE, faces=[list(range(6))])
    convert(_write(tmp_path, mesh), tmp_path / "out.glb")
    tris = world_triangles(tmp_path / "out.glb")
    assert len(tris) == 4
    area = sum(0.5 * np.linalg.norm(np.cross(t[1] - t[0], t[2] - t[0])) for t in tris)
    assert area == pytest.approx(3.0)
    # All facing one way: a triangle over the notch would be turned over or add area.
    normals = [np.cross(t[1] - t[0], t[2] - t[0]) for t in tris]
    assert all(np.dot(n, normals[0]) > 0 for n in normals)


def test_vertex_colours_linearised(tmp_path):
    colors = [(1.0, 0.5, 0.0, 1.0), (0.2, 0.2, 0.2, 0.5), (0.0, 0.0, 1.0, 1.0)]
    mesh = MeshSpec("C", positions=QUAD[:3], faces=[[0, 1, 2]], corner_colors=colors)
    convert(_write(tmp_path, mesh), tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    (prim,) = _primitives(gltf)
    got = accessor_array(gltf, blob, prim.attributes.COLOR_0)
    pos = accessor_array(gltf, blob, prim.attributes.POSITION)

    # sRGB 0.5 is 0.21404 linear, 0.2 is 0.03310; 0 and 1 stay; alpha is not a colour
    linear = [(1.0, 0.214041, 0.0, 1.0), (0.033105, 0.033105, 0.033105, 0.5), (0.0, 0.0, 1.0, 1.0)]
    for p, c in zip(pos, got):
        corner = [i for i, q in enumerate(QUAD[:3]) if np.allclose(q, p)][0]
        want = linear[corner]
        assert c.tolist() == pytest.approx(want, abs=1e-6)


@pytest.mark.parametrize("unit, up, front, scale", [
    (1.0, (1, 1), (2, 1), 100.0),      # centimetres, Y-up
    (100.0, (2, 1), (1, -1), 1.0),     # metres, Z-up
    (2.54, (2, 1), (1, -1), 100 / 2.54),   # inches, Z-up
])
def test_units_and_axes_match_the_metre_y_up_twin(tmp_path, unit, up, front, scale):
    """The same object written in another unit and axis system comes out the same."""
    base = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 2.0, 0.0), (0.0, 0.5, 3.0)]
    faces = [[0, 1, 2], [0, 2, 3]]
    twin = MeshSpec("M", positions=base, faces=faces)
    write_fbx_ascii(tmp_path / "twin.fbx", SceneSpec(nodes=[NodeSpec("M", mesh=twin, translation=(1, 2, 3))],
                                                     unit_scale_factor=100.0))
    if up == (2, 1):   # Y-up (x, y, z) is Z-up (x, -z, y)
        pts = [(x * scale, -z * scale, y * scale) for x, y, z in base]
        t = (1 * scale, -3 * scale, 2 * scale)
    else:
        pts = [tuple(c * scale for c in p) for p in base]
        t = (1 * scale, 2 * scale, 3 * scale)
    other = MeshSpec("M", positions=pts, faces=faces)
    write_fbx_ascii(tmp_path / "other.fbx", SceneSpec(nodes=[NodeSpec("M", mesh=other, translation=t)],
                                                      unit_scale_factor=unit, up=up, front=front))
    convert(tmp_path / "twin.fbx", tmp_path / "twin.glb")
    convert(tmp_path / "other.fbx", tmp_path / "other.glb")
    a, b = world_triangles(tmp_path / "twin.glb"), world_triangles(tmp_path / "other.glb")
    assert a.shape == b.shape == (2, 3, 3)
    np.testing.assert_allclose(b, a, atol=1e-5)
    np.testing.assert_allclose(a[0], [[1, 2, 3], [2, 2, 3], [2, 4, 3]], atol=1e-6)


def test_axes_fixtures_agree():
    files = sorted(SCENES_DIR.glob("axes_*.fbx"))
    if not files:
        pytest.skip("shared fixtures not present")
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        outs = []
        for f in files:
            convert(f, f"{d}/{f.stem}.glb")
            outs.append(world_triangles(f"{d}/{f.stem}.glb"))
    for t in outs[1:]:
        np.testing.assert_allclose(t, outs[0], atol=1e-6)


def test_mesh_instanced_twice_written_once(tmp_path):
    mesh = MeshSpec("Shared", positions=QUAD, faces=[[0, 1, 2, 3], [1, 4, 2]])
    scene = SceneSpec(nodes=[NodeSpec("A", mesh=mesh, translation=(5, 0, 0)),
                             NodeSpec("B", mesh=mesh, translation=(-5, 0, 0), rotation=(0, 90, 0))],
                      unit_scale_factor=100.0)
    write_fbx_ascii(tmp_path / "inst.fbx", scene)
    result = convert(tmp_path / "inst.fbx", tmp_path / "inst.glb")
    gltf, blob = load_glb(tmp_path / "inst.glb")
    assert result.meshes == len(gltf.meshes) == 1
    users = [n.name for n in gltf.nodes if n.mesh == 0]
    assert sorted(users) == ["A", "B"]
    tris = world_triangles(tmp_path / "inst.glb")
    assert len(tris) == 6
    assert read_with("gltfpack", tmp_path / "inst.glb").returncode == 0


def test_gltf_output_files_beside_it(tmp_path):
    mesh = MeshSpec("T", positions=QUAD[:3], faces=[[0, 1, 2]])
    src = _write(tmp_path, mesh)
    convert(src, tmp_path / "out.gltf")
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["out.bin", "out.gltf", "scene.fbx"]
    import pygltflib

    gltf = pygltflib.GLTF2().load(str(tmp_path / "out.gltf"))
    assert gltf.buffers[0].uri == "out.bin"
    check_accessor_rules(gltf, (tmp_path / "out.bin").read_bytes())


def test_large_part_uses_uint32_indices(tmp_path):
    n = 200   # 201 x 401 vertices: more than uint16 indices reach
    xs = np.linspace(0, 1, n + 1)
    pts = [(x, y, 0.0) for y in np.linspace(0, 1, 2 * n + 1) for x in xs]
    w = n + 1
    faces = [[r * w + c, r * w + c + 1, (r + 1) * w + c + 1, (r + 1) * w + c] for r in range(2 * n) for c in range(n)]
    uvs = [(pts[i][0], pts[i][1]) for f in faces for i in f]   # per corner, shared where equal
    mesh = MeshSpec("Grid", positions=pts, faces=faces, uv_sets={"UV": uvs})
    convert(_write(tmp_path, mesh), tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    (prim,) = _primitives(gltf)
    assert gltf.accessors[prim.attributes.POSITION].count == len(pts) > 0xFFFF   # welded back to the grid
    assert gltf.accessors[prim.indices].componentType == 5125
    check_accessor_rules(gltf, blob)


@pytest.mark.parametrize("bad", ["1e300", "nan", "inf", "-inf"])
def test_faces_with_positions_float32_cannot_hold_are_dropped(tmp_path, bad):
    src = tmp_path / "bad.obj"
    src.write_text(f"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv {bad} 2 0\nf 1 2 3 4\nf 2 5 3\nf 1 1 2\n")
    result = convert(src, tmp_path / "out.glb")
    assert any("2 face(s) dropped" in w for w in result.warnings), result.warnings
    assert result.triangles == 2
    gltf, blob = load_glb(tmp_path / "out.glb")
    check_accessor_rules(gltf, blob)


def test_file_name_that_is_no_utf8(tmp_path):
    import os

    name = os.fsdecode(b"caf\xe9.obj")
    src = tmp_path / name
    src.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    result = convert(src, tmp_path / "out.glb")
    assert result.triangles == 1
    gltf, _ = load_glb(tmp_path / "out.glb")
    assert gltf.asset.extras["source"] == "caf\ufffd.obj"


def test_points_of_dropped_faces_stay_finite(tmp_path):
    from brennolex.export.reader import read_export_scene

    src = tmp_path / "bad.obj"
    src.write_text("v 0 0 0\nv 1 0 0\nv 1 1 0\nv nan 2 0\nf 1 2 3\nf 2 4 3\n")
    (mesh,) = read_export_scene(src, layout="polygons").meshes
    assert np.isfinite(mesh.points).all() and mesh.dropped_faces == 1
    assert mesh.face_counts.tolist() == [3] and mesh.face_indices.tolist() == [0, 1, 2]
