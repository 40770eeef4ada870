"""USD conversion benchmark, printed side by side in one run.

A 1M-quad grid with one UV set, as OBJ and as FBX ASCII (written here by the
project's own writers), converted with the installed `brennolex convert` as a
user runs it, each a whole process:

1. to .usdc, against a whole process that only calls load() on the same file.
   Goal: at most 2.5 times, the USD library's import included.
2. to .usda: the same ratio, reported without a goal (text is slow to write
   whatever writes it).

Each side runs --runs times, interleaved, and its best wall time counts; the
CPU time (process and children) is printed beside it. A last line per file
shows where a conversion's CPU time goes, phase by phase in one process:
load() for comparison, the export reader, the USD library's import, the writer.

usage: python benchmarks/bench_convert_usd.py [--grid N] [--runs R]
"""

from __future__ import annotations

import argparse
import os
import resource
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
sys.path.insert(0, str(ROOT / "src"))
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii  # noqa: E402

GOAL = 2.5


def write_grid_fbx(path: Path, pos: np.ndarray, quads: np.ndarray) -> None:
    """The grid as FBX ASCII with one UV set: each vertex's x and y."""
    corners = quads.ravel()
    uvs = pos[corners, :2].tolist()
    mesh = MeshSpec("Grid", positions=pos.tolist(), faces=quads.tolist(), uv_sets={"UVMap": uvs})
    write_fbx_ascii(path, SceneSpec(nodes=[NodeSpec("Grid", mesh=mesh)]))


def brennolex_command() -> list[str]:
    script = Path(sys.executable).with_name("brennolex")
    return [str(script)] if script.is_file() and os.access(script, os.X_OK) else [sys.executable, "-m", "brennolex"]


def timed(cmd: list[str]) -> tuple[float, float]:
    """(wall, CPU) seconds of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return wall, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


PHASES = """
import json, sys, time
clock = time.process_time
t0 = clock(); import _brennolex_native as m; m.load(sys.argv[1]); t1 = clock()
from brennolex.convert.reader import read_export_scene
scene = read_export_scene(sys.argv[1]); t2 = clock()
from pxr import Usd, UsdGeom, UsdShade; t3 = clock()
from brennolex.convert.usd import write_usd
write_usd(scene, sys.argv[2] + ".usdc"); t4 = clock()
write_usd(scene, sys.argv[2] + ".usda"); t5 = clock()
print(json.dumps({"load()": t1 - t0, "reader": t2 - t1, "pxr import": t3 - t2,
                  "usdc writer": t4 - t3, "usda writer": t5 - t4}))
"""


def phases(path: Path, out: Path) -> str:
    import json

    done = subprocess.run([sys.executable, "-c", PHASES, str(path), str(out)],
                          capture_output=True, text=True, check=True)
    return ", ".join(f"{k} {v:.2f}s" for k, v in json.loads(done.stdout).items())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", type=int, default=1000, help="grid size n: n*n quads (default 1000)")
    ap.add_argument("--runs", type=int, default=3, help="processes per side (default 3)")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="brennolex-bench-usd-"))
    try:
        pos, quads = grid(args.grid)
        obj, fbx = work / "grid.obj", work / "grid.fbx"
        t0 = time.perf_counter()
        write_grid_obj(obj, pos, quads, uvs=True)
        write_grid_fbx(fbx, pos, quads)
        print(f"wrote {len(quads):,} quads / {len(pos):,} vertices with one UV set as OBJ "
              f"({obj.stat().st_size / 1e6:.0f} MB) and FBX ASCII ({fbx.stat().st_size / 1e6:.0f} MB) "
              f"in {time.perf_counter() - t0:.1f} s\n", flush=True)

        print(f"{'measurement':40} {'convert':>10} {'load()':>10} {'ratio':>7} {'goal':>7}"
              f"   {'CPU convert':>11} {'CPU load()':>10}")
        for fmt, path in (("OBJ", obj), ("FBX ASCII", fbx)):
            load_cmd = [sys.executable, "-c", "import sys, _brennolex_native as m; m.load(sys.argv[1])", str(path)]
            sides = {"load": load_cmd}
            for suffix in (".usdc", ".usda"):
                sides[suffix] = [*brennolex_command(), "convert", str(path), str(work / f"out{suffix}")]
            times: dict[str, list[tuple[float, float]]] = {k: [] for k in sides}
            for _ in range(args.runs):
                for key, cmd in sides.items():
                    times[key].append(timed(cmd))
            load_wall = min(w for w, _ in times["load"])
            load_cpu = min(c for _, c in times["load"])
            for suffix in (".usdc", ".usda"):
                wall = min(w for w, _ in times[suffix])
                cpu = min(c for _, c in times[suffix])
                label = f"convert {fmt} grid to {suffix}, whole process"
                goal = f"<= {GOAL}" if suffix == ".usdc" else "-"
                print(f"{label:40} {wall:9.2f}s {load_wall:9.2f}s {wall / load_wall:7.2f} {goal:>7}"
                      f"   {cpu:10.2f}s {load_cpu:9.2f}s", flush=True)
                if suffix == ".usdc":
                    record(label, wall / load_wall, GOAL)
            size = (work / "out.usdc").stat().st_size / 1e6, (work / "out.usda").stat().st_size / 1e6
            print(f"{'':40} output: {size[0]:.0f} MB usdc, {size[1]:.0f} MB usda", flush=True)
            print(f"{'':40} CPU by phase: {phases(path, work / 'phases')}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
