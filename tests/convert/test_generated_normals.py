"""Normals of a mesh whose file has none: hard edges unless the file's
smoothing says otherwise, as ufbx's generation makes them."""

from __future__ import annotations

import numpy as np
import pytest
from helpers.gltf_files import accessor_array, load_glb

from brennolex.convert import convert
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

# A roof: two quads meeting at a right angle along the ridge x = 0, y = 1.
ROOF = [(-1, 0, 0), (-1, 0, 1), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0)]
ROOF_FACES = [[0, 1, 2, 3], [3, 2, 4, 5]]
H = np.float32(np.sqrt(0.5))
LEFT, RIGHT, UP = (-H, H, 0), (H, H, 0), (0, 1, 0)
# (position, normal) of every vertex of the output.
FLAT = sorted([(ROOF[i], LEFT) for i in ROOF_FACES[0]] + [(ROOF[i], RIGHT) for i in ROOF_FACES[1]])
SMOOTH = sorted([(ROOF[0], LEFT), (ROOF[1], LEFT), (ROOF[2], UP), (ROOF[3], UP), (ROOF[4], RIGHT), (ROOF[5], RIGHT)])


def _obj(path, smoothing: list[str | None]):
    lines = [f"v {x} {y} {z}" for x, y, z in ROOF]
    for face, s in zip(ROOF_FACES, smoothing, strict=True):
        if s is not None:
            lines.append(f"s {s}")
        lines.append("f " + " ".join(str(i + 1) for i in face))
    path.write_text("\n".join(lines) + "\n")
    return path


def _vertices(path):
    gltf, blob = load_glb(path)
    (prim,) = [p for m in gltf.meshes for p in m.primitives]
    pos = accessor_array(gltf, blob, prim.attributes.POSITION)
    nrm = accessor_array(gltf, blob, prim.attributes.NORMAL)
    return sorted(zip(map(tuple, pos.tolist()), map(tuple, nrm.tolist()), strict=True))


def _assert_vertices(got, expected):
    assert len(got) == len(expected)
    for (p, n), (ep, en) in zip(got, expected, strict=True):
        assert p == pytest.approx(ep, abs=1e-6)
        assert n == pytest.approx(en, abs=1e-6)


@pytest.mark.parametrize(
    ("smoothing", "expected"),
    [
        ([None, None], FLAT),     # no smoothing information: every edge hard
        (["off", "off"], FLAT),   # smoothing groups given, none smooth
        (["1", "1"], SMOOTH),     # one smoothing group: the ridge is shared
        (["1", "off"], SMOOTH),   # an edge is smooth when either face is
    ],
)
def test_obj_without_normals(smoothing, expected, tmp_path):
    out = tmp_path / "roof.glb"
    convert(_obj(tmp_path / "roof.obj", smoothing), out)
    _assert_vertices(_vertices(out), expected)


def test_fbx_without_normals_or_smoothing_has_face_normals(tmp_path):
    mesh = MeshSpec("Roof", positions=ROOF, faces=ROOF_FACES)
    src = write_fbx_ascii(tmp_path / "roof.fbx", SceneSpec(nodes=[NodeSpec("Roof", mesh=mesh)],
                                                                             unit_scale_factor=100.0))
    out = tmp_path / "roof.glb"
    convert(src, out)
    _assert_vertices(_vertices(out), FLAT)


# The roof with a face of no area along its left eave: from corner 0 through
# a new midpoint to corner 3, all on one line.
MIDPOINT = (-0.5, 0.5, 0)
SLIVER = [0, 6, 3]


def _sliver_obj(path, normals: bool):
    lines = [f"v {x} {y} {z}" for x, y, z in [*ROOF, MIDPOINT]]
    faces = [*ROOF_FACES, SLIVER]
    if normals:   # the file's own normals: the quads' right ones, zero for the sliver
        lines += [f"vn {-H} {H} 0", f"vn {H} {H} 0", "vn 0 0 0"]
        lines += ["f " + " ".join(f"{i + 1}//{k + 1}" for i in face) for k, face in enumerate(faces)]
    else:
        lines += ["f " + " ".join(str(i + 1) for i in face) for face in faces]
    path.write_text("\n".join(lines) + "\n")
    return path


# The sliver's corners take the normals of the faces around their vertex:
# corner 0 lies on the left quad, corner 3 on both quads (their mean points
# up), and the midpoint on no other face (+Y).
SLIVER_NORMALS = {ROOF[0]: LEFT, MIDPOINT: UP, ROOF[3]: UP}


@pytest.mark.parametrize("normals", [False, True], ids=["generated", "from the file"])
def test_a_face_without_area_gets_unit_normals_from_its_neighbours_in_gltf(tmp_path, normals):
    out = tmp_path / "roof.glb"
    convert(_sliver_obj(tmp_path / "roof.obj", normals), out)
    got = _vertices(out)
    expected = sorted(FLAT + [(p, n) for p, n in SLIVER_NORMALS.items() if (p, n) not in FLAT])
    _assert_vertices(got, expected)


@pytest.mark.parametrize("normals", [False, True], ids=["generated", "from the file"])
def test_a_face_without_area_gets_unit_normals_from_its_neighbours_in_usd(tmp_path, normals):
    from helpers.usd_files import corner_values, mesh_prims
    from pxr import Usd

    out = tmp_path / "roof.usda"
    convert(_sliver_obj(tmp_path / "roof.obj", normals), out)
    stage = Usd.Stage.Open(str(out))
    (prim,) = mesh_prims(stage)
    got = corner_values(prim, "normals")
    expected = [LEFT] * 4 + [RIGHT] * 4 + [SLIVER_NORMALS[ROOF[i] if i < len(ROOF) else MIDPOINT] for i in SLIVER]
    assert np.asarray(got) == pytest.approx(np.asarray(expected, np.float64), abs=1e-6)
