"""Scaling benchmarks of `brennolex check`, printed side by side in one run.

1. The result cache: a warm run (every file unchanged since the last run with
   the same configuration) against the cold run that filled the cache, on
   2,000 small files, each timed as a whole `brennolex check` process (the
   installed command, as a user runs it). Goal: warm at most 0.05 times cold.
   Each cold run is followed by --warm-runs warm runs: a warm run lasts a
   twentieth as long, so the machine's noise weighs more on it, and the best
   of a few is its time as surely as the best of the cold runs is theirs.
   For orientation (no goal), the same on --large-files files: a warm run
   costs a fixed start-up (interpreter and imports) plus a little per file,
   so its share of a cold run shrinks as the library grows.
2. The same files checked by local worker processes (`--jobs 2`) and as tasks
   on a Dask LocalCluster of two single-threaded worker processes
   (`--dask ADDRESS`, cluster started beforehand, its start not counted).
   Reports the ratio and the extra time per task that the cluster costs.

usage: python benchmarks/bench_scale.py [--files N] [--large-files N] [--runs R]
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

from _results import record


def small_obj(k: int) -> str:
    """A 2 x 2 quad grid with UVs, shifted by k so that no two files are alike."""
    lines = []
    for j in range(3):
        for i in range(3):
            lines.append(f"v {i + k * 0.001} {j} 0")
            lines.append(f"vt {i / 2} {j / 2}")
    for j in range(2):
        for i in range(2):
            a = j * 3 + i + 1
            b, c, d = a + 1, a + 4, a + 3
            lines.append(f"f {a}/{a} {b}/{b} {c}/{c} {d}/{d}")
    return "\n".join(lines) + "\n"


def write_library(folder: Path, count: int) -> None:
    for k in range(count):
        sub = folder / f"set_{k // 100:02d}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"asset_{k:05d}.obj").write_text(small_obj(k))


CPU_SECONDS: list[float] = []   # of the last timed_check: the process and its worker processes


def brennolex_command() -> list[str]:
    """The installed `brennolex` command beside this interpreter, or `python -m brennolex`."""
    script = Path(sys.executable).with_name("brennolex")
    return [str(script)] if script.is_file() and os.access(script, os.X_OK) else [sys.executable, "-m", "brennolex"]


def timed_check(*args: str) -> float:
    """Wall time of one `brennolex check` process; its report goes to /dev/null.
    The CPU time it and its local workers used is left in CPU_SECONDS[-1]."""
    cmd = [*brennolex_command(), "check", *args, "--no-progress", "--format", "json", "-o", os.devnull]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    CPU_SECONDS.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    if proc.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return seconds


def verdict(ok: bool) -> str:
    return "meets the goal" if ok else "MISSES the goal"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--large-files", type=int, default=10000, help="the orientation row; 0 leaves it out")
    parser.add_argument("--runs", type=int, default=2, help="repetitions; the best time counts")
    parser.add_argument("--warm-runs", type=int, default=5, help="warm runs after each cold run")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="brennolex-bench-scale-"))
    try:
        lib = tmp / "lib"
        write_library(lib, args.files)
        n = args.files
        print(f"{n} small OBJ files (2 x 2 quads each), best of {args.runs} (warm: of {args.runs * args.warm_runs})")

        # 1. cache: every cold run starts from an empty cache, every warm run follows a cold one
        cold, warm, cold_cpu, warm_cpu = [], [], [], []
        for r in range(args.runs):
            db = tmp / f"cache-{r}.db"
            cold.append(timed_check(str(lib), "--jobs", "2", "--cache", str(db)))
            cold_cpu.append(CPU_SECONDS[-1])
            for _ in range(args.warm_runs):
                warm.append(timed_check(str(lib), "--jobs", "2", "--cache", str(db)))
                warm_cpu.append(CPU_SECONDS[-1])
        ratio = min(warm) / min(cold)
        record(f"warm / cold cached run, {n} files", ratio, 0.05)
        print("\n1. result cache (whole processes, --jobs 2; CPU = the process and its workers)")
        print(f"   cold run (checks and stores every file) {min(cold):8.2f} s   {min(cold) / n * 1e3:6.2f} ms/file"
              f"   CPU {min(cold_cpu):7.2f} s")
        print(f"   warm run (every file from the cache)    {min(warm):8.3f} s   {min(warm) / n * 1e3:6.3f} ms/file"
              f"   CPU {min(warm_cpu):7.2f} s")
        print(f"   warm / cold = {ratio:.3f} (CPU {min(warm_cpu) / min(cold_cpu):.3f})   "
              f"goal <= 0.05: {verdict(ratio <= 0.05)}")

        if args.large_files > n:
            large = tmp / "large"
            write_library(large, args.large_files)
            db = tmp / "cache-large.db"
            big_cold = timed_check(str(large), "--jobs", "2", "--cache", str(db))
            big_warm = min(timed_check(str(large), "--jobs", "2", "--cache", str(db)) for _ in range(args.runs))
            print(f"   {args.large_files} files (orientation): cold {big_cold:.2f} s, warm {big_warm:.2f} s "
                  f"({big_warm / args.large_files * 1e6:.0f} us/file), warm / cold = {big_warm / big_cold:.3f}")

        # 2. local worker processes against a two-worker Dask cluster
        try:
            import distributed
        except ImportError:
            print("\n2. Dask: skipped, distributed is not installed (pip install 'brennolex[dask]')")
            return 0
        import logging
        logging.getLogger("distributed").setLevel(logging.CRITICAL)   # quiet shutdown
        for name in [k for k in logging.root.manager.loggerDict if k.startswith("distributed.")]:
            logging.getLogger(name).setLevel(logging.CRITICAL)
        cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                           dashboard_address=None)
        try:
            local, dask_runs = [], []
            for _ in range(args.runs):
                local.append(timed_check(str(lib), "--jobs", "2"))
                dask_runs.append(timed_check(str(lib), "--dask", cluster.scheduler_address))
        finally:
            cluster.close()
        per_task_ms = (min(dask_runs) - min(local)) / n * 1e3
        print("\n2. local worker processes against a Dask LocalCluster (2 worker processes, 1 thread each)")
        print(f"   --jobs 2                  {min(local):8.2f} s   {min(local) / n * 1e3:6.2f} ms/file")
        print(f"   --dask (2 workers)        {min(dask_runs):8.2f} s   {min(dask_runs) / n * 1e3:6.2f} ms/file")
        print(f"   dask / local = {min(dask_runs) / min(local):.2f}   "
              f"cluster overhead per task = {per_task_ms:+.2f} ms "
              "(for orientation: no goal; a file worth sending to a cluster takes far longer)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
