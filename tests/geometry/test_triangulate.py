"""triangulate_polygon_2d: earcut over one ring, sequences of Vec2 only."""

from __future__ import annotations

import math
import random

import numpy as np
import pytest

import _brennolex_native as m
from _brennolex_native import Vec2


def ring(*coords):
    return [Vec2(*c) for c in coords]


def signed_area(coords):
    s = 0.0
    n = len(coords)
    for i in range(n):
        (x0, y0), (x1, y1) = coords[i], coords[(i + 1) % n]
        s += x0 * y1 - x1 * y0
    return 0.5 * s


def tri_area(coords, t):
    (ax, ay), (bx, by), (cx, cy) = (coords[i] for i in t)
    return 0.5 * abs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay))


def inside(coords, x, y):
    # even-odd rule
    c = False
    n = len(coords)
    for i in range(n):
        (x0, y0), (x1, y1) = coords[i], coords[i - 1]
        if (y0 > y) != (y1 > y) and x < (x1 - x0) * (y - y0) / (y1 - y0) + x0:
            c = not c
    return c


def star_polygon(rng, n):
    """A simple star-shaped polygon around the origin with many concave corners."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    coords = []
    for i, a in enumerate(angles):
        r = rng.uniform(0.2, 0.5) if i % 2 else rng.uniform(0.8, 1.0)
        coords.append((r * math.cos(a), r * math.sin(a)))
    return coords


def check_triangulation(coords, tris):
    n = len(coords)
    assert len(tris) == n - 2
    for t in tris:
        assert type(t) is tuple and len(t) == 3
        assert all(type(i) is int and 0 <= i < n for i in t)
        assert len(set(t)) == 3
        cx = sum(coords[i][0] for i in t) / 3
        cy = sum(coords[i][1] for i in t) / 3
        assert inside(coords, cx, cy)
    total = sum(tri_area(coords, t) for t in tris)
    assert total == pytest.approx(abs(signed_area(coords)), rel=1e-9, abs=1e-12)


def test_triangle():
    tris = m.triangulate_polygon_2d(ring((0, 0), (1, 0), (0, 1)))
    assert type(tris) is list and len(tris) == 1
    assert sorted(tris[0]) == [0, 1, 2]


def test_unit_square_ccw():
    coords = [(0, 0), (1, 0), (1, 1), (0, 1)]
    tris = m.triangulate_polygon_2d(ring(*coords))
    assert len(tris) == 2
    assert sorted(set(i for t in tris for i in t)) == [0, 1, 2, 3]
    check_triangulation(coords, tris)


def test_concave_l_hexagon():
    coords = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)]
    tris = m.triangulate_polygon_2d(coords=ring(*coords))
    check_triangulation(coords, tris)
    assert sum(tri_area(coords, t) for t in tris) == 3.0


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("clockwise", [False, True])
def test_random_star_polygons(seed, clockwise):
    rng = random.Random(seed)
    coords = star_polygon(rng, rng.randint(5, 300))
    if clockwise:
        coords.reverse()
    check_triangulation(coords, m.triangulate_polygon_2d(ring(*coords)))


@pytest.mark.parametrize("seed", range(4))
def test_same_triangles_as_mapbox_earcut(seed):
    mapbox_earcut = pytest.importorskip("mapbox_earcut")
    rng = random.Random(100 + seed)
    coords = star_polygon(rng, 500)
    got = m.triangulate_polygon_2d(ring(*coords))
    arr = np.array(coords, dtype=np.float64)
    want = mapbox_earcut.triangulate_float64(arr, np.array([len(coords)], dtype=np.uint32))
    assert [i for t in got for i in t] == want.tolist()


@pytest.mark.parametrize(
    "coords",
    [
        pytest.param([(0, 0), (1, 1), (2, 2)], id="collinear"),
        pytest.param([(1, 1), (1, 1), (1, 1)], id="same-point"),
        pytest.param([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)], id="closing-point"),
        pytest.param([(math.nan, 0), (1, 0), (0, 1)], id="nan"),
        pytest.param([(math.inf, 0), (1, 0), (0, 1), (-math.inf, 5)], id="inf"),
        pytest.param([(0, 0), (2, 0), (0, 2), (2, 2)], id="self-intersecting"),
    ],
)
def test_degenerate_input_never_raises(coords):
    tris = m.triangulate_polygon_2d(ring(*coords))
    assert type(tris) is list
    assert len(tris) <= max(len(coords) - 2, 0)
    for t in tris:
        assert all(0 <= i < len(coords) for i in t)


@pytest.mark.parametrize("bad", [math.nan, math.inf, 1e308])
def test_large_ring_with_non_finite_or_overflowing_extent_gives_no_triangles(bad):
    # Above 80 points earcut orders vertices along a z-order curve scaled by the ring's
    # extent; with a non-finite coordinate or an extent that overflows there is nothing
    # meaningful to triangulate.
    coords = star_polygon(random.Random(3), 200)
    coords[17] = (bad, coords[17][1])
    coords[90] = (-bad, coords[90][1])
    assert m.triangulate_polygon_2d(ring(*coords)) == []


def test_large_ring_with_tiny_extent_gives_no_triangles():
    coords = [(x * 1e-310, y * 1e-310) for x, y in star_polygon(random.Random(4), 100)]
    assert m.triangulate_polygon_2d(ring(*coords)) == []


@pytest.mark.parametrize("scale", [1e150, 1e-150])
def test_large_ring_at_extreme_but_safe_scales(scale):
    coords = [(x * scale, y * scale) for x, y in star_polygon(random.Random(5), 150)]
    tris = m.triangulate_polygon_2d(ring(*coords))
    assert len(tris) == len(coords) - 2


def test_small_ring_with_nan_still_goes_through_earcut():
    tris = m.triangulate_polygon_2d(ring((0, 0), (1, 0), (math.nan, 0.5), (1, 1), (0, 1)))
    assert all(0 <= i < 5 for t in tris for i in t)


def test_collinear_gives_empty_list():
    assert m.triangulate_polygon_2d(ring((0, 0), (1, 1), (2, 2))) == []


@pytest.mark.parametrize("coords", [[], ring((0, 0)), ring((0, 0), (1, 0))])
def test_fewer_than_three_points(coords):
    with pytest.raises(ValueError, match=r"^triangulate_polygon_2d: need at least 3 points$"):
        m.triangulate_polygon_2d(coords)


def test_sequences_accepted():
    coords = ring((0, 0), (1, 0), (1, 1), (0, 1))

    class Seq:
        def __len__(self):
            return len(coords)

        def __getitem__(self, i):
            return coords[i]

    assert len(m.triangulate_polygon_2d(tuple(coords))) == 2
    assert len(m.triangulate_polygon_2d(Seq())) == 2


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param([(0, 0), (1, 0), (0, 1)], id="tuples"),
        pytest.param([Vec2(0, 0), (1, 0)], id="two-with-a-tuple"),
        pytest.param([Vec2(0, 0), Vec2(1, 0), None], id="none-item"),
        pytest.param([m.Vec3(0, 0, 0)] * 3, id="vec3-items"),
        pytest.param((Vec2(0, 0) for _ in range(3)), id="generator"),
        pytest.param("abc", id="string"),
        pytest.param(None, id="none"),
        pytest.param(np.zeros((4, 2)), id="numpy"),
    ],
)
def test_non_sequence_of_vec2_is_type_error(bad):
    with pytest.raises(TypeError):
        m.triangulate_polygon_2d(bad)


def test_docstring():
    assert m.triangulate_polygon_2d.__doc__.endswith(
        "Triangulate a simple 2D polygon (concave supported; degenerate input tolerated, may yield fewer "
        "than len(coords)-2 triangles). Backed by mapbox earcut.")
