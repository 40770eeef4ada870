"""2D intersection tests: touching rules, the endpoint bias, degenerate and non-finite input."""

from __future__ import annotations

import math
import random
import sys

import pytest

import _brennolex_native as m
from _brennolex_native import Vec2

DEFAULT_BIAS = -0.0001


def V(x, y):
    return Vec2(x, y)


# --- reference transcriptions, evaluated in the same order (Python floats are doubles) ---


def ref_seg_seg(v0, v1, v2, v3, bias=DEFAULT_BIAS):
    d1 = (v1[0] - v0[0], v1[1] - v0[1])
    d2 = (v3[0] - v2[0], v3[1] - v2[1])
    w = (v3[0] - v0[0], v3[1] - v0[1])
    lo, hi = -bias, bias + 1.0
    denom = d2[1] * d1[0] - d2[0] * d1[1]
    num = w[1] * d1[0] - w[0] * d1[1]
    if denom != 0.0:
        t = (w[0] * d2[1] - w[1] * d2[0]) / denom
        if not (t >= lo) or not (hi >= t):
            return -1
        s = num / denom
        if not (s >= lo) or not (hi >= s):
            return -1
        L2 = d2[0] * d2[0] + d2[1] * d2[1]
        u = s
        if L2 != 0.0:
            u = ((d1[0] * t + v0[0] - v2[0]) * d2[0] + (d1[1] * t + v0[1] - v2[1]) * d2[1]) / L2
        if not (u >= lo) or not (hi >= u):
            return -1
        return 1
    if not (num == 0.0):
        return -1
    if not (w[1] * d2[0] - w[0] * d2[1] == 0.0):
        return -1
    if (v0[0] - v1[0]) ** 2 + (v0[1] - v1[1]) ** 2 < 1e-12:
        if (v2[0] - v3[0]) ** 2 + (v2[1] - v3[1]) ** 2 > 1e-12:
            base, dr, first, second = v2, d2, v0, v1
        else:
            return 1 if (v0[0] - v2[0]) ** 2 + (v0[1] - v2[1]) ** 2 < 1e-12 else -1
    else:
        base, dr, first, second = v0, d1, v2, v3
    Ld = dr[1] * dr[1] + dr[0] * dr[0]
    if Ld == 0.0:
        return -1
    sb = (second[0] - base[0], second[1] - base[1])
    fb = (first[0] - base[0], first[1] - base[1])
    tB = (sb[1] * dr[1] + sb[0] * dr[0]) / Ld
    tA = (dr[0] * fb[0] + dr[1] * fb[1]) / Ld
    high, low = (tA, tB) if tA > tB else (tB, tA)
    if low > hi or lo > high:
        return -1
    high = 1.0 if 1.0 < high else high
    low = 0.0 if low < 0.0 else low
    return 1 if low == high else -1


def ref_point_tri(pt, v1, v2, v3):
    A = (v1[0] - pt[0], v1[1] - pt[1])
    B = (v2[0] - pt[0], v2[1] - pt[1])
    C = (v3[0] - pt[0], v3[1] - pt[1])
    c1 = A[0] * B[1] - A[1] * B[0]
    c2 = B[0] * C[1] - B[1] * C[0]
    c3 = C[0] * A[1] - C[1] * A[0]
    if c1 >= 0 and c2 >= 0 and c3 >= 0:
        return 1
    if c1 <= 0 and c2 <= 0 and c3 <= 0:
        return -1
    return 0


def ref_tri_tri(a, b, c, d, e, f):
    for P, Q in ((a, b), (b, c), (c, a), (d, e), (e, f), (f, d)):
        ex = Q[0] - P[0]
        n = -(Q[1] - P[1])
        p1 = [X[1] * ex + X[0] * n for X in (a, b, c)]
        p2 = [X[1] * ex + X[0] * n for X in (d, e, f)]
        min1, max1, min2, max2 = sys.float_info.max, -sys.float_info.max, sys.float_info.max, -sys.float_info.max
        for v in p1:
            min1 = v if v < min1 else min1
            max1 = v if max1 < v else max1
        for v in p2:
            min2 = v if v < min2 else min2
            max2 = v if max2 < v else max2
        if min2 > max1 or min1 > max2:
            return False
    return True


def ref_closest(p, a, b):
    d = (b[0] - a[0], b[1] - a[1])
    L = d[0] * d[0] + d[1] * d[1]
    ap = (p[0] - a[0], p[1] - a[1])
    if L == 0.0:
        return a, math.sqrt(ap[0] * ap[0] + ap[1] * ap[1])
    t = (ap[0] * d[0] + ap[1] * d[1]) / L
    if t < 0:
        t = 0.0
    elif t > 1:
        t = 1.0
    c = (t * d[0] + a[0], t * d[1] + a[1])
    return c, math.sqrt((p[0] - c[0]) ** 2 + (p[1] - c[1]) ** 2)


def ref_overlap(A, B, bias=DEFAULT_BIAS):
    for i in range(3):
        for j in range(3):
            if ref_seg_seg(A[i], A[(i + 1) % 3], B[j], B[(j + 1) % 3], bias) == 1:
                return True
    cA = (((A[0][0] + A[1][0]) + A[2][0]) / 3.0, ((A[0][1] + A[1][1]) + A[2][1]) / 3.0)
    if ref_point_tri(cA, *B) != 0:
        return True
    cB = (((B[0][0] + B[1][0]) + B[2][0]) / 3.0, ((B[0][1] + B[1][1]) + B[2][1]) / 3.0)
    return ref_point_tri(cB, *A) != 0


def vs(*pts):
    return [V(*p) for p in pts]


# --- intersect_seg_seg_2d ---

SEG_TABLE = [
    # (v0, v1), (v2, v3), (default bias, bias 0, bias 0.1)
    pytest.param((0, 0), (2, 2), (0, 2), (2, 0), (1, 1, 1), id="crossing"),
    pytest.param((0, 0), (1, 0), (1, 0), (1, 1), (-1, 1, 1), id="L-touch"),
    pytest.param((0, 0), (2, 0), (1, 0), (1, 1), (-1, 1, 1), id="T-junction"),
    pytest.param((1, 0), (1, 1), (0, 0), (2, 0), (-1, 1, 1), id="T-junction-swapped"),
    pytest.param((0, 0), (1, 0), (1, 0), (2, 0), (-1, 1, 1), id="collinear-end-to-end"),
    pytest.param((0, 0), (2, 0), (1, 0), (3, 0), (-1, -1, -1), id="collinear-overlap"),
    pytest.param((0, 0), (3, 0), (1, 0), (2, 0), (-1, -1, -1), id="collinear-containment"),
    pytest.param((0, 0), (1, 0), (0, 0), (1, 0), (-1, -1, -1), id="identical"),
    pytest.param((0, 0), (1, 0), (1, 0), (0, 0), (-1, -1, -1), id="identical-reversed"),
    pytest.param((0, 0), (1, 0), (0, 1), (1, 1), (-1, -1, -1), id="parallel-disjoint"),
    pytest.param((0, 0), (1, 0), (2, 0), (3, 0), (-1, -1, -1), id="collinear-disjoint"),
    pytest.param((0, 0), (1, 0), (1.05, 0), (3, 0), (-1, -1, -1), id="collinear-gap-clamped-out"),
    pytest.param((1, 1), (1, 1), (1, 1), (1, 1), (1, 1, 1), id="same-single-point"),
    pytest.param((1, 1), (1, 1), (2, 1), (2, 1), (-1, -1, -1), id="different-single-points"),
    pytest.param((0.5, 0), (0.5, 0), (0, 0), (1, 0), (1, 1, 1), id="point-S1-inside-S2"),
    pytest.param((1, 0), (1, 0), (0, 0), (1, 0), (-1, 1, 1), id="point-S1-at-S2-end"),
    pytest.param((0.5, 1), (0.5, 1), (0, 0), (1, 0), (-1, -1, -1), id="point-S1-off-line"),
    pytest.param((0, 0), (1, 0), (0.5, 0), (0.5, 0), (1, 1, 1), id="point-S2-on-S1"),
    pytest.param((0, 0), (1, 0), (1.00005, -1), (1.00005, 1), (-1, -1, 1), id="near-miss-vertical"),
    pytest.param((0, 0), (1, 0), (0.5, -1), (0.5, -0.00001), (-1, -1, 1), id="short-of-crossing"),
]


@pytest.mark.parametrize("a,b,c,d,expected", SEG_TABLE)
def test_seg_seg_table(a, b, c, d, expected):
    args = vs(a, b, c, d)
    assert m.intersect_seg_seg_2d(*args) == expected[0]
    assert m.intersect_seg_seg_2d(*args, endpoint_bias=0.0) == expected[1]
    assert m.intersect_seg_seg_2d(*args, 0.1) == expected[2]
    for bias, want in zip((DEFAULT_BIAS, 0.0, 0.1), expected):
        assert ref_seg_seg(a, b, c, d, bias) == want


def test_seg_seg_degeneracy_thresholds_are_asymmetric():
    # S1 of squared length exactly 1e-12 is not degenerate; it covers S2 entirely -> overlap -> -1.
    tiny = 1e-6
    assert tiny * tiny == 1e-12
    assert m.intersect_seg_seg_2d(V(0, 0), V(tiny, 0), V(0, 0), V(tiny, 0), 0.0) == -1
    # S1 below the threshold and S2 exactly at it: both count as points; the start points coincide.
    small = 1e-7
    assert m.intersect_seg_seg_2d(V(0, 0), V(small, 0), V(0, 0), V(tiny, 0), 0.0) == 1
    # S1 below the threshold and S2 above it: S1 is projected onto S2 (bias widens the range).
    assert m.intersect_seg_seg_2d(V(0, 0), V(small, 0), V(0, 0), V(1, 0), 0.0) == -1
    assert m.intersect_seg_seg_2d(V(0.5, 0), V(0.5 + small, 0), V(0, 0), V(1, 0)) == -1


@pytest.mark.parametrize(
    "pts",
    [
        pytest.param(((math.nan, 0), (1, 0), (0, -1), (0, 1)), id="nan"),
        pytest.param(((0, 0), (math.inf, 0), (1, -1), (1, 1)), id="inf"),
        pytest.param(((1e300, 1e300), (-1e300, -1e300), (1e300, -1e300), (-1e300, 1e300)), id="overflow"),
    ],
)
def test_seg_seg_non_finite_is_definite(pts):
    got = m.intersect_seg_seg_2d(*vs(*pts))
    assert got in (1, -1)
    assert got == ref_seg_seg(*pts)


def test_seg_seg_matches_reference_on_random_input():
    rng = random.Random(1234)
    for i in range(4000):
        if i % 2:
            pts = [(rng.randint(-2, 2) / 2, rng.randint(-2, 2) / 2) for _ in range(4)]
        else:
            pts = [(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(4)]
        bias = rng.choice((DEFAULT_BIAS, 0.0, 0.1, -0.3))
        assert m.intersect_seg_seg_2d(*vs(*pts), endpoint_bias=bias) == ref_seg_seg(*pts, bias), (pts, bias)


def test_seg_seg_rejects_tuples_and_bad_bias():
    with pytest.raises(TypeError):
        m.intersect_seg_seg_2d((0, 0), V(1, 1), V(0, 1), V(1, 0))
    with pytest.raises(TypeError):
        m.intersect_seg_seg_2d(V(0, 0), V(1, 1), V(0, 1), V(1, 0), "x")
    with pytest.raises(TypeError):
        m.intersect_seg_seg_2d(V(0, 0), V(1, 1), V(0, 1), None)


def test_default_bias_is_the_double_nearest_minus_1e4():
    assert "endpoint_bias: float = -0.0001" in m.intersect_seg_seg_2d.__doc__
    assert "endpoint_bias: float = -0.0001" in m.overlap_tri_tri_uv_test.__doc__


# --- overlap_tri_tri_uv_test ---

OVERLAP_TABLE = [
    pytest.param(((0, 0), (1, 0), (0, 1)), ((1, 0), (0, 1), (1, 1)), False, id="shared-edge-opposite-sides"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((0, 0), (1, 0), (0, 1)), True, id="identical"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((0, 1), (1, 0), (0, 0)), True, id="identical-reordered"),
    pytest.param(((0, 0), (10, 0), (0, 10)), ((1, 1), (2, 1), (1, 2)), True, id="small-inside-large"),
    pytest.param(((1, 1), (2, 1), (1, 2)), ((0, 0), (10, 0), (0, 10)), True, id="large-around-small"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((1, 0), (2, 0), (1, 1)), False, id="shared-corner"),
    pytest.param(((0, 0), (2, 0), (0, 2)), ((1, -1), (2, 1), (3, -1)), True, id="edges-cross"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((5, 5), (6, 5), (5, 6)), False, id="far-apart"),
]


@pytest.mark.parametrize("A,B,expected", OVERLAP_TABLE)
def test_overlap_uv_table(A, B, expected):
    assert m.overlap_tri_tri_uv_test(*vs(*A), *vs(*B)) is expected
    assert ref_overlap(A, B) is expected


def test_overlap_uv_bias_counts_touching_when_positive():
    A, B = ((0, 0), (1, 0), (0, 1)), ((1, 0), (2, 0), (1, 1))
    assert m.overlap_tri_tri_uv_test(*vs(*A), *vs(*B), endpoint_bias=0.0) is True
    assert m.overlap_tri_tri_uv_test(*vs(*A), *vs(*B)) is False


def test_overlap_uv_matches_reference_on_random_input():
    rng = random.Random(99)
    for _ in range(1500):
        pts = [(rng.randint(0, 3), rng.randint(0, 3)) for _ in range(6)]
        bias = rng.choice((DEFAULT_BIAS, 0.0, 0.05))
        got = m.overlap_tri_tri_uv_test(*vs(*pts), endpoint_bias=bias)
        assert got is ref_overlap(pts[:3], pts[3:], bias), (pts, bias)


# --- intersect_tri_tri_2d ---

TRI_TRI_TABLE = [
    pytest.param(((0, 0), (1, 0), (0, 1)), ((1, 0), (2, 0), (1, 1)), True, id="shared-corner"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((1, 0), (0, 1), (1, 1)), True, id="shared-edge"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((0.6, 0.6), (2, 0.6), (0.6, 2)), False, id="separated-diagonal"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((2, 0), (3, 0), (2, 1)), False, id="separated"),
    pytest.param(((0, 0), (4, 0), (0, 4)), ((1, 1), (2, 1), (1, 2)), True, id="contained"),
    pytest.param(((0, 0), (1, 0), (0, 1)), ((0, 0), (0, 1), (1, 0)), True, id="same-opposite-winding"),
    pytest.param(((0, 0), (1, 1), (2, 2)), ((0, 2), (1, 1.5), (2, 0)), True, id="degenerate-crossing"),
    pytest.param(((0, 0), (0, 0), (0, 0)), ((5, 5), (6, 5), (5, 6)), False, id="point-triangle-outside"),
    pytest.param(((math.nan, 0), (1, 0), (0, 1)), ((5, 5), (6, 5), (5, 6)), False, id="nan-still-separated"),
    pytest.param(((math.nan, math.nan), (math.nan, 0), (0, math.nan)), ((5, 5), (6, 5), (5, 6)), False, id="all-nan-projections-empty"),
]


@pytest.mark.parametrize("T1,T2,expected", TRI_TRI_TABLE)
def test_tri_tri_table(T1, T2, expected):
    assert m.intersect_tri_tri_2d(*vs(*T1), *vs(*T2)) is expected
    assert ref_tri_tri(*T1, *T2) is expected


def test_tri_tri_matches_reference_on_random_input():
    rng = random.Random(7)
    for i in range(2000):
        if i % 2:
            pts = [(rng.randint(0, 3), rng.randint(0, 3)) for _ in range(6)]
        else:
            pts = [(rng.uniform(0, 2), rng.uniform(0, 2)) for _ in range(6)]
        assert m.intersect_tri_tri_2d(*vs(*pts)) is ref_tri_tri(*pts), pts


def test_tri_tri_keywords():
    assert m.intersect_tri_tri_2d(a=V(0, 0), b=V(1, 0), c=V(0, 1), d=V(0, 0), e=V(1, 0), f=V(0, 1)) is True


# --- intersect_point_tri_2d ---

CCW = ((0, 0), (2, 0), (0, 2))
CW = ((0, 0), (0, 2), (2, 0))

POINT_TRI_TABLE = [
    pytest.param((0.5, 0.5), CCW, 1, id="inside-ccw"),
    pytest.param((0.5, 0.5), CW, -1, id="inside-cw"),
    pytest.param((1, 0), CCW, 1, id="on-edge-ccw"),
    pytest.param((1, 0), CW, -1, id="on-edge-cw"),
    pytest.param((0, 0), CCW, 1, id="corner-ccw"),
    pytest.param((2, 0), CW, -1, id="corner-cw"),
    pytest.param((3, 3), CCW, 0, id="outside"),
    pytest.param((-1, 0), CCW, 0, id="outside-on-edge-line"),
    pytest.param((1, 1), ((0, 0), (1, 1), (2, 2)), 1, id="centroid-of-collinear"),
    pytest.param((5, 5), ((0, 0), (1, 1), (2, 2)), 1, id="collinear-point-on-line"),
    pytest.param((1, 0), ((0, 0), (1, 1), (2, 2)), 0, id="collinear-point-off-line"),
    pytest.param((math.nan, 0.5), CCW, 0, id="nan-point"),
]


@pytest.mark.parametrize("pt,tri,expected", POINT_TRI_TABLE)
def test_point_tri_table(pt, tri, expected):
    assert m.intersect_point_tri_2d(V(*pt), *vs(*tri)) == expected
    assert ref_point_tri(pt, *tri) == expected


def test_point_tri_keywords():
    assert m.intersect_point_tri_2d(pt=V(0.1, 0.1), v1=V(0, 0), v2=V(1, 0), v3=V(0, 1)) == 1


# --- intersect_point_line_segment ---

CLOSEST_TABLE = [
    pytest.param((0.5, 1), (0, 0), (1, 0), (0.5, 0), 1.0, id="above-middle"),
    pytest.param((3, 4), (0, 0), (1, 0), (1, 0), math.sqrt(4 + 16), id="beyond-b"),
    pytest.param((-3, 4), (0, 0), (1, 0), (0, 0), 5.0, id="before-a"),
    pytest.param((4, 5), (1, 1), (1, 1), (1, 1), 5.0, id="degenerate-segment"),
    pytest.param((0.25, 0), (0, 0), (1, 0), (0.25, 0), 0.0, id="on-segment"),
]


@pytest.mark.parametrize("p,a,b,closest,dist", CLOSEST_TABLE)
def test_closest_point_table(p, a, b, closest, dist):
    c, d = m.intersect_point_line_segment(V(*p), V(*a), V(*b))
    assert isinstance(c, Vec2) and isinstance(d, float)
    assert (c.x, c.y) == closest
    assert d == dist


def test_closest_point_result_is_a_tuple_and_matches_reference():
    rng = random.Random(5)
    for _ in range(2000):
        p, a, b = [(rng.uniform(-2, 2), rng.uniform(-2, 2)) for _ in range(3)]
        res = m.intersect_point_line_segment(p=V(*p), a=V(*a), b=V(*b))
        assert type(res) is tuple and len(res) == 2
        c, d = ref_closest(p, a, b)
        assert (res[0].x, res[0].y) == c
        assert res[1] == d


def test_closest_point_nan_parameter_stays_nan():
    c, d = m.intersect_point_line_segment(V(math.nan, 0), V(0, 0), V(1, 0))
    assert math.isnan(c.x) and math.isnan(d)


def test_docstrings():
    assert m.intersect_tri_tri_2d.__doc__.endswith(
        "SAT-based 2D triangle overlap test. True if triangles overlap or touch.")
    assert m.intersect_point_line_segment.__doc__.endswith(
        "Closest point on segment ab to point p. Returns (closest_point, distance).")
    assert m.intersect_point_tri_2d.__doc__.endswith(
        "Point-in-triangle test. 1 = inside CCW triangle, -1 = inside CW, 0 = outside. Edges count as inside.")
    assert m.intersect_seg_seg_2d.__doc__.endswith(
        "Segment-segment intersection. 1 = intersection, -1 = none. Negative endpoint_bias excludes "
        "touching endpoints; collinear overlap beyond a single point returns -1.")
    assert m.overlap_tri_tri_uv_test.__doc__.endswith(
        "UV-overlap test for two 2D triangles: edge intersections (biased so shared corners/edges do not "
        "count) plus centroid containment for coincident triangles.")
