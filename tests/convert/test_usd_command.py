"""`brennolex convert` to USD as users run it, and what bad input leaves behind."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

from brennolex.convert import convert
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii
from conftest import FUZZ_DIR
from helpers.usd_files import (assert_same_meshes, corner_values, mesh_prims,
                                 reference_meshes, scene_size, stage_meshes, validation_errors)
from pxr import Sdf, Usd, UsdGeom, UsdShade


def _cli(*args: str, blocked_module: str | None = None) -> subprocess.CompletedProcess:
    """The command in a fresh process; `blocked_module` cannot be imported there, as when
    it is not installed."""
    code = "import sys\n"
    if blocked_module:
        code += f"sys.modules[{blocked_module!r}] = None\n"
    code += "from brennolex.cli import program\nsys.argv[0] = 'brennolex'\nsys.exit(program())\n"
    return subprocess.run([sys.executable, "-c", code, "convert", *args],
                          capture_output=True, text=True, timeout=300)


Y_UP_METRES = (100.0, ((1, 1), (2, 1), (0, 1)))
Z_UP_CENTIMETRES = (1.0, ((2, 1), (1, -1), (0, 1)))


def _colour_scene(unit_scale_factor: float, axes) -> SceneSpec:
    """A quad and a concave L-shaped hexagon with vertex colours, two UV sets and two
    materials, given to two nodes (one mesh, instanced). The same scene in metres in any
    unit (FBX's centimetres per unit) and either up axis (Y-up, or Z-up front -Y)."""
    per_metre = 100.0 / unit_scale_factor
    z_up = axes[0][0] == 2

    def place(p):
        x, y, z = (per_metre * c for c in p)
        return (x, -z, y) if z_up else (x, y, z)

    positions = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0),
                 (2, 0, 0), (4, 0, 0), (4, 1, 0), (3, 1, 0), (3, 2, 0), (2, 2, 0)]
    faces = [[0, 1, 2, 3], [4, 5, 6, 7, 8, 9]]
    corners = sum(len(f) for f in faces)
    colours = [(k / corners, 1.0 - k / corners, 0.25, 0.5 + k / (2 * corners)) for k in range(corners)]
    uvs = [positions[i][:2] for f in faces for i in f]
    second = [(0.5 * u + 0.25, 0.5 * v) for u, v in uvs]
    panel = MeshSpec("Panel", positions=[place(p) for p in positions], faces=faces,
                     corner_colors=colours, uv_sets={"UVMap": uvs, "Lightmap": second},
                     face_materials=[0, 1])
    turn = (0, 0, 90) if z_up else (0, 90, 0)         # a quarter turn about the up axis
    return SceneSpec(nodes=[
        NodeSpec("Left", mesh=panel, translation=place((-5, 0, 0)), materials=["Red", "Blue"]),
        NodeSpec("Right", mesh=panel, translation=place((5, 1, 0)), rotation=turn,
                 scaling=(2, 2, 2), materials=["Red", "Blue"]),
    ], unit_scale_factor=unit_scale_factor, up=axes[0], front=axes[1], coord=axes[2])


@pytest.mark.parametrize("twin, up, meters", [
    (Y_UP_METRES, "y", 1.0),
    (Z_UP_CENTIMETRES, "y", 1.0),      # comes out at the size and place of its metre Y-up twin
    (Z_UP_CENTIMETRES, "z", 0.01),     # kept in centimetres and Z-up
    (Y_UP_METRES, "z", 0.01),
])
def test_colours_uv_sets_subsets_and_instances_come_across(tmp_path, twin, up, meters):
    src = write_fbx_ascii(tmp_path / "panel.fbx", _colour_scene(*twin))
    dst = tmp_path / "panel.usdz"
    extra = [] if (up, meters) == ("y", 1.0) else ["--up", up, "--meters-per-unit", str(meters)]
    done = _cli(str(src), str(dst), *extra)
    assert done.returncode == 0, done.stderr
    assert validation_errors(dst) == []

    stage = Usd.Stage.Open(str(dst))
    expected = reference_meshes(src, up, meters)
    got = stage_meshes(stage)
    assert_same_meshes(expected, got, 1e-6 * scene_size(expected))
    assert sorted(m.materials for m in got) == [["Red", "Blue"]] * 2
    # Whatever the file's unit and axes, the stage holds its metre Y-up twin's geometry
    # in the stage's own axes and unit.
    metre_twin = write_fbx_ascii(tmp_path / "twin.fbx", _colour_scene(*Y_UP_METRES))
    assert_same_meshes(reference_meshes(metre_twin, up, meters), got, 1e-6 * scene_size(expected))

    prims = mesh_prims(stage)
    assert len(prims) == 2 and all(p.IsInstanceProxy() for p in prims)
    layer = Sdf.Layer.FindOrOpen(str(dst))
    written = []
    layer.Traverse("/", lambda path: written.append(path) if path.IsPrimPath()
                   and layer.GetPrimAtPath(path).typeName == "Mesh" else None)
    assert len(written) == 1                               # the shared mesh is written once
    colours = np.array(_colour_scene(*twin).nodes[0].mesh.corner_colors, np.float32)
    srgb = colours[:, :3]
    linear = np.where(srgb <= 0.04045, srgb / 12.92, ((srgb + 0.055) / 1.055) ** 2.4)
    for prim in prims:
        np.testing.assert_allclose(corner_values(prim, "displayColor"), linear, atol=1e-6)
        np.testing.assert_allclose(corner_values(prim, "displayOpacity"), colours[:, 3], atol=1e-6)
        assert UsdGeom.PrimvarsAPI(prim).GetPrimvar("st1").GetTypeName() == "texCoord2f[]"


def test_sample_library_converts_to_usdz_packages_the_validators_accept(tmp_path):
    from brennolex._sample import sample_library_path

    report = tmp_path / "report.json"
    done = _cli(str(sample_library_path()), "--out-dir", str(tmp_path / "out"), "--to", "usdz",
                "--report", str(report), "--no-progress")
    assert done.returncode == 0, done.stderr
    files = json.loads(report.read_text())["files"]
    assert files and all(f["status"] == "converted" for f in files)
    assert {f["output"].rsplit("/", 1)[-1] for f in files} >= {"sample.usdz", "rock.usdz"}
    for f in files:
        assert f["counts"]["meshes"] >= 1
        assert validation_errors(f["output"]) == []
    # The textured asset: its image packaged, and its material's colour read from it.
    box = tmp_path / "out" / "painted_box.usdz"
    archive = Sdf.ZipFile.Open(str(box))
    assert archive.GetFileNames() == ["painted_box.usdc", "textures/painted_box.png"]
    assert bytes(archive.GetFile("textures/painted_box.png")) == \
        (sample_library_path() / "painted_box.png").read_bytes()
    stage = Usd.Stage.Open(str(box))
    (mesh,) = mesh_prims(stage)
    material, _ = UsdShade.MaterialBindingAPI(mesh).ComputeBoundMaterial()
    source, output, _ = material.ComputeSurfaceSource()[0].GetInput("diffuseColor").GetConnectedSource()
    texture = UsdShade.Shader(source.GetPrim())
    assert (output, texture.GetInput("file").Get().path) == ("rgb", "./textures/painted_box.png")
    assert texture.GetInput("file").Get().resolvedPath.endswith("painted_box.usdz[textures/painted_box.png]")


@pytest.mark.parametrize("suffix", [".usda", ".usdz"])
def test_without_the_usd_library_the_command_names_the_extra(tmp_path, suffix):
    src = write_fbx_ascii(tmp_path / "panel.fbx", _colour_scene(*Y_UP_METRES))
    for args in ([str(src), str(tmp_path / f"out{suffix}")],
                 [str(src), "--out-dir", str(tmp_path / "out"), "--to", suffix[1:]]):
        done = _cli(*args, blocked_module="pxr")
        assert done.returncode == 2
        lines = done.stderr.strip().splitlines()
        assert len(lines) == 1 and "brennolex[usd]" in lines[0], done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["panel.fbx"]


@pytest.mark.parametrize("args, message", [
    (["--up", "z"], ".glb output is always Y-up in metres"),
    (["--meters-per-unit", "0"], "must be > 0"),
    (["--up", "x"], "invalid choice"),
])
def test_space_options_are_checked(tmp_path, args, message):
    src = write_fbx_ascii(tmp_path / "panel.fbx", _colour_scene(*Y_UP_METRES))
    done = _cli(str(src), str(tmp_path / "out.glb"), *args)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "out.glb").exists()


def test_fuzz_folder_batch_to_usd_leaves_only_good_outputs(tmp_path):
    if not FUZZ_DIR.is_dir():
        pytest.skip("shared fixtures not present")
    out, report = tmp_path / "out", tmp_path / "report.json"
    done = _cli(str(FUZZ_DIR), "--out-dir", str(out), "--to", "usda", "--jobs", "2",
                "--report", str(report))
    assert done.returncode == 1                             # some files cannot be read
    files = json.loads(report.read_text())["files"]
    converted = {f["output"].rsplit("/", 1)[-1] for f in files if f["status"] == "converted"}
    assert converted and {p.name for p in out.iterdir()} == converted
    failed = [f for f in files if f["status"] == "failed"]
    assert failed and all(f["error"] and "\n" not in f["error"] for f in failed)
    assert len(done.stderr.strip().splitlines()) == len(failed) + 1     # one line each, a summary
