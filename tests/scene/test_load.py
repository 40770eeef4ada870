"""load(): options, argument checking and ufbx's error messages."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest

import _brennolex_native as m
from helpers import scenes


def _ufbx_error_prefix() -> str:
    return f"ufbx_load_file failed: ufbx v{m.ufbx_version()} error: "


def _snapshot(scene) -> list:
    """Everything a scene tells about its nodes and meshes, in walk order."""
    out = []

    def walk(node):
        mesh = node.mesh
        entry = [node.name, node.node_type, node.element_id, node.matrix_world().as_list()]
        if mesh is not None:
            entry += [mesh.positions().tolist(), mesh.vertex_indices().tolist(), mesh.face_offsets().tolist()]
        out.append(entry)
        for child in node.children:
            walk(child)

    walk(scene.root)
    s = scene.settings
    out.append([s.unit_meters, s.axis_up, s.axis_front, s.axis_right, scene.version])
    return out


def test_docstring_and_signature():
    assert m.load.__doc__.endswith(
        "Load an FBX file. target_axes: 'raw' or 'z_up_right_handed'. "
        "target_unit_meters: 0 = keep file units, >0 = target unit scale.")
    assert m.load.__doc__.startswith(
        "load(path: str, target_axes: str = 'raw', target_unit_meters: float = 0.0) -> ")


@pytest.mark.parametrize("kwargs", [
    {"target_axes": "raw", "target_unit_meters": 0.0},
    {"target_axes": ""},
    {"target_unit_meters": -1.0},
    {"target_unit_meters": float("nan")},
    {"target_unit_meters": 0},
])
def test_defaults_and_no_op_options_give_the_same_scene(tmp_path, kwargs):
    path = str(scenes.write_hierarchy(tmp_path))
    assert _snapshot(m.load(path, **kwargs)) == _snapshot(m.load(path))


@pytest.mark.parametrize("axes", ["RAW", "Raw", "z_up", "z_up_right", "Z_UP_RIGHT_HANDED", "raw ", " raw",
                                  "z_up_right_handed ", "y_up", "r\u00e4w", "raw\x00"])
def test_unknown_target_axes_is_rejected_before_the_file_is_touched(axes):
    with pytest.raises(RuntimeError) as info:
        m.load("/definitely/not/here.fbx", axes)
    assert str(info.value) == "unknown target_axes: " + axes


def test_missing_file_message():
    path = "/definitely/not/here.fbx"
    with pytest.raises(RuntimeError) as info:
        m.load(path)
    msg = str(info.value)
    assert msg.startswith(_ufbx_error_prefix() + "File not found")
    assert len(msg) - len("ufbx_load_file failed: ") <= 511


def test_long_error_text_is_cut_to_511_characters(tmp_path):
    path = str(tmp_path / ("x" * 200) / ("y" * 200) / ("z" * 200) / "missing.fbx")
    with pytest.raises(RuntimeError) as info:
        m.load(path)
    msg = str(info.value)
    assert msg.startswith(_ufbx_error_prefix())
    assert len(msg) - len("ufbx_load_file failed: ") <= 511


def test_unrecognised_file_message(tmp_path):
    bad = tmp_path / "garbage.fbx"
    bad.write_bytes(b"\x00\x01\x02 this is no scene at all" * 10)
    with pytest.raises(RuntimeError) as info:
        m.load(str(bad))
    assert str(info.value).startswith(_ufbx_error_prefix())


def test_path_is_cut_at_nul(tmp_path):
    path = scenes.write_quad_tri(tmp_path)
    scene = m.load(str(path) + "\x00ignored")
    assert scene.root.children[0].name == "QuadTri"


@pytest.mark.parametrize("args", [
    (Path("x.fbx"),), (b"x.fbx",), (None,), ("x.fbx", None), ("x.fbx", b"raw"), ("x.fbx", "raw", "1.0"),
])
def test_argument_types(args):
    with pytest.raises(TypeError):
        m.load(*args)


def test_unit_conversion_goes_into_world_matrices(tmp_path):
    # The file is in centimeters; ask for meters.
    path = str(scenes.write_axes(tmp_path, up=(1, 1), front=(2, 1), coord=(0, 1), unit_scale_factor=1.0))
    raw = m.load(path).root.children[0].children[0]
    scaled_scene = m.load(path, target_unit_meters=1)
    scaled = scaled_scene.root.children[0].children[0]
    assert raw.matrix_world().as_list()[3] == pytest.approx(10.0)
    world = scaled.matrix_world().as_list()
    assert [world[3], world[7], world[11]] == pytest.approx([0.1, 1.0, 10.0])
    # The settings keep reporting what the file declares.
    assert scaled_scene.settings.unit_meters == pytest.approx(0.01)


def test_z_up_conversion_goes_into_world_matrices(tmp_path):
    # Y up, Z front, X right: converting to Z up right handed maps file y to z.
    path = str(scenes.write_axes(tmp_path, up=(1, 1), front=(2, 1), coord=(0, 1), unit_scale_factor=100.0))
    scene = m.load(path, "z_up_right_handed")
    world = scene.root.children[0].children[0].matrix_world().as_list()
    assert [world[3], world[7], world[11]] == pytest.approx([10.0, -1000.0, 100.0])
    assert scene.settings.axis_up == m.Axis.PositiveY


def test_two_loads_are_independent(tmp_path):
    path = str(scenes.write_quad_tri(tmp_path))
    a = m.load(path).root.children[0].mesh.positions()
    b = m.load(path).root.children[0].mesh.positions()
    a[0, 0] = 42.0
    assert b[0, 0] == 0.0
    assert not np.shares_memory(a, b)
    assert not math.isnan(b.sum())
