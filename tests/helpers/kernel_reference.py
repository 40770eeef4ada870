"""Plain, quadratic reference answers for the native kernels, in exact arithmetic.

Every coordinate becomes a `fractions.Fraction` (a double converts exactly), so
touching, collinear and equal-distance cases are decided without rounding.

UV overlap works face by face: each face is cut into triangles in its own way
(triangles as given, convex quads fanned from their second corner, concave
quads split at the reflex corner), and two faces overlap when some triangle of
one, clipped by the closed half-planes of some triangle of the other, keeps a
positive area. That is a different route from the kernel's separating-axis
test, so the two check each other.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np


def _orient(a, b, c) -> Fraction:
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def _area2(poly) -> Fraction:
    return sum((p[0] * q[1] - q[0] * p[1] for p, q in zip(poly, poly[1:] + poly[:1])), Fraction(0))


def _clip(poly, a, b):
    """Part of the convex polygon `poly` on the closed left side of the line a->b."""
    out = []
    n = len(poly)
    for i in range(n):
        p, q = poly[i], poly[(i + 1) % n]
        sp, sq = _orient(a, b, p), _orient(a, b, q)
        if sp >= 0:
            out.append(p)
        if (sp > 0 and sq < 0) or (sp < 0 and sq > 0):
            t = sp / (sp - sq)
            out.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
    return out


def _ccw(tri):
    return tri if _orient(*tri) > 0 else [tri[0], tri[2], tri[1]]


def triangles_overlap(t1, t2) -> bool:
    """Whether two counter-clockwise triangles share interior: the clipped area is positive."""
    poly = list(t1)
    for i in range(3):
        poly = _clip(poly, t2[i], t2[(i + 1) % 3])
        if len(poly) < 3:
            return False
    return _area2(poly) > 0


def face_triangles(points):
    """Exact counter-clockwise triangles with area of a face of 3 or 4 corners."""
    n = len(points)
    if n == 3:
        tris = [points]
    elif n == 4:
        if _area2(points) == 0:
            return []  # folded onto itself: no area
        turns = [_orient(points[i - 1], points[i], points[(i + 1) % 4]) for i in range(4)]
        signs = {(t > 0) - (t < 0) for t in turns}
        if signs in ({1}, {-1}):
            tris = [[points[1], points[2], points[3]], [points[1], points[3], points[0]]]
        else:
            # One corner turns against the others (a dart): split there.
            area = _area2(points)
            r = next((i for i in range(4) if turns[i] != 0 and (turns[i] > 0) != (area > 0)), 0)
            tris = [[points[r], points[(r + 1) % 4], points[(r + 2) % 4]],
                    [points[r], points[(r + 2) % 4], points[(r + 3) % 4]]]
    else:
        raise ValueError("the reference handles faces of 3 or 4 corners")
    return [_ccw(t) for t in tris if _orient(*t) != 0]


def uv_overlap_faces(uv: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    faces = []
    for f in range(len(offsets) - 1):
        pts = uv[offsets[f]:offsets[f + 1]]
        if len(pts) < 3 or not np.isfinite(pts).all():
            faces.append([])
            continue
        exact = [(Fraction(float(x)), Fraction(float(y))) for x, y in pts]
        faces.append(face_triangles(exact))
    boxes = [
        [(min(p[0] for p in t), min(p[1] for p in t), max(p[0] for p in t), max(p[1] for p in t)) for t in tris]
        for tris in faces
    ]
    hit = np.zeros(len(faces), dtype=bool)
    for f in range(len(faces)):
        for g in range(f + 1, len(faces)):
            if hit[f] and hit[g]:
                continue
            for t1, b1 in zip(faces[f], boxes[f]):
                if any(b1[0] < b2[2] and b2[0] < b1[2] and b1[1] < b2[3] and b2[1] < b1[3]
                       and triangles_overlap(t1, t2) for t2, b2 in zip(faces[g], boxes[g])):
                    hit[f] = hit[g] = True
                    break
    return hit


def duplicate_vertices(positions: np.ndarray, merge_distance: float) -> np.ndarray:
    d2 = Fraction(merge_distance) ** 2 if math.isfinite(merge_distance) else None
    pts = [tuple(Fraction(float(c)) for c in p) if np.isfinite(p).all() else None for p in positions]
    out = []
    for v, p in enumerate(pts):
        if p is None:
            continue
        for u in range(v):
            q = pts[u]
            if q is not None and (d2 is None or sum((a - b) ** 2 for a, b in zip(p, q)) <= d2):
                out.append(v)
                break
    return np.array(out, dtype=np.int32)
