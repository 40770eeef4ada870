"""Every rule on a small generated scene that has exactly its defect, with the
exact elements expected; clean scenes give no finding with every rule on."""

from __future__ import annotations

import math
import numpy as np
import pytest

from conftest import SCENE_FILES, SCENES_DIR
from helpers.texture_scenes import png, psd, textured_obj
from brennolex._sample import BOX_FACES, BOX_POSITIONS, atlas_uvs, crate_scene, rock_mesh
from brennolex.check import RULES, CheckConfig, check_file
from brennolex.check.facts import MeshFacts
from brennolex.check.rules import missing_material
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

QUAD = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
SQUARE_UV = [(0.1, 0.1), (0.4, 0.1), (0.4, 0.4), (0.1, 0.4)]


def fbx(name="Part", positions=QUAD, faces=([0, 1, 2, 3],), uvs=None, materials=("Mat",), node=None,
        unit_scale_factor=1.0, up=(1, 1), **mesh_extra):
    """A scene with one mesh node (UV set "UVMap" when ``uvs`` is given)."""
    faces = [list(f) for f in faces]
    if uvs is None:
        uvs = [(0.05 + 0.9 * p[0] / 3, 0.05 + 0.9 * p[1] / 3) for f in faces for p in (positions[v] for v in f)]
    uv_sets = {} if uvs is False else {"UVMap": uvs}
    mesh = MeshSpec(name, positions=positions, faces=faces, uv_sets=uv_sets, **mesh_extra)
    node_spec = NodeSpec(name, mesh=mesh, materials=list(materials), **(node or {}))
    return lambda path: write_fbx_ascii(path.with_suffix(".fbx"),
                                        SceneSpec(nodes=[node_spec], unit_scale_factor=unit_scale_factor, up=up))


WIRE_OBJ = ("o Wire\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 2 0\nv 3 3 3\nv 4 4 4\nv 9 9 9\nusemtl M\n"
            "f 1 2 3\nl 3 4\nl 4 5 6\np 6\n")


def obj_text(text):
    def write(path):
        p = path.with_suffix(".obj")
        p.write_text(text)
        return p
    return write


def textured(maps, images=(), **mesh):
    """An OBJ scene whose material has the given map statements, with the
    named images (name, (width, height)) beside it."""
    def write(path):
        for name, size in images:
            (psd if name.endswith(".psd") else png)(path.parent / name, *size)
        return textured_obj(path.parent, maps, stem=path.name, **mesh)
    return write


BOWTIE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (-1, 0, 0), (-1, -1, 0)]
TWO_QUADS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)]
TWO_TRIS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
QUADS_3 = TWO_QUADS + [(3, 0, 0), (3, 1, 0), (4, 0, 0), (4, 1, 0)]
QUADS_3_FACES = [[0, 1, 2, 3], [1, 4, 5, 2], [4, 6, 7, 5], [6, 8, 9, 7]]
SHIFTED_UV = [(0.25, 0.1), (0.55, 0.1), (0.55, 0.4), (0.25, 0.4)]   # over half of SQUARE_UV
MIRRORED_UV = [(0.4, 0.1), (0.1, 0.1), (0.1, 0.4), (0.4, 0.4)]     # SQUARE_UV, winding the other way
NEAR_UV = [(u + 3e-4, v) for u, v in SQUARE_UV]                      # SQUARE_UV moved by 3e-4
FAR_UV = [(0.6, 0.6), (0.9, 0.6), (0.9, 0.9), (0.6, 0.9)]
# The second triangle's corner on the shared diagonal lies one bit inside the first triangle.
NOISE_UV = [(0.1, 0.1), (0.4, 0.1), (0.1, 0.4), (math.nextafter(0.4, 0.0), 0.1), (0.4, 0.4), (0.1, 0.4)]
EDGE_UV = [(-3.3e-7, 0.1), (0.4, 0.1), (0.4, 0.4), (0.1, 0.4),
           (0.5, 0.1), (1.00000024, 0.1), (1.00000024, 0.4), (0.5, 0.4)]
OCTAGON = [(math.cos(k * math.pi / 4), math.sin(k * math.pi / 4), 0.0) for k in range(8)]
PRISM = OCTAGON + [(x, y, 1.0) for x, y, _ in OCTAGON]
PRISM_FACES = ([list(range(7, -1, -1)), [8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15, 15]]
               + [[k, (k + 1) % 8, (k + 1) % 8 + 8, k + 8] for k in range(8)])
TETRA = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
# A closed tetrahedron whose every face at vertex 0 repeats it, as [7997, 2481, 4179, 7997] does.
TETRA_FACES = [[0, 2, 1, 0], [0, 1, 3, 0], [1, 2, 3], [0, 3, 2, 0]]

# (rule, scene writer, config keys, expected [(node, uv_set, count, elements)])
CASES = [
    ("non-finite-position",
     obj_text("o Bad\nv 0 0 0\nv 1 0 0\nv nan 1 0\nv 0 inf 0\nusemtl M\nf 1 2 3\nf 1 2 4\n"), {},
     [("Bad", None, 2, {"vertices": [2, 3]})]),
    ("non-manifold-edge",
     fbx(positions=[(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)], faces=[[0, 1, 2], [1, 0, 3], [0, 1, 4]]),
     {}, [("Part", None, 1, {"edges": [[0, 1]]})]),
    ("degenerate-face",
     fbx(positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (2, 0, 0), (3, 0, 0)], faces=[[0, 1, 2], [0, 1, 1], [0, 3, 4]]),
     {}, [("Part", None, 2, {"faces": [1, 2]})]),
    ("non-manifold-vertex", fbx(positions=BOWTIE, faces=[[0, 1, 2], [0, 3, 4]]), {},
     [("Part", None, 1, {"vertices": [0]})]),
    # A side from a vertex to itself is no edge: it makes no open or non-manifold edge and splits no fan.
    ("non-manifold-edge", fbx(positions=TETRA, faces=TETRA_FACES), {}, []),
    ("non-manifold-vertex", fbx(positions=TETRA, faces=TETRA_FACES), {}, []),
    ("open-boundary", fbx(positions=TETRA, faces=TETRA_FACES), {}, []),
    ("non-manifold-edge", fbx(positions=PRISM, faces=PRISM_FACES), {}, []),
    ("non-manifold-vertex", fbx(positions=PRISM, faces=PRISM_FACES), {}, []),
    ("open-boundary", fbx(positions=PRISM, faces=PRISM_FACES), {}, []),
    ("open-boundary", fbx(positions=PRISM[8:], faces=[[0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7]]), {},
     [("Part", None, 8, {"edges": [[0, 1], [0, 7], [1, 2], [2, 3], [3, 4], [4, 5], [5, 6], [6, 7]]})]),
    ("open-boundary", fbx(positions=QUAD[:3], faces=[[0, 1, 2, 0]]), {},
     [("Part", None, 3, {"edges": [[0, 1], [0, 2], [1, 2]]})]),
    ("degenerate-face", fbx(positions=TETRA, faces=TETRA_FACES), {}, []),
    # A face with fewer than three distinct vertices is a degenerate face, and nothing else.
    ("non-manifold-edge", fbx(positions=QUAD[:3], faces=[[0, 1, 2], [0, 1, 1], [1, 2, 1, 2]]), {}, []),
    ("open-boundary", fbx(positions=QUAD[:3], faces=[[0, 1, 2], [0, 1, 1], [1, 2, 1, 2]]), {},
     [("Part", None, 3, {"edges": [[0, 1], [0, 2], [1, 2]]})]),
    ("degenerate-face", fbx(positions=QUAD[:3], faces=[[0, 1, 2], [0, 1, 1], [1, 2, 1, 2]]), {},
     [("Part", None, 2, {"faces": [1, 2]})]),
    ("inconsistent-winding", fbx(positions=QUAD[:3], faces=[[0, 1, 2], [0, 1, 1], [1, 2, 1, 2]]), {}, []),
    ("non-manifold-vertex", fbx(positions=QUAD[:3], faces=[[0, 1, 2], [0, 1, 1], [1, 2, 1, 2]]), {}, []),
    ("inconsistent-winding", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 2, 5, 4]]), {},
     [("Part", None, 1, {"edges": [[1, 2]]})]),
    ("open-boundary", fbx(positions=QUAD[:3], faces=[[0, 1, 2]]), {},
     [("Part", None, 3, {"edges": [[0, 1], [0, 2], [1, 2]]})]),
    ("loose-geometry", fbx(positions=QUAD + [(5, 5, 5)]), {}, [("Part", None, 1, {"vertices": [4]})]),
    # OBJ points and lines are loose geometry, never faces.
    ("loose-geometry", obj_text(WIRE_OBJ), {},
     [("Wire", None, 1, {"vertices": [6]}), ("Wire", None, 1, {"vertices": [5]}),
      ("Wire", None, 4, {"vertices": [2, 3, 4, 5]})]),  # 3 lines on 4 vertices
    ("degenerate-face", obj_text(WIRE_OBJ), {}, []),
    ("open-boundary", obj_text(WIRE_OBJ), {}, [("Wire", None, 3, {"edges": [[0, 1], [0, 2], [1, 2]]})]),
    ("empty-mesh", obj_text("o Dots\nv 0 0 0\nv 1 0 0\np 1 2\n"), {}, [("Dots", None, 1, {})]),
    ("loose-geometry", obj_text("o Dots\nv 0 0 0\nv 1 0 0\np 1 2\n"), {}, [("Dots", None, 2, {"vertices": [0, 1]})]),
    # Loose vertices are counted and listed up to max_elements; every other
    # vertex rule sees the used vertices only, named by their own numbers.
    ("loose-geometry", fbx(positions=[(5, 5, 5)] * 3 + QUAD + [(6, 6, 6)] * 2, faces=[[3, 4, 5, 6]]),
     {"max_elements": 2}, [("Part", None, 5, {"vertices": [0, 1]})]),
    ("duplicate-vertices", fbx(positions=[(1, 0, 0)] + QUAD + [(0, 0, 0)], faces=[[1, 2, 3, 4]]), {}, []),
    ("non-manifold-vertex", fbx(positions=[(9, 9, 9)] + BOWTIE, faces=[[1, 2, 3], [1, 4, 5]]), {},
     [("Part", None, 1, {"vertices": [1]})]),
    ("non-manifold-edge",
     fbx(positions=[(9, 9, 9), (0, 0, 0), (8, 8, 8), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)],
         faces=[[1, 3, 4], [3, 1, 5], [1, 3, 6]]),
     {}, [("Part", None, 1, {"edges": [[1, 3]]})]),
    ("duplicate-vertices",
     fbx(positions=QUAD + [(1, 0, 5e-7), (1, 0, 3e-6)], faces=[[0, 1, 2, 3], [4, 5, 2]]), {},
     [("Part", None, 1, {"vertices": [4]})]),
    ("duplicate-vertices",
     fbx(positions=QUAD + [(1, 0, 5e-7), (1, 0, 3e-6)], faces=[[0, 1, 2, 3], [4, 5, 2]]),
     {"merge_distance": 1e-5}, [("Part", None, 2, {"vertices": [4, 5]})]),
    ("ngon", fbx(positions=QUAD + [(0.5, 1.5, 0), (2, 0, 0)], faces=[[0, 1, 2, 4, 3], [1, 5, 2]]), {},
     [("Part", None, 1, {"faces": [0]})]),
    ("ngon", fbx(positions=QUAD + [(0.5, 1.5, 0), (2, 0, 0)], faces=[[0, 1, 2, 4, 3], [1, 5, 2]]),
     {"max_sides": 5}, []),
    ("empty-mesh", fbx(positions=QUAD, faces=[], uvs=False), {}, [("Part", None, 1, {})]),
    ("missing-uvs", fbx(uvs=False), {}, [("Part", None, 1, {})]),
    ("uv-overlap", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]], uvs=SQUARE_UV + SHIFTED_UV), {},
     [("Part", "UVMap", 2, {"faces": [0, 1]})]),
    # Two shells that share an edge in UV space but for one last bit: an overlap of 1e-17, noise.
    ("uv-overlap", fbx(positions=TWO_TRIS, faces=[[0, 1, 2], [1, 3, 2]], uvs=NOISE_UV), {}, []),
    ("uv-overlap", fbx(positions=TWO_TRIS, faces=[[0, 1, 2], [1, 3, 2]], uvs=NOISE_UV), {"uv_overlap_min_area": 0.0},
     [("Part", "UVMap", 2, {"faces": [0, 1]})]),
    # Shells stacked exactly (the same, and mirrored) are no overlap; a third shell across them is.
    ("uv-overlap", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + MIRRORED_UV + FAR_UV), {}, []),
    ("uv-overlap", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + MIRRORED_UV + SHIFTED_UV), {},
     [("Part", "UVMap", 4, {"faces": [0, 1, 2, 3]})]),
    ("uv-overlap", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + NEAR_UV + FAR_UV), {},
     [("Part", "UVMap", 3, {"faces": [0, 1, 2]})]),
    ("uv-overlap", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + NEAR_UV + FAR_UV),
     {"uv_stack_tolerance": 1e-3}, []),
    ("uv-stacked-shells", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + MIRRORED_UV + SHIFTED_UV),
     {}, [("Part", "UVMap", 3, {"faces": [0, 1, 2]})]),
    ("uv-stacked-shells", fbx(positions=QUADS_3, faces=QUADS_3_FACES, uvs=SQUARE_UV * 2 + NEAR_UV + FAR_UV),
     {}, [("Part", "UVMap", 2, {"faces": [0, 1]})]),
    ("uv-stacked-shells", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
                              uvs=SQUARE_UV + [(0.4, 0.1), (0.7, 0.1), (0.7, 0.4), (0.4, 0.4)]), {}, []),
    ("uv-overlap",  # shared UV edge and corner only: touching is fine
     fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
         uvs=SQUARE_UV + [(0.4, 0.1), (0.7, 0.1), (0.7, 0.4), (0.4, 0.4)]), {}, []),
    ("uv-flipped", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
                       uvs=SQUARE_UV + [(0.5, 0.1), (0.5, 0.4), (0.8, 0.4), (0.8, 0.1)]), {},
     [("Part", "UVMap", 1, {"faces": [1]})]),
    ("uv-zero-area", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
                         uvs=SQUARE_UV + [(0.6, 0.6)] * 4), {},
     [("Part", "UVMap", 1, {"faces": [1]})]),
    ("uv-out-of-range", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
                            uvs=SQUARE_UV + [(0.5, 0.1), (1.5, 0.1), (1.5, 0.4), (0.5, 0.4)]), {},
     [("Part", "UVMap", 1, {"faces": [1]})]),
    ("uv-out-of-range", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]], uvs=EDGE_UV), {}, []),
    ("uv-out-of-range", fbx(positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]], uvs=EDGE_UV),
     {"uv_range_tolerance": 0.0}, [("Part", "UVMap", 2, {"faces": [0, 1]})]),
    ("missing-material", fbx(materials=()), {}, [("Part", None, 1, {})]),
    ("negative-scale", fbx(node={"scaling": (-1.0, 1.0, 1.0)}), {}, [("Part", None, 1, {})]),
    ("unit-mismatch", fbx(), {"expect_unit_meters": 1.0}, [(None, None, 1, {})]),
    ("unit-mismatch", fbx(unit_scale_factor=100.0), {"expect_unit_meters": 1.0}, []),
    ("unit-mismatch", obj_text(WIRE_OBJ), {"expect_unit_meters": 1.0}, []),
    ("axis-mismatch", obj_text(WIRE_OBJ), {"expect_up_axis": "+Z"}, []),
    ("undeclared-unit-axes", obj_text(WIRE_OBJ), {"expect_unit_meters": 1.0, "expect_up_axis": "+Z"},
     [(None, None, 1, {})]),
    ("undeclared-unit-axes", obj_text(WIRE_OBJ), {}, []),
    ("undeclared-unit-axes", fbx(), {"expect_unit_meters": 1.0, "expect_up_axis": "+Z"}, []),
    ("axis-mismatch", fbx(), {"expect_up_axis": "+Z"}, [(None, None, 1, {})]),
    ("axis-mismatch", fbx(up=(2, 1)), {"expect_up_axis": "+Z"}, []),
    ("size-out-of-range", fbx(node={"scaling": (1000.0, 1000.0, 1000.0)}), {"size_range_meters": [0.01, 5.0]},
     [("Part", None, 1, {})]),
    ("size-out-of-range", fbx(node={"scaling": (100.0, 100.0, 100.0)}), {"size_range_meters": [0.01, 5.0]}, []),
    ("polycount", fbx(positions=QUAD + [(2, 0, 0)], faces=[[0, 1, 2, 3], [1, 4, 2]]), {"max_triangles": 2},
     [("Part", None, 1, {})]),
    ("polycount", fbx(positions=QUAD + [(2, 0, 0)], faces=[[0, 1, 2, 3], [1, 4, 2]]), {"max_triangles": 3}, []),
    ("polycount", fbx(positions=QUAD + [(2, 0, 0)], faces=[[0, 1, 2, 3], [1, 4, 2]]), {"max_triangles_file": 2},
     [(None, None, 1, {})]),
    ("material-budget", fbx(materials=("A", "B", "C")), {"max_materials_mesh": 2}, [("Part", None, 1, {})]),
    ("material-budget", fbx(materials=("A", "B", "C")), {"max_materials_file": 3}, []),
    ("missing-texture", textured("map_Kd gone.png\n"), {}, [(None, None, 1, {})]),
    ("texture-path", textured("map_Kd C:\\tex\\t.png\n", [("t.png", ((4, 4),))]), {}, [(None, None, 1, {})]),
    ("texture-format", textured("map_Kd t.psd\n", [("t.psd", (4, 4))]), {}, [(None, None, 1, {})]),
    ("texture-size", textured("map_Kd t.png\n", [("t.png", ((1000, 1000),))]), {"texture_power_of_two": True},
     [(None, None, 1, {})]),
    ("texel-density", textured("map_Kd t.png\n", [("t.png", ((64, 64),))]), {"texel_density_min": 65.0},
     [("Part", None, 1, {})]),
    ("uv-padding", textured("", positions=TWO_QUADS, faces=[[0, 1, 2, 3], [1, 4, 5, 2]],
                            uvs=SQUARE_UV + [(0.402, 0.1), (0.7, 0.1), (0.7, 0.4), (0.402, 0.4)]), {},
     [("Part", "", 2, {"faces": [0, 1]})]),
    ("naming", fbx(name="Box"), {"node_name_pattern": "SM_[A-Za-z]+"}, [("Box", None, 1, {})]),
    ("naming", fbx(name="SM_Box"), {"node_name_pattern": "SM_[A-Za-z]+"}, []),
    ("load-error", lambda p: (p.with_suffix(".fbx").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 64),
                              p.with_suffix(".fbx"))[1], {}, [(None, None, 1, {})]),
]


@pytest.mark.parametrize("rule,write,keys,expected", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_rule_finds_exactly_its_elements(tmp_path, rule, write, keys, expected):
    path = write(tmp_path / "scene")
    config = CheckConfig(select=(rule,), **{k: tuple(v) if isinstance(v, list) else v for k, v in keys.items()})
    result = check_file(path, config)
    got = [(f.node, f.uv_set, f.count, f.elements) for f in result.findings]
    assert got == expected
    assert all(f.rule == rule and f.severity == RULES[rule].severity for f in result.findings)
    assert result.status == ("load-error" if rule == "load-error" else "ok")


def test_every_rule_has_a_case():
    # The runner's own: crash and resource-limit have tests of their own (worker faults, memory bombs).
    assert {c[0] for c in CASES} | {"crash", "resource-limit"} == set(RULES)


_BOX = fbx(positions=BOX_POSITIONS, faces=BOX_FACES, uvs=atlas_uvs(BOX_POSITIONS, BOX_FACES, 3, 2))


@pytest.mark.parametrize("write", [
    lambda d: write_fbx_ascii(d / "crate.fbx", crate_scene()),
    lambda d: write_obj(d / "rock.obj", *rock_mesh()[:2], name="Rock", corner_uvs=rock_mesh()[2], material="Stone"),
    lambda d: _BOX(d / "box"),
], ids=["crate", "rock", "box"])
def test_clean_scenes_have_no_findings(tmp_path, write):
    config = CheckConfig(max_triangles=100, node_name_pattern=r"[A-Za-z]+", size_range_meters=(0.0, 1000.0))
    result = check_file(write(tmp_path), config)
    assert result.status == "ok" and result.findings == []


def test_max_elements_cuts_the_list_but_not_the_count(tmp_path):
    positions = [(x, y, 0) for y in range(3) for x in range(4)]
    faces = [[y * 4 + x, y * 4 + x + 1, y * 4 + x + 5, y * 4 + x + 4] for y in range(2) for x in range(3)]
    path = fbx(positions=positions, faces=faces)(tmp_path / "grid")
    f, = check_file(path, CheckConfig(select=("open-boundary",), max_elements=3)).findings
    assert f.count == 10 and f.elements == {"edges": [[0, 1], [0, 4], [1, 2]]}
    f, = check_file(path, CheckConfig(select=("open-boundary",), max_elements=0)).findings
    assert f.count == 10 and f.elements == {"edges": []}


def test_uv_rules_run_on_every_set_and_name_it(tmp_path):
    good = [(0.1, 0.1), (0.4, 0.1), (0.4, 0.4), (0.1, 0.4)]
    bad = [(0.1, 0.1), (0.1, 0.4), (0.4, 0.4), (0.4, 0.1)]
    mesh = MeshSpec("Q", positions=QUAD, faces=[[0, 1, 2, 3]], uv_sets={"A": good, "B": bad, "C": bad})
    path = write_fbx_ascii(tmp_path / "sets.fbx", SceneSpec(nodes=[NodeSpec("Q", mesh=mesh, materials=["M"])]))
    findings = check_file(path, CheckConfig(select=("uv-flipped",))).findings
    assert [(f.uv_set, f.elements) for f in findings] == [("B", {"faces": [0]}), ("C", {"faces": [0]})]
    assert "'B'" in findings[0].message
    obj = tmp_path / "unnamed.obj"
    obj.write_text("o Q\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 0 1\nvt 1 0\nusemtl M\nf 1/1 2/2 3/3\n")
    f, = check_file(obj, CheckConfig(select=("uv-flipped",))).findings
    assert f.uv_set == "" and f.to_json()["uv_set"] == ""


class _Node:
    """The few node facts the material rule reads."""

    def __init__(self, face_material, num_materials):
        self.mesh = MeshFacts(np.zeros((4, 3)), [0, 1, 2, 0, 2, 3, 0, 1, 3], [0, 3, 6, 9],
                              face_material=np.array(face_material))
        self.num_materials = num_materials


@pytest.mark.parametrize("slots,count,expected", [
    ([0, 1, 0], 2, []),
    ([0, 2, 3], 2, [(2, [1, 2])]),
    ([2, 2, 2], 2, [(1, None)]),
])
def test_faces_on_an_empty_material_slot(slots, count, expected):
    hits = missing_material(_Node(slots, count), CheckConfig())
    assert [(len(h.elements) if h.elements is not None else 1,
             None if h.elements is None else h.elements.tolist()) for h in hits] == expected


def test_degenerate_area_is_relative_to_the_bounds():
    # A sliver triangle: area 5e-7 in a mesh 1000 units across.
    pos = np.array([(0, 0, 0), (1, 0, 0), (0, 1e-6, 0), (1000, 0, 0), (1000, 1, 0), (999, 1, 0)], float)
    facts = MeshFacts(pos, [0, 1, 2, 3, 4, 5], [0, 3, 6])
    diag2 = facts.bounds_diagonal ** 2
    assert math.isclose(diag2, 1000 ** 2 + 1, rel_tol=1e-12)
    assert facts.degenerate_faces(1e-14).tolist() == [False, False]
    assert facts.degenerate_faces(1e-12).tolist() == [True, False]


@pytest.mark.skipif(not SCENE_FILES, reason="shared fixtures not present")
@pytest.mark.parametrize("name, keys, expected", [
    ("blender_279_bone_radius_7400_binary.fbx", {"node_name_pattern": "SM_.*"}, []),  # no mesh nodes
    ("blender_279_bone_radius_7400_binary.fbx", {"bone_name_pattern": r"Bone(\.\d+)?"},
     ["bone name 'Bone.003_end' does not match 'Bone(\\\\.\\\\d+)?'"]),
    ("blender_279_bone_radius_7400_binary.fbx", {"other_name_pattern": "GRP_.*"},
     ["node name 'Armature' does not match 'GRP_.*'"]),
    ("maya_camera_light_axes_y_up_7700_ascii.fbx", {"node_name_pattern": "SM_.*"}, []),
    ("maya_camera_light_axes_y_up_7700_ascii.fbx", {"camera_name_pattern": "CAM_.*", "light_name_pattern": "L_.*"},
     ["camera name 'forwardCamera' does not match 'CAM_.*'", "light name 'forwardLight' does not match 'L_.*'"]),
    ("maya_cube_7400_binary.fbx", {"node_name_pattern": "SM_.*"}, ["node name 'pCube1' does not match 'SM_.*'"]),
])
def test_naming_checks_each_kind_of_node_against_its_own_pattern(name, keys, expected):
    result = check_file(SCENES_DIR / name, CheckConfig(select=("naming",), **keys))
    assert [f.message for f in result.findings] == expected
