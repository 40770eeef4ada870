"""`brennolex dataset` against the pipelines a user would otherwise write.

Side by side in one run (wall time, best of --rounds, the sides interleaved):

1. 500 generated OBJ files of varied sizes (wavy grids of 8x8 to 120x120 quads,
   with UVs and a material), points only (16,384 samples each): the whole
   `brennolex dataset` process (one worker per core), against a trimesh
   pipeline: `trimesh.load` + `trimesh.sample.sample_surface` +
   `is_watertight` per file, one process per core through
   `multiprocessing.Pool`. Target: ratio <= 0.1.
2. 12 views of 256 x 256 of a 100k-triangle asset: the orbit renders and their
   PNGs from the asset's triangles, against pyvista off-screen (PolyData,
   Plotter, one screenshot per camera position, the same PNG encoding).
   Target: ratio <= 0.2.
3. The 500 files with `--jobs 2` against `--jobs 1`: throughput.
   Target: >= 1.6.

pyvista is a benchmark-only dependency (requirements-bench.txt); without it row 2 is skipped.

usage: python benchmarks/bench_dataset.py [--files N] [--rounds R]
"""

from __future__ import annotations

import argparse
import gc
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _grids import grid, write_grid_obj
from _results import record

ROOT = Path(__file__).resolve().parents[1]
POINTS = 16384


def make_library(folder: Path, count: int) -> None:
    rng = np.random.default_rng(30)
    folder.mkdir(parents=True)
    for i in range(count):
        n = int(rng.integers(8, 121))
        pos, quads = grid(n, wave=float(rng.uniform(0.01, 0.1)))
        pos = pos * rng.uniform(0.5, 20.0)
        write_grid_obj(folder / f"asset_{i:04d}.obj", pos, quads, uvs=True, material="Mat")


def _trimesh_one(path: str) -> tuple[int, bool]:
    import trimesh

    mesh = trimesh.load(path, force="mesh")
    points, _ = trimesh.sample.sample_surface(mesh, POINTS, seed=0)
    return len(points), bool(mesh.is_watertight)


def trimesh_pipeline(folder: Path, jobs: int) -> float:
    files = sorted(str(p) for p in folder.iterdir())
    gc.collect()
    t0 = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        results = pool.map(_trimesh_one, files, chunksize=4)
    seconds = time.perf_counter() - t0
    assert all(n == POINTS for n, _ in results)
    return seconds


def ours(folder: Path, out: Path, jobs: int) -> float:
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"))
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "brennolex", "dataset", str(folder), "--out", str(out),
                           "--points", str(POINTS), "--jobs", str(jobs), "--no-progress"],
                          capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return seconds


def render_row(work: Path, rounds: int) -> None:
    try:
        import pyvista as pv
    except ImportError:
        print("pyvista not installed (pip install -r requirements-bench.txt): render row skipped")
        return
    sys.path.insert(0, str(ROOT / "src"))
    from brennolex.export.reader import read_export_scene
    from brennolex.dataset.surface import surface_of
    from brennolex.dataset.views import DISTANCE, HALF_WIDTH, orbit, render_views
    from brennolex.render import encode_png

    pos, quads = grid(224, wave=0.08)           # 224^2 quads: 100,352 triangles
    write_grid_obj(work / "big.obj", pos, quads)
    surface = surface_of(read_export_scene(work / "big.obj"))
    lo, hi = surface.bounds()
    centre, scale = (lo + hi) / 2, 2.0 / float((hi - lo).max())
    points = ((surface.corners - centre) * scale).reshape(-1, 3)
    triangles = np.arange(len(points)).reshape(-1, 3)
    cameras = orbit(12)
    size = 256
    print(f"asset: {surface.count:,} triangles; 12 views of {size}x{size}", flush=True)

    def mine() -> float:
        gc.collect()
        t0 = time.perf_counter()
        pngs = [encode_png(image) for image in render_views(surface, centre, scale, cameras, size)]
        seconds = time.perf_counter() - t0
        assert len(pngs) == 12
        return seconds

    def theirs() -> float:
        gc.collect()
        t0 = time.perf_counter()
        poly = pv.PolyData.from_regular_faces(points, triangles)
        plotter = pv.Plotter(off_screen=True, window_size=[size, size])
        plotter.add_mesh(poly, color="lightgrey")
        plotter.enable_parallel_projection()
        pngs = []
        for camera in cameras:
            m = np.array(camera["cam_to_world"]).reshape(4, 4)
            plotter.camera.position = tuple(m[:3, 3])
            plotter.camera.focal_point = (0.0, 0.0, 0.0)
            plotter.camera.up = tuple(m[:3, 1])
            plotter.camera.parallel_scale = HALF_WIDTH
            plotter.camera.clipping_range = (0.01, 2 * DISTANCE)
            pngs.append(encode_png(plotter.screenshot(return_img=True)))
        plotter.close()
        seconds = time.perf_counter() - t0
        assert len(pngs) == 12
        return seconds

    t_ours, t_theirs = [], []
    for _ in range(rounds):
        t_ours.append(mine())
        t_theirs.append(theirs())
    a, b = min(t_ours), min(t_theirs)
    _row("12 views 256^2 of a 100k-triangle asset vs pyvista off-screen", a, b, 0.2)


def _row(label: str, a: float, b: float, goal: float, *, at_least: bool = False) -> None:
    ratio = a / b
    ok = ratio >= goal if at_least else ratio <= goal
    target = (">= " if at_least else "<= ") + str(goal)
    print(f"{label:66} {a:9.3f}s {b:9.3f}s {ratio:7.3f} {target:>8} {'ok' if ok else 'MISSED'}", flush=True)
    record(label, 1.0 / ratio if at_least else ratio, 1.0 / goal if at_least else goal)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=500, help="generated OBJ files (default 500)")
    ap.add_argument("--rounds", type=int, default=2, help="interleaved rounds per side (default 2)")
    args = ap.parse_args()
    jobs = os.cpu_count() or 1
    work = Path(tempfile.mkdtemp(prefix="brennolex-bench-dataset-"))
    try:
        lib = work / "lib"
        make_library(lib, args.files)
        megabytes = sum(p.stat().st_size for p in lib.iterdir()) / 1e6
        print(f"{args.files} OBJ files, {megabytes:.0f} MB, {POINTS} points each, {jobs} cores", flush=True)
        print(f"{'measurement':66} {'ours':>10} {'theirs':>10} {'ratio':>7} {'target':>8}")
        t_ours, t_theirs = [], []
        for _ in range(args.rounds):
            t_ours.append(ours(lib, work / "out", jobs))
            t_theirs.append(trimesh_pipeline(lib, jobs))
        _row(f"{args.files} OBJ, points only: dataset vs trimesh load+sample+watertight",
             min(t_ours), min(t_theirs), 0.1)
        render_row(work, args.rounds)
        one, two = [], []
        for _ in range(args.rounds):
            one.append(ours(lib, work / "out1", 1))
            two.append(ours(lib, work / "out2", 2))
        # Throughput ratio: time with one worker over time with two.
        a, b = min(one), min(two)
        print(f"{'--jobs 2 vs --jobs 1 throughput (time 1 / time 2)':66} {b:9.3f}s {a:9.3f}s {a / b:7.3f} "
              f"{'>= 1.6':>8} {'ok' if a / b >= 1.6 else 'MISSED'}", flush=True)
        record("dataset --jobs 2 vs --jobs 1 throughput (inverse)", b / a, 1 / 1.6)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
