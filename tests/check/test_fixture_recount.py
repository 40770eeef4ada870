"""A check of the shared real and fuzzed files: every error-level finding is
one that an independent recount (tests/helpers/recount.py) agrees with,
element for element, and the recount finds no error the check misses."""

from __future__ import annotations

import pytest

import _brennolex_native as native
from brennolex.check import CheckConfig, check_paths
from brennolex.check.rules import RULES
from brennolex.scene_walk import walk_nodes
from conftest import FUZZ_FILES, SCENE_FILES
from helpers import recount

# The recount is of the geometry: a texture the fixtures name and do not ship is no concern of it.
ALL = CheckConfig(max_elements=10**9, ignore=("missing-texture",))


def _mesh_nodes(path):
    try:
        scene = native.load(str(path))
    except (RuntimeError, OSError, ValueError, MemoryError):
        return None
    return scene, [n for n in walk_nodes(scene.root) if n.mesh is not None]


def _recounted_errors(path):
    """(rule, node id, elements) of the errors the recount finds, or None when the file does not load."""
    loaded = _mesh_nodes(path)
    if loaded is None:
        return None
    _, nodes = loaded
    found = set()
    for n in nodes:
        m = n.mesh
        bad = recount.non_finite_vertices(m.positions())
        if bad:
            found.add(("non-finite-position", n.element_id, repr({"vertices": bad})))
        edges = recount.non_manifold_edges(m.vertex_indices(), m.face_offsets())
        if edges:
            found.add(("non-manifold-edge", n.element_id, repr({"edges": edges})))
    return found


@pytest.mark.skipif(not SCENE_FILES, reason="shared fixtures not present")
def test_error_findings_on_real_and_fuzzed_files_agree_with_a_recount():
    assert {r.id for r in RULES.values() if r.severity == "error"} == {
        "load-error", "crash", "resource-limit", "non-finite-position", "non-manifold-edge", "missing-texture"}
    run = check_paths(SCENE_FILES + FUZZ_FILES, ALL, jobs=2)
    checked = 0
    for result in run.files:
        errors = {(f.rule, f.node_id, repr(f.elements)) for f in result.findings if f.severity == "error"}
        assert not any(rule in ("crash", "resource-limit") for rule, _, _ in errors), result.path
        expected = _recounted_errors(result.path)
        if expected is None:
            assert result.status == "load-error", result.path
            assert [rule for rule, _, _ in errors] == ["load-error"]
            continue
        assert result.status == "ok", result.path
        assert errors == expected, result.path
        checked += 1
    assert checked > len(SCENE_FILES) // 2


@pytest.mark.skipif(not SCENE_FILES, reason="shared fixtures not present")
def test_open_boundaries_of_the_real_files_agree_with_a_recount():
    run = check_paths(SCENE_FILES, CheckConfig(select=("open-boundary",), max_elements=10**9), jobs=2)
    for result in run.files:
        loaded = _mesh_nodes(result.path)
        got = {f.node_id: f.elements["edges"] for f in result.findings}
        expected = {}
        for n in loaded[1]:
            edges = recount.open_edges(n.mesh.vertex_indices(), n.mesh.face_offsets())
            if edges:
                expected[n.element_id] = edges
        assert got == expected, result.path
