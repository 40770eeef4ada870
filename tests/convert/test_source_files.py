"""What a source file does not say, and the files it names: a unit or axes it
does not declare are stated as assumptions, and every relative path it holds
is taken from its own folder, whatever the current one."""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys

import pytest

from brennolex.convert import convert
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, fbx_ascii_text
from conftest import REPO_ROOT

# A quad 100 units wide: one metre in FBX's default centimetres.
QUAD = MeshSpec("Q", [(0, 0, 0), (100, 0, 0), (100, 100, 0), (0, 100, 0)], [[0, 1, 2, 3]])
AXIS_PROPERTIES = ("UpAxis", "UpAxisSign", "FrontAxis", "FrontAxisSign", "CoordAxis", "CoordAxisSign")
NO_UNIT = "the file declares no unit: read as centimetres (FBX's default)"
NO_AXES = "the file declares no axes: read as +Y up, +Z front, +X right"
Y_UP = {"up": "+Y", "front": "+Z", "right": "+X"}


def _fbx_without(path, properties):
    text = fbx_ascii_text(SceneSpec(nodes=[NodeSpec("Q", mesh=QUAD)]))
    text = "".join(line for line in text.splitlines(keepends=True)
                   if not any(f'P: "{name}",' in line for name in properties))
    path.write_text(text)
    return path


def _glb_json(path):
    data = path.read_bytes()
    return json.loads(data[20:20 + struct.unpack("<I", data[12:16])[0]])


@pytest.mark.parametrize("left_out, warnings, assumed, declared", [
    (("UnitScaleFactor",), [NO_UNIT], {"source_unit_meters": 0.01},
     {"source_unit_meters": None, "source_axes": Y_UP}),
    (AXIS_PROPERTIES, [NO_AXES], {"source_axes": Y_UP}, {"source_unit_meters": 0.01, "source_axes": None}),
    (("UnitScaleFactor", *AXIS_PROPERTIES), [NO_UNIT, NO_AXES], {"source_unit_meters": 0.01, "source_axes": Y_UP},
     {"source_unit_meters": None, "source_axes": None}),
    ((), [], None, {"source_unit_meters": 0.01, "source_axes": Y_UP}),
])
def test_an_undeclared_unit_or_axes_is_stated_in_a_warning_and_in_the_output(tmp_path, left_out, warnings,
                                                                              assumed, declared):
    from pxr import Usd

    src = _fbx_without(tmp_path / "q.fbx", left_out)
    result = convert(src, tmp_path / "q.glb")
    assert result.warnings == warnings
    doc = _glb_json(tmp_path / "q.glb")
    extras = doc["asset"]["extras"]
    assert {k: extras[k] for k in declared} == declared
    assert extras.get("assumed") == assumed
    assert doc["accessors"][doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"]]["max"][:2] == [1.0, 1.0]

    result = convert(src, tmp_path / "q.usda")
    assert result.warnings == warnings
    stage = Usd.Stage.Open(str(tmp_path / "q.usda"))
    layer_data = stage.GetRootLayer().customLayerData["brennolex"]
    usd_assumed = None if assumed is None else {
        {"source_unit_meters": "sourceUnitMeters", "source_axes": "sourceAxes"}[k]: v for k, v in assumed.items()}
    assert layer_data.get("assumed") == usd_assumed


def _run_from(cwd, *args):
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(REPO_ROOT / "src")) if p)
    return subprocess.run([sys.executable, "-m", "brennolex", "convert", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=env, timeout=300)


def test_relative_paths_in_a_file_are_taken_from_its_folder_not_the_current_one(tmp_path):
    from PIL import Image

    src, other, elsewhere = tmp_path / "assets" / "props", tmp_path / "work", tmp_path / "elsewhere"
    for folder in (src / "mat", src / "tex", other / "tex", other / "mat", elsewhere):
        folder.mkdir(parents=True)
    Image.new("RGB", (2, 2), (0, 255, 0)).save(src / "tex" / "t.png")
    (src / "mat" / "a.mtl").write_text("newmtl Mat\nKd 0.2 0.4 0.6\nmap_Kd tex/t.png\n")
    (src / "a.obj").write_text("mtllib mat/a.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\n"
                               "usemtl Mat\nf 1/1 2/2 3/3\n")
    # Decoys the current folder holds under the same names: never the ones read.
    Image.new("RGB", (2, 2), (255, 0, 0)).save(other / "tex" / "t.png")
    (other / "mat" / "a.mtl").write_text("newmtl Mat\nKd 1 0 0\n")
    # A geometry cache the file names by a relative path out of its own folder.
    (elsewhere / "c.xml").write_text('<?xml version="1.0"?>\n<Autodesk_Cache_File></Autodesk_Cache_File>\n')
    cache = ('\tCache: 950, "Cache::c", "" {\n\t\tProperties70:  {\n'
             '\t\t\tP: "CacheFileName", "KString", "", "", "../../elsewhere/c.xml"\n\t\t}\n\t}\n')
    text = fbx_ascii_text(SceneSpec(nodes=[NodeSpec("Q", mesh=QUAD)]))
    (src / "c.fbx").write_text(text.replace("}\nConnections:  {\n", cache + "}\nConnections:  {\n"))

    out = tmp_path / "out"
    out.mkdir()
    done = _run_from(other, os.path.relpath(src / "a.obj", other), out / "a.glb", "--report", out / "a.json")
    assert done.returncode == 0, done.stderr
    (record,) = json.loads((out / "a.json").read_text())["files"]
    assert record["warnings"] == []
    doc = _glb_json(out / "a.glb")
    assert doc["materials"][0]["pbrMetallicRoughness"] == {"baseColorTexture": {"index": 0}, "metallicFactor": 0.0}
    image = doc["bufferViews"][doc["images"][0]["bufferView"]]
    data = (out / "a.glb").read_bytes()
    start = 20 + struct.unpack("<I", data[12:16])[0] + 8 + image.get("byteOffset", 0)
    assert data[start:start + image["byteLength"]] == (src / "tex" / "t.png").read_bytes()

    done = _run_from(other, os.path.relpath(src / "c.fbx", other), out / "c.glb", "--report", out / "c.json")
    assert done.returncode == 0, done.stderr
    (record,) = json.loads((out / "c.json").read_text())["files"]
    assert record["warnings"] == [f"geometry cache {elsewhere / 'c.xml'} not read: it lies outside the source "
                                  "folder and the texture paths (--texture-path)"]
