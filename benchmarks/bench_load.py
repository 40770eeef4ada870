"""Scene loading benchmarks, printed side by side in one run.

1. load() of a large grid mesh (>= 1M quads, OBJ and FBX ASCII, written here)
   against a minimal C program that calls ufbx_load_file with the same options,
   built here at -O3 from the same ufbx sources as the extension.  Each round
   starts one new process per side that loads the file --runs times; the best
   load of each side counts.  Target: load() at most 1.05 times the C
   program's time.
2. positions() and vertex_indices() per call for a 1M-vertex mesh against a
   1K-vertex mesh.  Target: ratio at most 1.5 (both are zero-copy).
3. Resident memory across 2,000 load-and-drop cycles of the largest fixture.
   Target: growth under 5 MB.

usage: python benchmarks/bench_load.py [--grid N] [--runs R] [--cycles C]
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import numpy as np

import _brennolex_native as m
from _grids import grid, write_grid_obj
from _results import record

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii  # noqa: E402

FIXTURES = ROOT.parent / "shared" / "fixtures" / "scenes"


# ---- inputs ----------------------------------------------------------------

def write_grid_fbx(path: Path, pos: np.ndarray, quads: np.ndarray) -> None:
    mesh = MeshSpec("Grid", positions=pos.tolist(), faces=quads.tolist())
    write_fbx_ascii(path, SceneSpec(nodes=[NodeSpec("Grid", mesh=mesh)]))


def ufbx_dir() -> Path:
    for cand in sorted((ROOT / "build").glob("*/third_party/ufbx")):
        if (cand / "ufbx.c").exists() and "sanitize" not in str(cand):
            return cand
    sys.exit("ufbx sources not found under build/*/third_party/ufbx: run scripts/setup.sh first")


def build_baseline(work: Path) -> Path:
    src = ufbx_dir()
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    exe = out_dir / "ufbx_load_bench"
    deps = [src / "ufbx.c", src / "ufbx.h", Path(__file__).with_name("ufbx_load_bench.c")]
    if not exe.exists() or any(d.stat().st_mtime > exe.stat().st_mtime for d in deps):
        cc = os.environ.get("CC", "gcc")
        # Same flags as the extension's ufbx: release optimisation, C99.
        cmd = [cc, "-O3", "-DNDEBUG", "-std=gnu99", "-fPIC", "-fvisibility=hidden", "-w", "-I", str(src), str(deps[2]), str(deps[0]),
               "-o", str(exe), "-lm"]
        print("building baseline:", " ".join(cmd), flush=True)
        subprocess.run(cmd, check=True)
    return exe


# ---- measurements ----------------------------------------------------------

def time_c(exe: Path, path: Path, runs: int) -> list[tuple[float, float]]:
    """(wall, cpu) seconds of each run of the C baseline."""
    out = subprocess.run([str(exe), str(path), str(runs)], check=True, capture_output=True, text=True).stdout
    return [(float(w), float(c)) for w, c in (line.split() for line in out.splitlines())]


# The Python side of a round, as the C program does its own: a new process
# that loads the file ``runs`` times and prints each load's wall and CPU time.
PY_LOADS = """
import gc, sys, time
import _brennolex_native as m
path, runs = sys.argv[1], int(sys.argv[2])
for _ in range(runs):
    gc.collect()
    w0, c0 = time.perf_counter(), time.thread_time()
    scene = m.load(path)
    w1, c1 = time.perf_counter(), time.thread_time()
    del scene
    print(w1 - w0, c1 - c0)
"""


def time_py(path: Path, runs: int) -> list[tuple[float, float]]:
    """(wall, cpu) seconds of each load of one new Python process, as time_c."""
    out = subprocess.run([sys.executable, "-c", PY_LOADS, str(path), str(runs)], check=True, capture_output=True,
                         text=True).stdout
    return [(float(w), float(c)) for w, c in (line.split() for line in out.splitlines())]


def compare_load(exe: Path, path: Path, runs: int, rounds: int = 3):
    """Best (wall, cpu) of each side. Each round is one new process per side
    doing ``runs`` loads, so both warm up alike; rounds interleave so that
    load on the machine hits both."""
    c_times: list[tuple[float, float]] = []
    py_times: list[tuple[float, float]] = []
    for _ in range(rounds):
        c_times += time_c(exe, path, runs)
        py_times += time_py(path, runs)
    best = lambda ts, k: min(t[k] for t in ts)  # noqa: E731
    return (best(py_times, 0), best(py_times, 1)), (best(c_times, 0), best(c_times, 1))


def per_call(fn, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", type=int, default=1000, help="grid size n: n*n quads (default 1000)")
    ap.add_argument("--runs", type=int, default=3, help="loads per round and side (default 3)")
    ap.add_argument("--cycles", type=int, default=2000, help="load-and-drop cycles for RSS (default 2000)")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="brennolex-bench-"))
    rows = []
    try:
        exe = build_baseline(work)
        pos, quads = grid(args.grid)
        obj, fbx = work / "grid.obj", work / "grid.fbx"
        t0 = time.perf_counter()
        write_grid_obj(obj, pos, quads)
        write_grid_fbx(fbx, pos, quads)
        print(f"wrote {len(quads):,} quads / {len(pos):,} vertices as OBJ ({obj.stat().st_size / 1e6:.0f} MB) "
              f"and FBX ASCII ({fbx.stat().st_size / 1e6:.0f} MB) in {time.perf_counter() - t0:.1f} s\n",
              flush=True)

        print(f"{'measurement':44} {'brennolex':>12} {'baseline':>12} {'ratio':>7} {'target':>8}")
        for fmt, path in (("OBJ", obj), ("FBX ASCII", fbx)):
            py, c = compare_load(exe, path, args.runs)
            for k, kind in ((1, "CPU"), (0, "wall")):
                label = f"load() {fmt} grid, {kind} time, vs C"
                rows.append((label, py[k], c[k], py[k] / c[k], "<= 1.05"))
                print(f"{label:44} {py[k] * 1e3:10.1f}ms {c[k] * 1e3:10.1f}ms {py[k] / c[k]:7.3f} {'<= 1.05':>8}",
                      flush=True)
                record(label, py[k] / c[k], 1.05)

        big = m.load(str(obj)).root.children[0].mesh
        small_obj = work / "small.obj"
        sp, sq = grid(31)  # 1,024 vertices
        write_grid_obj(small_obj, sp, sq)
        small = m.load(str(small_obj)).root.children[0].mesh
        for name in ("positions", "vertex_indices"):
            tb = per_call(getattr(big, name), 20000)
            ts = per_call(getattr(small, name), 20000)
            label = f"{name}() {big.num_vertices // 1000}K vs {small.num_vertices} vertices"
            rows.append((label, tb, ts, tb / ts, "<= 1.5"))
            print(f"{label:44} {tb * 1e6:10.2f}us {ts * 1e6:10.2f}us {tb / ts:7.3f} {'<= 1.5':>8}", flush=True)
            record(label, tb / ts, 1.5)
        del big, small

        fixtures = sorted(FIXTURES.glob("*.fbx"), key=lambda p: p.stat().st_size)
        if fixtures:
            largest = fixtures[-1]

            def cycle():
                scene = m.load(str(largest))
                stack = [scene.root]
                while stack:
                    node = stack.pop()
                    if node.mesh is not None:
                        node.mesh.positions()
                        node.mesh.face_offsets()
                    stack.extend(node.children)

            for _ in range(50):
                cycle()
            gc.collect()
            before = rss_mb()
            t0 = time.perf_counter()
            for _ in range(args.cycles):
                cycle()
            gc.collect()
            after = rss_mb()
            label = f"RSS over {args.cycles} cycles of {largest.name}"
            print(f"{label:44} {after:10.1f}MB {before:10.1f}MB {'+%.2f' % (after - before):>7} "
                  f"{'< +5 MB':>8}   ({(time.perf_counter() - t0) / args.cycles * 1e3:.2f} ms/cycle)")
            rows.append((label, after, before, after - before, "< 5 MB"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
