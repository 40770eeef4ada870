"""The ratio rows of the benchmarks, collected for `run_all.py --plot`.

Each benchmark calls record() once per ratio it prints. Nothing is printed;
when the environment variable BRENNOLEX_BENCH_RESULTS names a file (run_all.py
sets it), one JSON line {"bench", "name", "ratio", "goal"} is appended to it.
A goal is met when the ratio is at most the goal.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

RESULTS_ENV = "BRENNOLEX_BENCH_RESULTS"


def record(name: str, ratio: float, goal: float) -> None:
    """Keep one ratio row (ours / theirs) and its goal, if run_all asked for them."""
    path = os.environ.get(RESULTS_ENV)
    if not path:
        return
    row = {"bench": Path(sys.argv[0]).stem.removeprefix("bench_"), "name": name,
           "ratio": float(ratio), "goal": float(goal)}
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(row) + "\n")
