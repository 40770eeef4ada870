"""The quad grids the benchmarks load, check and draw, and their OBJ files."""

from __future__ import annotations

from pathlib import Path

import numpy as np


def grid(n: int, *, wave: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """(n+1)^2 vertices on the unit square, row by row, and its n^2 quads
    (0-based, counter-clockwise seen from +Z). ``wave`` lifts the vertices
    into gentle hills of that height."""
    ax = np.linspace(0.0, 1.0, n + 1)
    xs, ys = np.meshgrid(ax, ax, indexing="xy")
    zs = wave * np.sin(6.0 * np.pi * xs) * np.cos(4.0 * np.pi * ys) if wave else np.zeros_like(xs)
    pos = np.stack([xs.ravel(), ys.ravel(), zs.ravel()], axis=1)
    i = np.arange(n)
    r, c = np.meshgrid(i, i, indexing="ij")
    v0 = (r * (n + 1) + c).ravel()
    quads = np.stack([v0, v0 + 1, v0 + n + 2, v0 + n + 1], axis=1)
    return pos, quads


def write_grid_obj(path: Path, pos: np.ndarray, quads: np.ndarray, *, uvs: bool = False,
                   material: str | None = None) -> None:
    """An OBJ file of one object "Grid"; with ``uvs``, one UV per vertex equal
    to the x and y of the unit-square grid, whatever the positions are."""
    n = int(round(np.sqrt(len(pos)))) - 1
    with open(path, "w") as f:
        f.write("o Grid\n")
        np.savetxt(f, pos, fmt="v %.17g %.17g %.17g")
        if uvs:
            ax = np.linspace(0.0, 1.0, n + 1)
            xs, ys = np.meshgrid(ax, ax, indexing="xy")
            np.savetxt(f, np.stack([xs.ravel(), ys.ravel()], axis=1), fmt="vt %.17g %.17g")
        if material is not None:
            f.write(f"usemtl {material}\n")
        if uvs:
            np.savetxt(f, np.repeat(quads + 1, 2, axis=1), fmt="f %d/%d %d/%d %d/%d %d/%d")
        else:
            np.savetxt(f, quads + 1, fmt="f %d %d %d %d")
