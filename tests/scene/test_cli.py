"""`brennolex inspect`: the text report, the JSON document and failing files."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import _brennolex_native as m
from brennolex.cli import inspect_file
from conftest import REPO_ROOT
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii
from helpers import scenes


def _run(*args):
    env = os.environ.copy()
    src = str(REPO_ROOT / "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), src) if p)
    return subprocess.run([sys.executable, "-m", "brennolex", "inspect", *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_inspect_file_data(tmp_path):
    path = scenes.write_full_mesh(tmp_path)
    report = inspect_file(str(path))
    assert report == {
        "file": str(path),
        "version": 7400,
        "unit_meters": pytest.approx(0.01),
        "axes": {"right": "PositiveX", "up": "PositiveY", "front": "PositiveZ"},
        "root": {
            "name": "", "type": "Group", "element_id": report["root"]["element_id"], "materials": [],
            "mesh": None,
            "children": [{
                "name": "Full", "type": "Mesh", "element_id": report["root"]["children"][0]["element_id"],
                "materials": ["Red", "Blue"],
                "mesh": {"num_vertices": 5, "num_corners": 7, "num_faces": 2, "uv_sets": ["UVMap", "Second"],
                         "local_aabb": {"min": [0.0, 0.0, -1.0], "max": [2.0, 1.0, 0.0]},
                         "topology": {"edges": 6, "boundary_edges": 5, "non_manifold_edges": 0, "wire_edges": 0,
                                      "non_manifold_vertices": 0, "loose_vertices": 0, "zero_area_faces": 0}},
                "children": [],
            }],
        },
    }


def test_inspect_file_raises_ufbx_message(tmp_path):
    with pytest.raises(RuntimeError, match="^ufbx_load_file failed: "):
        inspect_file(str(tmp_path / "missing.fbx"))


def test_sample_text_report():
    proc = _run()
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.startswith(f"ufbx {m.ufbx_version()}\nfile: ")
    assert "sample.fbx" in out.splitlines()[1]
    for line in [
        "  format version: 7400",
        "  unit: 0.01 m",
        "  axes: right +X, up +Y, front +Z",
        "      - 'Sample' [Group]",
        "        - 'Cube' [Mesh]",
        "            materials: 'Red', 'Blue'",
        "            mesh: 8 vertices, 24 corners, 6 faces",
        "            uv sets: 'UVMap'",
        "            local bounds: (-1, -1, -1) .. (1, 1, 1)",
        "        - 'QuadTri' [Mesh]",
        "            mesh: 5 vertices, 7 corners, 2 faces",
        "            uv sets: none",
        "            local bounds: (0, 0, 0) .. (2, 1, 0)",
        "            topology: 12 edges (0 boundary, 0 non-manifold, 0 wire), 0 non-manifold vertices, "
        "0 loose vertices, 0 zero-area faces",
        "            topology: 6 edges (5 boundary, 0 non-manifold, 0 wire), 0 non-manifold vertices, "
        "0 loose vertices, 0 zero-area faces",
    ]:
        assert line in out.splitlines(), line


def test_json_report_matches_inspect_file(tmp_path):
    a = scenes.write_hierarchy(tmp_path)
    b = scenes.write_quad_tri_obj(tmp_path)
    proc = _run(a, b, "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert doc == {"ufbx_version": m.ufbx_version(), "files": [inspect_file(str(a)), inspect_file(str(b))]}
    obj = doc["files"][1]
    assert obj["unit_meters"] == 0.0 and obj["axes"] == {"right": "Unknown", "up": "Unknown", "front": "Unknown"}


@pytest.mark.parametrize("as_json", [False, True])
def test_failing_file_exits_1_and_the_others_are_inspected(tmp_path, as_json):
    good1 = scenes.write_quad_tri(tmp_path)
    bad = tmp_path / "missing.fbx"
    good2 = scenes.write_hierarchy(tmp_path)
    proc = _run(good1, bad, good2, *(["--json"] if as_json else []))
    assert proc.returncode == 1
    expected_error = f"ufbx_load_file failed: ufbx v{m.ufbx_version()} error: File not found"
    assert expected_error in proc.stderr
    if as_json:
        doc = json.loads(proc.stdout)
        assert [f["file"] for f in doc["files"]] == [str(good1), str(bad), str(good2)]
        assert doc["files"][1]["error"].startswith(expected_error)
        assert doc["files"][2]["root"]["children"][0]["name"] == "Top"
    else:
        assert f"file: {good1}" in proc.stdout and f"file: {good2}" in proc.stdout
        assert "'Leaf' [Mesh]" in proc.stdout


def test_corrupted_file_is_reported(tmp_path):
    bad = tmp_path / "bad.fbx"
    bad.write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 64)
    proc = _run(bad)
    assert proc.returncode == 1
    assert "ufbx_load_file failed: " in proc.stderr
    assert proc.stdout.startswith("ufbx ")


def test_topology_counts_of_a_broken_mesh(tmp_path):
    # Three triangles on edge 0-1, a collinear (zero-area) triangle and an unused vertex.
    positions = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1),
                 (5, 0, 0), (6, 0, 0), (7, 0, 0), (9, 9, 9)]
    faces = [[0, 1, 2], [1, 0, 3], [0, 1, 4], [5, 6, 7]]
    path = write_fbx_ascii(tmp_path / "broken.fbx",
                           SceneSpec(nodes=[NodeSpec("Broken", mesh=MeshSpec("Broken", positions, faces))]))
    topo = inspect_file(str(path))["root"]["children"][0]["mesh"]["topology"]
    assert topo == {"edges": 10, "boundary_edges": 9, "non_manifold_edges": 1, "wire_edges": 0,
                    "non_manifold_vertices": 2, "loose_vertices": 1, "zero_area_faces": 1}
    proc = _run(path)
    assert ("topology: 10 edges (9 boundary, 1 non-manifold, 0 wire), 2 non-manifold vertices, "
            "1 loose vertices, 1 zero-area faces") in [line.strip() for line in proc.stdout.splitlines()]


@pytest.mark.parametrize("as_json", [False, True])
def test_a_file_name_that_is_not_utf8_is_one_line(tmp_path, as_json):
    good = scenes.write_quad_tri(tmp_path)
    bad = os.fsencode(tmp_path) + b"/bad\xff.fbx"
    with open(bad, "wb") as out:
        out.write(good.read_bytes())
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(REPO_ROOT / "src")) if p)
    proc = subprocess.run([sys.executable, "-m", "brennolex", "inspect", bad, os.fsencode(good),
                           *([b"--json"] if as_json else [])], capture_output=True, env=env, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.decode("utf-8", "replace").splitlines() == [
        f"{os.fsdecode(bad)}: the file name is not valid UTF-8".encode("utf-8", "backslashreplace").decode()]
    out = proc.stdout.decode()
    if as_json:
        doc = json.loads(out)
        assert doc["files"][0]["error"].endswith(": the file name is not valid UTF-8")
        assert doc["files"][1]["file"] == str(good)
    else:
        assert f"file: {good}" in out
