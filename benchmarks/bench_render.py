"""Scene thumbnails: render_scene plus the PNG file against pyvista's offscreen rendering.

A wavy grid of 1000 x 1000 quads (2M triangles), loaded once, drawn at 512 x 512,
side by side in one run (wall time, best of several rounds, the two sides interleaved):

1. `render_scene` plus writing the PNG file, against pyvista's first offscreen frame of
   the same triangles, including its set-up: PolyData from the points and triangles,
   Plotter, add_mesh, screenshot into an array. Target: ratio <= 0.25.
2. The same against pyvista's repeat frame: render() and screenshot of the open plotter.
   Target: ratio <= 0.5.

pyvista (with VTK) is a benchmark-only dependency, never a run-time one:

    .venv/bin/python -m pip install -r requirements-bench.txt

Without a display VTK prints a warning about the X server and renders through EGL.

usage: python benchmarks/bench_render.py [--grid N] [--size S] [--rounds R]
"""

from __future__ import annotations

import argparse
import gc
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _brennolex_native as m
from _grids import grid, write_grid_obj
from _results import record

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
import brennolex  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", type=int, default=1000, help="grid size n: n*n quads (default 1000)")
    ap.add_argument("--size", type=int, default=512, help="picture side in pixels (default 512)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds per side (default 3)")
    args = ap.parse_args()

    try:
        import pyvista as pv
    except ImportError:
        print("pyvista not installed (pip install -r requirements-bench.txt): render rows skipped")
        return 0

    work = Path(tempfile.mkdtemp(prefix="brennolex-bench-render-"))
    try:
        pos, quads = grid(args.grid, wave=0.04)
        write_grid_obj(work / "grid.obj", pos, quads)
        scene = m.load(str(work / "grid.obj"))
        mesh = scene.root.children[0].mesh
        # pyvista gets the same triangles: each quad of the loaded mesh split along 0-2.
        points = mesh.positions().copy()
        q = mesh.vertex_indices().reshape(-1, 4).astype(np.int64)
        triangles = np.concatenate([q[:, [0, 1, 2]], q[:, [0, 2, 3]]])
        print(f"grid {args.grid}x{args.grid}: {len(triangles):,} triangles, {len(points):,} vertices, "
              f"{args.size}x{args.size} pixels", flush=True)
        out_png = work / "grid.png"
        size = args.size

        def ours() -> float:
            gc.collect()
            t0 = time.perf_counter()
            brennolex.write_png(brennolex.render_scene(scene, size=size), out_png)
            return time.perf_counter() - t0

        def theirs() -> tuple[float, float]:
            """(first frame with set-up, best repeat frame) of a fresh plotter."""
            gc.collect()
            t0 = time.perf_counter()
            poly = pv.PolyData.from_regular_faces(points, triangles)
            plotter = pv.Plotter(off_screen=True, window_size=[size, size])
            plotter.add_mesh(poly, color="lightgrey")
            plotter.camera_position = "iso"
            first_image = plotter.screenshot(return_img=True)
            first = time.perf_counter() - t0
            repeats = []
            for _ in range(3):
                t0 = time.perf_counter()
                plotter.render()
                plotter.screenshot(return_img=True)
                repeats.append(time.perf_counter() - t0)
            plotter.close()
            if first_image.shape != (size, size, 3) or (first_image == first_image[0, 0]).all():
                raise RuntimeError("pyvista drew an empty frame")
            return first, min(repeats)

        ours_times, first_times, repeat_times = [], [], []
        for _ in range(args.rounds):
            ours_times.append(ours())
            first, repeat = theirs()
            first_times.append(first)
            repeat_times.append(repeat)
            ours_times.append(ours())
        t_ours, t_first, t_repeat = min(ours_times), min(first_times), min(repeat_times)

        print(f"{'measurement':58} {'brennolex':>10} {'pyvista':>10} {'ratio':>7} {'target':>8}")
        for label, theirs_t, goal in (("render_scene + PNG vs first frame incl. PolyData set-up", t_first, 0.25),
                                      ("render_scene + PNG vs repeat frame", t_repeat, 0.5)):
            ratio = t_ours / theirs_t
            verdict = "ok" if ratio <= goal else "MISSED"
            print(f"{label:58} {t_ours * 1e3:8.1f}ms {theirs_t * 1e3:8.1f}ms {ratio:7.3f} {'<= ' + str(goal):>8} "
                  f"{verdict}", flush=True)
            record(label, ratio, goal)
        print(f"(PNG: {out_png.stat().st_size:,} bytes)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
