"""UV layout pictures: ``brennolex.render_uv_layout`` and ``brennolex uv``.

The fixture atlas has, in its first UV set, two quads that overlap each other,
one quad wound clockwise and one clean quad; its second set lays the same
faces out without overlap or flip. Red must cover exactly the overlapping
faces, as the ``uv-overlap`` rule reports them.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _brennolex_native as native
import brennolex
from brennolex import render
from brennolex.cli import main
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj


def _quad(u0, v0, u1, v1, clockwise=False):
    corners = [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]
    return corners[::-1] if clockwise else corners


# UV rectangles (u0, v0, u1, v1) of the atlas faces in each set.
OVERLAP_SET = [(0.1, 0.1, 0.4, 0.4), (0.25, 0.25, 0.55, 0.55), (0.6, 0.6, 0.9, 0.9), (0.1, 0.6, 0.4, 0.9)]
CLEAN_SET = [(0.1, 0.1, 0.4, 0.4), (0.6, 0.1, 0.9, 0.4), (0.6, 0.6, 0.9, 0.9), (0.1, 0.6, 0.4, 0.9)]
FLIPPED_FACE = 2
# A patch inside each atlas face (first set) that no other face's outline crosses.
PROBES = [(0.12, 0.12, 0.23, 0.23), (0.42, 0.42, 0.53, 0.53), (0.62, 0.62, 0.88, 0.88), (0.12, 0.62, 0.38, 0.88)]
PROP_RECT = (0.6, 0.1, 0.9, 0.4)       # on top of the atlas's face 1 in the clean set: another mesh, no overlap
SIZE = 200


def _atlas_mesh() -> MeshSpec:
    positions = [(2.0 * f + x, y, 0.0) for f in range(4) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]
    faces = [[4 * f + k for k in range(4)] for f in range(4)]
    overlap = [uv for f, r in enumerate(OVERLAP_SET) for uv in _quad(*r, clockwise=f == FLIPPED_FACE)]
    clean = [uv for r in CLEAN_SET for uv in _quad(*r)]
    return MeshSpec("Atlas", positions=positions, faces=faces, uv_sets={"overlap": overlap, "clean": clean})


@pytest.fixture(scope="module")
def atlas_file(tmp_path_factory) -> Path:
    prop = MeshSpec("Prop", positions=[(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], faces=[[0, 1, 2, 3]],
                    uv_sets={"map": _quad(*PROP_RECT)})
    scene = SceneSpec(nodes=[NodeSpec("Atlas", mesh=_atlas_mesh()), NodeSpec("Prop", mesh=prop),
                             NodeSpec("Empty", attribute="Null")])
    return write_fbx_ascii(tmp_path_factory.mktemp("uv") / "atlas.fbx", scene)


@pytest.fixture(scope="module")
def no_uv_file(tmp_path_factory) -> Path:
    return write_obj(tmp_path_factory.mktemp("uv") / "plain.obj", [(0, 0, 0), (1, 0, 0), (1, 1, 0)], [[0, 1, 2]])


def _pixel_uv(size: int) -> tuple[np.ndarray, np.ndarray]:
    """The (u, v) of every pixel centre, as the layout maps the unit square."""
    margin = round(size * render._UV_MARGIN)
    span = size - 2 * margin
    ys, xs = np.mgrid[0:size, 0:size] + 0.5
    return (xs - margin) / span, (size - margin - ys) / span


def _in_rects(u, v, rects, grow: float) -> np.ndarray:
    """Pixels within the rectangles grown by ``grow`` (in UV units; negative shrinks)."""
    inside = np.zeros(u.shape, dtype=bool)
    for u0, v0, u1, v1 in rects:
        inside |= (u > u0 - grow) & (u < u1 + grow) & (v > v0 - grow) & (v < v1 + grow)
    return inside


def _near_outlines(u, v, rects, d: float) -> np.ndarray:
    """Pixels within ``d`` (UV units) of a side of the rectangles."""
    near = np.zeros(u.shape, dtype=bool)
    for u0, v0, u1, v1 in rects:
        along_v = (v > v0 - d) & (v < v1 + d)
        along_u = (u > u0 - d) & (u < u1 + d)
        near |= along_v & ((np.abs(u - u0) < d) | (np.abs(u - u1) < d))
        near |= along_u & ((np.abs(v - v0) < d) | (np.abs(v - v1) < d))
    return near


def _colour_mask(image: np.ndarray, colour) -> np.ndarray:
    return np.all(image == np.array(colour, dtype=np.uint8), axis=2)


def _assert_fills(image, red_rects, blue_rects, outlines=(), size=SIZE):
    """Red exactly on ``red_rects`` and blue exactly on ``blue_rects``: none
    outside them, and everywhere inside them but on the face ``outlines``
    (two pixels of slack at every edge)."""
    u, v = _pixel_uv(size)
    slack = 2.0 / size
    on_outline = _near_outlines(u, v, list(outlines) + list(red_rects) + list(blue_rects), slack)
    for colour, rects in ((render.UV_OVERLAP_FILL, red_rects), (render.UV_FLIPPED_FILL, blue_rects)):
        mask = _colour_mask(image, colour)
        assert not (mask & ~_in_rects(u, v, rects, slack)).any(), f"{colour} outside its faces"
        assert mask[_in_rects(u, v, rects, 0.0) & ~on_outline].all(), f"{colour} missing inside its faces"
        if not rects:
            assert not mask.any()


def test_overlap_red_flipped_blue(atlas_file):
    image = brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE)
    assert image.shape == (SIZE, SIZE, 3) and image.dtype == np.uint8
    _assert_fills(image, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]])
    # The clean atlas face and the other mesh's face get the light fill.
    u, v = _pixel_uv(SIZE)
    light = _colour_mask(image, render.UV_FACE_FILL)
    assert light[_in_rects(u, v, [OVERLAP_SET[3], PROP_RECT], -2.0 / SIZE)].all()


@pytest.mark.parametrize("options, red, blue", [
    ({"uv_set": "clean"}, [], []),                                   # the atlas alone, laid out cleanly
    ({"node": "Prop"}, [], []),                                      # one quad over the atlas's overlap
    ({"node": "Atlas"}, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]]),
    ({"node": "Atlas", "uv_set": "overlap"}, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]]),
])
def test_choice_of_node_and_uv_set(atlas_file, options, red, blue):
    _assert_fills(brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE, **options), red, blue)


def test_red_faces_are_the_rule_findings(atlas_file):
    """The picture and the check report agree: the faces drawn red are the faces
    the uv-overlap finding lists, the blue ones those of uv-flipped."""
    from brennolex.check import CheckConfig, check_file

    result = check_file(atlas_file, CheckConfig())
    listed = {(f.rule, f.node, f.uv_set): f.elements["faces"] for f in result.findings
              if f.rule in ("uv-overlap", "uv-flipped")}
    assert listed == {("uv-overlap", "Atlas", "overlap"): [0, 1], ("uv-flipped", "Atlas", "overlap"): [2]}
    image = brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE, node="Atlas")
    u, v = _pixel_uv(SIZE)
    drawn = {}
    for face, probe in enumerate(PROBES):
        for rule, colour in (("uv-overlap", render.UV_OVERLAP_FILL), ("uv-flipped", render.UV_FLIPPED_FILL)):
            if _colour_mask(image, colour)[_in_rects(u, v, [probe], 0.0)].all():
                drawn.setdefault(rule, []).append(face)
    assert drawn == {"uv-overlap": [0, 1], "uv-flipped": [2]}


@pytest.mark.parametrize("options, message", [
    ({"node": "Nope"}, "no node named 'Nope'"),
    ({"node": "Empty"}, "node 'Empty' has no mesh"),
    ({"uv_set": "nope"}, "no mesh has a UV set named 'nope' (UV sets: 'overlap', 'clean', 'map')"),
    ({"node": "Prop", "uv_set": "clean"}, "node 'Prop' has no UV set named 'clean' (UV sets: 'map')"),
])
def test_missing_node_or_uv_set(atlas_file, options, message):
    with pytest.raises(brennolex.uv_layout.NoUVLayoutError) as info:
        brennolex.render_uv_layout(native.load(str(atlas_file)), **options)
    assert str(info.value) == message


def test_no_uv_set_at_all(no_uv_file):
    with pytest.raises(brennolex.uv_layout.NoUVLayoutError, match="^no mesh has a UV set$"):
        brennolex.render_uv_layout(native.load(str(no_uv_file)))


# --- the command ----------------------------------------------------------------


def _run(capsys, *args) -> tuple[int, str]:
    try:
        code = main(["uv", *map(str, args)])
    except SystemExit as exc:      # argparse's usage errors
        code = exc.code
    return code, capsys.readouterr().err


def test_command_writes_the_picture(atlas_file, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    code, err = _run(capsys, atlas_file, "--size", SIZE)
    assert (code, err) == (0, "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["atlas_uv.png"]
    with Image.open(tmp_path / "atlas_uv.png") as png:
        assert (png.format, png.mode, png.size) == ("PNG", "RGB", (SIZE, SIZE))
        image = np.asarray(png)
    _assert_fills(image, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]])

    code, err = _run(capsys, atlas_file, "--size", SIZE, "--uv-set", "clean", "-o", tmp_path / "clean.png")
    assert (code, err) == (0, "")
    with Image.open(tmp_path / "clean.png") as png:
        _assert_fills(np.asarray(png), [], [])


@pytest.mark.parametrize("args, code, message", [
    (["{atlas}", "--node", "Nope"], 1, "{atlas}: no node named 'Nope'\n"),
    (["{atlas}", "--uv-set", "nope"], 1,
     "{atlas}: no mesh has a UV set named 'nope' (UV sets: 'overlap', 'clean', 'map')\n"),
    (["{plain}"], 1, "{plain}: no mesh has a UV set\n"),
    (["{missing}"], 1, "{missing}: cannot load: "),
    (["{atlas}", "--size", "4"], 2, "--size: must lie between 16 and 8192, not 4"),
    (["{atlas}", "--size", "big"], 2, "--size: not a whole number: 'big'"),
    ([], 2, "the following arguments are required: FILE"),
])
def test_command_failures_write_nothing(atlas_file, no_uv_file, tmp_path, monkeypatch, capsys, args, code, message):
    names = {"atlas": atlas_file, "plain": no_uv_file, "missing": tmp_path / "missing.fbx"}
    out = tmp_path / "out"
    out.mkdir()
    monkeypatch.chdir(out)
    got_code, err = _run(capsys, *[a.format(**names) for a in args], "-o", out / "layout.png")
    assert got_code == code
    assert message.format(**names) in err
    lines = err.strip().splitlines()
    if code == 1:
        assert len(lines) == 1
    else:                                  # argparse: the usage, then one error line
        assert lines[0].startswith("usage: brennolex uv") and lines[-1].startswith("brennolex uv: error: ")
    assert list(out.iterdir()) == []


def test_command_without_pillow(atlas_file, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "PIL", None)      # as if Pillow were not installed
    code, err = _run(capsys, atlas_file)
    assert code == 2
    assert err == "brennolex uv: writing PNG files needs Pillow: pip install 'brennolex[render]'\n"
    assert list(tmp_path.iterdir()) == []
