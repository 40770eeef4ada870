"""The built-in sample library: shipped as generated, and what `brennolex check` finds in it."""

from __future__ import annotations

import json
import subprocess
import sys

from brennolex._sample import write_sample_library
from brennolex.check import RULES, CheckConfig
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
    """A header row, then every rule in registry order with its default severity,
    element kind, thresholds (config key = default value) and description."""
    proc = subprocess.run([sys.executable, "-m", "brennolex", "rules"], capture_output=True, text=True,
                          env=cli_env(), timeout=60)
    assert proc.returncode == 0
    header, *lines = proc.stdout.splitlines()
    titles = ("rule", "severity", "elements", "thresholds (config key = default)", "description")
    starts = [header.index(t) for t in titles]
    assert starts == sorted(starts) and starts[0] == 0
    rows = [[line[a:b].strip() for a, b in zip(starts, [*starts[1:], None])] for line in lines]
    assert [row[0] for row in rows] == list(RULES)
    assert [(row[1], row[2], row[4]) for row in rows] == [
        (r.severity, r.elements or "-", r.description) for r in RULES.values()]
    thresholds = {row[0]: row[3] for row in rows}
    assert thresholds["non-manifold-edge"] == "-"
    assert thresholds["duplicate-vertices"] == "merge_distance = 1e-06"
    assert thresholds["ngon"] == "max_sides = 4"
    assert thresholds["polycount"] == "max_triangles = unset, max_triangles_file = unset"
    assert thresholds["texture-size"] == "texture_max_size = 4096, texture_power_of_two = False"
    # every threshold named is a configuration key
    assert {key for r in RULES.values() for key in r.config_keys} <= set(CheckConfig._fields)

