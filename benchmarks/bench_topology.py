"""Mesh topology benchmark: brennolex against trimesh and numpy, side by side in one run.

    python benchmarks/bench_topology.py [--n 1000] [--repeat 3]

Rows:
  topology build   Mesh.topology for an n x n quad grid (adjacency arrays computed
                   with numpy and attached to the native core) against trimesh's
                   edges_unique + face_adjacency on the same grid as triangles.
                   Target: ratio <= 1.0.
  faces[i]         indexing a FaceSeq whose proxies are alive, per element, against
                   numpy scalar indexing arr[i]. Target: ratio <= 1.5.
  iterate faces    `for f in faces` over all faces, per element (proxies alive, and
                   made afresh), against numpy scalar indexing arr[i]. Target: ratio <= 1.5.
  Face.normal      reading the normal of every face through its proxy, per element
                   (reported; numpy's vectorised Newell normals shown for scale).
Every timing is the best of --repeat runs.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import _brennolex_native as native  # noqa: E402
from _results import record  # noqa: E402

from brennolex.mesh import _NATIVE_TOPOLOGY, Mesh, compute_topology, newell_vectors  # noqa: E402


def grid(n: int):
    ii, jj = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    v = (ii * (n + 1) + jj).astype(np.int64)
    quads = np.stack([v, v + (n + 1), v + (n + 1) + 1, v + 1], -1).reshape(-1, 4)
    xs, ys = np.meshgrid(np.arange(n + 1, dtype=float), np.arange(n + 1, dtype=float), indexing="ij")
    pos = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], 1)
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    return pos, quads, tris


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def row(name: str, ours: float, theirs: float | None, unit: str, other: str, target: float | None) -> None:
    if theirs is None:
        print(f"{name:<22} {ours * unit_scale(unit):>12.3f} {unit:<8} {'':>12} {'':<10}")
        return
    ratio = ours / theirs
    mark = "" if target is None else ("  ok" if ratio <= target else f"  ABOVE TARGET {target}")
    print(
        f"{name:<22} {ours * unit_scale(unit):>12.3f} {unit:<8} {theirs * unit_scale(unit):>12.3f} "
        f"{other:<10} ratio {ratio:6.2f}{mark}"
    )
    if target is not None:
        record(f"{name} vs {other}", ratio, target)


def unit_scale(unit: str) -> float:
    return {"s": 1.0, "ms": 1e3, "ns/elem": 1e9}[unit]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1000, help="grid side (n*n quads)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    n, rep = args.n, args.repeat

    pos, quads, tris = grid(n)
    F = quads.shape[0]
    print(f"grid {n}x{n}: {F} quads, {tris.shape[0]} triangles, {pos.shape[0]} vertices")
    print(f"{'':<22} {'brennolex':>12} {'':<8} {'reference':>12} {'':<10}")

    # -- topology build ---------------------------------------------------------
    if _NATIVE_TOPOLOGY:
        def ours_build():
            m = Mesh.from_faces(pos, quads)
            m._ensure_core()
            t0 = time.perf_counter()
            m.topology
            ours_build.t = time.perf_counter() - t0
        samples = []
        for _ in range(rep):
            gc.collect()
            ours_build()
            samples.append(ours_build.t)
        t_ours = min(samples)
        label = "Mesh.topology"
    else:
        m = Mesh.from_faces(pos, quads)
        t_ours = best(lambda: compute_topology(m.num_vertices, m.vertex_indices, m.face_offsets), rep)
        label = "compute_topology (no native core)"

    try:
        import trimesh
    except ImportError:
        trimesh = None
    if trimesh is not None:
        def theirs():
            tm = trimesh.Trimesh(pos, tris, process=False, validate=False)
            t0 = time.perf_counter()
            tm.edges_unique
            tm.face_adjacency
            theirs.t = time.perf_counter() - t0
        samples = []
        for _ in range(rep):
            gc.collect()
            theirs()
            samples.append(theirs.t)
        t_trimesh = min(samples)
        row("topology build", t_ours, t_trimesh, "s", "trimesh", 1.0)
    else:
        row("topology build", t_ours, None, "s", "", None)
    print(f"  ({label}; trimesh: edges_unique + face_adjacency on the triangulated grid)")

    if not _NATIVE_TOPOLOGY:
        print("native topology classes not built: proxy rows skipped")
        return 0

    # -- per-element access -----------------------------------------------------
    m = Mesh.from_faces(pos, quads, name="grid")
    faces = m.faces
    arr = np.arange(F, dtype=np.int32)
    count = min(F, 200_000)
    idx = list(range(count))

    live = list(faces)  # keep every proxy alive: faces[i] is a cache hit

    def ours_index():
        for i in idx:
            faces[i]

    def np_index():
        for i in idx:
            arr[i]

    t_a = best(ours_index, rep) / count
    t_np = best(np_index, rep) / count
    row("faces[i] (live proxy)", t_a, t_np, "ns/elem", "arr[i]", 1.5)

    def ours_iter():
        for _f in faces:
            pass

    def np_iter():
        for _x in arr:
            pass

    t_a = best(ours_iter, rep) / F
    row("iterate (live)", t_a, t_np, "ns/elem", "arr[i]", 1.5)
    del live

    t_a = best(ours_iter, rep) / F
    row("iterate (new proxies)", t_a, t_np, "ns/elem", "arr[i]", 1.5)
    t_b = best(np_iter, rep) / F
    print(f"  (iterate: `for f in faces` over all {F} faces; for scale, `for x in arr` takes {t_b * 1e9:.1f} ns/elem)")

    def ours_normals():
        for f in faces:
            f.normal

    t_a = best(ours_normals, rep) / F
    t_b = best(lambda: newell_vectors(m.positions, m.vertex_indices, m.face_offsets), rep) / F
    row("Face.normal", t_a, t_b, "ns/elem", "numpy-vec", None)
    print("  (Face.normal per face through proxies; numpy-vec = vectorised Newell vectors, for scale)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
