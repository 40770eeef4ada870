"""Counts of mesh faults in plain Python, written apart from the kernels and
the rules, to recount what `brennolex check` reports on files nobody here
wrote. Obviously right rather than fast.

The definitions are the rules': an edge joins two different vertices; a run
of one vertex repeated around a face counts once; faces with fewer than three
distinct vertices (and points and lines) have no edges.
"""

from __future__ import annotations

import math
from collections import Counter


def polygon_sides(vertex_indices, face_offsets):
    """(face, a, b) for every side of every face that has edges."""
    vi = [int(v) for v in vertex_indices]
    fo = [int(o) for o in face_offsets]
    for f in range(len(fo) - 1):
        corners = vi[fo[f]:fo[f + 1]]
        if len(set(corners)) < 3:
            continue
        ring = [c for k, c in enumerate(corners) if c != corners[(k + 1) % len(corners)]]
        for k, a in enumerate(ring):
            yield f, a, ring[(k + 1) % len(ring)]


def edge_side_counts(vertex_indices, face_offsets) -> Counter:
    """Face sides on every edge, by (lower, higher) vertex."""
    return Counter((min(a, b), max(a, b)) for _, a, b in polygon_sides(vertex_indices, face_offsets))


def non_manifold_edges(vertex_indices, face_offsets) -> list[list[int]]:
    """[a, b] (a < b) of every edge with more than two face sides, sorted."""
    counts = edge_side_counts(vertex_indices, face_offsets)
    return sorted([list(e) for e, n in counts.items() if n > 2])


def open_edges(vertex_indices, face_offsets) -> list[list[int]]:
    """[a, b] (a < b) of every edge with exactly one face side, sorted."""
    counts = edge_side_counts(vertex_indices, face_offsets)
    return sorted([list(e) for e, n in counts.items() if n == 1])


def non_finite_vertices(positions) -> list[int]:
    return [i for i, p in enumerate(positions.tolist()) if not all(math.isfinite(c) for c in p)]
