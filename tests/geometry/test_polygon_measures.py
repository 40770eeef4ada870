"""polygon_normal and polygon_area: Newell sums in loop order, degenerate input, point collection."""

from __future__ import annotations

import math
import random

import pytest

import _brennolex_native as m
from _brennolex_native import Vec3


def pts(*coords):
    return [Vec3(*c) for c in coords]


def ref_newell(points):
    nx = ny = nz = 0.0
    n = len(points)
    for i in range(n):
        p, q = points[i], points[(i + 1) % n]
        nx += (p[1] - q[1]) * (p[2] + q[2])
        ny += (p[0] + q[0]) * (p[2] - q[2])
        nz += (p[0] - q[0]) * (p[1] + q[1])
    return nx, ny, nz


def ref_normal_area(points):
    nx, ny, nz = ref_newell(points)
    length = math.sqrt((nx * nx + ny * ny) + nz * nz)
    normal = (nx / length, ny / length, nz / length) if length > 0 else (0.0, 0.0, 0.0)
    return normal, 0.5 * length


def xyz(v):
    return (v.x, v.y, v.z)


SQUARE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
L_HEXAGON = [(0, 0, 0), (2, 0, 0), (2, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0)]
TRIANGLE = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]

CASES = [
    pytest.param(SQUARE, (0.0, 0.0, 1.0), 1.0, id="unit-square"),
    pytest.param(SQUARE[::-1], (0.0, 0.0, -1.0), 1.0, id="unit-square-reversed"),
    pytest.param(L_HEXAGON, (0.0, 0.0, 1.0), 3.0, id="concave-L-hexagon"),
    pytest.param(TRIANGLE, (0.0, 0.0, 1.0), 0.5, id="triangle"),
    pytest.param(TRIANGLE * 2, (0.0, 0.0, 1.0), 1.0, id="triangle-twice"),
    pytest.param([(0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1)], (1.0, 0.0, 0.0), 1.0, id="square-in-yz"),
    pytest.param([(0, 0, 0), (1, 0, 0), (1, 0, 1)], (0.0, -1.0, 0.0), 0.5, id="triangle-in-xz"),
    pytest.param([], (0.0, 0.0, 0.0), 0.0, id="empty"),
    pytest.param([(1, 2, 3)], (0.0, 0.0, 0.0), 0.0, id="one-point"),
    pytest.param([(1, 2, 3), (4, 5, 6)], (0.0, 0.0, 0.0), 0.0, id="two-points"),
    pytest.param([(0, 0, 0), (1, 1, 1), (2, 2, 2)], (0.0, 0.0, 0.0), 0.0, id="collinear"),
    pytest.param([(1, 1, 1)] * 5, (0.0, 0.0, 0.0), 0.0, id="repeated-point"),
]


@pytest.mark.parametrize("coords,normal,area", CASES)
def test_normal_and_area(coords, normal, area):
    assert xyz(m.polygon_normal(pts(*coords))) == normal
    assert m.polygon_area(pts(*coords)) == area


def test_non_finite_gives_zero_normal_and_nan_area():
    poly = pts((0, 0, 0), (math.nan, 0, 0), (0, 1, 0))
    assert xyz(m.polygon_normal(poly)) == (0.0, 0.0, 0.0)
    assert math.isnan(m.polygon_area(poly))
    poly = pts((0, 0, 0), (math.inf, 0, 0), (0, 1, 0))
    assert xyz(m.polygon_normal(poly)) == (0.0, 0.0, 0.0)


def test_matches_reference_sums_bit_for_bit():
    rng = random.Random(42)
    for _ in range(300):
        n = rng.randint(3, 12)
        coords = [(rng.uniform(-10, 10), rng.uniform(-10, 10), rng.uniform(-10, 10)) for _ in range(n)]
        normal, area = ref_normal_area(coords)
        assert xyz(m.polygon_normal(pts(*coords))) == normal
        assert m.polygon_area(pts(*coords)) == area


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda c: pts(*c), id="list"),
        pytest.param(lambda c: tuple(pts(*c)), id="tuple"),
        pytest.param(lambda c: (Vec3(*p) for p in c), id="generator"),
        pytest.param(lambda c: iter(pts(*c)), id="iterator"),
        pytest.param(lambda c: {i: v for i, v in enumerate(pts(*c))}.values(), id="dict-values"),
    ],
)
def test_any_iterable_of_vec3(make):
    assert m.polygon_area(points=make(SQUARE)) == 1.0
    assert xyz(m.polygon_normal(points=make(SQUARE))) == (0.0, 0.0, 1.0)


def test_vec3_subclass_items_accepted():
    class P(Vec3):
        pass

    assert m.polygon_area([P(*c) for c in SQUARE]) == 1.0


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param([(0, 0, 0), (1, 0, 0), (1, 1, 0)], id="tuples"),
        pytest.param([Vec3(0, 0, 0), None, Vec3(1, 1, 0)], id="none-item"),
        pytest.param([Vec3(0, 0, 0), [1, 0, 0]], id="list-item"),
        pytest.param([m.Vec2(0, 0)], id="vec2-item"),
        pytest.param("abc", id="string"),
    ],
)
@pytest.mark.parametrize("fn", [m.polygon_normal, m.polygon_area])
def test_non_vec3_item_is_bad_cast(fn, bad):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        fn(bad)


def test_numpy_rows_are_bad_cast():
    np = pytest.importorskip("numpy")
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.polygon_area(np.zeros((3, 3)))


@pytest.mark.parametrize("fn", [m.polygon_normal, m.polygon_area])
@pytest.mark.parametrize("bad", [5, None, 2.5, object()])
def test_non_iterable_is_type_error(fn, bad):
    with pytest.raises(TypeError):
        fn(bad)


def test_generator_error_propagates():
    def gen():
        yield Vec3(0, 0, 0)
        raise ZeroDivisionError("from the generator")

    with pytest.raises(ZeroDivisionError, match="from the generator"):
        m.polygon_normal(gen())


def test_docstrings():
    assert m.polygon_normal.__doc__.endswith(
        "Unit Newell normal of a 3D polygon; zero vector for degenerate input.")
    assert m.polygon_area.__doc__.endswith("Area of a 3D polygon: half the Newell-vector magnitude.")
