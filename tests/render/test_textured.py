"""Textured faces: the kernel's sampling (bilinear, repeat wrap, v up) and
shading, its bad inputs, and the painted box's texture in `render`,
`uv --texture` and the check's thumbnail."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_kernels as k
from brennolex import render
from brennolex._sample import PAINT_CELLS, painted_box_picture, sample_library_path

IDENTITY = np.eye(3, 4)
TOWARDS_VIEWER = (0.0, 0.0, -1.0)
# A 2 x 2 texture, rows from the top: red green / blue white.
TEX = np.array([[[200, 0, 0], [0, 200, 0]], [[0, 0, 200], [200, 200, 200]]], dtype=np.uint8)


def square(w, h):
    """One quad over the whole w x h image, corners from the bottom left, counter-clockwise in UV terms."""
    return np.array([[0, h, 0], [w, h, 0], [w, 0, 0], [0, 0, 0]], dtype=float), np.array([0, 4])


def textured(uvs, texture=TEX, w=2, h=2, ambient=1.0, light=TOWARDS_VIEWER, points=None, offsets=None,
             fallback=(1, 2, 3)):
    image, depth = np.full((h, w, 3), 255, np.uint8), np.full((h, w), np.inf)
    if points is None:
        points, offsets = square(w, h)
    k.draw_textured_faces(image, depth, points, IDENTITY, None, offsets, np.asarray(uvs, dtype=float), texture,
                          fallback, light, ambient)
    return image


UNIT = [(0, 0), (1, 0), (1, 1), (0, 1)]


@pytest.mark.parametrize("shift, expected", [
    ((0, 0), TEX),                          # pixel centres on texel centres
    ((1, -1), TEX),                         # repeated beyond [0, 1)
    ((-3, 5), TEX),
    ((0.5, 0), TEX[:, ::-1]),               # half a texture across: the columns swap (wrapping round)
    ((0, 0.5), TEX[::-1]),
])
def test_texels_land_where_the_uvs_say(shift, expected):
    uvs = [(u + shift[0], v + shift[1]) for u, v in UNIT]
    assert np.array_equal(textured(uvs), expected)


def test_bilinear_between_texel_centres():
    # One pixel whose centre samples the middle of the texture: the mean of its four texels.
    assert textured(UNIT, w=1, h=1).tolist() == [[[100, 100, 100]]]
    # Half a texel in from the left edge of a row, wrapped: half of each column.
    row = textured([(0.25, 0.75), (0.25, 0.75), (0.25, 0.75), (0.25, 0.75)], w=1, h=1)
    assert row.tolist() == [[[200, 0, 0]]]


@pytest.mark.parametrize("light, ambient", [((0.3, -0.5, -0.8), 0.45), ((0.0, 0.0, -1.0), 0.0), ((1, 0, 0), 0.2)])
@pytest.mark.parametrize("shape", ["triangle", "quad", "ngon"])
def test_uniform_texture_shades_as_the_flat_faces(shape, light, ambient):
    points = {"triangle": [[2, 3, 0], [29, 5, 4], [12, 28, 9]],
              "quad": [[2, 3, 0], [29, 5, 4], [27, 26, 1], [4, 28, 9]],
              "ngon": [[16 + 13 * np.cos(a), 16 + 13 * np.sin(a), 3 * np.cos(2 * a)]
                       for a in np.linspace(0, 2 * np.pi, 7)[:-1]]}[shape]
    points = np.asarray(points, dtype=float)
    offsets = np.array([0, len(points)])
    white = np.full((3, 5, 3), 250, np.uint8)
    uvs = np.random.default_rng(1).random((len(points), 2)) * 4 - 2
    got = textured(uvs, white, 32, 32, ambient, light, points, offsets)
    flat, depth = np.full((32, 32, 3), 255, np.uint8), np.full((32, 32), np.inf)
    k.draw_shaded_faces(flat, depth, points, IDENTITY, None, offsets, np.array([[250, 250, 250]], np.uint8), None,
                        light, ambient)
    got[(flat == 255).all(axis=2)] = 255
    assert np.array_equal(got, flat) and (flat != 255).any()


def test_uvs_that_are_not_finite_take_the_fallback_colour():
    assert textured([(np.nan, 0), (1, 0), (1, 1), (0, 1)], w=1, h=1).tolist() == [[[1, 2, 3]]]
    assert textured([(np.inf, 0)] * 4, w=1, h=1).tolist() == [[[1, 2, 3]]]


@pytest.mark.parametrize("change, error", [
    (dict(texture=np.zeros((2, 2, 2), np.uint8)), "texture must have shape"),
    (dict(texture=np.zeros((0, 2, 3), np.uint8)), "texture must have shape"),
    (dict(uvs=np.zeros((3, 2))), "uvs must have one row per corner"),
    (dict(fallback=(0, 0, 256)), "color components"),
    (dict(ambient=1.5), "ambient"),
])
def test_bad_arguments_raise_and_leave_the_image(change, error):
    image, depth = np.full((2, 2, 3), 7, np.uint8), np.full((2, 2), np.inf)
    points, offsets = square(2, 2)
    args = dict(uvs=np.array(UNIT, float), texture=TEX, fallback=(0, 0, 0), ambient=1.0)
    args.update(change)
    with pytest.raises(ValueError, match=error):
        k.draw_textured_faces(image, depth, points, IDENTITY, None, offsets, args["uvs"], args["texture"],
                              args["fallback"], TOWARDS_VIEWER, args["ambient"])
    assert (image == 7).all()


# ---------------------------------------------------------------------------
# the painted box


def _box_scene():
    import _brennolex_native as native

    return native.load(str(sample_library_path() / "painted_box.obj"))


def _face_colours(picture: np.ndarray, shade: np.ndarray) -> set[tuple[int, int, int]]:
    """The painted cells seen on the picture: pixels where the white render is
    lit, divided by their shade, matched to the nearest cell colour within 3."""
    seen = set()
    lit = (shade < 250).any(axis=2) & (shade > 0).all(axis=2) & ~(shade == 255).all(axis=2)
    for y, x in zip(*np.nonzero(lit)):
        colour = picture[y, x] / (shade[y, x] / 255.0)
        for cell in PAINT_CELLS:
            if np.abs(colour - cell).max() <= 3:
                seen.add(cell)
    return seen


def test_render_samples_the_painted_box_texture():
    from brennolex.textures import SceneTextures

    scene = _box_scene()
    images = SceneTextures(str(sample_library_path() / "painted_box.obj")).base_colour_images(scene)
    ((element_id, slots),) = images.items()
    assert np.array_equal(slots[0][0], painted_box_picture()) and slots[0][1] == ""
    picture = render.render_scene(scene, size=96, textures=images)
    white = render.render_scene(scene, size=96, textures={element_id: {0: (np.full((4, 4, 3), 255, np.uint8), "")}})
    # Three faces seen from the default view, each showing its own cell.
    assert len(_face_colours(picture, white)) == 3
    flat = render.render_scene(scene, size=96)
    assert not np.array_equal(picture, flat)


def test_uv_layout_draws_the_texture_under_the_faces():
    from brennolex._sample import BOX_FACES, BOX_POSITIONS, atlas_uvs

    uvs = np.array(atlas_uvs(BOX_POSITIONS, BOX_FACES, 3, 2))
    offsets = np.arange(0, 4 * len(BOX_FACES) + 1, 4)
    size = 200
    picture = render.draw_uv_layout([render.UVLayout(uvs, offsets)], size=size, texture=painted_box_picture())
    margin = round(size * 0.04)
    scale = size - 2 * margin
    for i, cell in enumerate(PAINT_CELLS):
        u, v = (i % 3 + 0.5) / 3, (i // 3 + 0.5) / 2
        x, y = int(margin + u * scale), int(size - margin - v * scale)
        assert tuple(picture[y, x]) == cell


def test_uv_command_texture_option(tmp_path):
    import subprocess
    import sys

    from PIL import Image

    box = sample_library_path() / "painted_box.obj"
    for flag, name in (("--texture", "with.png"), (None, "without.png")):
        args = [sys.executable, "-m", "brennolex", "uv", str(box), "-o", str(tmp_path / name)]
        proc = subprocess.run(args + ([flag] if flag else []), capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
    with Image.open(tmp_path / "with.png") as im:
        colours = {tuple(c) for c in np.asarray(im.convert("RGB")).reshape(-1, 3).tolist()}
    with Image.open(tmp_path / "without.png") as im:
        plain = {tuple(c) for c in np.asarray(im.convert("RGB")).reshape(-1, 3).tolist()}
    assert set(PAINT_CELLS) <= colours and not set(PAINT_CELLS) & plain
