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


def test_view_covers_the_uv_bounds_with_the_unit_square_outlined():
    """UVs out of [0, 1]: the view grows to hold them (here u, v in [0, 1.8]),
    and the unit square's border is drawn where it falls."""
    far = rect_uvs(1.2, 1.2, 1.8, 1.8)
    image = brennolex.draw_uv_layout([layout([far], overlap=[True])], size=SIZE)
    assert render.uv_view([layout([far])]) == (0.0, 0.0, 1.8)
    scale = SPAN / 1.8
    red = colour_mask(image, (255, 0, 0))
    centres = np.arange(SIZE) + 0.5
    cols = (centres >= MARGIN + 1.2 * scale) & (centres < MARGIN + 1.8 * scale)
    rows = (centres >= SIZE - MARGIN - 1.8 * scale) & (centres < SIZE - MARGIN - 1.2 * scale)
    np.testing.assert_array_equal(red, rows[:, None] & cols[None, :] & ~colour_mask(image, render.UV_OUTLINE))
    border = colour_mask(image, render.UV_BORDER)
    # u = 0 and v = 0 at pixels 8 and 192 as for the unit square alone; u = 1 at x = 110.2, v = 1 at y = 89.8
    assert border[192, 8:110].all() and border[90:192, 8].all()
    assert border[89, 10:108].all() and border[91:190, 110].all()
    assert not border[:89].any() and not border[:, 111:].any()


@pytest.mark.parametrize("uvs, view", [
    ([(-0.5, 0.25), (0.5, 0.25), (0.5, 0.75)], (-0.5, -0.25, 1.5)),   # wider than high: centred on v
    ([(0.2, 0.2), (0.4, 0.2), (0.4, 0.4)], (0.0, 0.0, 1.0)),         # inside: the unit square
    ([(np.nan, 5.0), (0.5, 0.5), (np.inf, 0.0)], (0.0, 0.0, 1.0)),   # non-finite corners don't count
    ([(0.0, 0.0), (1e308, 0.0), (-1e308, 1.0)], (0.0, 0.0, 1.0)),    # a span past the largest float
])
def test_uv_view(uvs, view):
    assert render.uv_view([UVLayout(np.array(uvs, float), np.array([0, 3]))]) == view


@pytest.mark.parametrize("lo, side, lines", [
    (0.0, 1.0, [k / 10 for k in range(11)]),
    (-0.5, 1.5, [-0.4, -0.2, 0.0, 0.2, 0.4, 0.6, 0.8, 1.0]),
    (0.0, 40.0, [0.0, 5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 35.0, 40.0]),
])
def test_grid_lines_are_round_and_few(lo, side, lines):
    assert render._grid_lines(lo, side).tolist() == lines


def test_stacked_faces_are_hatched_under_red_and_over_blue():
    """Stacked faces: their green tint hatched in a deeper green; a stacked face that
    is flipped keeps its blue under the hatch, and one that overlaps is plain red."""
    plain, flipped, overlapping = (rect_uvs(0.1, 0.1, 0.4, 0.4), rect_uvs(0.5, 0.1, 0.9, 0.4, clockwise=True),
                                   rect_uvs(0.1, 0.6, 0.4, 0.9))
    image = brennolex.draw_uv_layout([UVLayout(
        np.array(plain + flipped + overlapping, float), np.array([0, 4, 8, 12]),
        overlap=np.array([False, False, True]), flipped=np.array([False, True, False]),
        stacked=np.array([True, True, True]))], size=SIZE)
    outline = colour_mask(image, render.UV_OUTLINE)
    hatch = colour_mask(image, render.UV_STACKED_HATCH)
    ys, xs = np.indices((SIZE, SIZE))
    on_lines = (xs + ys) % render.UV_STACKED_HATCH_PERIOD == 0
    for rect, under in ((plain, render.UV_STACKED_FILL), (flipped, render.UV_FLIPPED_FILL)):
        face = inside(rect) & ~outline
        np.testing.assert_array_equal(hatch & face, on_lines & face)
        np.testing.assert_array_equal(colour_mask(image, under) & face, ~on_lines & face)
    red = inside(overlapping) & ~outline
    assert colour_mask(image, (255, 0, 0))[red].all() and not hatch[red].any()
    for colour in (render.UV_STACKED_FILL, render.UV_STACKED_HATCH):
        assert colour != (255, 0, 0)


@pytest.mark.parametrize("count, size, grid", [
    (1, 512, (1, 512, 28)),
    (2, 200, (2, 200, 16)),
    (5, 256, (3, 256, 21)),
    (60, 512, (8, 512, 28)),
    (400, 512, (20, 409, 28)),     # panels shrink to keep the grid within 8192 pixels
    (20000, 512, (142, 57, 12)),
])
def test_panel_grid(count, size, grid):
    assert render.uv_panel_grid(count, size) == grid


def test_panels_carry_their_labels():
    image = render.draw_uv_panels([("Body", [layout([A], overlap=[True])]), ("Head", [layout([B])]),
                                   ("", [])], size=64)
    columns, side, strip = render.uv_panel_grid(3, 64)
    legend = render.draw_uv_legend(2 * side)
    assert image.shape == (2 * (side + strip) + legend.shape[0], 2 * side, 3)
    np.testing.assert_array_equal(image[2 * (side + strip):], legend)   # the legend below the grid
    assert (image[side + strip:2 * (side + strip), side:] == 255).all()   # the fourth cell stays empty
    dark = (image < 100).all(axis=2)
    assert dark[:strip, :side].any() and dark[:strip, side:].any()   # two labels written
    assert not dark[side + strip:side + 2 * strip, :side].any()       # an empty label
    assert (colour_mask(image[strip:strip + side, :side], (255, 0, 0))).any()
    assert not (colour_mask(image[strip:strip + side, side:], (255, 0, 0))).any()


# A legend swatch is 12 pixels square with a one-pixel outline: 100 pixels inside.
@pytest.mark.parametrize("width, rows", [(1024, 1), (512, 2), (200, 4), (16, 4)])
def test_the_legend_shows_each_colour_with_its_words(width, rows):
    legend = render.draw_uv_legend(width)
    assert legend.shape == (rows * 18 + 4, width, 3)
    if width < 20:
        return   # too narrow for more than the swatches' edges
    assert colour_mask(legend, render.UV_OVERLAP_FILL).sum() == 100
    assert colour_mask(legend, render.UV_FLIPPED_FILL).sum() == 100
    hatch, tint = colour_mask(legend, render.UV_STACKED_HATCH).sum(), colour_mask(legend, render.UV_STACKED_FILL).sum()
    assert hatch > 0 and tint > 0 and hatch + tint == 100
    assert colour_mask(legend, render.UV_BORDER).sum() == 44        # the unit square's outline
    # words beside every swatch: dark text pixels right of each of the four
    dark = (legend < 100).all(axis=2) & ~colour_mask(legend, render.UV_OUTLINE)
    for colour in (render.UV_OVERLAP_FILL, render.UV_FLIPPED_FILL, render.UV_STACKED_FILL, render.UV_BORDER):
        ys, xs = np.nonzero(colour_mask(legend, colour))
        assert dark[ys.min():ys.max() + 1, xs.max() + 2:xs.max() + 60].sum() > 20
