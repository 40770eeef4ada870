"""Per-call cost of the math value types against the same operations on small numpy arrays.

Each row times one operation on our types and its numpy counterpart in the same run and
prints the ratio (ours / numpy); the target is a ratio of at most 0.5.

    python benchmarks/bench_math.py [--repeat 7] [--number 200000]
"""

from __future__ import annotations

import argparse
import timeit

import numpy as np

import _brennolex_native as m
from _results import record


def per_call(stmt, number: int, repeat: int) -> float:
    """Best of `repeat` runs, in nanoseconds per call."""
    timer = timeit.Timer(stmt)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()

    a, b = m.Vec3(1.0, 2.0, 3.0), m.Vec3(-4.0, 5.5, 0.25)
    na, nb = np.array([1.0, 2.0, 3.0]), np.array([-4.0, 5.5, 0.25])

    values = [0.0, -1.0, 0.0, 3.0, 1.0, 0.0, 0.0, -2.0, 0.0, 0.0, 2.0, 5.0, 0.0, 0.0, 0.0, 1.0]
    mat, mat2 = m.Mat4(values), m.Mat4(values).inverse()
    nmat = np.array(values).reshape(4, 4)
    nmat2 = np.array(mat2.as_list()).reshape(4, 4)
    n34 = nmat[:3].copy()
    nv4 = np.array([1.0, 2.0, 3.0, 1.0])

    # Same results before timing, so both sides do the same work.
    assert list(a + b) == list(np.add(na, nb))
    assert a.dot(b) == float(np.dot(na, nb))
    assert list(mat @ a) == list((nmat @ nv4)[:3])
    assert np.allclose(np.array((mat @ mat2).as_list()).reshape(4, 4), nmat @ nmat2)

    rows = [
        ("Vec3 + Vec3", lambda: a + b, "np.add (3,)", lambda: np.add(na, nb)),
        ("Vec3.dot", lambda: a.dot(b), "np.dot (3,)", lambda: np.dot(na, nb)),
        ("Mat4 @ Vec3", lambda: mat @ a, "(4,4) @ (4,)", lambda: nmat @ nv4),
        ("Mat4 @ Vec3", lambda: mat @ a, "(3,4) @ (4,)", lambda: n34 @ nv4),
        ("Mat4 @ Mat4", lambda: mat @ mat2, "(4,4) @ (4,4)", lambda: nmat @ nmat2),
    ]

    print(f"{'operation':<14}{'ns/call':>10}   {'numpy':<16}{'ns/call':>10}{'ratio':>9}  target")
    for name, ours, np_name, theirs in rows:
        t_ours = per_call(ours, args.number, args.repeat)
        t_np = per_call(theirs, args.number, args.repeat)
        ratio = t_ours / t_np
        verdict = "ok" if ratio <= 0.5 else "MISSED"
        print(f"{name:<14}{t_ours:>10.1f}   {np_name:<16}{t_np:>10.1f}{ratio:>9.3f}  <= 0.5 {verdict}")
        record(f"{name} vs numpy {np_name}", ratio, 0.5)


if __name__ == "__main__":
    main()
