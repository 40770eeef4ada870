"""Plain numpy stand-ins for the native check kernels, used only while
``_brennolex_kernels`` does not provide them. Same names, arguments and
results; quadratic in the worst case, so meant for small meshes only."""

from __future__ import annotations

import numpy as np


def duplicate_vertices(positions: np.ndarray, merge_distance: float) -> np.ndarray:
    """int32 ascending: every vertex with a lower-numbered vertex within
    ``merge_distance`` (Euclidean, inclusive); non-finite vertices never match."""
    p = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    finite = np.isfinite(p).all(axis=1)
    idx = np.flatnonzero(finite)
    q = p[idx]
    d2 = float(merge_distance) ** 2
    hit = np.zeros(q.shape[0], dtype=bool)
    for start in range(0, q.shape[0], 512):
        block = q[start:start + 512]
        diff = block[:, None, :] - q[None, :, :]
        close = (diff * diff).sum(axis=2) <= d2
        rows = np.arange(block.shape[0])[:, None] + start
        close &= np.arange(q.shape[0])[None, :] < rows
        hit[start:start + block.shape[0]] = close.any(axis=1)
    return idx[hit].astype(np.int32)


def _triangles(uv: np.ndarray, face_offsets: np.ndarray):
    """Ear-clipped triangles of every face with a non-zero finite UV area, as
    (T, 3, 2) points and (T,) owning faces."""
    tris, owners = [], []
    fo = np.asarray(face_offsets, dtype=np.int64)
    for f in range(fo.shape[0] - 1):
        poly = uv[fo[f]:fo[f + 1]]
        if poly.shape[0] < 3 or not np.isfinite(poly).all():
            continue
        x, y = poly[:, 0], poly[:, 1]
        area = 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))
        if area == 0.0:
            continue
        pts = [tuple(v) for v in (poly if area > 0 else poly[::-1])]
        while len(pts) > 3:
            n = len(pts)
            for i in range(n):
                a, b, c = pts[i - 1], pts[i], pts[(i + 1) % n]
                cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
                if cross <= 0:
                    continue
                if any(_inside(p, a, b, c) for p in pts if p not in (a, b, c)):
                    continue
                tris.append((a, b, c))
                owners.append(f)
                del pts[i]
                break
            else:  # no ear (self-intersecting polygon): fan the rest
                for i in range(1, len(pts) - 1):
                    tris.append((pts[0], pts[i], pts[i + 1]))
                    owners.append(f)
                pts = []
        if len(pts) == 3:
            tris.append(tuple(pts))
            owners.append(f)
    return np.array(tris, dtype=np.float64).reshape(-1, 3, 2), np.array(owners, dtype=np.int64)


def _inside(p, a, b, c) -> bool:
    def side(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])
    return side(a, b, p) >= 0 and side(b, c, p) >= 0 and side(c, a, p) >= 0


def _separated(t: np.ndarray, s: np.ndarray) -> np.ndarray:
    """(k,) True where some edge of triangle t separates it from s (touching counts as separated)."""
    out = np.zeros(t.shape[0], dtype=bool)
    for i in range(3):
        a = t[:, i]
        b = t[:, (i + 1) % 3]
        n = np.stack([a[:, 1] - b[:, 1], b[:, 0] - a[:, 0]], axis=1)  # outward for counter-clockwise t
        pt = np.einsum("kj,kij->ki", n, t)
        ps = np.einsum("kj,kij->ki", n, s)
        out |= ps.min(axis=1) >= pt.max(axis=1)
    return out


def uv_overlap_faces(uv: np.ndarray, face_offsets: np.ndarray) -> np.ndarray:
    """bool (F,): faces whose UV area overlaps another face's by more than touching."""
    uv = np.asarray(uv, dtype=np.float64).reshape(-1, 2)
    F = int(np.asarray(face_offsets).shape[0]) - 1
    out = np.zeros(max(F, 0), dtype=bool)
    tris, owners = _triangles(uv, face_offsets)
    T = tris.shape[0]
    if T < 2:
        return out
    # Sweep along u: only triangles whose u-ranges meet are compared.
    order = np.argsort(tris[:, :, 0].min(axis=1), kind="stable")
    tris, owners = tris[order], owners[order]
    lo = tris.min(axis=1)
    hi = tris.max(axis=1)
    for i in range(T - 1):
        end = int(np.searchsorted(lo[:, 0], hi[i, 0], side="left"))
        j = np.arange(i + 1, max(end, i + 1))
        j = j[(owners[j] != owners[i]) & (lo[j] < hi[i]).all(axis=1) & (hi[j] > lo[i]).all(axis=1)]
        if j.size == 0:
            continue
        ti = np.broadcast_to(tris[i], (j.size, 3, 2))
        tj = tris[j]
        hit = ~(_separated(ti, tj) | _separated(tj, ti))
        if hit.any():
            out[owners[i]] = True
            out[owners[j[hit]]] = True
    return out
