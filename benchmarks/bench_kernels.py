"""Benchmarks of the tool kernels in _brennolex_kernels, side by side in one run.

    python benchmarks/bench_kernels.py [--grid 1000] [--repeat 3]

Rows:
  uv_overlap_faces   on an n x n quad grid OBJ with one clean UV set (2 n^2 UV
                     triangles), against load() of the same file. Target: ratio <= 1.0.
  duplicate_vertices on the grid's (n+1)^2 positions with merge distance 1e-6,
                     against scipy.spatial.cKDTree(positions).query_pairs(1e-6)
                     (tree build included: a user needs both). Target: ratio <= 1.0.

What the UV kernel is fed: the scene model keeps each UV set as ufbx does, a
value array plus one index per polygon corner. Mesh.corner_uvs(0) gathers
those into a (num_corners, 2) float64 array in corner order, and
Mesh.face_offsets() gives the (F+1,) uint32 face offsets; the kernel takes
exactly these two arrays. The gather itself is timed on its own row, since a
check pays for it too.
Every timing is the best of --repeat runs.
"""

from __future__ import annotations

import argparse
import gc
import shutil
import sys
import tempfile
import time
from pathlib import Path

from _grids import grid, write_grid_obj
from _results import record

import numpy as np

import _brennolex_kernels as kernels
import _brennolex_native as native


def best(fn, repeat: int) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if _ != repeat - 1:
            result = None
    return min(times), result


def row(name: str, ours: float, theirs: float | None, other: str, target: str) -> None:
    if theirs is None:
        print(f"{name:<34} {ours * 1e3:10.1f} ms {'':>12} {'':>7}   ({other})", flush=True)
        return
    print(f"{name:<34} {ours * 1e3:10.1f} ms {theirs * 1e3:9.1f} ms {ours / theirs:7.3f} {target:>7}   vs {other}",
          flush=True)
    if target.startswith("<="):
        record(f"{name.strip()} vs {other}", ours / theirs, float(target.removeprefix("<=")))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", type=int, default=1000, help="grid size n: n*n quads (default 1000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement, best taken (default 3)")
    args = ap.parse_args()
    n = args.grid

    work = Path(tempfile.mkdtemp(prefix="brennolex-bench-kernels-"))
    try:
        path = work / "grid.obj"
        t0 = time.perf_counter()
        positions, quads = grid(n)
        write_grid_obj(path, positions, quads, uvs=True)
        print(f"wrote {n * n:,} quads with one UV set ({path.stat().st_size / 1e6:.0f} MB) "
              f"in {time.perf_counter() - t0:.1f} s\n", flush=True)
        print(f"{'measurement':<34} {'brennolex':>13} {'baseline':>12} {'ratio':>7} {'target':>7}")

        # Interleave the two sides round by round so machine load hits both alike.
        load_times, overlap_times, gather_times = [], [], []
        for _ in range(args.repeat):
            gc.collect()
            t0 = time.perf_counter()
            scene = native.load(str(path))
            load_times.append(time.perf_counter() - t0)
            mesh = scene.root.children[0].mesh
            assert mesh.uv_channel_names == [""] or len(mesh.uv_channel_names) == 1
            t0 = time.perf_counter()
            uv = mesh.corner_uvs(0)
            offsets = mesh.face_offsets()
            gather_times.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            overlap = kernels.uv_overlap_faces(uv, offsets)
            overlap_times.append(time.perf_counter() - t0)
            assert overlap.shape == (n * n,) and not overlap.any(), "the clean grid must have no overlap"
            del scene, mesh, uv, offsets, overlap
        row(f"uv_overlap_faces, {2 * n * n / 1e6:g}M UV triangles", min(overlap_times), min(load_times),
            "load() of the OBJ", "<= 1.0")
        row("corner_uvs(0) + face_offsets()", min(gather_times), min(load_times), "load() of the OBJ", "(info)")

        from scipy.spatial import cKDTree

        dup_times, tree_times = [], []
        for _ in range(args.repeat):
            gc.collect()
            t0 = time.perf_counter()
            dups = kernels.duplicate_vertices(positions, 1e-6)
            dup_times.append(time.perf_counter() - t0)
            gc.collect()
            t0 = time.perf_counter()
            pairs = cKDTree(positions).query_pairs(1e-6, output_type="ndarray")
            tree_times.append(time.perf_counter() - t0)
            assert len(dups) == 0 and len(pairs) == 0
        row(f"duplicate_vertices, {len(positions) / 1e6:.2f}M vertices", min(dup_times), min(tree_times),
            "cKDTree + query_pairs", "<= 1.0")

        # The same with welded copies: every fourth vertex doubled 1e-7 away.
        doubled = np.concatenate([positions, positions[::4] + (0.0, 0.0, 1e-7)])
        t_ours, dups = best(lambda: kernels.duplicate_vertices(doubled, 1e-6), args.repeat)
        t_tree, pairs = best(lambda: cKDTree(doubled).query_pairs(1e-6, output_type="ndarray"), args.repeat)
        assert len(dups) == len(pairs) == len(positions[::4])
        row(f"  with {len(dups) / 1e3:.0f}K welded copies", t_ours, t_tree, "cKDTree + query_pairs", "<= 1.0")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
