"""Geometry and k-d tree timings, side by side with scipy and mapbox-earcut in one run.

Run: python benchmarks/bench_geometry.py [--quick]

Each row prints the best of several repeats for both sides and the ratio
ours / theirs (lower is better) next to the target ratio.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

import _brennolex_native as m
from _results import record

try:
    from scipy.spatial import cKDTree
except ImportError:  # pragma: no cover
    cKDTree = None
try:
    import mapbox_earcut
except ImportError:  # pragma: no cover
    mapbox_earcut = None


def best_of(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def compare(ours, theirs, repeat):
    """Best time of each side, the two run alternately so that load on a
    shared machine falls on both alike."""
    t_ours = t_theirs = math.inf
    for _ in range(repeat):
        t_ours = min(t_ours, best_of(ours, 1))
        t_theirs = min(t_theirs, best_of(theirs, 1))
    return t_ours, t_theirs


def row(name, ours, theirs, target, unit_div=1, unit="s"):
    ratio = ours / theirs
    ok = "ok" if ratio <= target else "OVER"
    print(f"{name:<48} {ours / unit_div:>10.4g} {unit:<3} {theirs / unit_div:>10.4g} {unit:<3}"
          f" {ratio:>7.3f}  (target <= {target}) {ok}")
    record(name, ratio, target)


def star_polygon(n, seed=0):
    rng = np.random.default_rng(seed)
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    r = np.where(np.arange(n) % 2 == 1, rng.uniform(0.2, 0.5, n), rng.uniform(0.8, 1.0, n))
    return np.column_stack([r * np.cos(angles), r * np.sin(angles)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    args = ap.parse_args()
    n_points = 100_000 if args.quick else 1_000_000
    n_queries = 10_000 if args.quick else 100_000
    repeat = 2 if args.quick else 3

    print(f"{'operation':<48} {'ours':>14} {'theirs':>14} {'ratio':>7}")
    rng = np.random.default_rng(1)
    pts = rng.uniform(-1.0, 1.0, size=(n_points, 3))
    vec_pts = [m.Vec3(x, y, z) for x, y, z in pts.tolist()]

    if cKDTree is not None:
        t_ours, t_scipy = compare(lambda: m.KDTree(vec_pts), lambda: cKDTree(pts), repeat)
        row(f"KDTree build, {n_points:,} points vs cKDTree", t_ours, t_scipy, 1.2)

        tree = m.KDTree(vec_pts)
        ctree = cKDTree(pts)
        qs = rng.uniform(-1.0, 1.0, size=(n_queries, 3))
        vq = [m.Vec3(x, y, z) for x, y, z in qs.tolist()]
        rows = list(qs)  # single-point numpy queries, as a caller would pass them

        def ours_knn():
            f = tree.find_n
            for q in vq:
                f(q, 8)

        def scipy_knn():
            f = ctree.query
            for p in rows:
                f(p, 8)

        t_ours, t_scipy = compare(ours_knn, scipy_knn, repeat)
        row(f"{n_queries:,} x find_n(co, 8) vs cKDTree.query(p, 8), per call", t_ours, t_scipy, 0.5)

        # What a user with all the points at hand would call: one batched query.
        # KDTree has no batched form, so ours is the same loop of find_n.
        t_ours, t_scipy = compare(ours_knn, lambda: ctree.query(qs, 8), repeat)
        row(f"{n_queries:,} x find_n(co, 8) vs one cKDTree.query(points, 8)", t_ours, t_scipy, 1.0)

        # radius holding about 8 points on average, like the k-nearest row
        radius = (8 * 8.0 / n_points / (4.0 / 3.0 * math.pi)) ** (1.0 / 3.0)

        def ours_range():
            f = tree.find_range
            for q in vq:
                f(q, radius)

        def scipy_range():
            f = ctree.query_ball_point
            for p in rows:
                f(p, radius)

        t_ours, t_scipy = compare(ours_range, scipy_range, repeat)
        row(f"{n_queries:,} x find_range vs query_ball_point (r={radius:.4f}), per call", t_ours, t_scipy, 0.5)
    else:
        print("scipy not installed: k-d tree rows skipped")

    if mapbox_earcut is not None:
        poly = star_polygon(10_000)
        vec_poly = [m.Vec2(x, y) for x, y in poly.tolist()]
        ring_end = np.array([len(poly)], dtype=np.uint32)
        t_ours, t_theirs = compare(lambda: m.triangulate_polygon_2d(vec_poly),
                                   lambda: mapbox_earcut.triangulate_float64(poly, ring_end), repeat * 3)
        row("triangulate_polygon_2d, 10,000 Vec2 vs earcut numpy", t_ours, t_theirs, 1.3)
        # Same, with building the Vec2 list from the numpy points counted on our side.
        t_ours_conv, t_theirs = compare(
            lambda: m.triangulate_polygon_2d([m.Vec2(x, y) for x, y in poly.tolist()]),
            lambda: mapbox_earcut.triangulate_float64(poly, ring_end), repeat * 3)
        row("  ... Vec2 list built from numpy inside the timing", t_ours_conv, t_theirs, 1.3)
    else:
        print("mapbox_earcut not installed: triangulation row skipped")


if __name__ == "__main__":
    main()
