"""UV layout pictures: ``brennolex.render_uv_layout`` and ``brennolex uv``.

The fixture atlas has, in its first UV set, two quads that overlap each other,
one quad wound clockwise and one clean quad; its second set lays the same
faces out without overlap or flip. Each mesh gets a panel of its own; red
must cover exactly the overlapping faces, as the ``uv-overlap`` rule reports them.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _brennolex_native as native
import brennolex
from brennolex import render
from brennolex.cli import main
from brennolex.scenewriter import write_obj
from conftest import REPO_ROOT
from helpers.uv_scenes import (FLIPPED_FACE, OVERLAP_SET, PROP_RECT, assert_uv_fills, colour_mask, in_rects,
                               label_strip, panel, pixel_uv, write_uv_atlas)

SIZE = 200
# A patch inside each atlas face (first set) that no other face's outline crosses.
PROBES = [(0.12, 0.12, 0.23, 0.23), (0.42, 0.42, 0.53, 0.53), (0.62, 0.62, 0.88, 0.88), (0.12, 0.62, 0.38, 0.88)]


@pytest.fixture(scope="module")
def atlas_file(tmp_path_factory) -> Path:
    return write_uv_atlas(tmp_path_factory.mktemp("uv"))


@pytest.fixture(scope="module")
def no_uv_file(tmp_path_factory) -> Path:
    return write_obj(tmp_path_factory.mktemp("uv") / "plain.obj", [(0, 0, 0), (1, 0, 0), (1, 1, 0)], [[0, 1, 2]])


def test_one_panel_per_mesh(atlas_file):
    image = brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE)
    assert image.dtype == np.uint8
    atlas, prop = panel(image, 0, 2, SIZE), panel(image, 1, 2, SIZE)
    assert_uv_fills(atlas, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]])
    # The clean atlas face gets the light fill; the other mesh's face, on the spot
    # of an atlas face, is in a panel of its own and clean.
    u, v = pixel_uv(SIZE)
    assert colour_mask(atlas, render.UV_FACE_FILL)[in_rects(u, v, [OVERLAP_SET[3]], -2.0 / SIZE)].all()
    assert_uv_fills(prop, [], [])
    assert colour_mask(prop, render.UV_FACE_FILL)[in_rects(u, v, [PROP_RECT], -2.0 / SIZE)].all()
    # Each panel carries its mesh's name above it, in dark text.
    for k in range(2):
        assert (label_strip(image, k, 2, SIZE) < 128).all(axis=2).sum() > 20


@pytest.mark.parametrize("options, panels, red, blue", [
    ({"uv_set": "clean"}, 1, [], []),                                # only the atlas has it, laid out cleanly
    ({"node": "Prop"}, 1, [], []),                                   # one quad over the atlas's overlap
    ({"node": "Atlas"}, 1, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]]),
    ({"node": "Atlas", "uv_set": "overlap"}, 1, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]]),
    ({}, 2, OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]]),
])
def test_choice_of_node_and_uv_set(atlas_file, options, panels, red, blue):
    image = brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE, **options)
    assert_uv_fills(panel(image, 0, panels, SIZE), red, blue)


def test_red_faces_are_the_rule_findings(atlas_file):
    """The picture and the check report agree: the faces drawn red are the faces
    the uv-overlap finding lists, the blue ones those of uv-flipped."""
    from brennolex.check import CheckConfig, check_file

    result = check_file(atlas_file, CheckConfig())
    listed = {(f.rule, f.node, f.uv_set): f.elements["faces"] for f in result.findings
              if f.rule in ("uv-overlap", "uv-flipped")}
    assert listed == {("uv-overlap", "Atlas", "overlap"): [0, 1], ("uv-flipped", "Atlas", "overlap"): [2]}
    image = panel(brennolex.render_uv_layout(native.load(str(atlas_file)), size=SIZE, node="Atlas"), 0, 1, SIZE)
    u, v = pixel_uv(SIZE)
    drawn = {}
    for face, probe in enumerate(PROBES):
        for rule, colour in (("uv-overlap", render.UV_OVERLAP_FILL), ("uv-flipped", render.UV_FLIPPED_FILL)):
            if colour_mask(image, colour)[in_rects(u, v, [probe], 0.0)].all():
                drawn.setdefault(rule, []).append(face)
    assert drawn == {"uv-overlap": [0, 1], "uv-flipped": [2]}


@pytest.mark.parametrize("options, message", [
    ({"node": "Nope"}, "no node named 'Nope'"),
    ({"node": "Empty"}, "node 'Empty' has no mesh"),
    ({"uv_set": "nope"}, "no mesh has a UV set named 'nope' (UV sets: 'overlap', 'clean', 'map')"),
    ({"node": "Prop", "uv_set": "clean"}, "node 'Prop' has no UV set named 'clean' (UV sets: 'map')"),
])
def test_missing_node_or_uv_set(atlas_file, options, message):
    with pytest.raises(brennolex.check.uv_layout.NoUVLayoutError) as info:
        brennolex.render_uv_layout(native.load(str(atlas_file)), **options)
    assert str(info.value) == message


def test_no_uv_set_at_all(no_uv_file):
    with pytest.raises(brennolex.check.uv_layout.NoUVLayoutError, match="^no mesh has a UV set$"):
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
    columns, side, strip = render.uv_panel_grid(2, SIZE)
    with Image.open(tmp_path / "atlas_uv.png") as png:
        legend = render.draw_uv_legend(2 * SIZE)
        assert (png.format, png.mode, png.size) == ("PNG", "RGB", (2 * SIZE, SIZE + strip + legend.shape[0]))
        np.testing.assert_array_equal(np.asarray(png)[SIZE + strip:], legend)
        image = np.asarray(png)
    assert_uv_fills(panel(image, 0, 2, SIZE), OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]])

    code, err = _run(capsys, atlas_file, "--size", SIZE, "--uv-set", "clean", "-o", tmp_path / "clean.png")
    assert (code, err) == (0, "")
    with Image.open(tmp_path / "clean.png") as png:
        assert_uv_fills(panel(np.asarray(png), 0, 1, SIZE), [], [])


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


def test_command_file_name_of_undecodable_bytes(tmp_path):
    """Such a name cannot reach the loader; it fails like a missing file (in a
    child process, whose stderr writes the stray byte as an escape)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(REPO_ROOT / "src"),
                                                                       os.environ.get("PYTHONPATH")]))}
    proc = subprocess.run([sys.executable, "-m", "brennolex", "uv", str(tmp_path / "bad\udcff.fbx")],
                          capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"{tmp_path}/bad\\udcff.fbx: cannot load: ") and proc.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def test_command_without_pillow(atlas_file, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "PIL", None)      # as if Pillow were not installed
    code, err = _run(capsys, atlas_file)
    assert code == 2
    assert err == "brennolex uv: writing PNG files needs Pillow: pip install 'brennolex[render]'\n"
    assert list(tmp_path.iterdir()) == []


def test_command_reads_the_files_configuration(tmp_path, monkeypatch, capsys):
    """`brennolex uv` judges faces under the configuration `brennolex check` of the file would use:
    a broken one is a usage error, and nothing is written."""
    atlas = write_uv_atlas(tmp_path)
    (tmp_path / "brennolex.toml").write_text('[check]\nmax_sides = "four"\n')
    monkeypatch.chdir(tmp_path)
    code, err = _run(capsys, atlas)
    assert code == 2
    assert err.startswith("brennolex uv: error: ") and "max_sides" in err and len(err.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["atlas.fbx", "brennolex.toml"]
