"""Conversion benchmarks, printed side by side in one run.

1. A 1M-quad grid with one UV set, as OBJ and as FBX ASCII (the project's
   scene writer): `brennolex convert X out.glb` as a whole process against a
   whole process doing only load() of the same file. Goals: at most 1.5x (OBJ),
   2.0x (FBX).
2. The same files against Debian's assimp (`assimp export X out.glb`), time and
   peak memory measured the same way for both (each command a child process;
   its peak resident set from the operating system), both sides run --runs
   times, alternated, each side's median wall time and median peak memory. Goals: on the FBX at
   least 10x faster and at most 0.3x assimp's memory; on the OBJ at least 3x
   faster and at most 0.5x its memory.
3. 2,000 small files into a folder: `--jobs 2` against `--jobs 1`, alternated,
   medians. Goal: at least 1.6x the throughput.
4. The grid files of 1. to USD: `.usdc` as a whole process against the same
   load()-only process, the USD library's import included. Goal: at most 2.5x.
   `.usda` is reported without a goal. A last line per file shows where the CPU
   time of a USD conversion goes, phase by phase in one process.
5. Linear in the number of files: a convert run over K small files (default
   2,000) against one over a quarter of them, on the local pool and on a
   local Dask cluster (the executor loop), alternated, median of --runs each;
   the per-file time of the large run over that of the small one. Goal: at
   most 1.25 (a loop whose every turn looked at each pending file would cost
   more a file the more files a run has).
6. A generated skinned, animated character (60 joints, 20k vertices, 4
   influences, 3 takes of 10 s at 30 fps; benchmarks/_character.py) to .glb:
   against `assimp export` (goal at least 10x faster), the keys written against
   sampling every joint's translation, rotation and scale at every frame (goal
   at most 0.25x), and the largest deviation the animation check finds (goal at
   most the tolerance, 1e-4 of the scene's size).
7. Against meshoptimizer's own glTF packer, gltfpack (Debian package): a 1M-quad
   OBJ with normals, one UV set and a textured material to `.glb`, whole
   processes, both sides run the same number of times, alternated.
   `brennolex convert` against `gltfpack -noq`: time at most 0.5x, peak memory
   at most 1.0x; `--compress` against `gltfpack -cc`: time at most 0.5x, file
   size at most 1.05x. The same OBJ against a load()-only process: at most 1.5x.

usage: python benchmarks/bench_convert.py [--grid N] [--small K] [--linear K] [--runs R]
                                          [--only gltfpack|grid|many|linear|character]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from _grids import grid, write_grid_obj
from _results import record

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii  # noqa: E402

# Runs a command and prints its wall time and the peak resident set of its
# process tree's largest member, as the operating system counted them.
MEASURE = r"""
import resource, subprocess, sys, time
t = time.perf_counter()
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024, code)
"""


def measure_once(cmd: list[str]) -> tuple[float, int]:
    """Wall time and peak memory (bytes) of one run of the command."""
    out = subprocess.run([sys.executable, "-c", MEASURE, *cmd], capture_output=True, text=True, check=True)
    seconds, rss, code = out.stdout.split()
    if int(code) != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return float(seconds), int(rss)


def measure(cmds: dict[str, list[str]], runs: int, before_each=None) -> dict[str, tuple[float, int]]:
    """Each command ``runs`` times, the commands alternated (the order turned
    each round, so that none always runs on a machine the other just warmed
    or loaded): each one's median wall time and median peak memory.
    ``before_each(name)`` runs before every run of a command (outside the timing)."""
    names = list(cmds)
    seen: dict[str, list[tuple[float, int]]] = {name: [] for name in names}
    for r in range(runs):
        for name in names[r % len(names):] + names[:r % len(names)]:
            if before_each is not None:
                before_each(name)
            seen[name].append(measure_once(cmds[name]))
    return {name: (float(np.median([t for t, _ in got])), int(np.median([m for _, m in got])))
            for name, got in seen.items()}


def write_grid_fbx(path: Path, pos: np.ndarray, quads: np.ndarray) -> None:
    """The grid with one UV set (one UV per corner, the vertex's x and y)."""
    corner_uv = pos[quads.ravel()][:, :2]
    mesh = MeshSpec("Grid", positions=pos.tolist(), faces=quads.tolist(), uv_sets={"UVMap": corner_uv.tolist()})
    write_fbx_ascii(path, SceneSpec(nodes=[NodeSpec("Grid", mesh=mesh)], unit_scale_factor=100.0))


def brennolex_cmd() -> list[str]:
    exe = Path(sys.executable).with_name("brennolex")
    return [str(exe)] if exe.exists() else [sys.executable, "-m", "brennolex"]


def bench_grid(folder: Path, n: int, runs: int) -> None:
    pos, quads = grid(n)
    files = {"OBJ": folder / "grid.obj", "FBX": folder / "grid.fbx"}
    write_grid_obj(files["OBJ"], pos, quads, uvs=True)
    write_grid_fbx(files["FBX"], pos, quads)
    assimp = shutil.which("assimp")
    load_only = [sys.executable, "-c", "import sys, _brennolex_native as m; m.load(sys.argv[1])"]
    goals = {"FBX": (10.0, 0.3), "OBJ": (3.0, 0.5)}
    print(f"{n * n:,} quads, one UV set; each side run {runs} times, alternated: median wall time and "
          "median peak memory")
    print(f"{'file':5} {'load()':>9} {'convert':>9} {'ratio':>7} {'goal':>6}   {'assimp':>9} {'speed-up':>9} "
          f"{'goal':>6}   {'memory':>10} {'assimp':>10} {'ratio':>6} {'goal':>6}")
    for kind, path in files.items():
        cmds = {"load": [*load_only, str(path)],
                "convert": [*brennolex_cmd(), "convert", str(path), str(folder / "out.glb")]}
        if assimp:
            cmds["assimp"] = [assimp, "export", str(path), str(folder / "assimp.glb")]
        got = measure(cmds, runs)
        (t_load, _), (t_conv, m_conv) = got["load"], got["convert"]
        ratio = t_conv / t_load
        goal = {"OBJ": 1.5, "FBX": 2.0}[kind]
        record(f"convert {kind} / load()", ratio, goal)
        line = f"{kind:5} {t_load:8.2f}s {t_conv:8.2f}s {ratio:7.2f} {'<=' + format(goal, 'g'):>6}"
        if assimp:
            t_as, m_as = got["assimp"]
            speed_goal, mem_goal = goals[kind]
            record(f"convert {kind} time / assimp", t_conv / t_as, 1.0 / speed_goal)
            record(f"convert {kind} memory / assimp", m_conv / m_as, mem_goal)
            line += (f"   {t_as:8.2f}s {t_as / t_conv:8.1f}x {'>=' + format(speed_goal, 'g'):>6}   "
                     f"{m_conv / 2**20:8.0f}MB {m_as / 2**20:8.0f}MB {m_conv / m_as:6.2f} {'<=' + format(mem_goal, 'g'):>6}")
        else:
            line += "   (assimp not installed: apt-get install assimp-utils)"
        print(line, flush=True)
        bench_usd(kind, path, folder, t_load, runs)


# One conversion to USD phase by phase in one process: CPU seconds of each.
USD_PHASES = r"""
import json, sys, time
clock = time.process_time
t0 = clock(); import _brennolex_native as m; m.load(sys.argv[1]); t1 = clock()
from brennolex.export.reader import read_export_scene
scene = read_export_scene(sys.argv[1]); t2 = clock()
from pxr import Usd, UsdGeom, UsdShade; t3 = clock()
from brennolex.convert.usd import write_usd
write_usd(scene, sys.argv[2] + ".usdc"); t4 = clock()
write_usd(scene, sys.argv[2] + ".usda"); t5 = clock()
print(json.dumps({"load()": t1 - t0, "reader": t2 - t1, "pxr import": t3 - t2,
                  "usdc writer": t4 - t3, "usda writer": t5 - t4}))
"""


def bench_usd(kind: str, path: Path, folder: Path, t_load: float, runs: int) -> None:
    import json

    got = measure({suffix: [*brennolex_cmd(), "convert", str(path), str(folder / f"out{suffix}")]
                   for suffix in (".usdc", ".usda")}, runs)
    times = {suffix: seconds for suffix, (seconds, _) in got.items()}
    ratio = times[".usdc"] / t_load
    record(f"convert {kind} to usdc / load()", ratio, 2.5)
    print(f"{kind:5} {t_load:8.2f}s {times['.usdc']:8.2f}s {ratio:7.2f} {'<=2.5':>6}   to .usdc; "
          f"to .usda {times['.usda']:.2f}s, {times['.usda'] / t_load:.2f}x (no goal)", flush=True)
    done = subprocess.run([sys.executable, "-c", USD_PHASES, str(path), str(folder / "phases")],
                          capture_output=True, text=True, check=True)
    phases = ", ".join(f"{k} {v:.2f}s" for k, v in json.loads(done.stdout).items())
    print(f"{'':5} CPU by phase: {phases}", flush=True)


def bench_many(folder: Path, count: int, runs: int) -> None:
    lib = folder / "many"
    lib.mkdir()
    cube = MeshSpec("Cube", positions=[(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1),
                                       (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
                    faces=[[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]])
    for i in range(count):
        write_fbx_ascii(lib / f"asset_{i:05d}.fbx", SceneSpec(nodes=[NodeSpec(f"Cube{i}", mesh=cube,
                                                                             translation=(i, 0, 0))]))
    outs = {jobs: folder / f"out{jobs}" for jobs in (1, 2)}
    cmds = {jobs: [*brennolex_cmd(), "convert", str(lib), "--out-dir", str(out), "--jobs", str(jobs), "--no-progress"]
            for jobs, out in outs.items()}
    # Every run writes into an empty folder, as the first one did.
    got = measure(cmds, runs, before_each=lambda jobs: shutil.rmtree(outs[jobs], ignore_errors=True))
    times = {jobs: seconds for jobs, (seconds, _) in got.items()}
    speedup = times[1] / times[2]
    record(f"{count} files --jobs 1 / --jobs 2 throughput", 1.6 / speedup, 1.0)
    print(f"{count:,} small files: --jobs 1 {times[1]:.2f}s ({count / times[1]:.0f} files/s), "
          f"--jobs 2 {times[2]:.2f}s ({count / times[2]:.0f} files/s): {speedup:.2f}x (goal >= 1.6x, "
          f"{os.cpu_count()} CPUs; median of {runs} runs each, alternated)")


def _small_library(folder: Path, count: int) -> Path:
    lib = folder / f"lib{count}"
    lib.mkdir()
    cube = MeshSpec("Cube", positions=[(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1),
                                       (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
                    faces=[[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]])
    for i in range(count):
        write_fbx_ascii(lib / f"asset_{i:05d}.fbx", SceneSpec(nodes=[NodeSpec(f"Cube{i}", mesh=cube)]))
    return lib


def bench_linear(folder: Path, count: int, runs: int) -> None:
    """Per-file time of a run over ``count`` files against one over a quarter of them."""
    import statistics

    sizes = (count // 4, count)
    libs = {n: _small_library(folder, n) for n in sizes}
    engines = {"pool": []}
    cluster = None
    try:
        import distributed

        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        engines["dask"] = ["--dask", cluster.scheduler_address]
    except ImportError:
        print("(distributed not installed: the Dask row is left out)")
    try:
        for engine, extra in engines.items():
            times: dict[int, list[float]] = {n: [] for n in sizes}
            for k in range(runs):
                for n in sizes:   # alternated: a machine that slows down weighs on both alike
                    out = folder / f"out-{engine}-{n}-{k}"
                    cmd = [*brennolex_cmd(), "convert", str(libs[n]), "--out-dir", str(out), "--jobs", "2",
                           "--no-progress", *extra]
                    times[n].append(measure(cmd, 1)[0])
                    shutil.rmtree(out)
            small, large = (statistics.median(times[n]) for n in sizes)
            ratio = (large / sizes[1]) / (small / sizes[0])
            record(f"convert {engine}: per-file time of {sizes[1]} files / of {sizes[0]}", ratio, 1.25)
            print(f"{engine:5} {sizes[0]:,} files {small:.2f}s ({1000 * small / sizes[0]:.2f} ms a file), "
                  f"{sizes[1]:,} files {large:.2f}s ({1000 * large / sizes[1]:.2f} ms a file): "
                  f"{ratio:.2f} (goal <= 1.25, median of {runs})", flush=True)
    finally:
        if cluster is not None:
            cluster.close()


def bench_character(folder: Path, runs: int) -> None:
    from _character import JOINTS, RINGS, SIDES, TAKES, frames_sampled_keys, write_character

    from brennolex.convert import convert

    src = write_character(folder / "character.fbx")
    cmds = {"convert": [*brennolex_cmd(), "convert", str(src), str(folder / "character.glb")]}
    assimp = shutil.which("assimp")
    if assimp:
        cmds["assimp"] = [assimp, "export", str(src), str(folder / "character_assimp.glb")]
    times = measure(cmds, runs)
    t_conv = times["convert"][0]
    result = convert(src, folder / "character_check.glb")
    keys, every_frame = result.counts["keys"], frames_sampled_keys()
    deviation = max(c["deviation"] for c in result.animation_check)
    tolerance = 1e-4
    print(f"character: {JOINTS} joints, {RINGS * SIDES:,} vertices, {len(TAKES)} takes; convert {t_conv:.2f}s", end="")
    if assimp:
        t_as = times["assimp"][0]
        record("character convert time / assimp", t_conv / t_as, 0.1)
        print(f", assimp export {t_as:.2f}s: {t_as / t_conv:.1f}x faster (goal >= 10x)")
    else:
        print("   (assimp not installed: apt-get install assimp-utils)")
    record("character keys / every frame", keys / every_frame, 0.25)
    record("character animation check / tolerance", deviation / tolerance, 1.0)
    print(f"{'':11}keys written {keys:,} against {every_frame:,} sampling every frame: {keys / every_frame:.3f}x "
          f"(goal <= 0.25x); largest deviation {deviation:.2g} of the scene's size (goal <= {tolerance:g})", flush=True)


# ---- against gltfpack ---------------------------------------------------------------------------

def write_textured_grid_obj(folder: Path, n: int) -> Path:
    """The n x n grid lifted into hills, with a normal and a UV per vertex and
    one material whose base colour is a PNG beside it."""
    from PIL import Image

    pos, quads = grid(n, wave=0.05)
    ax = np.linspace(0.0, 1.0, n + 1)
    xs, ys = np.meshgrid(ax, ax, indexing="xy")
    dx = 0.05 * 6.0 * np.pi * np.cos(6.0 * np.pi * xs) * np.cos(4.0 * np.pi * ys)
    dy = -0.05 * 4.0 * np.pi * np.sin(6.0 * np.pi * xs) * np.sin(4.0 * np.pi * ys)
    normals = np.stack([-dx.ravel(), -dy.ravel(), np.ones(dx.size)], axis=1)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    Image.new("RGB", (64, 64), (200, 120, 40)).save(folder / "albedo.png")
    (folder / "textured.mtl").write_text("newmtl Painted\nKd 1 1 1\nmap_Kd albedo.png\n")
    path = folder / "textured.obj"
    with open(path, "w") as f:
        f.write("mtllib textured.mtl\no Grid\n")
        np.savetxt(f, pos, fmt="v %.9g %.9g %.9g")
        np.savetxt(f, np.stack([xs.ravel(), ys.ravel()], axis=1), fmt="vt %.9g %.9g")
        np.savetxt(f, normals, fmt="vn %.9g %.9g %.9g")
        f.write("usemtl Painted\n")
        np.savetxt(f, np.repeat(quads + 1, 3, axis=1), fmt="f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d")
    return path


def bench_gltfpack(folder: Path, n: int, runs: int) -> None:
    gltfpack = shutil.which("gltfpack")
    src = write_textured_grid_obj(folder, n)
    print(f"{n * n:,}-quad OBJ with normals, one UV set and a textured material -> .glb, each side run {runs} times, alternated: medians")
    load_only = [sys.executable, "-c", "import sys, _brennolex_native as m; m.load(sys.argv[1])", str(src)]
    out = {k: folder / f"{k}.glb" for k in ("plain", "packed", "noq", "cc")}
    commands = {"load": load_only,
                "plain": [*brennolex_cmd(), "convert", str(src), str(out["plain"])],
                "packed": [*brennolex_cmd(), "convert", str(src), str(out["packed"]), "--compress"]}
    if gltfpack:
        commands["noq"] = [gltfpack, "-noq", "-i", str(src), "-o", str(out["noq"])]
        commands["cc"] = [gltfpack, "-cc", "-i", str(src), "-o", str(out["cc"])]
    got = measure(commands, runs)
    size = {k: p.stat().st_size for k, p in out.items() if p.exists()}
    ratio = got["plain"][0] / got["load"][0]
    record("convert textured OBJ / load()", ratio, 1.5)
    print(f"  load() {got['load'][0]:.2f}s, convert {got['plain'][0]:.2f}s: {ratio:.2f}x (goal <= 1.5)")
    if not gltfpack:
        print("  (gltfpack not installed: apt-get install gltfpack)")
        return
    rows = [("convert vs gltfpack -noq", "plain", "noq", 0.5), ("--compress vs gltfpack -cc", "packed", "cc", 0.5)]
    for name, ours, theirs, goal in rows:
        (t_o, m_o), (t_t, m_t) = got[ours], got[theirs]
        record(f"{name}: time", t_o / t_t, goal)
        line = (f"  {name:28} time {t_o:6.2f}s / {t_t:6.2f}s = {t_o / t_t:4.2f} (goal <= {goal}), "
                f"memory {m_o / 2**20:5.0f}MB / {m_t / 2**20:5.0f}MB = {m_o / m_t:4.2f}")
        if theirs == "noq":
            record(f"{name}: peak memory", m_o / m_t, 1.0)
            line += " (goal <= 1.0)"
        line += f", file {size[ours] / 2**20:6.2f}MB / {size[theirs] / 2**20:6.2f}MB = {size[ours] / size[theirs]:4.2f}"
        if theirs == "cc":
            record(f"{name}: file size", size[ours] / size[theirs], 1.05)
            line += " (goal <= 1.05)"
        print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--grid", type=int, default=1000, help="grid side: N*N quads (default 1000)")
    parser.add_argument("--small", type=int, default=2000, help="small files (default 2000)")
    parser.add_argument("--linear", type=int, default=2000, help="files of the linearity rows (default 2000)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each command, alternated, the median kept (default 3)")
    parser.add_argument("--only", choices=("gltfpack", "grid", "many", "linear", "character"), action="append",
                        help="run only these rows (repeatable)")
    args = parser.parse_args()
    rows = {"gltfpack": lambda d: bench_gltfpack(d, args.grid, args.runs),
            "grid": lambda d: bench_grid(d, args.grid, args.runs),
            "many": lambda d: bench_many(d, args.small, args.runs),
            "linear": lambda d: bench_linear(d, args.linear, args.runs),
            "character": lambda d: bench_character(d, args.runs)}
    for name, bench in rows.items():
        if not args.only or name in args.only:
            with tempfile.TemporaryDirectory() as d:
                bench(Path(d))


if __name__ == "__main__":
    main()
