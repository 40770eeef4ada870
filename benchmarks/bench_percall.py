"""Per-call cost of the math types, the element proxies and the collections against
CPython's own C types doing the same kind of work.

Each row times one call on our objects and its floor (`complex` arithmetic, comparison
and hashing, `c.real`, `len(list)`, an instance attribute read, `dict[i]`) in the same
run. The repeats of the two sides are interleaved, so load on the machine hits both
sides of a pair alike; the ratio is the median over the pairs of ours / floor, `spread`
the lowest and highest ratio of a pair, and the ns columns the best repeat of each side.

    python benchmarks/bench_percall.py [--repeat 11] [--number 500000]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import timeit
from pathlib import Path

from _results import record

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import _brennolex_native as bx  # noqa: E402

from brennolex.mesh import Mesh  # noqa: E402


class Plain:
    """A plain Python object with one instance attribute: the floor of an attribute read."""

    def __init__(self) -> None:
        self.faces = [1, 2, 3]


def grid_mesh(n: int) -> Mesh:
    ii, jj = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    v = (ii * (n + 1) + jj).astype(np.int64)
    quads = np.stack([v, v + (n + 1), v + (n + 1) + 1, v + 1], -1).reshape(-1, 4)
    xs, ys = np.meshgrid(np.arange(n + 1, dtype=float), np.arange(n + 1, dtype=float), indexing="ij")
    pos = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], 1)
    return Mesh.from_faces(pos, quads, name="grid")


def measure(ours: str, floor: str, env: dict, number: int, repeat: int) -> tuple[float, float, list[float]]:
    """ns per call of ours and of the floor (best of `repeat`), and the ratio of each
    repeat of ours to the repeat of the floor next to it."""
    t_ours = timeit.Timer(ours, globals=env)
    t_floor = timeit.Timer(floor, globals=env)
    t_ours.timeit(number // 10)  # warm up both
    t_floor.timeit(number // 10)
    a, b = [], []
    for _ in range(repeat):
        a.append(t_ours.timeit(number))
        b.append(t_floor.timeit(number))
    pairs = [x / y for x, y in zip(a, b)]
    return min(a) / number * 1e9, min(b) / number * 1e9, pairs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--number", type=int, default=500_000)
    args = parser.parse_args()

    mesh = grid_mesh(10)
    faces = mesh.faces
    live = list(faces)  # keep every proxy alive: faces[i] hands out the cached one
    env = {
        "a": bx.Vec3(1.0, 2.0, 3.0),
        "b": bx.Vec3(-4.0, 5.5, 0.25),
        "M": bx.Mat4([0.0, -1.0, 0.0, 3.0, 1.0, 0.0, 0.0, -2.0, 0.0, 0.0, 2.0, 5.0, 0.0, 0.0, 0.0, 1.0]),
        "c1": complex(1.0, 2.0),
        "c2": complex(-4.0, 5.5),
        "mesh": mesh,
        "faces": faces,
        "lst": list(range(len(faces))),
        "obj": Plain(),
        "d": {i: f for i, f in enumerate(live)},
        "i": 37,
    }

    rows = [
        ("Vec3 + Vec3", "a + b", "complex + complex", "c1 + c2", 1.3),
        ("Vec3 * 2.0", "a * 2.0", "complex * 2.0", "c1 * 2.0", 1.3),
        ("Mat4 @ Vec3", "M @ a", "complex * complex", "c1 * c2", 1.5),
        ("a.dot(b)", "a.dot(b)", "c.conjugate()", "c1.conjugate()", 1.3),
        ("a == b", "a == b", "c1 == c2", "c1 == c2", 1.3),
        ("hash(a)", "hash(a)", "hash(c)", "hash(c1)", 1.3),
        ("a.x", "a.x", "c.real", "c1.real", 1.1),
        ("len(faces)", "len(faces)", "len(list)", "len(lst)", 1.5),
        ("mesh.faces", "mesh.faces", "instance attribute", "obj.faces", 2.0),
        ("faces[i] (live proxy)", "faces[i]", "dict[i]", "d[i]", 2.0),
    ]

    print(f"{'ours':<22}{'ns':>8}   {'floor':<20}{'ns':>8}{'ratio':>8}  {'spread':<13} goal")
    for name, ours, floor_name, floor, goal in rows:
        t_ours, t_floor, pairs = measure(ours, floor, env, args.number, args.repeat)
        ratio = statistics.median(pairs)
        verdict = "ok" if ratio <= goal else "MISSED"
        spread = f"{min(pairs):.2f}-{max(pairs):.2f}"
        print(f"{name:<22}{t_ours:>8.1f}   {floor_name:<20}{t_floor:>8.1f}{ratio:>8.2f}  {spread:<13} "
              f"<= {goal} {verdict}", flush=True)
        record(f"{name} vs {floor_name}", ratio, goal)
    return 0


if __name__ == "__main__":
    sys.exit(main())
