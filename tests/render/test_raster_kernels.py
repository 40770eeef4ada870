"""The rasterizer kernels: exact coverage rules, depth, shading, and every bad input."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_kernels as k

IDENTITY = np.eye(3, 4)
GREY = np.array([[200, 200, 200]], dtype=np.uint8)
TOWARDS_VIEWER = (0.0, 0.0, -1.0)


def frame(w=32, h=32):
    return np.full((h, w, 3), 255, np.uint8), np.full((h, w), np.inf)


def shaded(points, offsets, vertex_indices=None, w=32, h=32, palette=GREY, face_palette=None,
           light=TOWARDS_VIEWER, ambient=0.5, transform=IDENTITY):
    image, depth = frame(w, h)
    k.draw_shaded_faces(image, depth, np.asarray(points, float), transform, vertex_indices,
                        np.asarray(offsets), palette, face_palette, light, ambient)
    return image, depth


def covered(image):
    return (image != 255).any(axis=2)


def half_open_rect(x0, y0, x1, y1, w=32, h=32):
    c = np.arange(max(w, h)) + 0.5
    cols, rows = (c[:w] >= x0) & (c[:w] < x1), (c[:h] >= y0) & (c[:h] < y1)
    return rows[:, None] & cols[None, :]


def jittered_grid(n, x0, y0, x1, y1, seed):
    """A grid of n x n quads over [x0, x1] x [y0, y1] whose inner corners are moved at random
    (on a 1/256-pixel grid, some exactly on pixel centres); the outline stays the rectangle."""
    rng = np.random.default_rng(seed)
    xs, ys = np.linspace(x0, x1, n + 1), np.linspace(y0, y1, n + 1)
    gx, gy = np.meshgrid(xs, ys, indexing="xy")
    inner = (slice(1, -1), slice(1, -1))
    gx[inner] += rng.uniform(-0.3, 0.3, gx[inner].shape) * (x1 - x0) / n
    gy[inner] += rng.uniform(-0.3, 0.3, gy[inner].shape) * (y1 - y0) / n
    snap = rng.random(gx.shape) < 0.3
    gx[inner] = np.where(snap[inner], np.floor(gx[inner]) + 0.5, np.round(gx[inner] * 256) / 256)
    gy[inner] = np.where(snap[inner], np.floor(gy[inner]) + 0.5, np.round(gy[inner] * 256) / 256)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    i = np.arange(n)
    r, c = np.meshgrid(i, i, indexing="ij")
    v0 = (r * (n + 1) + c).ravel()
    quads = np.stack([v0, v0 + 1, v0 + n + 2, v0 + n + 1], axis=1)
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    return points, quads, tris


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("rect", [(2.0, 3.0, 29.0, 30.0), (1.5, 0.5, 30.5, 31.5), (-5.25, -3.75, 40.125, 36.5)])
def test_triangles_sharing_edges_cover_every_pixel_once(seed, rect):
    """Each triangle drawn alone: no pixel is covered by two of them, and together they cover
    exactly the pixel centres in the outline (top and left edges in, bottom and right out)."""
    points, _, tris = jittered_grid(4, *rect, seed=seed)
    total = np.zeros((32, 32), int)
    for tri in tris:
        image, _ = shaded(points, [0, 3], vertex_indices=tri.astype(np.int64))
        total += covered(image)
    assert total.max() == 1
    np.testing.assert_array_equal(total == 1, half_open_rect(*rect))


@pytest.mark.parametrize("seed", range(3))
def test_2d_fills_sharing_edges_cover_every_pixel_once(seed):
    rect = (1.5, 2.25, 30.0, 29.5)
    points, quads, _ = jittered_grid(5, *rect, seed=seed)
    total = np.zeros((32, 32), int)
    for quad in quads:
        image, _ = frame()
        k.fill_faces_2d(image, points[:, :2].copy(), quad.astype(np.uint32), np.array([0, 4]), (0, 0, 0))
        total += covered(image)
    assert total.max() == 1
    np.testing.assert_array_equal(total == 1, half_open_rect(*rect))


def test_fill_2d_even_odd_and_face_selection():
    # a square with a square hole, as one self-touching ring (outer, bridge, inner backwards)
    ring = [(4, 4), (28, 4), (28, 28), (4, 28), (4, 4), (12, 12), (12, 20), (20, 20), (20, 12), (12, 12)]
    image, _ = frame()
    k.fill_faces_2d(image, np.array(ring, float), None, np.array([0, len(ring)]), (0, 0, 0))
    np.testing.assert_array_equal(covered(image), half_open_rect(4, 4, 28, 28) & ~half_open_rect(12, 12, 20, 20))
    # `faces` picks which faces to fill and in what order: the later one wins
    squares = np.array([(2, 2), (20, 2), (20, 20), (2, 20), (10, 10), (30, 10), (30, 30), (10, 30)], float)
    for order, top in (([0, 1], (0, 0, 255)), ([1, 0], (255, 0, 0))):
        image, _ = frame()
        for face in order:
            k.fill_faces_2d(image, squares, None, np.array([0, 4, 8]), [(255, 0, 0), (0, 0, 255)][face],
                            np.array([face]))
        assert tuple(image[15, 15]) == top
    image, _ = frame()
    k.fill_faces_2d(image, squares, None, np.array([0, 4, 8]), (0, 0, 0), np.array([], dtype=np.int64))
    assert not covered(image).any()


def test_nearer_face_wins_in_either_order():
    near = [(2, 2, 1.0), (20, 2, 1.0), (20, 20, 1.0), (2, 20, 1.0)]
    far = [(10, 10, 5.0), (30, 10, 5.0), (30, 30, 5.0), (10, 30, 5.0)]
    palette = np.array([[250, 0, 0], [0, 0, 250]], np.uint8)
    pictures = []
    for order in ([0, 1], [1, 0]):
        pts = np.array([(near, far)[i] for i in order], float).reshape(-1, 3)
        image, depth = shaded(pts, [0, 4, 8], palette=palette, face_palette=np.array(order, np.uint32),
                              ambient=1.0)
        pictures.append(image)
        assert depth[15, 15] == 1.0 and depth[25, 25] == 5.0 and depth[0, 0] == np.inf
    np.testing.assert_array_equal(pictures[0], pictures[1])
    assert tuple(pictures[0][15, 15]) == (250, 0, 0) and tuple(pictures[0][25, 25]) == (0, 0, 250)


def test_depth_is_interpolated_across_the_triangle():
    # z = x: a plane sloping along x; pixel centre (i + 0.5) has depth i + 0.5
    pts = [(0, 0, 0), (32, 0, 32), (0, 32, 0), (32, 32, 32)]
    _, depth = shaded(pts, [0, 4], vertex_indices=np.array([0, 1, 3, 2]))
    np.testing.assert_allclose(depth, np.broadcast_to(np.arange(32) + 0.5, (32, 32)), rtol=0, atol=1e-12)


@pytest.mark.parametrize("light, ambient, base, expected", [
    ((0, 0, -1), 0.5, (200, 100, 50), (200, 100, 50)),       # light straight on: full colour
    ((0, 0, 1), 0.5, (200, 100, 50), (100, 50, 25)),         # light behind the picture: ambient only
    ((1, 0, 0), 0.5, (200, 100, 50), (100, 50, 25)),         # grazing: ambient only
    ((0, 3, -4), 0.25, (200, 100, 40), (170, 85, 34)),       # 0.25 + 0.75 * 0.8 = 0.85
    ((0, 0, -1), 0.0, (255, 255, 255), (255, 255, 255)),
])
def test_flat_shading(light, ambient, base, expected):
    # one square facing the viewer, wound either way
    for corners in ([0, 1, 2, 3], [3, 2, 1, 0]):
        pts = np.array([(4, 4, 1), (28, 4, 1), (28, 28, 1), (4, 28, 1)], float)[corners]
        image, _ = shaded(pts, [0, 4], palette=np.array([base], np.uint8), light=light, ambient=ambient)
        assert tuple(int(c) for c in image[16, 16]) == expected


def test_one_shade_per_face_for_ngons_and_concave_quads():
    # concave quad (reflex corner 3) and a concave hexagon: one colour each, exactly their outline
    dart = [(4, 4, 0), (28, 16, 0), (4, 28, 0), (12, 16, 0)]
    image, _ = shaded(dart, [0, 4], light=(0.3, -0.2, -1), ambient=0.3)
    assert len(np.unique(image.reshape(-1, 3), axis=0)) == 2
    assert not covered(image)[16, 6] and covered(image)[16, 20]
    ell = [(2, 2, 0), (14, 2, 0), (14, 20, 0), (30, 20, 0), (30, 30, 0), (2, 30, 0)]
    image, _ = shaded(ell, [0, 6])
    np.testing.assert_array_equal(covered(image), half_open_rect(2, 2, 14, 30) | half_open_rect(14, 20, 30, 30))


def test_transform_takes_points_into_pixels():
    unit = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    to_pixels = np.array([[20.0, 0, 0, 4], [0, 10.0, 0, 6], [0, 0, 1, 0]])
    image, _ = shaded(unit, [0, 4], transform=to_pixels)
    np.testing.assert_array_equal(covered(image), half_open_rect(4, 6, 24, 16))


def test_face_edges_are_single_pixel_lines():
    image, _ = frame()
    pts = np.array([(2.5, 3.5, 0), (9.5, 3.5, 0), (9.5, 12.5, 0)], float)
    k.draw_face_edges(image, None, pts, IDENTITY, None, np.array([0, 2]), (0, 0, 0))
    expected = np.zeros((32, 32), bool)
    expected[3, 2:10] = True
    np.testing.assert_array_equal(covered(image), expected)
    # a diagonal: one pixel per column; the same pixels from either end
    masks = []
    for a, b in ((0, 1), (1, 0)):
        image, _ = frame()
        seg = np.array([(1.2, 2.7, 0), (27.9, 19.3, 0)])[[a, b]]
        k.draw_face_edges(image, None, seg, IDENTITY, None, np.array([0, 2]), (0, 0, 0))
        masks.append(covered(image))
    np.testing.assert_array_equal(masks[0], masks[1])
    assert (masks[0].sum(axis=0)[1:28] == 1).all() and masks[0].sum() == 27


def test_face_edges_hide_behind_nearer_faces():
    image, depth = shaded([(0, 10, 1.0), (32, 10, 1.0), (32, 20, 1.0), (0, 20, 1.0)], [0, 4], ambient=1.0)
    line = np.array([(16.5, 0, 3.0), (16.5, 31.9, 3.0), (20.5, 0, 1.0), (20.5, 31.9, 1.0)])
    k.draw_face_edges(image, depth, line, IDENTITY, None, np.array([0, 2, 4]), (0, 0, 0), 0.5)
    black = (image == 0).all(axis=2)
    # the far line (depth 3) is hidden where the face (depth 1) is; the one on the face shows
    assert black[:10, 16].all() and not black[10:20, 16].any() and black[20:, 16].all()
    assert black[:, 20].all()
    assert (depth[10:20] == 1.0).all()  # lines leave the depth buffer alone


SQUARE = np.array([(4, 4, 0), (28, 4, 0), (28, 28, 0), (4, 28, 0)], float)


@pytest.mark.parametrize("bad", [
    (np.nan, 4, 0), (np.inf, 4, 0), (4, -np.inf, 0), (4, 4, np.nan),
    (1e300, 4, 0), (4, -2e6, 0), (4, 4, 1e300),
])
def test_unusable_points_skip_their_face_only(bad):
    pts = np.concatenate([SQUARE, [(2, 2, 0), bad, (2, 30, 0)]])
    image, _ = shaded(pts, [0, 4, 7])
    np.testing.assert_array_equal(covered(image), half_open_rect(4, 4, 28, 28))
    image, _ = frame()
    k.draw_face_edges(image, None, pts, IDENTITY, None, np.array([0, 4, 7]), (0, 0, 0))
    assert covered(image).any()
    image, _ = frame()
    k.fill_faces_2d(image, pts[:, :2].copy(), None, np.array([0, 4, 7]), (0, 0, 0))
    if np.isfinite(bad[0]) and np.isfinite(bad[1]) and abs(bad[0]) < 1e6 and abs(bad[1]) < 1e6:
        return
    np.testing.assert_array_equal(covered(image), half_open_rect(4, 4, 28, 28))


def test_huge_triangles_within_range_are_clipped_to_the_image():
    pts = [(-1e5, -1e5, 0), (1e5, -1e5, 0), (0, 1e5, 0)]
    image, _ = shaded(pts, [0, 3])
    assert covered(image).all()
    image, _ = frame()
    k.draw_face_edges(image, None, np.array([(-1e5, -3e4, 0), (1e5, 3e4, 0)]), IDENTITY, None, np.array([0, 2]),
                      (0, 0, 0))
    assert covered(image)[:, 0].sum() >= 1 and covered(image).sum() < 100


def _args(**change):
    image, depth = frame()
    base = dict(image=image, depth=depth, points=SQUARE.copy(), transform=IDENTITY.copy(), vertex_indices=None,
                face_offsets=np.array([0, 4]), palette=GREY, face_palette=None, light=(0, 0, -1), ambient=0.5)
    base.update(change)
    return base


def _call_shaded(**change):
    a = _args(**change)
    k.draw_shaded_faces(a["image"], a["depth"], a["points"], a["transform"], a["vertex_indices"],
                        a["face_offsets"], a["palette"], a["face_palette"], a["light"], a["ambient"])
    return a


def _call_edges(**change):
    a = _args(**change)
    k.draw_face_edges(a["image"], a["depth"], a["points"], a["transform"], a["vertex_indices"], a["face_offsets"],
                      change.get("color", (0, 0, 0)), change.get("depth_bias", 0.0))
    return a


def _call_fill(**change):
    a = _args(**change)
    pts = a["points"][:, :2].copy() if a["points"].ndim == 2 and a["points"].shape[1:] == (3,) else a["points"]
    k.fill_faces_2d(a["image"], pts, a["vertex_indices"], a["face_offsets"], change.get("color", (0, 0, 0)),
                    change.get("faces"))
    return a


KERNELS = {"shaded": _call_shaded, "edges": _call_edges, "fill": _call_fill}
H, W = 32, 32

BAD_INPUTS = [
    # (kernels, change, exception, message part)
    ("shaded edges fill", dict(image=np.zeros((H, W, 3), np.float64)), TypeError, None),
    ("shaded edges fill", dict(image=np.zeros((H, W, 4), np.uint8)), ValueError, "(height, width, 3)"),
    ("shaded edges fill", dict(image=np.zeros((H, 2 * W, 3), np.uint8)[:, ::2]), TypeError, None),
    ("shaded edges fill", dict(image=np.zeros((0, W, 3), np.uint8)), ValueError, "between 1 and"),
    ("shaded edges fill", dict(image=np.zeros((1, 40000, 3), np.uint8)), ValueError, "between 1 and"),
    ("shaded edges", dict(depth=np.zeros((H, W + 1))), ValueError, "depth"),
    ("shaded edges", dict(depth=np.zeros((H, W), np.float32)), TypeError, None),
    ("shaded", dict(depth=None), TypeError, None),
    ("shaded edges fill", dict(points=np.zeros((4, 4))), TypeError, None),
    ("shaded edges", dict(transform=np.eye(4)), TypeError, None),
    ("shaded edges", dict(transform=np.full((3, 4), np.nan)), ValueError, "transform must be finite"),
    ("shaded edges fill", dict(vertex_indices=np.array([0, 1, 2, 4])), IndexError, "vertex_indices[3] = 4"),
    ("shaded edges fill", dict(vertex_indices=np.array([0, -1, 2, 3])), IndexError, "vertex_indices[1] = -1"),
    ("shaded edges fill", dict(vertex_indices=np.array([0, 2**63, 2, 3], np.uint64)), IndexError, "= -1"),
    ("shaded edges fill", dict(vertex_indices=np.array([0, 1, 2, 3], np.int16)), TypeError, "int32, uint32"),
    ("shaded edges fill", dict(vertex_indices=np.array([0.0, 1, 2, 3])), TypeError, "int32, uint32"),
    ("shaded edges fill", dict(vertex_indices=np.zeros((2, 2), np.int32)), TypeError, None),
    ("shaded edges fill", dict(face_offsets=np.array([], np.int64)), ValueError, "at least one entry"),
    ("shaded edges fill", dict(face_offsets=np.array([0, 5])), ValueError, "face_offsets[1] = 5"),
    ("shaded edges fill", dict(face_offsets=np.array([0, 3, 2, 4])), ValueError, "face_offsets[2] = 2"),
    ("shaded edges fill", dict(face_offsets=np.array([-1, 4])), ValueError, "face_offsets[0] = -1"),
    ("shaded", dict(palette=np.zeros((0, 3), np.uint8)), ValueError, "at least one colour"),
    ("shaded", dict(palette=np.zeros((1, 3), np.int64)), TypeError, None),
    ("shaded", dict(face_palette=np.array([1], np.uint32)), IndexError, "face_palette[0] = 1"),
    ("shaded", dict(face_palette=np.array([0, 0], np.uint32)), ValueError, "one entry per face"),
    ("shaded", dict(light=(0, 0, 0)), ValueError, "light"),
    ("shaded", dict(light=(np.nan, 0, 1)), ValueError, "light"),
    ("shaded", dict(ambient=1.5), ValueError, "ambient"),
    ("shaded", dict(ambient=np.nan), ValueError, "ambient"),
    ("edges fill", dict(color=(0, 0, 256)), ValueError, "0..255"),
    ("edges fill", dict(color=(0, -1, 0)), ValueError, "0..255"),
    ("edges", dict(depth_bias=np.inf), ValueError, "depth_bias"),
    ("fill", dict(faces=np.array([1])), IndexError, "faces[0] = 1"),
    ("fill", dict(faces=np.array([-1])), IndexError, "faces[0] = -1"),
]


@pytest.mark.parametrize("kernels, change, error, message", BAD_INPUTS)
def test_bad_input_raises_and_draws_nothing(kernels, change, error, message):
    for name in kernels.split():
        image = change.get("image")
        with pytest.raises(error) as info:
            KERNELS[name](**change)
        if message is not None:
            assert message in str(info.value), (name, str(info.value))
        if image is not None and image.size:
            assert (image == 0).all()


def test_read_only_image_is_refused():
    image, depth = frame()
    image.flags.writeable = False
    with pytest.raises(TypeError):
        _call_shaded(image=image, depth=depth)


def test_index_dtypes_and_strides_are_read_as_given():
    expected, _ = shaded(SQUARE, [0, 4])
    for dtype in (np.int32, np.uint32, np.int64, np.uint64):
        vi = np.array([0, 9, 1, 9, 2, 9, 3], dtype)[::2]  # strided view
        off = np.array([0, 4], dtype)
        image, _ = shaded(SQUARE, off, vertex_indices=vi)
        np.testing.assert_array_equal(image, expected)


def test_transformed_bounds():
    pts = np.array([(0, 0, 0), (1, 2, 3), (np.nan, 0, 0), (-1, 5, np.inf)], float)
    lo, hi = k.transformed_bounds(pts, np.array([[2.0, 0, 0, 1], [0, 1, 0, 0], [0, 0, -1, 0]]))
    assert lo == (1.0, 0.0, -3.0) and hi == (3.0, 2.0, 0.0)
    assert k.transformed_bounds(np.zeros((0, 3)), IDENTITY) is None
    assert k.transformed_bounds(np.array([(np.nan, 0, 0)]), IDENTITY) is None
    with pytest.raises(ValueError):
        k.transformed_bounds(pts, np.full((3, 4), np.inf))


def test_random_abuse_never_breaks_memory():
    """Random points (finite, huge, non-finite), faces of 0 to 9 corners and transforms; under
    the sanitizers this shows that no write leaves the image."""
    rng = np.random.default_rng(20261215)
    choices = np.array([0.0, 0.5, -3.0, 15.9, 1e6, -1e7, 1e300, np.inf, -np.inf, np.nan])
    for _ in range(60):
        n = int(rng.integers(0, 40))
        pts = rng.uniform(-20, 60, (n, 3))
        wild = rng.random((n, 3)) < 0.15
        pts[wild] = rng.choice(choices, wild.sum())
        sizes = rng.integers(0, 10, int(rng.integers(0, 12)))
        offsets = np.concatenate([[0], np.cumsum(sizes)])
        vi = rng.integers(0, max(n, 1), offsets[-1]) if n else np.zeros(0, np.int64)
        if n == 0 and offsets[-1]:
            continue
        w, h = int(rng.integers(1, 40)), int(rng.integers(1, 40))
        image, depth = frame(w, h)
        transform = rng.uniform(-3, 3, (3, 4))
        k.draw_shaded_faces(image, depth, pts, transform, vi, offsets, GREY, None, (0.2, -0.3, -1.0), 0.3)
        k.draw_face_edges(image, depth, pts, transform, vi, offsets, (1, 2, 3), 1.0)
        k.fill_faces_2d(image, np.ascontiguousarray(pts[:, :2]), vi, offsets, (4, 5, 6))
        assert image.shape == (h, w, 3)
