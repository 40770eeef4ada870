"""The built-in sample library: shipped as generated, and what `brennolex check` finds in it."""

from __future__ import annotations

import json
import subprocess
import sys

from brennolex._sample import write_sample_library
from brennolex.check import RULES
from conftest import REPO_ROOT
from helpers.check_cli import cli_env, run_check

SHIPPED = REPO_ROOT / "src" / "brennolex" / "data" / "sample"


def test_shipped_files_are_what_the_generator_writes(tmp_path):
    written = write_sample_library(tmp_path)
    assert sorted(p.name for p in SHIPPED.iterdir()) == sorted(p.name for p in written)
    for p in written:
        assert (SHIPPED / p.name).read_bytes() == p.read_bytes(), f"run scripts/make_sample.py ({p.name})"


def test_check_without_a_path_checks_the_sample_library():
    proc = run_check("--format", "json")
    assert proc.returncode == 1, proc.stderr
    doc = json.loads(proc.stdout)
    found = {(p["path"].rsplit("/", 1)[1], f["rule"], f["node"]) for p in doc["files"] for f in p["findings"]}
    assert found == {
        ("fin.fbx", "non-manifold-edge", "FinBox"), ("fin.fbx", "open-boundary", "FinBox"),
        ("floor.fbx", "open-boundary", "Floor"), ("floor.fbx", "uv-flipped", "Floor"),
        ("mask.fbx", "open-boundary", "Mask"), ("mask.fbx", "uv-overlap", "Mask"),
        ("mask.fbx", "uv-stacked-shells", "Mask"), ("mask.fbx", "uv-flipped", "Mask"),
        ("sample.fbx", "uv-stacked-shells", "Cube"), ("sample.fbx", "open-boundary", "QuadTri"),
        ("sample.fbx", "missing-uvs", "QuadTri"), ("sample.fbx", "missing-material", "QuadTri"),
    }
    assert [p["path"].rsplit("/", 3)[1:] for p in doc["files"]] == [
        ["data", "sample", name] for name in ("crate.fbx", "fin.fbx", "floor.fbx", "mask.fbx", "painted_box.obj",
                                              "rock.obj", "sample.fbx")]
    mask = {f["rule"]: f["elements"] for p in doc["files"] if p["path"].endswith("mask.fbx") for f in p["findings"]}
    # The two mirrored halves lie on each other; the strap lies across the top middle of both.
    assert mask["uv-stacked-shells"] == {"faces": [0, 1, 2, 3, 4, 5, 6, 7]}
    assert mask["uv-overlap"] == {"faces": [6, 7, 8]}
    assert mask["uv-flipped"] == {"faces": [1, 3, 5, 7]}


def test_rules_command_lists_the_registry():
    proc = subprocess.run([sys.executable, "-m", "brennolex", "rules"], capture_output=True, text=True,
                          env=cli_env(), timeout=60)
    assert proc.returncode == 0
    assert [line.split()[0] for line in proc.stdout.splitlines()] == list(RULES)
    columns = {line.split()[0]: line.split()[:3] for line in proc.stdout.splitlines()}
    assert columns["non-manifold-edge"] == ["non-manifold-edge", "error", "edges"]
    assert columns["resource-limit"] == ["resource-limit", "error", "-"]
