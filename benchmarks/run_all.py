#!/usr/bin/env python3
"""Run every benchmark in this folder, one after the other, against the installed package.

Each bench_*.py measures our implementation side by side with the library a user would
otherwise pick (numpy, scipy, trimesh, mapbox-earcut, pyvista, a plain C program over ufbx)
in the same run and prints the ratios. Use the project's environment:

    .venv/bin/python benchmarks/run_all.py            # all of them
    .venv/bin/python benchmarks/run_all.py math load  # bench_math.py and bench_load.py
    .venv/bin/python benchmarks/run_all.py --plot benchmarks.png

--plot draws every ratio row against its goal as one bar chart (needs matplotlib:
`.venv/bin/python -m pip install -r requirements-bench.txt`).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from _results import RESULTS_ENV

HERE = Path(__file__).resolve().parent


def plot(rows: list[dict], path: Path) -> None:
    """One bar per ratio row (log scale), its goal as a black tick; green bars meet their goal."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['bench']}: {r['name']}" for r in rows]
    ratios = [r["ratio"] for r in rows]
    goals = [r["goal"] for r in rows]
    colors = ["#3a9a5b" if r <= g else "#c8553d" for r, g in zip(ratios, goals)]
    height = max(3.0, 0.32 * len(rows) + 1.2)
    fig, ax = plt.subplots(figsize=(11, height))
    y = range(len(rows))
    ax.barh(y, ratios, color=colors, height=0.6)
    ax.scatter(goals, y, marker="|", s=260, color="black", linewidths=2, label="goal (ratio at most)", zorder=3)
    ax.set_yticks(list(y), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="grey", linewidth=0.8, linestyle="--")
    ax.set_xlabel("time ratio, brennolex / the library a user would otherwise pick (lower is better)")
    ax.set_title("brennolex benchmarks: ratio against goal", loc="left")
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    for yi, r in zip(y, ratios):
        ax.annotate(f"{r:.2f}", (r, yi), xytext=(3, 0), textcoords="offset points", va="center", fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help="run only bench_NAME.py (default: all)")
    parser.add_argument("--plot", metavar="FILE.png", type=Path,
                        help="draw every ratio against its goal as one bar chart")
    args = parser.parse_args(argv)

    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: .venv/bin/python -m pip install -r requirements-bench.txt")

    scripts = sorted(HERE.glob("bench_*.py"))
    if args.names:
        scripts = [s for s in scripts if s.stem.removeprefix("bench_") in args.names]
    status = 0
    with tempfile.TemporaryDirectory(prefix="brennolex-bench-") as tmp:
        results = Path(tmp) / "results.jsonl"
        env = dict(os.environ, **{RESULTS_ENV: str(results)})
        for script in scripts:
            print(f"\n===== {script.name} =====", flush=True)
            status |= subprocess.call([sys.executable, str(script)], env=env)
        if args.plot is not None:
            rows = [json.loads(line) for line in results.read_text().splitlines()] if results.exists() else []
            if not rows:
                print("no ratio rows were recorded: nothing to plot", file=sys.stderr)
                return status or 1
            plot(rows, args.plot)
            print(f"\nchart of {len(rows)} ratios written to {args.plot}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
