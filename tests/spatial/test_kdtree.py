"""KDTree against brute force: nearest, n nearest and radius queries, degenerate point sets."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _brennolex_native as m
from _brennolex_native import KDTree, Vec3


def vecs(arr):
    return [Vec3(float(x), float(y), float(z)) for x, y, z in arr]


def brute_d2(points, q):
    # Same accumulation order as the tree's metric: ((dx*dx) + dy*dy) + dz*dz.
    with np.errstate(over="ignore", invalid="ignore"):
        d = points - np.asarray(q, dtype=np.float64)
        return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def check_knn(result, points, q, n):
    d2 = brute_d2(points, q)
    finite = np.flatnonzero(d2 < np.finfo(np.float64).max)
    want = np.sort(d2[finite])[: min(n, len(points))]
    assert type(result) is list
    assert all(type(r) is tuple and len(r) == 2 and type(r[0]) is int and type(r[1]) is float for r in result)
    idx = [r[0] for r in result]
    dist = [r[1] for r in result]
    assert len(set(idx)) == len(idx)
    assert dist == [math.sqrt(v) for v in want]
    for i, dd in zip(idx, dist):
        assert math.sqrt(d2[i]) == dd


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(2024)
    pts = rng.uniform(-1.0, 1.0, size=(3000, 3))
    pts[2500:2600] = pts[0:100]          # exact duplicates
    pts[2600:2640] = pts[7]               # one position many times over
    pts[2640:2700] = np.round(pts[2640:2700], 1)  # coarse grid: ties in distance
    return pts, KDTree(vecs(pts))


@pytest.fixture(scope="module")
def queries():
    rng = np.random.default_rng(7)
    q = rng.uniform(-1.2, 1.2, size=(60, 3))
    return np.vstack([q, np.round(q[:10], 1)])


def test_len(cloud):
    pts, tree = cloud
    assert len(tree) == len(pts)


def test_find_matches_brute_force(cloud, queries):
    pts, tree = cloud
    for q in queries:
        idx, dist = tree.find(Vec3(*q))
        d2 = brute_d2(pts, q)
        assert dist == math.sqrt(d2.min())
        assert d2[idx] == d2.min()


@pytest.mark.parametrize("n", [0, 1, 2, 8, 33, 2999, 3000, 3001, 100000, 2**32 - 1])
def test_find_n_matches_brute_force(cloud, queries, n):
    pts, tree = cloud
    for q in queries[:: 7 if n > 1000 else 1]:
        check_knn(tree.find_n(Vec3(*q), n), pts, q, n)


@pytest.mark.parametrize("radius", [0.0, 0.05, 0.3, 1.0, -0.3, math.inf])
def test_find_range_matches_brute_force(cloud, queries, radius):
    pts, tree = cloud
    for q in queries:
        res = tree.find_range(Vec3(*q), radius)
        d2 = brute_d2(pts, q)
        want = np.flatnonzero(d2 < radius * radius)
        assert sorted(r[0] for r in res) == sorted(want.tolist())
        dist = [r[1] for r in res]
        assert dist == sorted(dist)
        for i, dd in res:
            assert dd == math.sqrt(d2[i])


def test_find_range_excludes_points_exactly_at_radius():
    pts = np.array([(x, y, z) for x in range(-2, 3) for y in range(-2, 3) for z in range(-2, 3)], dtype=float)
    tree = KDTree(vecs(pts))
    res = tree.find_range(Vec3(0, 0, 0), 1.0)
    assert res == [(int(np.flatnonzero((pts == 0).all(axis=1))[0]), 0.0)]
    res = tree.find_range(Vec3(0, 0, 0), 2.0)
    d2 = brute_d2(pts, (0, 0, 0))
    assert sorted(r[0] for r in res) == sorted(np.flatnonzero(d2 < 4.0).tolist())
    assert all(r[1] < 2.0 for r in res)
    assert len(res) == 1 + 6 + 12 + 8  # distances 0, 1, sqrt 2, sqrt 3; the 2.0 ring is out
    assert tree.find_range(Vec3(0, 0, 0), -2.0) == res


def test_empty_tree():
    tree = KDTree([])
    assert len(tree) == 0
    assert tree.find(Vec3(0, 0, 0)) is None
    assert tree.find_n(Vec3(0, 0, 0), 5) == []
    assert tree.find_range(Vec3(0, 0, 0), 10.0) == []


def test_indices_follow_input_order():
    tree = KDTree([Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(20, 0, 0)])
    assert tree.find(Vec3(19, 0, 0)) == (2, 1.0)
    assert tree.find(Vec3(11, 0, 0)) == (1, 1.0)
    assert tree.find(Vec3(0, 0, 0)) == (0, 0.0)
    assert tree.find_n(Vec3(-1, 0, 0), 10) == [(0, 1.0), (1, 11.0), (2, 21.0)]
    assert tree.find_n(Vec3(-1, 0, 0), 0) == []


def test_two_identical_points():
    tree = KDTree([Vec3(1, 2, 3), Vec3(1, 2, 3)])
    res = tree.find_n(Vec3(1, 2, 3), 2)
    assert sorted(res) == [(0, 0.0), (1, 0.0)]


@pytest.mark.parametrize("value", [5.0, -5.0, 0.0, -0.0, 1e-300])
@pytest.mark.parametrize("count", [11, 21, 64, 500])
def test_many_copies_of_one_point(value, count):
    # More copies of one position than fit a leaf: every copy is found, nothing else.
    extra = [Vec3(value + 1, value, value), Vec3(value, value - 3, value)]
    tree = KDTree([Vec3(value, value, value)] * count + extra)
    q = Vec3(value, value, value)
    res = tree.find_n(q, count + 5)
    assert sorted(r[0] for r in res[:count]) == list(range(count))
    assert [r[1] for r in res] == [0.0] * count + [1.0, 3.0]
    assert sorted(tree.find_range(q, 0.5)) == [(i, 0.0) for i in range(count)]
    assert tree.find(q)[1] == 0.0


def test_duplicates_in_clusters_with_zero_signs():
    pts = [Vec3(0.0, 0.0, 0.0), Vec3(-0.0, 0.0, -0.0)] * 20 + [Vec3(-1, -1, -1)] * 15
    tree = KDTree(pts)
    res = tree.find_n(Vec3(0, 0, 0), 40)
    assert sorted(r[0] for r in res) == list(range(40))
    assert len(tree.find_range(Vec3(-1, -1, -1), 0.1)) == 15


def test_nan_query_finds_nothing(cloud):
    _, tree = cloud
    for q in (Vec3(math.nan, 0, 0), Vec3(0, 0, math.nan), Vec3(math.nan, math.nan, math.nan)):
        assert tree.find(q) is None
        assert tree.find_n(q, 5) == []
        assert tree.find_range(q, 100.0) == []
    assert tree.find_range(Vec3(0, 0, 0), math.nan) == []


def test_infinite_query_finds_nothing(cloud):
    _, tree = cloud
    assert tree.find(Vec3(math.inf, 0, 0)) is None
    assert tree.find_range(Vec3(-math.inf, 0, 0), math.inf) == []


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_points_are_never_found(bad):
    rng = np.random.default_rng(3)
    pts = rng.uniform(-1, 1, size=(200, 3))
    pts[::7, rng.integers(0, 3)] = bad
    pts[0] = bad
    tree = KDTree(vecs(pts))
    assert len(tree) == 200
    good = np.isfinite(pts).all(axis=1)
    for q in rng.uniform(-1, 1, size=(20, 3)):
        check_knn(tree.find_n(Vec3(*q), 500), pts, q, 500)
        assert len(tree.find_n(Vec3(*q), 500)) == good.sum()
        assert sorted(r[0] for r in tree.find_range(Vec3(*q), math.inf)) == np.flatnonzero(good).tolist()


def test_huge_coordinates():
    pts = np.array(
        [(1e308, 0, 0), (-1e308, 0, 0), (1.7e308, 1.7e308, 0), (0, 0, 0), (1, 0, 0), (1e308, 1, 0)]
        + [(-1e308, -1e308, -1e308)] * 30,
        dtype=float,
    )
    tree = KDTree(vecs(pts))
    assert tree.find(Vec3(0.5, 0, 0)) in ((3, 0.5), (4, 0.5))
    assert tree.find_n(Vec3(0, 0, 0), 10) == [(3, 0.0), (4, 1.0)]
    assert tree.find_n(Vec3(1e308, 0, 0), 3) == [(0, 0.0), (5, 1.0)]
    assert tree.find(Vec3(1.7e308, 1.7e308, 0)) == (2, 0.0)
    far = tree.find_range(Vec3(-1e308, -1e308, -1e308), 1.0)
    assert sorted(r[0] for r in far) == list(range(6, 36))
    for q in (Vec3(0, 0, 0), Vec3(1e308, 0.5, 0), Vec3(-1e308, -1e308, -1e308)):
        check_knn(tree.find_n(q, 40), pts, (q.x, q.y, q.z), 40)


def test_generator_points_consumed_once():
    consumed = []

    def gen():
        for i in range(50):
            consumed.append(i)
            yield Vec3(i, 0, 0)

    tree = KDTree(points=gen())
    assert len(tree) == 50 and len(consumed) == 50
    assert tree.find(co=Vec3(20.2, 0, 0)) == (20, pytest.approx(0.2))


def test_vec3_subclass_points():
    class P(Vec3):
        pass

    tree = KDTree([P(1, 0, 0), P(2, 0, 0)])
    assert tree.find(P(1.9, 0, 0))[0] == 1


@pytest.mark.parametrize(
    "points",
    [
        pytest.param([Vec3(0, 0, 0), (1.0, 2.0, 3.0)], id="tuple-item"),
        pytest.param([None], id="none-item"),
        pytest.param([m.Vec2(0, 0)], id="vec2-item"),
        pytest.param("xyz", id="string"),
    ],
)
def test_non_vec3_point_is_bad_cast(points):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        KDTree(points)


def test_construction_errors():
    with pytest.raises(TypeError):
        KDTree(5)
    with pytest.raises(TypeError):
        KDTree()

    def gen():
        yield Vec3(0, 0, 0)
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        KDTree(gen())


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda t: t.find((1.0, 2.0, 3.0)), id="find-tuple"),
        pytest.param(lambda t: t.find(None), id="find-none"),
        pytest.param(lambda t: t.find_n(Vec3(), -1), id="find_n-negative"),
        pytest.param(lambda t: t.find_n(Vec3(), 2**32), id="find_n-too-large"),
        pytest.param(lambda t: t.find_n(Vec3(), 2.0), id="find_n-float"),
        pytest.param(lambda t: t.find_range(Vec3(), "1"), id="find_range-str"),
        pytest.param(lambda t: t.find_range([0, 0, 0], 1.0), id="find_range-list"),
    ],
)
def test_bad_query_arguments_are_type_errors(call):
    tree = KDTree([Vec3(0, 0, 0)])
    with pytest.raises(TypeError):
        call(tree)


def test_tree_outlives_input_and_is_not_copyable():
    import copy

    pts = [Vec3(i, 0, 0) for i in range(100)]
    tree = KDTree(pts)
    del pts
    with pytest.raises(Exception):
        copy.copy(tree)
    assert tree.find(Vec3(42.2, 0, 0))[0] == 42


def test_signatures():
    assert KDTree.__init__.__doc__.startswith("__init__(self, points: collections.abc.Iterable) -> None")
    assert KDTree.find.__doc__.startswith("find(self, co:")
    assert KDTree.find.__doc__.rstrip().endswith("-> object")
    assert KDTree.find_n.__doc__.rstrip().endswith("n: int) -> list")
    assert KDTree.find_range.__doc__.rstrip().endswith("radius: float) -> list")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_second_init_is_refused_and_tree_unchanged():
    tree = KDTree([Vec3(1, 0, 0)])
    with pytest.raises(TypeError):
        tree.__init__([Vec3(5, 5, 5), Vec3(6, 6, 6)])
    assert len(tree) == 1
    assert tree.find(Vec3(0, 0, 0)) == (0, 1.0)
    blank = KDTree.__new__(KDTree)
    with pytest.raises(TypeError):
        len(blank)
