"""draw_uv_layout: the unit square, v up, and the overlap / flipped fills exactly where the masks say."""

from __future__ import annotations

import numpy as np
import pytest

import brennolex
from brennolex import render
from brennolex.render import UVLayout

SIZE = 200
# The unit square maps to pixels 8..192 (4% margin), 184 pixels per unit, v up.
MARGIN, SPAN = 8, 184


def rect_uvs(u0, v0, u1, v1, clockwise=False):
    corners = [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]
    return corners[::-1] if clockwise else corners


def layout(rects, overlap=None, flipped=None) -> UVLayout:
    uvs = np.array([c for r in rects for c in r], dtype=float)
    offsets = np.arange(0, 4 * len(rects) + 1, 4, dtype=np.uint32)
    return UVLayout(uvs, offsets, None if overlap is None else np.array(overlap, bool),
                    None if flipped is None else np.array(flipped, bool))


def inside(rect) -> np.ndarray:
    """Pixels whose centre lies in the rectangle (left and top edges in, right and bottom out)."""
    (u0, v0), (u1, v1) = rect[0], rect[2]
    u0, u1 = min(u0, u1), max(u0, u1)
    v0, v1 = min(v0, v1), max(v0, v1)
    x0, x1 = MARGIN + u0 * SPAN, MARGIN + u1 * SPAN
    y0, y1 = SIZE - MARGIN - v1 * SPAN, SIZE - MARGIN - v0 * SPAN
    centres = np.arange(SIZE) + 0.5
    cols = (centres >= x0) & (centres < x1)
    rows = (centres >= y0) & (centres < y1)
    return rows[:, None] & cols[None, :]


def colour_mask(image, colour) -> np.ndarray:
    return (image == np.array(colour, np.uint8)).all(axis=2)


A = rect_uvs(0.1, 0.1, 0.5, 0.5)
B = rect_uvs(0.3, 0.3, 0.7, 0.7)
CLEAN = rect_uvs(0.75, 0.1, 0.95, 0.3)
FLIPPED = rect_uvs(0.75, 0.6, 0.95, 0.9, clockwise=True)


def test_fills_follow_the_masks_exactly():
    image = brennolex.draw_uv_layout([layout([A, B, CLEAN, FLIPPED], overlap=[True, True, False, False],
                                             flipped=[False, False, False, True])], size=SIZE)
    assert image.shape == (SIZE, SIZE, 3) and image.dtype == np.uint8
    outline = colour_mask(image, render.UV_OUTLINE)
    red = colour_mask(image, (255, 0, 0))
    np.testing.assert_array_equal(red, (inside(A) | inside(B)) & ~outline)
    np.testing.assert_array_equal(colour_mask(image, render.UV_FLIPPED_FILL), inside(FLIPPED) & ~outline)
    np.testing.assert_array_equal(colour_mask(image, render.UV_FACE_FILL), inside(CLEAN) & ~outline)
    # outlines only run along face edges: every outline pixel touches a face's boundary band
    faces = inside(A) | inside(B) | inside(CLEAN) | inside(FLIPPED)
    grown = np.zeros_like(faces)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            grown |= np.roll(np.roll(faces, dy, 0), dx, 1)
    assert outline.any() and not (outline & ~grown).any()


@pytest.mark.parametrize("overlap", [None, [False, False, False, False]])
def test_clean_layout_has_no_red(overlap):
    image = brennolex.draw_uv_layout([layout([A, B, CLEAN, FLIPPED], overlap=overlap)], size=SIZE)
    assert not colour_mask(image, (255, 0, 0)).any()
    # without a flipped mask nothing is blue either: all four faces take the light fill
    np.testing.assert_array_equal(colour_mask(image, render.UV_FACE_FILL),
                                  (inside(A) | inside(B) | inside(CLEAN) | inside(FLIPPED))
                                  & ~colour_mask(image, render.UV_OUTLINE))


def test_red_stays_on_top_across_meshes():
    """An overlap face of the first mesh under a clean face of the second is still red."""
    image = brennolex.draw_uv_layout([layout([A], overlap=[True]), layout([B], overlap=[False])], size=SIZE)
    red = colour_mask(image, (255, 0, 0))
    np.testing.assert_array_equal(red, inside(A) & ~colour_mask(image, render.UV_OUTLINE))


def test_grid_border_and_v_up():
    image = brennolex.draw_uv_layout([layout([rect_uvs(0.02, 0.82, 0.18, 0.98)])], size=SIZE)
    grid = colour_mask(image, render.UV_GRID)
    border = colour_mask(image, render.UV_BORDER)
    # border: the unit square's outline, at x = 8 and x = 192 (pixel 192 is the last one of [8, 192])
    assert border[8, 8:192].all() and border[8:192, 8].all()
    # grid lines every 0.1: 18.4 pixels apart, e.g. u = 0.5 at x = 100
    assert grid[150:190, 100].all()
    # v up: a face near v = 1 lands at the top of the picture
    fill = colour_mask(image, render.UV_FACE_FILL)
    rows = np.nonzero(fill.any(axis=1))[0]
    assert rows.min() >= 8 and rows.max() < 45
    # nothing but these colours and white
    used = {tuple(int(c) for c in px) for px in np.unique(image.reshape(-1, 3), axis=0)}
    assert used <= {(255, 255, 255), render.UV_GRID, render.UV_BORDER, render.UV_OUTLINE, render.UV_FACE_FILL}
    # no colour of the picture is pure red but the overlap fill
    for colour in (render.UV_GRID, render.UV_BORDER, render.UV_OUTLINE, render.UV_FACE_FILL,
                   render.UV_FLIPPED_FILL, render.BACKGROUND):
        assert colour != (255, 0, 0)


def test_empty_layouts_draw_the_square_only():
    image = brennolex.draw_uv_layout([UVLayout(np.zeros((0, 2)), np.array([0]))], size=64)
    assert colour_mask(image, render.UV_BORDER).any()
    assert not colour_mask(image, render.UV_OUTLINE).any()
    assert (brennolex.draw_uv_layout([], size=64) == image).all()


def test_scene_uvs_feed_the_layout(tmp_path):
    """Per-corner UVs and face offsets straight from a loaded mesh."""
    import _brennolex_native as native
    from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

    uv = [(0.1, 0.1), (0.5, 0.1), (0.5, 0.5), (0.1, 0.5)]
    mesh = MeshSpec("Q", positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], faces=[[0, 1, 2, 3]],
                    uv_sets={"UVMap": uv})
    path = write_fbx_ascii(tmp_path / "q.fbx", SceneSpec(nodes=[NodeSpec("Q", mesh=mesh)]))
    m = native.load(str(path)).root.children[0].mesh
    image = brennolex.draw_uv_layout([UVLayout(m.corner_uvs(0), m.face_offsets(), overlap=np.array([True]))],
                                     size=SIZE)
    red = colour_mask(image, (255, 0, 0))
    np.testing.assert_array_equal(red, inside(uv) & ~colour_mask(image, render.UV_OUTLINE))


@pytest.mark.parametrize("make, error", [
    (lambda: layout([A], overlap=[True, False]), ValueError),          # mask of the wrong length
    (lambda: UVLayout(np.array(A, float), np.array([0, 4]), flipped=np.array([1])), ValueError),  # not bool
    (lambda: UVLayout(np.zeros((4, 3)), np.array([0, 4])), ValueError),  # uvs not (N, 2)
    (lambda: UVLayout(np.zeros((4, 2)), np.array([0.0, 4.0])), ValueError),  # float offsets
    (lambda: UVLayout(np.zeros((4, 2)), np.array([0, 5])), ValueError),  # offsets past the corners
    (lambda: UVLayout(np.zeros((4, 2)), np.array([], dtype=int)), ValueError),
])
def test_bad_layouts_raise(make, error):
    with pytest.raises(error):
        brennolex.draw_uv_layout([make()], size=64)


@pytest.mark.parametrize("size", [15, 8193])
def test_bad_size_raises(size):
    with pytest.raises(ValueError):
        brennolex.draw_uv_layout([], size=size)


def test_non_finite_uvs_skip_their_face():
    uvs = np.array(A + [(np.nan, 0.5), (0.9, 0.5), (0.9, 0.9), (0.7, 0.9)], dtype=float)
    image = brennolex.draw_uv_layout([UVLayout(uvs, np.array([0, 4, 8]), overlap=np.array([True, True]))],
                                     size=SIZE)
    np.testing.assert_array_equal(colour_mask(image, (255, 0, 0)),
                                  inside(A) & ~colour_mask(image, render.UV_OUTLINE))
