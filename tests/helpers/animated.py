"""The animated fixtures and the application's own OBJ frames of them."""

from __future__ import annotations

import os

import numpy as np
import pytest
from conftest import FIXTURES

ANIMATED = FIXTURES / "animated"
SAUSAGE = ANIMATED / "blender_279_sausage_7400_binary.fbx"
BLEND = ANIMATED / "maya_blend_inbetween_7500_binary.fbx"
PIVOT = ANIMATED / "maya_pivot_offset_7700_ascii.fbx"
FPS = 24.0   # every one of these files' own rate

# (source, take or None for the file's only one, frame, OBJ, the OBJ's unit in metres).
# Blender's OBJ files are Y-up metres as written; Maya's are Y-up centimetres.
FRAMES = [
    (SAUSAGE, "Skeleton|Base", 0, "blender_279_sausage_base_0.obj", 1.0),
    (SAUSAGE, "Skeleton|Spin", 15, "blender_279_sausage_spin_15.obj", 1.0),
    (SAUSAGE, "Skeleton|Wiggle", 20, "blender_279_sausage_wiggle_20.obj", 1.0),
    *[(BLEND, None, f, f"maya_blend_inbetween_{f}.obj", 0.01) for f in (1, 30, 60, 65, 71, 80, 89, 120)],
    *[(PIVOT, None, f, f"maya_pivot_offset_{f}.obj", 0.01) for f in (8, 12)],
]
FRAME_IDS = [f[3] for f in FRAMES]


def need(path) -> None:
    if not path.exists():
        if os.environ.get("CI"):
            raise RuntimeError(f"fixture {path} is missing")
        pytest.skip("shared fixtures not present")


def obj_vertices(path) -> np.ndarray:
    rows = [line.split()[1:4] for line in path.read_text().splitlines() if line.startswith("v ")]
    return np.array(rows, dtype=np.float64)


def set_distance(a: np.ndarray, b: np.ndarray) -> float:
    """The symmetric Hausdorff distance of two point sets."""
    from scipy.spatial import cKDTree

    d1, _ = cKDTree(b).query(a)
    d2, _ = cKDTree(a).query(b)
    return float(max(d1.max(), d2.max()))


def truth(obj: str, unit: float) -> tuple[np.ndarray, float]:
    """An OBJ frame's vertices in metres and its size (bounding-box diagonal)."""
    points = obj_vertices(ANIMATED / obj) * unit
    return points, float(np.linalg.norm(points.max(axis=0) - points.min(axis=0)))
