"""Scaling benchmarks of `brennolex check`, printed side by side in one run.

1. The result cache, on 2,000 and on 10,000 small files, each run timed as a
   whole process (the installed `brennolex` command, as a user runs it):
   - a cold run (`--jobs 2`, an empty cache: checks and stores every file);
   - a warm run (every file unchanged since: all from the cache);
   - the floor of a warm run: a Python process that does only the work no
     warm run can skip, with the standard library (walk the folder with
     os.scandir and lstat every file, read every stored row whole with
     sqlite3, write each file's path and stored JSON text), and nothing else.
   Goal: a warm run takes at most 2.0 times its floor. Each round makes a
   new cache with a cold run, then times one warm run and one floor run; the
   best of --runs rounds counts for each of the three.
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


# The floor of a warm run: argv = folder, cache database, report path.
FLOOR = """
import os, sqlite3, sys
folder, database, report = sys.argv[1:4]
below, files = [folder], 0
while below:
    for entry in os.scandir(below.pop()):
        if entry.is_dir(follow_symlinks=False):
            below.append(entry.path)
        else:
            entry.stat(follow_symlinks=False)
            files += 1
conn = sqlite3.connect(database)
rows = conn.execute("SELECT * FROM results").fetchall()
columns = [d[0] for d in conn.execute("SELECT * FROM results LIMIT 0").description]
path, text = columns.index("path"), columns.index("report_json")
with open(report, "w", encoding="utf-8") as out:
    out.writelines(row[path] + row[text] for row in rows)
assert len(rows) == files, (len(rows), files)
"""


def timed_floor(folder: Path, database: Path) -> float:
    """Wall time of one process doing only a warm run's irreducible work."""
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", FLOOR, str(folder), str(database), os.devnull], check=True)
    return time.perf_counter() - t0


def verdict(ok: bool) -> str:
    return "meets the goal" if ok else "MISSES the goal"


WARM_GOAL = 2.0   # warm run / its floor


def warm_breakdown(folder: Path, database: Path, repeat: int = 5) -> None:
    """Where a warm run's time goes, beside the floor's parts: each step
    timed in this process (CPU time, best of ``repeat``)."""
    import sqlite3

    from brennolex.check.cache import ResultCache, run_context
    from brennolex.check.config import CheckConfig
    from brennolex.check.report import render_parts, write_pieces
    from brennolex.check.results import FileResult
    from brennolex.check.runner import discover_stamped_files

    def best(fn):
        times, value = [], None
        for _ in range(repeat):
            t0 = time.process_time()
            value = fn()
            times.append(time.process_time() - t0)
        return min(times) * 1e3, value

    config = CheckConfig()
    walk, (files, stamps) = best(lambda: discover_stamped_files([folder]))
    cache = ResultCache.open(database, run_context(config.fingerprint()))
    try:
        read, stored = best(lambda: cache.lookup_many(stamps))
    finally:
        cache.close()
    make, results = best(lambda: [FileResult.unpack(p, s, cached=True) for p, s in zip(files, stored)])

    def report():
        with open(os.devnull, "w", encoding="utf-8") as out:
            write_pieces(out, render_parts("json", results, config))
    write, _ = best(report)

    def floor_walk():
        below = [str(folder)]
        while below:
            for entry in os.scandir(below.pop()):
                if entry.is_dir(follow_symlinks=False):
                    below.append(entry.path)
                else:
                    entry.stat(follow_symlinks=False)

    def floor_read():
        with sqlite3.connect(database) as conn:
            return conn.execute("SELECT * FROM results").fetchall()
    floor_walk_ms, _ = best(floor_walk)
    floor_read_ms, rows = best(floor_read)

    def floor_write():
        with open(os.devnull, "w", encoding="utf-8") as out:
            out.writelines(row[0] + row[11] for row in rows)
    floor_write_ms, _ = best(floor_write)
    print(f"     in the process (CPU ms, best of {repeat}): walk {walk:.0f} (floor {floor_walk_ms:.0f}), "
          f"stored results read {read:.0f} (floor {floor_read_ms:.0f}), results made {make:.0f}, "
          f"JSON report written {write:.0f} (floor {floor_write_ms:.0f})")


def cache_rounds(tmp: Path, count: int, runs: int) -> dict[str, float]:
    """Best of ``runs`` rounds of cold run, warm run and floor on ``count`` files."""
    lib = tmp / f"lib-{count}"
    write_library(lib, count)
    times: dict[str, list[float]] = {"cold": [], "cold_cpu": [], "warm": [], "warm_cpu": [], "floor": []}
    for r in range(runs):
        db = tmp / f"cache-{count}-{r}.db"
        times["cold"].append(timed_check(str(lib), "--jobs", "2", "--cache", str(db)))
        times["cold_cpu"].append(CPU_SECONDS[-1])
        times["warm"].append(timed_check(str(lib), "--jobs", "2", "--cache", str(db)))
        times["warm_cpu"].append(CPU_SECONDS[-1])
        times["floor"].append(timed_floor(lib, db))
    return {key: min(values) for key, values in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--large-files", type=int, default=10000, help="the second library; 0 leaves it out")
    parser.add_argument("--runs", type=int, default=3, help="rounds; the best time of each kind counts")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="brennolex-bench-scale-"))
    try:
        n = args.files
        print(f"small OBJ files (2 x 2 quads each), best of {args.runs} rounds of cold run, warm run and floor")
        print("\n1. result cache (whole processes, --jobs 2; CPU = the process and its workers)")
        for count in [n] + ([args.large_files] if args.large_files > n else []):
            best = cache_rounds(tmp, count, args.runs)
            ratio = best["warm"] / best["floor"]
            record(f"warm run / its floor, {count} files", ratio, WARM_GOAL)
            print(f"   {count} files")
            print(f"     cold run (checks and stores every file) {best['cold']:8.3f} s  "
                  f"{best['cold'] / count * 1e3:6.3f} ms/file   CPU {best['cold_cpu']:6.2f} s")
            print(f"     warm run (every file from the cache)    {best['warm']:8.3f} s  "
                  f"{best['warm'] / count * 1e3:6.3f} ms/file   CPU {best['warm_cpu']:6.2f} s")
            print(f"     floor (scandir + lstat, sqlite3 rows, report text) {best['floor']:8.3f} s")
            print(f"     warm / floor = {ratio:.2f}   goal <= {WARM_GOAL}: {verdict(ratio <= WARM_GOAL)}   "
                  f"(warm / cold = {best['warm'] / best['cold']:.3f}, for orientation)")
            warm_breakdown(tmp / f"lib-{count}", tmp / f"cache-{count}-0.db")
        lib = tmp / f"lib-{n}"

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
