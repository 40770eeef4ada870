#!/usr/bin/env python3
"""Run every benchmark in this folder, one after the other, against the installed package.

Each bench_*.py measures our implementation side by side with the library a user would
otherwise pick (numpy, scipy, trimesh, mapbox-earcut, a plain C program over ufbx) in the
same run and prints the ratios. Use the project's environment:

    .venv/bin/python benchmarks/run_all.py            # all of them
    .venv/bin/python benchmarks/run_all.py math load  # bench_math.py and bench_load.py
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main(argv: list[str]) -> int:
    scripts = sorted(HERE.glob("bench_*.py"))
    if argv:
        scripts = [s for s in scripts if s.stem.removeprefix("bench_") in argv]
    status = 0
    for script in scripts:
        print(f"\n===== {script.name} =====", flush=True)
        status |= subprocess.call([sys.executable, str(script)])
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
