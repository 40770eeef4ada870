"""duplicate_vertices: exact small cases, input checks, and a cross-check against
the exact brute-force reference."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _brennolex_kernels as k
from helpers import kernel_reference as ref

NAN, INF = math.nan, math.inf
TINY = 5e-324  # the smallest subnormal

CASES = [
    ("exact copy, distance 0", [(0, 0, 0), (1, 0, 0), (0, 0, 0)], 0.0, [2]),
    ("only the later vertex is listed", [(5, 0, 0), (0, 0, 0), (5, 0, 0)], 0.0, [2]),
    ("three coincident", [(1, 2, 3)] * 3, 0.0, [1, 2]),
    ("-0.0 equals 0.0", [(0.0, 0.0, 0.0), (-0.0, 0.0, -0.0)], 0.0, [1]),
    ("distance exactly the merge distance", [(0, 0, 0), (1, 2, 2)], 3.0, [1]),
    ("one ulp beyond the merge distance", [(0, 0, 0), (1, 2, 2)], math.nextafter(3.0, 0.0), []),
    ("chain: each within reach of the one before", [(0, 0, 0), (1, 0, 0), (2, 0, 0)], 1.0, [1, 2]),
    ("far apart", [(0, 0, 0), (10, 0, 0), (0, 10, 0)], 1.0, []),
    ("NaN never matches", [(NAN, 0, 0), (NAN, 0, 0), (0, 0, 0)], 1.0, []),
    ("infinity never matches", [(INF, 0, 0), (INF, 0, 0), (0, 0, 0), (0, 0, 0)], 1.0, [3]),
    ("infinite merge distance", [(NAN, 0, 0), (1e300, 0, 0), (-1e300, 5, 0), (0, 0, 0)], INF, [2, 3]),
    ("huge coordinates, distance overflows", [(1e308, 0, 0), (-1e308, 0, 0)], 1.7e308, []),
    ("huge coordinates within reach", [(1e308, 0, 0), (-1e307, 0, 0)], 1.7e308, [1]),
    ("subnormal distance", [(0, 0, 0), (TINY, 0, 0)], TINY, [1]),
    ("subnormal apart, distance 0", [(0, 0, 0), (TINY, 0, 0)], 0.0, []),
    ("subnormal diagonal", [(0, 0, 0), (TINY, TINY, 0)], TINY, []),
    ("tiny distance at a large offset", [(1e9, 0, 0), (1e9 + 2**-23, 0, 0)], 2.0**-23, [1]),
    ("no vertices", np.zeros((0, 3)), 1.0, []),
    ("one vertex", [(0, 0, 0)], 1.0, []),
]


@pytest.mark.parametrize("positions, distance, expected", [pytest.param(p, d, e, id=n) for n, p, d, e in CASES])
def test_small_cases(positions, distance, expected):
    pos = np.array(positions, dtype=np.float64).reshape(-1, 3)
    got = k.duplicate_vertices(pos, distance)
    assert got.dtype == np.int32 and got.tolist() == expected
    assert ref.duplicate_vertices(pos, distance).tolist() == expected


def test_converted_inputs():
    pos = np.array([(0, 0, 0), (1, 0, 0), (0, 0, 0), (1, 0, 0.5)])
    wide = np.zeros((4, 5))
    wide[:, 1:4] = pos
    for arg in (pos.astype(np.float32), wide[:, 1:4], np.asfortranarray(pos), pos.astype(np.int64)):
        assert k.duplicate_vertices(arg, 0.5).tolist() == [2, 3]


@pytest.mark.parametrize(
    "positions, distance, error, match",
    [
        (np.zeros((2, 3)), -1.0, ValueError, "merge_distance"),
        (np.zeros((2, 3)), NAN, ValueError, "merge_distance"),
        (np.zeros((2, 2)), 1.0, TypeError, None),
        (np.zeros(6), 1.0, TypeError, None),
        (np.array([["a", "b", "c"]]), 1.0, TypeError, None),
        (np.zeros((2, 3)), "1", TypeError, None),
    ],
    ids=["negative distance", "NaN distance", "2 columns", "1-D", "strings", "distance not a number"],
)
def test_bad_input(positions, distance, error, match):
    with pytest.raises(error, match=match):
        k.duplicate_vertices(positions, distance)


def test_pile_of_coincident_vertices():
    pos = np.zeros((50000, 3))
    pos[0] = (1, 0, 0)
    assert k.duplicate_vertices(pos, 1e-6).tolist() == list(range(2, 50000))


def test_grid_with_welded_copies():
    ax = np.arange(100, dtype=np.float64)
    pos = np.stack(np.meshgrid(ax, ax, [0.0], indexing="ij"), axis=-1).reshape(-1, 3)
    copies = pos[::7] + (0.0, 0.0, 1e-7)
    allpos = np.concatenate([pos, copies])
    expected = list(range(len(pos), len(allpos)))
    assert k.duplicate_vertices(allpos, 1e-6).tolist() == expected
    assert k.duplicate_vertices(allpos, 1e-8).tolist() == []


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize(
    "snap, scale, distance",
    [(0.5, 2.0, 1.0), (0.25, 1.0, 0.75), (0.5, 2.0, 0.0), (None, 1.0, 0.3), (None, 1e-300, 3e-301),
     (None, 1e300, 2e299)],
    ids=["snap-0.5", "snap-0.25", "snap-exact", "free", "tiny", "huge"],
)
def test_matches_reference_on_random_points(seed, snap, scale, distance):
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0, 2, (150, 3))
    if snap:
        pos = np.round(pos / snap) * snap
    pos *= scale
    pos[rng.choice(150, 5, replace=False)] = (NAN, 0, 0)
    pos[rng.choice(150, 3, replace=False), 1] = INF
    got = k.duplicate_vertices(pos, distance)
    expected = ref.duplicate_vertices(pos, distance)
    assert got.tolist() == expected.tolist()


EXTREMES = [0.0, -0.0, 1.0, -1.0, 3.0, 1e308, -1e308, 1e-300, 5e-324, -5e-324, 1e154, 1e-160, NAN, INF]


@pytest.mark.parametrize("distance", [0.0, 5e-324, 1e-160, 1.0, 3.0, 1e154, 1.7e308])
def test_matches_reference_on_extreme_values(distance):
    rng = np.random.default_rng(int(distance > 1) + 7)
    pos = rng.choice(EXTREMES, (120, 3))
    assert k.duplicate_vertices(pos, distance).tolist() == ref.duplicate_vertices(pos, distance).tolist()
