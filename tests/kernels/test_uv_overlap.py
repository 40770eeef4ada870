"""uv_overlap_faces: exact small layouts, the broad phase on large and degenerate
layouts, input checks, and a cross-check against the exact brute-force reference."""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np
import pytest

import _brennolex_kernels as k
from helpers import kernel_reference as ref

TRI = [(0, 0), (1, 0), (0, 1)]
SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]
L_SHAPE = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)]
DART = [(0, 0), (2, 1), (0, 2), (1, 1)]  # reflex at (1, 1); the notch is (0,0),(1,1),(0,2)
E = 2.0 ** -54  # 0.5 - E is the double just below 0.5


def layout(*faces):
    uv = np.array([p for f in faces for p in f], dtype=np.float64).reshape(-1, 2)
    offsets = np.cumsum([0] + [len(f) for f in faces]).astype(np.int64)
    return uv, offsets


def shifted(face, dx, dy=0.0):
    return [(x + dx, y + dy) for x, y in face]


def reversed_(face):
    return list(reversed(face))


CASES = [
    ("shared edge", [TRI, [(1, 0), (1, 1), (0, 1)]], [False, False]),
    ("shared edge, quads", [SQUARE, shifted(SQUARE, 1)], [False, False]),
    ("shared corner", [TRI, [(0, 0), (-1, 0), (0, -1)]], [False, False]),
    ("corner on the other's edge", [[(0, 0), (2, 0), (0, 2)], [(1, 1), (2, 2), (1, 2)]], [False, False]),
    ("collinear edges overlapping, opposite sides",
     [[(0, 0), (2, 0), (1, 1)], [(1, 0), (3, 0), (2, -1)]], [False, False]),
    ("collinear edges overlapping, same side",
     [[(0, 0), (2, 0), (1, 1)], [(1, 0), (3, 0), (2, 1)]], [True, True]),
    ("stacked identical", [TRI, TRI], [True, True]),
    ("stacked identical quads", [SQUARE, SQUARE], [True, True]),
    ("stacked, one clockwise", [TRI, reversed_(TRI)], [True, True]),
    ("clockwise pair sharing an edge", [reversed_(TRI), reversed_([(1, 0), (1, 1), (0, 1)])], [False, False]),
    ("contained", [[(0, 0), (4, 0), (0, 4)], [(1, 1), (2, 1), (1, 2)]], [True, True]),
    ("overlapping by 1e-9", [TRI, shifted([(1, 0), (1, 1), (0, 1)], -1e-9)], [True, True]),
    ("apart by 1e-9", [TRI, shifted([(1, 0), (1, 1), (0, 1)], 1e-9)], [False, False]),
    ("corner one ulp outside the edge", [TRI, [(0.5, 0.5 + 2 * E), (1, 1), (0.7, 1.3)]], [False, False]),
    ("corner one ulp inside the edge", [TRI, [(0.5, 0.5 - E), (1, 1), (0.7, 1.3)]], [True, True]),
    ("triangle in the notch of an L", [L_SHAPE, [(1.2, 1.2), (1.7, 1.2), (1.2, 1.7)]], [False, False]),
    ("triangle reaching into an L", [L_SHAPE, [(0.9, 1.2), (1.7, 1.2), (1.2, 1.7)]], [True, True]),
    ("triangle in the notch of a dart", [DART, [(0.1, 0.5), (0.5, 1.0), (0.1, 1.5)]], [False, False]),
    ("triangle in the notch of a clockwise dart",
     [reversed_(DART), reversed_([(0.1, 0.5), (0.5, 1.0), (0.1, 1.5)])], [False, False]),
    ("triangle reaching into a dart", [DART, [(0.9, 0.5), (1.5, 1.0), (0.1, 1.5)]], [True, True]),
    ("pentagon inside a triangle",
     [[(-5, -5), (10, -5), (-5, 10)], [(0, 0), (1, 0), (1.5, 1), (0.5, 1.5), (-0.5, 1)]], [True, True]),
    ("zero-area triangle across a triangle", [TRI, [(-1, -1), (0.2, 0.2), (2, 2)]], [False, False]),
    ("zero-area quad across a triangle", [TRI, [(-1, 0.1), (0, 0.1), (0.5, 0.1), (2, 0.1)]], [False, False]),
    ("quad folded onto itself over a triangle",
     [TRI, [(0.1, 0.1), (0.5, 0.3), (0.1, 0.1), (0.3, 0.5)]], [False, False]),
    ("pentagon folded onto itself over a triangle",
     [TRI, [(0.1, 0.1), (0.5, 0.3), (0.3, 0.5), (0.5, 0.3), (0.1, 0.1)]], [False, False]),
    ("NaN corner on a stacked triangle", [TRI, [(0, 0), (1, 0), (math.nan, 1)]], [False, False]),
    ("infinite corner over a triangle", [TRI, [(0, 0), (math.inf, 0), (0, 1)]], [False, False]),
    ("two-corner and empty faces", [TRI, [(0, 0), (1, 1)], [], TRI], [True, False, False, True]),
    ("one face only", [SQUARE], [False]),
    ("self-crossing face alone", [[(0, 0), (1, 1), (1, 0), (0, 1)]], [False]),
    ("one pair overlaps, one face apart",
     [TRI, shifted(TRI, 0.5, 0.25), shifted(TRI, 5)], [True, True, False]),
    ("huge coordinates, stacked", [[(x * 1e300, y * 1e300) for x, y in TRI]] * 2, [True, True]),
    ("huge span, shared edge",
     [[(-1.5e308, 0), (1.5e308, 0), (0, 1e308)], [(-1.5e308, 0), (0, -1e308), (1.5e308, 0)]], [False, False]),
    ("huge span, overlapping",
     [[(-1.5e308, 0), (1.5e308, 0), (0, 1e308)], [(-1.5e308, 1), (0, -1e308), (1.5e308, 0)]], [True, True]),
    ("subnormal coordinates, shared edge",
     [[(x * 5e-324, y * 5e-324) for x, y in TRI], [(x * 5e-324, y * 5e-324) for x, y in [(1, 0), (1, 1), (0, 1)]]],
     [False, False]),
    ("subnormal coordinates, stacked", [[(x * 5e-324, y * 5e-324) for x, y in TRI]] * 2, [True, True]),
]


@pytest.mark.parametrize("faces, expected", [pytest.param(f, e, id=name) for name, f, e in CASES])
def test_small_layouts(faces, expected):
    uv, offsets = layout(*faces)
    got = k.uv_overlap_faces(uv, offsets)
    assert got.dtype == np.bool_ and got.shape == (len(faces),)
    assert got.tolist() == expected
    # The reference agrees wherever it applies (faces of at most four corners).
    if all(len(f) <= 4 for f in faces):
        assert ref.uv_overlap_faces(uv, offsets).tolist() == expected


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint32])
def test_offset_dtypes(dtype):
    uv, offsets = layout(TRI, TRI, shifted(TRI, 3))
    assert k.uv_overlap_faces(uv, offsets.astype(dtype)).tolist() == [True, True, False]


def test_converted_inputs():
    uv, offsets = layout(TRI, shifted(TRI, 0.5), shifted(TRI, 3))
    wide = np.zeros((len(uv), 4))
    wide[:, 1:3] = uv
    for arg in (uv.astype(np.float32), wide[:, 1:3], np.asfortranarray(uv)):
        assert k.uv_overlap_faces(arg, offsets).tolist() == [True, True, False]
    strided = np.zeros(2 * len(offsets), dtype=np.int64)
    strided[::2] = offsets
    assert k.uv_overlap_faces(uv, strided[::2]).tolist() == [True, True, False]


def test_empty_inputs():
    assert k.uv_overlap_faces(np.zeros((0, 2)), np.zeros(1, np.int64)).shape == (0,)
    assert k.uv_overlap_faces(np.zeros((0, 2)), np.zeros(4, np.int32)).tolist() == [False] * 3


@pytest.mark.parametrize(
    "uv, offsets, error, match",
    [
        (np.zeros((3, 2)), np.array([], np.int64), ValueError, "empty"),
        (np.zeros((3, 2)), np.array([1, 3], np.int64), ValueError, "start at 0"),
        (np.zeros((3, 2)), np.array([0, 2, 1, 3], np.int64), ValueError, "decreases at index 2"),
        (np.zeros((3, 2)), np.array([0, 4], np.int64), ValueError, "end at the number of UV corners"),
        (np.zeros((3, 2)), np.array([0, 2], np.int32), ValueError, "end at the number of UV corners"),
        (np.zeros((3, 2)), np.array([0, -1, 3], np.int64), ValueError, "decreases"),
        (np.zeros((3, 2)), np.array([0, 2**63 - 1], np.uint64) + np.uint64(2**63), ValueError, "out of range"),
        (np.zeros((3, 2)), np.array([0.0, 3.0]), TypeError, "int32 or int64"),
        (np.zeros((3, 2)), np.array([0, 3], np.int16), TypeError, "int32 or int64"),
        (np.zeros((3, 2)), np.array([[0, 3]], np.int64), TypeError, None),
        (np.zeros((3, 3)), np.array([0, 3], np.int64), TypeError, None),
        (np.zeros(6), np.array([0, 3], np.int64), TypeError, None),
        (np.array([["a", "b"]] * 3), np.array([0, 3], np.int64), TypeError, None),
        ("not an array", np.array([0, 3], np.int64), TypeError, None),
    ],
    ids=["empty offsets", "not from 0", "decreasing", "past the end", "short of the end", "negative",
         "uint64 too large", "float offsets", "int16 offsets", "2-D offsets", "uv 3 columns", "uv 1-D",
         "uv strings", "uv not an array"],
)
def test_bad_input(uv, offsets, error, match):
    with pytest.raises(error, match=match):
        k.uv_overlap_faces(uv, offsets)


# --- the broad phase on large and degenerate layouts -----------------------------


def grid_layout(n: int, jitter: float = 0.0, seed: int = 0):
    """n x n quads on the unit square, corners shared between neighbours."""
    ax = np.linspace(0.0, 1.0, n + 1)
    xs, ys = np.meshgrid(ax, ax, indexing="xy")
    pts = np.stack([xs.ravel(), ys.ravel()], axis=1)
    if jitter:
        pts += np.random.default_rng(seed).uniform(-jitter, jitter, pts.shape) / n
    i = np.arange(n)
    r, c = np.meshgrid(i, i, indexing="ij")
    v0 = (r * (n + 1) + c).ravel()
    quads = np.stack([v0, v0 + 1, v0 + n + 2, v0 + n + 1], axis=1)
    return pts[quads.ravel()], np.arange(0, 4 * len(quads) + 1, 4, dtype=np.int64)


def test_clean_grid_has_no_overlap():
    uv, offsets = grid_layout(60, jitter=0.3)
    assert not k.uv_overlap_faces(uv, offsets).any()


def test_grid_with_one_fold():
    uv, offsets = grid_layout(40)
    moved = uv.copy()
    face = 40 * 20 + 20
    moved[offsets[face]:offsets[face + 1]] += (0.5 / 40, 0.25 / 40)  # half a cell over its neighbours
    got = np.flatnonzero(k.uv_overlap_faces(moved, offsets))
    # Faces run along x, then rows up in y: it now covers parts of its right, upper
    # and upper-right neighbours.
    assert got.tolist() == [face, face + 1, face + 40, face + 41]


def test_stacked_faces_all_overlap():
    uv, offsets = layout(*([TRI] * 20000))
    assert k.uv_overlap_faces(uv, offsets).all()


def test_giant_triangle_over_many_small():
    small_uv, small_off = grid_layout(100)
    small_uv = small_uv * 0.5 + 0.25
    giant = np.array([(0, 0), (1, 0), (0, 1)], float)
    uv = np.concatenate([small_uv, giant])
    offsets = np.append(small_off, small_off[-1] + 3)
    got = k.uv_overlap_faces(uv, offsets)
    # Small faces overlap the giant one where they reach below its hypotenuse x + y = 1.
    # Decided in exact arithmetic: a corner sitting on the hypotenuse only touches.
    corners = small_uv.reshape(-1, 4, 2)
    expected = [min(Fraction(float(x)) + Fraction(float(y)) for x, y in quad) < 1 for quad in corners]
    assert got[-1] and got[:-1].tolist() == expected


def test_faces_of_very_different_sizes():
    # Tiny triangles in a huge layout land on the finest level of the grid.
    rng = np.random.default_rng(7)
    base = rng.uniform(0, 1e6, (300, 2))
    tiny = np.array([(0, 0), (1e-9, 0), (0, 1e-9)])
    faces = [base[i] + tiny for i in range(300)] + [base[0] + tiny * 0.5 + 1e-10]
    uv = np.concatenate(faces)
    offsets = np.arange(0, 3 * len(faces) + 1, 3, dtype=np.int64)
    got = k.uv_overlap_faces(uv, offsets)
    assert np.flatnonzero(got).tolist() == [0, 300]


# --- cross-check against the reference on random layouts -------------------------


def random_faces(rng, count: int, snap: float | None, spread: float):
    """Random triangles and simple quads, corners optionally snapped to a coarse grid."""
    faces = []
    while len(faces) < count:
        n = 3 if rng.random() < 0.6 else 4
        centre = rng.uniform(0, spread, 2)
        pts = centre + rng.uniform(-1, 1, (n, 2))
        if snap:
            pts = np.round(pts / snap) * snap
        if n == 4:
            # Star-shaped around the mean: simple, possibly concave; no repeated or collinear corners.
            mean = pts.mean(axis=0)
            pts = pts[np.argsort(np.arctan2(pts[:, 1] - mean[1], pts[:, 0] - mean[0]))]
            ex = [(Fraction(float(x)), Fraction(float(y))) for x, y in pts]
            if any(ref._orient(ex[i - 1], ex[i], ex[(i + 1) % 4]) == 0 for i in range(4)):
                continue
            if ref._area2(ex) == 0 or not _simple_quad(ex):
                continue
            if rng.random() < 0.5:
                pts = pts[::-1]
        elif rng.random() < 0.3:
            pts = pts[::-1]
        faces.append(pts)
    # Copy a few faces exactly, and let some share an edge with another face.
    for i in rng.choice(count, count // 10, replace=False):
        faces.append(faces[i].copy())
    for i in rng.choice(count, count // 10, replace=False):
        a, b = faces[i][0], faces[i][1]
        faces.append(np.array([b, a, a + rng.uniform(-1, 1, 2) if not snap else np.round((a + rng.uniform(-1, 1, 2)) / snap) * snap]))
    return faces


def _simple_quad(q) -> bool:
    def crosses(a, b, c, d):
        o1, o2 = ref._orient(a, b, c), ref._orient(a, b, d)
        o3, o4 = ref._orient(c, d, a), ref._orient(c, d, b)
        return (o1 > 0) != (o2 > 0) and o1 != 0 and o2 != 0 and (o3 > 0) != (o4 > 0) and o3 != 0 and o4 != 0
    return not crosses(q[0], q[1], q[2], q[3]) and not crosses(q[1], q[2], q[3], q[0])


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("snap, spread", [(0.5, 10.0), (0.25, 12.0), (None, 12.0)], ids=["snap-0.5", "snap-0.25", "free"])
def test_matches_reference_on_random_layouts(seed, snap, spread):
    rng = np.random.default_rng(1000 * seed + int((snap or 0) * 100))
    faces = random_faces(rng, 60, snap, spread)
    uv, offsets = layout(*[list(map(tuple, f)) for f in faces])
    expected = ref.uv_overlap_faces(uv, offsets)
    assert k.uv_overlap_faces(uv, offsets).tolist() == expected.tolist()
    # Mirroring flips every winding and changes nothing.
    assert k.uv_overlap_faces(uv * (-1.0, 1.0), offsets).tolist() == expected.tolist()


@pytest.mark.parametrize("seed", range(4))
def test_matches_reference_on_a_disturbed_grid(seed):
    # A mesh-like layout: shared edges everywhere, a few faces moved by whole
    # fractions of a cell so they touch, overlap or sit exactly on neighbours.
    rng = np.random.default_rng(seed)
    uv, offsets = grid_layout(10)
    for face in rng.choice(100, 12, replace=False):
        uv[offsets[face]:offsets[face + 1]] += rng.integers(-2, 3, 2) * 0.05
    flip = rng.choice(100, 20, replace=False)
    for face in flip:
        uv[offsets[face]:offsets[face + 1]] = uv[offsets[face]:offsets[face + 1]][::-1]
    expected = ref.uv_overlap_faces(uv, offsets)
    assert 0 < expected.sum() < 100
    assert k.uv_overlap_faces(uv, offsets).tolist() == expected.tolist()


EXTREMES = [0.0, -0.0, 1.0, -1.0, 0.5, 0.5 - E, 3.0, 1e308, -1e308, 1.7e308, 1e-300, -1e-300, 5e-324, -5e-324,
            2.2250738585072014e-308, 1e154, -1e154]


@pytest.mark.parametrize("seed", range(4))
def test_matches_reference_on_extreme_values(seed):
    # Coordinates drawn from a pool of extremes: overflowing differences,
    # subnormals, signed zeros, plus a few NaN and infinite faces.
    rng = np.random.default_rng(seed)
    faces = []
    for _ in range(50):
        n = 3 if rng.random() < 0.7 else 4
        faces.append(rng.choice(EXTREMES, (n, 2)))
    for i in rng.choice(50, 4, replace=False):
        faces[i][0, rng.integers(2)] = [math.nan, math.inf, -math.inf, math.nan][int(rng.integers(4))]
    uv, offsets = layout(*[list(map(tuple, f)) for f in faces])
    _drop_self_crossing_quads(uv, offsets)
    assert k.uv_overlap_faces(uv, offsets).tolist() == ref.uv_overlap_faces(uv, offsets).tolist()


def _drop_self_crossing_quads(uv, offsets):
    """Give self-crossing quads a NaN corner: the reference does not cut them."""
    for f in range(len(offsets) - 1):
        pts = uv[offsets[f]:offsets[f + 1]]
        if len(pts) == 4 and np.isfinite(pts).all():
            if not _simple_quad([(Fraction(float(x)), Fraction(float(y))) for x, y in pts]):
                uv[offsets[f], 0] = math.nan


@pytest.mark.parametrize("faces, min_area, expected", [
    ([TRI, shifted([(1, 0), (1, 1), (0, 1)], -1e-9)], 1e-6, [False, False]),   # a sliver of 1e-9 x 1.4
    ([TRI, shifted([(1, 0), (1, 1), (0, 1)], -1e-9)], 1e-12, [True, True]),
    ([TRI, [(0.5, 0.5 - E), (1, 1), (0.7, 1.3)]], 1e-6, [False, False]),      # one bit over the edge
    ([[(0, 0), (4, 0), (0, 4)], [(1, 1), (2, 1), (1, 2)]], 0.99, [True, True]),  # all of the smaller face
    ([TRI, shifted(TRI, 0.5)], 0.24, [True, True]),                              # a quarter of either
    ([TRI, shifted(TRI, 0.5)], 0.26, [False, False]),
    ([SQUARE, shifted(SQUARE, 0.5, 0.5)], 0.24, [True, True]),  # a quarter, an eighth per pair of triangles
    ([SQUARE, shifted(SQUARE, 0.5, 0.5)], 0.26, [False, False]),
])
def test_overlaps_below_the_minimum_area_do_not_count(faces, min_area, expected):
    uv, offsets = layout(*faces)
    assert k.uv_overlap_faces(uv, offsets, min_area).tolist() == expected


def shell_layout(faces):
    """(uv, vertex_count, vertex_indices, face_offsets) of faces given as [(vertex, (u, v)), ...]."""
    uv = np.array([p for f in faces for _, p in f], dtype=np.float64).reshape(-1, 2)
    vi = np.array([v for f in faces for v, _ in f], dtype=np.int32)
    fo = np.cumsum([0] + [len(f) for f in faces]).astype(np.int32)
    return uv, int(vi.max()) + 1 if vi.size else 0, vi, fo


def quad(vertices, corners):
    return list(zip(vertices, corners))


SQ = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
NEXT = [(1.0, 0.0), (2.0, 0.0), (2.0, 1.0), (1.0, 1.0)]
FOLDED = [(1.0, 0.0), (0.0, 0.0), (0.0, 1.0), (1.0, 1.0)]  # NEXT folded back over the shared edge


@pytest.mark.parametrize("faces, shells, stacks", [
    # joined through a shared UV edge: one shell
    ([quad([0, 1, 2, 3], SQ), quad([1, 4, 5, 2], NEXT)], [0, 0], [-1, -1]),
    # the same mesh edge with other UVs: two shells, side by side
    ([quad([0, 1, 2, 3], SQ), quad([1, 4, 5, 2], shifted(NEXT, 0.5))], [0, 1], [-1, -1]),
    # two copies on each other, and a copy mirrored (winding the other way)
    ([quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], SQ)], [0, 1], [0, 0]),
    ([quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], reversed_(SQ))], [0, 1], [0, 0]),
    # folded onto itself along a shared edge: two halves, stacked
    ([quad([0, 1, 2, 3], SQ), quad([1, 4, 5, 2], FOLDED)], [0, 1], [0, 0]),
    # a copy moved by 1e-6 of the bounds is stacked, by 1e-4 it is not
    ([quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], shifted(SQ, 1e-6))], [0, 1], [0, 0]),
    ([quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], shifted(SQ, 1e-4))], [0, 1], [-1, -1]),
    # two-face shells, three deep, and one that lies on them only in part
    ([quad([0, 1, 2, 3], SQ), quad([1, 4, 5, 2], NEXT), quad([6, 7, 8, 9], SQ), quad([7, 10, 11, 8], NEXT),
      quad([12, 13, 14, 15], SQ), quad([13, 16, 17, 14], NEXT), quad([18, 19, 20, 21], SQ)],
     [0, 0, 1, 1, 2, 2, 3], [0, 0, 0, 0, 0, 0, -1]),
    # a face without area belongs to no shell
    ([quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], [(0.5, 0.5)] * 4)], [0, -1], [-1, -1]),
])
def test_uv_shells_and_stacks(faces, shells, stacks):
    got_shells, got_stacks = k.uv_shell_stacks(*shell_layout(faces), 1e-5)
    assert got_shells.tolist() == shells and got_stacks.tolist() == stacks


def test_stacked_shells_are_left_out_of_overlaps_but_a_third_shell_is_not():
    faces = [quad([0, 1, 2, 3], SQ), quad([4, 5, 6, 7], reversed_(SQ)), quad([8, 9, 10, 11], shifted(SQ, 0.5))]
    uv, count, vi, fo = shell_layout(faces)
    shell, stack = k.uv_shell_stacks(uv, count, vi, fo, 1e-5)
    assert stack.tolist() == [0, 0, -1]
    assert k.uv_overlap_faces(uv, fo, 1e-6).tolist() == [True, True, True]
    assert k.uv_overlap_faces(uv, fo, 1e-6, shell, stack).tolist() == [True, True, True]
    uv[8:] += 2.0  # the third shell moved away
    shell, stack = k.uv_shell_stacks(uv, count, vi, fo, 1e-5)
    assert k.uv_overlap_faces(uv, fo, 1e-6, shell, stack).tolist() == [False, False, False]


def test_many_equal_shells_stack_in_linear_time():
    n = 20000
    faces = [quad([4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3], SQ) for i in range(n)]
    shell, stack = k.uv_shell_stacks(*shell_layout(faces), 1e-5)
    assert shell.tolist() == list(range(n)) and set(stack.tolist()) == {0}


@pytest.mark.parametrize("args, match", [
    ((np.zeros((3, 2)), 3, np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), -1.0), "tolerance"),
    ((np.zeros((2, 2)), 3, np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), 0.0), "one row per corner"),
    ((np.zeros((3, 2)), 2, np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), 0.0), "out of range"),
    ((np.zeros((3, 2)), 3, np.array([0, 1, 2], np.int32), np.array([0, 4], np.int32), 0.0), "corner count"),
])
def test_uv_shell_stacks_checks_its_input(args, match):
    with pytest.raises(ValueError, match=match):
        k.uv_shell_stacks(*args)


def test_overlap_filters_check_their_input():
    uv, offsets = layout(TRI, TRI)
    with pytest.raises(ValueError, match="min_area"):
        k.uv_overlap_faces(uv, offsets, -1.0)
    with pytest.raises(ValueError, match="one number per face"):
        k.uv_overlap_faces(uv, offsets, 0.0, np.zeros(3, np.int32), np.zeros(3, np.int32))
    with pytest.raises(ValueError, match="go together"):
        k.uv_overlap_faces(uv, offsets, 0.0, np.zeros(2, np.int32))


@pytest.mark.parametrize("seed", range(6))
def test_uv_shell_stacks_on_hostile_layouts(seed):
    """Random faces over few vertices, UVs snapped to a coarse grid (many shared
    and stacked corners) and sprinkled with NaN, infinities and huge values."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(0, 6, 300)
    vi = rng.integers(0, 12, int(sizes.sum())).astype(np.int32)
    fo = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    uv = np.round(rng.uniform(-1, 2, (vi.size, 2)) * 2) / 2
    bad = rng.random(uv.shape) < 0.03
    uv[bad] = rng.choice([np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324], bad.sum())
    for tolerance in (0.0, 1e-5, 0.5):
        shell, stack = k.uv_shell_stacks(uv, 12, vi, fo, tolerance)
        assert shell.shape == stack.shape == (300,)
        assert ((shell >= -1) & (shell < 300)).all() and ((stack >= -1) & (stack < 300)).all()
        assert (stack[shell < 0] == -1).all()
        k.uv_overlap_faces(uv, fo, 1e-6, shell, stack)
