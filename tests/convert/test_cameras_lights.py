"""Cameras and lights converted to glTF: projection, extent, direction."""

from __future__ import annotations

import math

import numpy as np
import pytest
from conftest import FIXTURES
from helpers.gltf_anim import GltfScene, quat_matrix

from brennolex.convert import convert

ORTHO = FIXTURES / "animated" / "maya_ortho_camera_200x300_7700_ascii.fbx"
AXES = FIXTURES / "scenes" / "maya_camera_light_axes_y_up_7700_ascii.fbx"
ANIM_LIGHT = FIXTURES / "animated" / "maya_anim_light_7500_binary.fbx"


def _gltf(src, tmp_path):
    if not src.exists():
        pytest.skip("shared fixtures not present")
    dst = tmp_path / "out.glb"
    result = convert(src, dst)
    return result, GltfScene(dst)


def test_orthographic_extents_follow_the_gate_fit(tmp_path):
    result, scene = _gltf(ORTHO, tmp_path)
    cams = {c.name: c.orthographic for c in scene.gltf.cameras}
    assert {c.type for c in scene.gltf.cameras} == {"orthographic"} and result.counts["cameras"] == 4
    # A 200 x 300 view: half extents 0.2 x 0.3 m fitted to the film's height, 0.3 x 0.45 m to its width.
    for name, (x, y) in {"Fill": (0.2, 0.3), "Vertical": (0.2, 0.3), "Horizontal": (0.3, 0.45),
                         "Overscan": (0.3, 0.45)}.items():
        assert (cams[name].xmag, cams[name].ymag) == pytest.approx((x, y))
        assert 0 <= cams[name].znear < cams[name].zfar


def _world_direction(scene: GltfScene, node: int) -> np.ndarray:
    world, _ = scene.pose(None, 0.0)
    return world[node][:3, :3] @ np.array([0.0, 0.0, -1.0])


def test_camera_and_light_look_where_the_file_points_them(tmp_path):
    _, scene = _gltf(AXES, tmp_path)
    g = scene.gltf
    camera_node = next(i for i, n in enumerate(g.nodes) if n.camera is not None)
    light_node = next(i for i, n in enumerate(g.nodes) if n.extensions)
    # Both are named "forward" in a Y-up file: they look down -Z in glTF's space.
    assert _world_direction(scene, camera_node) == pytest.approx([0.0, 0.0, -1.0], abs=1e-9)
    assert _world_direction(scene, light_node) == pytest.approx([0.0, 0.0, -1.0], abs=1e-9)
    p = g.cameras[0].perspective
    assert p.aspectRatio == pytest.approx(16 / 9)
    # 35 mm lens on a 0.797 inch high film: 2 atan(h / 2f).
    assert p.yfov == pytest.approx(2 * math.atan(0.7972425 * 25.4 / 2 / 35.0), rel=1e-6)
    assert p.znear == pytest.approx(0.001) and p.zfar == pytest.approx(100.0)
    light = g.extensions["KHR_lights_punctual"]["lights"][0]
    assert light == {"name": "forwardLight", "type": "directional", "intensity": 1.0}
    assert "KHR_lights_punctual" in g.extensionsUsed


def test_animated_light_colour_is_named_in_a_warning(tmp_path):
    result, scene = _gltf(ANIM_LIGHT, tmp_path)
    light = scene.gltf.extensions["KHR_lights_punctual"]["lights"][0]
    assert light["type"] == "point" and light["intensity"] == pytest.approx(3.0722891235351564)
    assert result.warnings == ["light 'pointLight1': its animated Color, Intensity (take 'Take 001') not converted"]


@pytest.mark.parametrize("direction", [(0.0, -1.0, 0.0), (0.0, 0.0, 1.0), (0.0, 0.0, -1.0), (0.6, 0.0, 0.8)])
def test_light_turn_takes_minus_z_to_its_direction(direction):
    from brennolex.convert.gltf_lens import _turn_from_minus_z

    q = _turn_from_minus_z(direction)
    turned = np.array([0.0, 0.0, -1.0]) if q is None else quat_matrix(q) @ np.array([0.0, 0.0, -1.0])
    assert turned == pytest.approx(direction, abs=1e-12)


def test_usd_cameras_and_lights_match_the_gltf_ones(tmp_path):
    pytest.importorskip("pxr")
    from helpers.usd_files import validation_errors
    from pxr import Gf, Usd, UsdGeom

    for src in (AXES, ORTHO):
        if not src.exists():
            pytest.skip("shared fixtures not present")
        out = tmp_path / (src.stem + ".usda")
        result = convert(src, out)
        assert validation_errors(out) == [] and result.warnings == []
        stage = Usd.Stage.Open(str(out))
        looks = {}
        cameras = {}
        for prim in stage.Traverse():
            if prim.IsA(UsdGeom.Camera) or prim.GetTypeName() in ("DistantLight", "SphereLight"):
                world = np.array(UsdGeom.Xformable(prim).ComputeLocalToWorldTransform(0))
                looks[prim.GetName()] = (np.array([0.0, 0.0, -1.0, 0.0]) @ world)[:3]
            if prim.IsA(UsdGeom.Camera):
                cameras[prim.GetName()] = UsdGeom.Camera(prim).GetCamera(0)
        if src == AXES:
            assert set(looks) == {"forwardCamera_camera", "forwardLight_light"}
            for v in looks.values():
                assert v == pytest.approx([0.0, 0.0, -1.0], abs=1e-9)
            cam = cameras["forwardCamera_camera"]
            assert cam.GetFieldOfView(Gf.Camera.FOVVertical) == pytest.approx(
                math.degrees(2 * math.atan(0.7972425 * 25.4 / 2 / 35.0)), rel=1e-6)
            assert cam.aspectRatio == pytest.approx(16 / 9, rel=1e-6)
        else:
            # Apertures in tenths of a unit: twice the glTF half extents.
            apertures = {n: (c.horizontalAperture, c.verticalAperture) for n, c in cameras.items()}
            assert apertures == {"Fill_camera": pytest.approx((4.0, 6.0)), "Vertical_camera": pytest.approx((4.0, 6.0)),
                                 "Horizontal_camera": pytest.approx((6.0, 9.0)),
                                 "Overscan_camera": pytest.approx((6.0, 9.0))}
            assert {c.projection for c in cameras.values()} == {Gf.Camera.Orthographic}
