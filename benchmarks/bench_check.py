"""`brennolex check` benchmarks, measured side by side in one run.

1. A 1M-quad grid OBJ with one clean UV set: the whole `brennolex check`
   process (one worker, all default rules) against a whole process doing only
   load() of the same file. Target: ratio <= 3.0.
2. 2,000 small files: throughput of `--jobs 2` against `--jobs 1`.
   Target: >= 1.6 (needs two idle cores).
3. The same 2,000 files: per-file time of `check --jobs 1` beyond a whole
   process that only load()s each of them. Target: <= 5 ms.
4. A memory bomb (a real cube whose vertex array is a deflated run of zeros
   claiming --bomb-vertices vertices) under a cap 200 MiB above its
   coordinates, so that the cap is reached part way through: the time until
   it is settled (its memory-limit result in hand and a fresh worker started
   on the next file) against the time its worker took to reach the cap.
   Target: <= 2.0.

Every timing is the best of --runs runs.

usage: python benchmarks/bench_check.py [--grid N] [--files F] [--runs R] [--bomb-vertices V]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _grids import grid, write_grid_obj
from _results import record

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))   # the memory bombs are the tests' own

from brennolex._sample import crate_scene, fin_scene, floor_scene, sample_scene  # noqa: E402
from brennolex.scenewriter import write_fbx_ascii  # noqa: E402


def write_check_grid(path: Path, n: int) -> None:
    """n x n unit quads with one UV per vertex mapping the grid onto [0, 1]^2."""
    pos, quads = grid(n)
    write_grid_obj(path, pos * [n, n, 1], quads, uvs=True, material="Ground")


def best_process(args: list[str], runs: int) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        times.append(time.perf_counter() - t0)
        if proc.returncode not in (0, 1):
            raise SystemExit(f"{' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return min(times)


def machine_scaling(runs: int) -> float:
    """Throughput of two processes running the same CPU-bound Python loop at
    once against one: the most a second worker can give on this machine now."""
    loop = [sys.executable, "-c", "x = 0\nfor i in range(4_000_000): x += i * i"]
    one = two = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(loop, check=True)
        one = min(one, time.perf_counter() - t0)
        t0 = time.perf_counter()
        procs = [subprocess.Popen(loop) for _ in range(2)]
        for proc in procs:
            proc.wait()
        two = min(two, time.perf_counter() - t0)
    return 2 * one / two


def row(name: str, ours: float, theirs: float, other: str, ratio: float, goal: str, ok: bool) -> None:
    print(f"{name:<34} {ours:9.3f} s  {theirs:9.3f} s {other:<16} ratio {ratio:6.2f}  goal {goal}"
          f"{'  ok' if ok else '  MISSED'}")


def bomb_settling(tmp: Path, vertices: int) -> tuple[float, float]:
    """(seconds until a capped bomb is settled, seconds its worker took to reach the cap)."""
    from helpers.fbx_bomb import write_bomb

    from brennolex.check import CheckConfig, runner
    from brennolex.batch.pool import WorkerPool
    from brennolex.batch.limits import apply_memory_limit

    cube = ROOT.parent / "shared" / "fixtures" / "scenes" / "blender_279_default_7400_binary.fbx"
    bomb = write_bomb(cube, tmp / "bomb.fbx", vertices)
    cap = 24 * vertices + (200 << 20)
    arrived: dict[int, tuple[float, tuple]] = {}
    t0 = time.monotonic()
    with WorkerPool(runner._LocalTask(CheckConfig()), 1, initializer=apply_memory_limit, initargs=(cap,),
                    retire=runner._spent_worker) as pool:
        pool.run([str(bomb), str(cube)], on_result=lambda k, v: arrived.__setitem__(k, (time.monotonic(), v)),
                 on_failure=lambda *failed: None)
    (_, (bomb_packed, _)), (next_at, (next_packed, _)) = arrived[0], arrived[1]
    if bomb_packed[0] != "memory-limit" or next_packed[0] != "ok":
        raise SystemExit(f"the bomb under a cap of {cap >> 20} MiB gave {bomb_packed[0]}, the next file {next_packed[0]}")
    # From the start of the run to the fresh worker starting on the next file:
    # its arrival less its own time in the worker.
    return next_at - t0 - next_packed[1], bomb_packed[1]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--grid", type=int, default=1000, help="grid side (n*n quads)")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bomb-vertices", type=int, default=100_000_000,
                    help="vertices the memory bomb claims (24 bytes each, and the cap is 200 MiB more)")
    args = ap.parse_args(argv)
    py = sys.executable
    env_cli = [py, "-m", "brennolex", "check", "--no-progress", "--format", "json"]

    with tempfile.TemporaryDirectory(prefix="bench_check_") as tmp:
        tmp = Path(tmp)
        grid_file = tmp / "grid.obj"
        write_check_grid(grid_file, args.grid)
        t_load = best_process([py, "-c", f"import _brennolex_native as m; m.load({str(grid_file)!r})"], args.runs)
        t_check = best_process(env_cli + [str(grid_file), "--jobs", "1"], args.runs)
        r = t_check / t_load
        row(f"check {args.grid}x{args.grid} grid, 1 worker", t_check, t_load, "load() process", r, "<= 3.0",
            r <= 3.0)
        record(f"check of a {args.grid}x{args.grid} grid vs load() process", r, 3.0)

        lib = tmp / "lib"
        lib.mkdir()
        scenes = [sample_scene(), crate_scene(), fin_scene(), floor_scene()]
        first = [write_fbx_ascii(lib / f"s{i}.fbx", s) for i, s in enumerate(scenes)]
        for i in range(len(scenes), args.files):
            shutil.copyfile(first[i % len(scenes)], lib / f"s{i}.fbx")
        files = sorted(str(p) for p in lib.iterdir())
        listing = tmp / "files.txt"
        listing.write_text("\n".join(files))
        loader = (f"import _brennolex_native as m\n"
                  f"for p in open({str(listing)!r}).read().split('\\n'): m.load(p)\n")
        t_loads = best_process([py, "-c", loader], args.runs)
        # --jobs 1 and --jobs 2 alternate, so that a change in the machine's
        # load over the runs falls on both alike.
        t_j1 = t_j2 = float("inf")
        for _ in range(args.runs):
            t_j1 = min(t_j1, best_process(env_cli + [str(lib), "--jobs", "1"], 1))
            t_j2 = min(t_j2, best_process(env_cli + [str(lib), "--jobs", "2"], 1))
        speedup = t_j1 / t_j2
        row(f"{args.files} files, --jobs 2 vs --jobs 1", t_j2, t_j1, "--jobs 1", speedup, ">= 1.6 (speed-up)",
            speedup >= 1.6)
        # As a time ratio for the chart: a speed-up of 1.6 is a ratio of 1 / 1.6.
        record(f"{args.files} files: time of --jobs 2 / --jobs 1", t_j2 / t_j1, 1 / 1.6)
        per_file = (t_j1 - t_loads) / args.files * 1e3
        record("per-file overhead beyond load() / 5 ms", per_file / 5.0, 1.0)
        print(f"{'per-file overhead beyond load()':<34} {per_file:9.2f} ms (check --jobs 1 {t_j1:.3f} s, "
              f"load() only {t_loads:.3f} s)  goal <= 5 ms{'  ok' if per_file <= 5 else '  MISSED'}")
        settled, reached = bomb_settling(tmp, args.bomb_vertices)
        r = settled / reached
        row(f"bomb of {args.bomb_vertices:,} vertices, capped", settled, reached, "cap reached", r, "<= 2.0",
            r <= 2.0)
        record("memory bomb: settled / cap reached", r, 2.0)
        print(f"(machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; the same pure-Python "
              f"loop in two processes at once against one: x{machine_scaling(args.runs):.2f} throughput)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
