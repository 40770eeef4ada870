"""Small exact rigs written with the scene writer: skin weights, influence
limits, a bone bent by a take, blend shapes with in-betweens and static
weights, and a mesh moved after it was bound."""

from __future__ import annotations

import math

import numpy as np
import pytest
from helpers.gltf_anim import GltfScene
from helpers.gltf_files import accessor_array, load_glb

from brennolex.convert import convert
from brennolex.scenewriter import (
    BlendChannelSpec,
    ClusterSpec,
    CurveSpec,
    MeshSpec,
    NodeSpec,
    SceneSpec,
    TakeSpec,
    write_fbx_ascii,
)

# A strip of two quads up the Y axis, 1 m wide, 2 m tall (metres: 100 cm a unit).
STRIP = [(-0.5, 0, 0), (0.5, 0, 0), (-0.5, 1, 0), (0.5, 1, 0), (-0.5, 2, 0), (0.5, 2, 0)]
STRIP_FACES = [[0, 1, 3, 2], [2, 3, 5, 4]]


def _translation(x, y, z) -> list[float]:
    """Column-major 4x4 translation."""
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]


def _chain(count: int) -> NodeSpec:
    """Bones B0..B{count-1}, each 1 m above the one before."""
    top = None
    for k in reversed(range(count)):
        bone = NodeSpec(f"B{k}", translation=(0, 1 if k else 0, 0), attribute="LimbNode")
        if top is not None:
            bone.children.append(top)
        top = bone
    return top


def _bent_strip(path, mesh_offset=(0.0, 0.0, 0.0)) -> None:
    """The strip bound to B0 (bottom row) and B1 (middle row half, top row all);
    B1 turns 90 degrees about Z over one second. ``mesh_offset``: where the mesh
    node stands now, although it was bound at the origin."""
    skin = [ClusterSpec("B0", [0, 1, 2, 3], [1, 1, 0.5, 0.5], bone_bind=_translation(0, 0, 0)),
            ClusterSpec("B1", [2, 3, 4, 5], [0.5, 0.5, 1, 1], bone_bind=_translation(0, 1, 0))]
    mesh = MeshSpec("Strip", positions=STRIP, faces=STRIP_FACES, skin=skin)
    scene = SceneSpec(unit_scale_factor=100.0, frame_rate=10.0)
    scene.nodes = [_chain(2), NodeSpec("Strip", mesh=mesh, translation=mesh_offset)]
    scene.takes = [TakeSpec("Bend", [CurveSpec("B1", "R", [0.0, 1.0], [(0, 0, 0), (0, 0, 90)])], 0.0, 1.0),
                   TakeSpec("Still", [CurveSpec("B0", "T", [0.0, 1.0], [(0, 0, 0), (0, 0, 0)])], 0.0, 1.0)]
    write_fbx_ascii(path, scene)


def _bent_expected(t: float) -> np.ndarray:
    """The strip at time t of Bend: B1 has turned 90 t degrees about Z at (0, 1, 0)."""
    a = math.radians(90 * t)
    rot = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    pivot = np.array([0.0, 1.0, 0.0])
    out = []
    for k, p in enumerate(np.array(STRIP, dtype=np.float64)):
        w1 = (0.0, 0.0, 0.5, 0.5, 1.0, 1.0)[k]
        turned = rot @ (p - pivot) + pivot
        out.append((1 - w1) * p + w1 * turned)
    return np.array(out)


def _sorted_rows(a: np.ndarray) -> np.ndarray:
    return a[np.lexsort(np.round(a, 6).T[::-1])]


@pytest.mark.parametrize("mesh_offset", [(0.0, 0.0, 0.0), (300.0, 0.0, -200.0)], ids=["in place", "moved after binding"])
@pytest.mark.parametrize("t", [0.0, 0.25, 0.5, 1.0])
def test_bent_bone_moves_the_skin(tmp_path, mesh_offset, t):
    src = tmp_path / "bent.fbx"
    _bent_strip(src, mesh_offset)
    dst = tmp_path / "bent.glb"
    result = convert(src, dst)
    assert result.counts["animations"] == 2 and result.warnings == []
    scene = GltfScene(dst)
    got = scene.vertices(scene.animation("Bend"), t)
    # Euler rotation keys are resampled at the file's rate; between samples the
    # slerp of two 9-degree-apart quaternions is the same turn.
    assert np.allclose(_sorted_rows(got), _sorted_rows(_bent_expected(t)), atol=1e-6)


def test_a_take_that_leaves_a_bone_alone_holds_its_rest_pose(tmp_path):
    src = tmp_path / "bent.fbx"
    _bent_strip(src)
    convert(src, tmp_path / "bent.glb")
    gltf, blob = load_glb(tmp_path / "bent.glb")
    still = next(a for a in gltf.animations if a.name == "Still")
    b1 = next(i for i, n in enumerate(gltf.nodes) if n.name == "B1")
    held = [ch for ch in still.channels if ch.target.node == b1]
    # "Bend" turns B1, so "Still" gives it one key of its rest rotation.
    assert [ch.target.path for ch in held] == ["rotation"]
    sampler = still.samplers[held[0].sampler]
    assert accessor_array(gltf, blob, sampler.output).tolist() == [[0.0, 0.0, 0.0, 1.0]]


def _fan(path) -> None:
    """One triangle whose first vertex six bones share (weights 0.3, 0.25, 0.2,
    0.1, 0.1, 0.05); the others belong to B0 alone."""
    weights = [0.3, 0.25, 0.2, 0.1, 0.1, 0.05]
    skin = [ClusterSpec(f"B{k}", [0] + ([1, 2] if k == 0 else []), [w] + ([1.0, 1.0] if k == 0 else []),
                        bone_bind=_translation(0, k, 0)) for k, w in enumerate(weights)]
    mesh = MeshSpec("Fan", positions=[(0, 0, 0), (1, 0, 0), (0, 1, 0)], faces=[[0, 1, 2]], skin=skin)
    scene = SceneSpec(unit_scale_factor=100.0)
    scene.nodes = [_chain(6), NodeSpec("Fan", mesh=mesh)]
    write_fbx_ascii(path, scene)


@pytest.mark.parametrize("limit,expected,warned", [
    (4, [[0.3 / 0.85, 0.25 / 0.85, 0.2 / 0.85, 0.1 / 0.85]], True),
    (8, [[0.3, 0.25, 0.2, 0.1], [0.1, 0.05, 0.0, 0.0]], False),
])
def test_influences_beyond_the_limit_are_dropped_smallest_first(tmp_path, limit, expected, warned):
    src = tmp_path / "fan.fbx"
    _fan(src)
    result = convert(src, tmp_path / "fan.glb", max_influences=limit)
    gltf, blob = load_glb(tmp_path / "fan.glb")
    prim = gltf.meshes[0].primitives[0]
    positions = accessor_array(gltf, blob, prim.attributes.POSITION)
    first = int(np.flatnonzero(np.all(positions == 0, axis=1))[0])
    sets = [accessor_array(gltf, blob, getattr(prim.attributes, f"WEIGHTS_{k}"))[first] for k in range(len(expected))]
    assert np.allclose(sets, expected, atol=1e-7)
    assert getattr(prim.attributes, f"WEIGHTS_{len(expected)}", None) is None
    joints = gltf.skins[0].joints
    names = [gltf.nodes[j].name for j in joints]
    first_joints = accessor_array(gltf, blob, prim.attributes.JOINTS_0)[first]
    assert [names[j] for j in first_joints] == ["B0", "B1", "B2", "B3"]   # largest first, ties by joint
    lossy = [w for w in result.warnings if "lose more than 1%" in w]
    assert lossy == (["mesh 'Fan': 1 vertex(es) lose more than 1% of their skin weight to the limit of 4 "
                      "influences (--max-influences 8 keeps more)"] if warned else [])


def _blend(path, weight: float, animated: bool) -> None:
    """A quad whose top edge rises 1 m at full weight with an in-between at
    50% that moves it 1 m sideways; the channel at ``weight`` percent, or
    animated from 0 to 100 over one second."""
    mesh = MeshSpec("Quad", positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], faces=[[0, 1, 2, 3]],
                    blend_channels=[BlendChannelSpec("Lift", [(50.0, [2, 3], [(1, 0, 0), (1, 0, 0)]),
                                                              (100.0, [2, 3], [(0, 1, 0), (0, 1, 0)])],
                                                     weight=weight)])
    scene = SceneSpec(unit_scale_factor=100.0, frame_rate=10.0)
    scene.nodes = [NodeSpec("Quad", mesh=mesh)]
    if animated:
        scene.takes = [TakeSpec("Lift", [CurveSpec("Lift", "DeformPercent", [0.0, 1.0], [0.0, 100.0])], 0.0, 1.0)]
    write_fbx_ascii(path, scene)


@pytest.mark.parametrize("weight,expected_weights", [(0.0, [0.0, 0.0]), (25.0, [0.5, 0.0]), (75.0, [0.5, 0.5]),
                                                     (100.0, [0.0, 1.0])])
def test_static_blend_weights_are_the_default_weights(tmp_path, weight, expected_weights):
    src = tmp_path / "blend.fbx"
    _blend(src, weight, animated=False)
    convert(src, tmp_path / "blend.glb")
    gltf, _ = load_glb(tmp_path / "blend.glb")
    assert gltf.meshes[0].extras["targetNames"] == ["Lift_0", "Lift_1"]   # an in-between: its shape's name
    assert gltf.meshes[0].weights == pytest.approx(expected_weights)


@pytest.mark.parametrize("t,top", [(0.0, (0, 1)), (0.25, (0.5, 1)), (0.5, (1, 1)), (0.75, (0.5, 1.5)), (1.0, (0, 2))])
def test_inbetween_animation_is_exact_between_keys(tmp_path, t, top):
    src = tmp_path / "blend.fbx"
    _blend(src, 0.0, animated=True)
    convert(src, tmp_path / "blend.glb")
    scene = GltfScene(tmp_path / "blend.glb")
    # The written keys: the channel's two and the crossing of the in-between at t = 0.5.
    anim = scene.gltf.animations[0]
    times = scene.array(anim.samplers[anim.channels[0].sampler].input).reshape(-1)
    assert times.tolist() == pytest.approx([0.0, 0.5, 1.0])
    got = scene.vertices(0, t)
    tops = got[got[:, 1] > 0.5]
    assert np.allclose(np.sort(tops[:, 0]), [top[0], top[0] + 1.0], atol=1e-6)
    assert np.allclose(tops[:, 1], top[1], atol=1e-6)


def _eased_turn(path) -> None:
    """A bone turning 90 degrees and back over two seconds on a cubic curve
    (flat at the turn), at 10 frames a second."""
    skin = [ClusterSpec("B0", [0, 1, 2, 3, 4, 5], [1] * 6)]
    mesh = MeshSpec("Strip", positions=STRIP, faces=STRIP_FACES, skin=skin)
    scene = SceneSpec(unit_scale_factor=100.0, frame_rate=10.0)
    scene.nodes = [_chain(1), NodeSpec("Strip", mesh=mesh)]
    scene.takes = [TakeSpec("Turn", [CurveSpec("B0", "R", [0.0, 1.0, 2.0], [(0, 0, 0), (0, 0, 90), (0, 0, 0)], "cubic")],
                            0.0, 2.0)]
    write_fbx_ascii(path, scene)


@pytest.mark.parametrize("rate,warned", [(None, False), (1.0, True)])
def test_the_written_animation_is_checked_against_the_file(tmp_path, rate, warned):
    src = tmp_path / "turn.fbx"
    _eased_turn(src)
    result = convert(src, tmp_path / "turn.glb", anim_rate=rate)
    [check] = result.animation_check
    assert check["take"] == "Turn" and check["times"] == 21   # the keys and the frames between
    if warned:
        # Resampled once a second, only the keys are left: the curve between them is lost.
        assert check["deviation"] > 1e-2 and check["frame"] not in (0.0, 10.0, 20.0)
        assert [w for w in result.warnings if w.startswith("take 'Turn': the written animation deviates")]
    else:
        assert check["deviation"] <= 1e-4 and result.warnings == []
    assert result.to_json()["animation_check"] == [check]


def _patch(path, unit_scale_factor: float) -> None:
    """A bicubic patch whose control points form a flat 3 x 3 grid in XZ."""
    from brennolex.scenewriter import NurbsSurfaceSpec

    points = [(x, 0.0, z, 1.0) for z in range(4) for x in range(4)]
    patch = NurbsSurfaceSpec("Patch", (4, 4), (4, 4), points, [0, 0, 0, 0, 1, 1, 1, 1], [0, 0, 0, 0, 1, 1, 1, 1])
    write_fbx_ascii(path, SceneSpec(nodes=[NodeSpec("Patch", nurbs=patch)], unit_scale_factor=unit_scale_factor))


@pytest.mark.parametrize("resolution,triangles,side", [(None, 32, 5), (8, 128, 9)])
@pytest.mark.parametrize("unit", [100.0, 1.0], ids=["metres", "centimetres"])
def test_nurbs_surfaces_are_tessellated(tmp_path, resolution, triangles, side, unit):
    src = tmp_path / "patch.fbx"
    _patch(src, unit)
    result = convert(src, tmp_path / "patch.glb", nurbs_resolution=resolution)
    assert result.counts["triangles"] == triangles and result.warnings == []
    points = GltfScene(tmp_path / "patch.glb").vertices()
    metres = 3.0 * unit / 100.0
    # A flat grid of control points spaced evenly: the surface is the grid, sampled evenly.
    expected = sorted((x, z) for x in np.linspace(0, metres, side) for z in np.linspace(0, metres, side))
    got = sorted(map(tuple, np.round(points[:, [0, 2]], 9)))
    assert np.allclose(got, expected, atol=1e-9) and np.all(points[:, 1] == 0)


@pytest.mark.parametrize("args,code,message", [
    (["--take", "Missing"], 1, "no take named 'Missing' (the file has: 'Bend', 'Still')"),
    (["--max-influences", "5"], 2, "argument --max-influences: invalid choice: 5"),
    (["--nurbs-resolution", "0"], 2, "argument --nurbs-resolution: invalid choice: 0"),
    (["--anim-rate", "-1"], 2, "argument --anim-rate: must be > 0"),
    (["--take", "Bend", "--max-influences", "8", "--anim-rate", "20", "--anim-tolerance", "1e-5"], 0, ""),
])
def test_command_line_options(tmp_path, args, code, message):
    from test_convert_cli import run_convert

    src = tmp_path / "bent.fbx"
    _bent_strip(src)
    proc = run_convert(src, tmp_path / "bent.glb", *args, "--report", tmp_path / "report.json")
    assert proc.returncode == code, proc.stderr
    assert message in proc.stderr and "Traceback" not in proc.stderr
    if code == 0:
        import json

        report = json.loads((tmp_path / "report.json").read_text())
        [record] = report["files"]
        assert record["counts"]["animations"] == 1
        assert [c["take"] for c in record["animation_check"]] == ["Bend"]


@pytest.mark.parametrize("suffix", [".glb", ".usda"])
@pytest.mark.parametrize("unit", [100.0, 1.0], ids=["metres", "centimetres"])
def test_curves_are_line_segments(tmp_path, suffix, unit):
    from brennolex.scenewriter import LineSpec

    path = LineSpec("Path", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2], [2, 3]])
    src = tmp_path / "path.fbx"
    write_fbx_ascii(src, SceneSpec(nodes=[NodeSpec("Path", line=path)], unit_scale_factor=unit))
    result = convert(src, tmp_path / ("path" + suffix))
    assert result.counts["curves"] == 1 and result.warnings == []
    s = unit / 100.0
    expected = sorted([((0, 0), (s, 0)), ((s, 0), (s, s)), ((s, s), (0, s))])
    if suffix == ".glb":
        gltf, blob = load_glb(tmp_path / "path.glb")
        prim = gltf.meshes[0].primitives[0]
        assert prim.mode == 1
        points = accessor_array(gltf, blob, prim.attributes.POSITION)
        pairs = accessor_array(gltf, blob, prim.indices).reshape(-1, 2)
        segments = points[pairs][:, :, :2]
    else:
        from pxr import Usd, UsdGeom

        stage = Usd.Stage.Open(str(tmp_path / "path.usda"))
        curves = next(UsdGeom.BasisCurves(p) for p in stage.Traverse() if p.IsA(UsdGeom.BasisCurves))
        assert list(curves.GetCurveVertexCountsAttr().Get()) == [2, 2, 2]
        segments = np.array(curves.GetPointsAttr().Get()).reshape(-1, 2, 3)[:, :, :2]
    got = sorted(tuple(tuple(round(float(c), 9) for c in p) for p in seg) for seg in segments)
    assert np.allclose(got, expected, atol=1e-9)


@pytest.mark.parametrize("resolution,segments", [(None, 4), (8, 8)])
def test_nurbs_curves_are_tessellated(tmp_path, resolution, segments):
    from brennolex.scenewriter import NurbsCurveSpec

    # A cubic with evenly spaced control points on the X axis: evenly spaced points, 3 m long.
    curve = NurbsCurveSpec("Rail", 4, [(x, 0, 0, 1) for x in range(4)], [0, 0, 0, 0, 1, 1, 1, 1])
    src = tmp_path / "rail.fbx"
    write_fbx_ascii(src, SceneSpec(nodes=[NodeSpec("Rail", nurbs_curve=curve)], unit_scale_factor=100.0))
    result = convert(src, tmp_path / "rail.glb", nurbs_resolution=resolution)
    assert result.counts["curves"] == 1 and result.warnings == []
    gltf, blob = load_glb(tmp_path / "rail.glb")
    prim = gltf.meshes[0].primitives[0]
    points = accessor_array(gltf, blob, prim.attributes.POSITION)
    pairs = accessor_array(gltf, blob, prim.indices).reshape(-1, 2)
    xs = np.sort(points[pairs][:, :, 0], axis=1)
    assert np.allclose(np.sort(xs, axis=0), np.stack([np.linspace(0, 3, segments + 1)[:-1],
                                                      np.linspace(0, 3, segments + 1)[1:]], axis=1), atol=1e-6)


# -- the rig's streams through the part builder

def _grid(name: str, n: int, x0: float) -> MeshSpec:
    """An n x n grid of unit quads in the XY plane from x = x0, facing +Z."""
    positions = [(x0 + i, j, 0) for j in range(n + 1) for i in range(n + 1)]
    faces = [[j * (n + 1) + i, j * (n + 1) + i + 1, (j + 1) * (n + 1) + i + 1, (j + 1) * (n + 1) + i]
             for j in range(n) for i in range(n)]
    return MeshSpec(name, positions, faces, vertex_normals=[(0, 0, 1)] * len(positions))


@pytest.mark.parametrize("suffix", [".glb", ".usda"])
def test_simplify_skips_each_rigged_mesh_with_a_warning_and_simplifies_the_rest(tmp_path, suffix):
    n = 8
    static, skinned, morphed = (_grid(name, n, x0) for name, x0 in (("Static", 0), ("Skinned", 10), ("Morphed", 20)))
    everything = range((n + 1) ** 2)
    skinned.skin = [ClusterSpec("B0", list(everything), [1.0] * len(everything))]
    morphed.blend_channels = [BlendChannelSpec("Up", [(100.0, [0], [(0, 0, 1)])])]
    scene = SceneSpec(unit_scale_factor=100.0)
    scene.nodes = [NodeSpec(m.name, mesh=m) for m in (static, skinned, morphed)] + [_chain(1)]
    write_fbx_ascii(tmp_path / "three.fbx", scene)
    result = convert(tmp_path / "three.fbx", tmp_path / ("three" + suffix), simplify=0.25)
    assert [w for w in result.warnings if "simplified" in w] == [
        "mesh 'Skinned' not simplified: it has a skin or blend shapes",
        "mesh 'Morphed' not simplified: it has a skin or blend shapes"]
    assert result.simplified["source_triangles"] == 3 * 2 * n * n
    if suffix == ".usda":   # the two rigged meshes whole, the static one at most a quarter
        assert 2 * 2 * n * n < result.simplified["triangles"] <= 2 * 2 * n * n + 2 * n * n // 4
        return
    gltf, blob = load_glb(tmp_path / "three.glb")
    triangles = {m.name: sum(len(accessor_array(gltf, blob, p.indices)) // 3 for p in m.primitives) for m in gltf.meshes}
    assert triangles["Skinned"] == triangles["Morphed"] == 2 * n * n
    assert 0 < triangles["Static"] <= 2 * n * n // 4
    assert result.simplified["triangles"] == sum(triangles.values())


@pytest.mark.parametrize("rig", ["skin", "morph"])
@pytest.mark.parametrize("options", [{}, {"compress": True}, {"optimize": False}], ids=["cache", "compress", "source"])
def test_vertices_that_agree_but_for_the_rig_stay_apart(tmp_path, rig, options):
    """Two quads side by side, each with its own copy of the shared edge: the
    copies agree in position and normal, and differ only in skin weights (one
    quad on B0, the other on B1) or in a morph delta (only one copy moves).
    Welding keeps all 8 vertices, and the written rig still tells the copies apart."""
    positions = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (1, 0, 0), (2, 0, 0), (2, 1, 0), (1, 1, 0)]
    faces = [[0, 1, 2, 3], [4, 5, 6, 7]]
    normals = [(0, 0, 1)] * 8
    if rig == "skin":
        mesh = MeshSpec("Pair", positions, faces, corner_normals=normals,
                        skin=[ClusterSpec("B0", [0, 1, 2, 3], [1.0] * 4), ClusterSpec("B1", [4, 5, 6, 7], [1.0] * 4)])
        scene = SceneSpec(unit_scale_factor=100.0)
        scene.nodes = [NodeSpec("Pair", mesh=mesh), _chain(2)]
    else:
        mesh = MeshSpec("Pair", positions, faces, corner_normals=normals,
                        blend_channels=[BlendChannelSpec("Lift", [(100.0, [1, 2], [(0, 0, 1), (0, 0, 1)])])])
        scene = SceneSpec(unit_scale_factor=100.0)
        scene.nodes = [NodeSpec("Pair", mesh=mesh)]
    write_fbx_ascii(tmp_path / "pair.fbx", scene)
    convert(tmp_path / "pair.fbx", tmp_path / "pair.glb", **options)
    compressed = bool(options.get("compress"))
    written = GltfScene(tmp_path / "pair.glb", compressed=compressed)
    prim = written.gltf.meshes[0].primitives[0]
    pos = written.array(prim.attributes.POSITION)
    if compressed:   # float positions: a rigged mesh is not put on a quantisation grid
        assert written.gltf.accessors[prim.attributes.POSITION].componentType == 5126
    assert len(pos) == 8
    # Each vertex's own rig value, by where it is and which copy it is.
    if rig == "skin":
        joints = written.array(prim.attributes.JOINTS_0)[:, 0].astype(int)
        weights = written.array(prim.attributes.WEIGHTS_0)
        names = [written.gltf.nodes[j].name for j in written.gltf.skins[0].joints]
        assert np.all(weights[:, 0] == 1.0)
        got = sorted((tuple(p), names[j]) for p, j in zip(pos.tolist(), joints))
        assert got == sorted([((0, 0, 0), "B0"), ((1, 0, 0), "B0"), ((1, 1, 0), "B0"), ((0, 1, 0), "B0"),
                              ((1, 0, 0), "B1"), ((2, 0, 0), "B1"), ((2, 1, 0), "B1"), ((1, 1, 0), "B1")])
    else:
        delta = written.array(prim.targets[0]["POSITION"] if isinstance(prim.targets[0], dict)
                              else prim.targets[0].POSITION)
        got = sorted((tuple(p), tuple(d)) for p, d in zip(pos.tolist(), delta.tolist()))
        moved, still = (0.0, 0.0, 1.0), (0.0, 0.0, 0.0)
        assert got == pytest.approx(sorted([((0, 0, 0), still), ((1, 0, 0), moved), ((1, 1, 0), moved),
                                            ((0, 1, 0), still), ((1, 0, 0), still), ((2, 0, 0), still),
                                            ((2, 1, 0), still), ((1, 1, 0), still)]))
