"""A small UV atlas with known defects, for the UV layout pictures and the HTML report.

Its mesh "Atlas" has four quads. In the first UV set, "overlap", faces 0 and 1
overlap each other, face 2 winds clockwise and face 3 is clean; the second
set, "clean", lays the same faces out with neither.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from brennolex import render

from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

# UV rectangles (u0, v0, u1, v1) of the atlas faces in each set.
OVERLAP_SET = [(0.1, 0.1, 0.4, 0.4), (0.25, 0.25, 0.55, 0.55), (0.6, 0.6, 0.9, 0.9), (0.1, 0.6, 0.4, 0.9)]
CLEAN_SET = [(0.1, 0.1, 0.4, 0.4), (0.6, 0.1, 0.9, 0.4), (0.6, 0.6, 0.9, 0.9), (0.1, 0.6, 0.4, 0.9)]
OVERLAP_FACES = [0, 1]
FLIPPED_FACE = 2
# The UV set of the second mesh, "Prop": one quad on the spot of the atlas's
# face 1 in the clean set (another mesh, so no overlap).
PROP_RECT = (0.6, 0.1, 0.9, 0.4)


def uv_quad(u0, v0, u1, v1, clockwise=False):
    corners = [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]
    return corners[::-1] if clockwise else corners


def atlas_mesh() -> MeshSpec:
    positions = [(2.0 * f + x, y, 0.0) for f in range(4) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]
    faces = [[4 * f + k for k in range(4)] for f in range(4)]
    overlap = [uv for f, r in enumerate(OVERLAP_SET) for uv in uv_quad(*r, clockwise=f == FLIPPED_FACE)]
    clean = [uv for r in CLEAN_SET for uv in uv_quad(*r)]
    return MeshSpec("Atlas", positions=positions, faces=faces, uv_sets={"overlap": overlap, "clean": clean})


def write_uv_atlas(directory: Path, name: str = "atlas.fbx") -> Path:
    """Nodes "Atlas" (the atlas mesh), "Prop" (one quad, UV set "map") and "Empty" (no mesh)."""
    prop = MeshSpec("Prop", positions=[(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], faces=[[0, 1, 2, 3]],
                    uv_sets={"map": uv_quad(*PROP_RECT)})
    scene = SceneSpec(nodes=[NodeSpec("Atlas", mesh=atlas_mesh()), NodeSpec("Prop", mesh=prop),
                             NodeSpec("Empty", attribute="Null")])
    return write_fbx_ascii(Path(directory) / name, scene)


# --- reading UV layout pictures ---------------------------------------------------

def pixel_uv(size: int) -> tuple[np.ndarray, np.ndarray]:
    """The (u, v) of every pixel centre, as the layout maps the unit square."""
    margin = round(size * render._UV_MARGIN)
    span = size - 2 * margin
    ys, xs = np.mgrid[0:size, 0:size] + 0.5
    return (xs - margin) / span, (size - margin - ys) / span


def in_rects(u, v, rects, grow: float) -> np.ndarray:
    """Pixels within the rectangles grown by ``grow`` (in UV units; negative shrinks)."""
    inside = np.zeros(u.shape, dtype=bool)
    for u0, v0, u1, v1 in rects:
        inside |= (u > u0 - grow) & (u < u1 + grow) & (v > v0 - grow) & (v < v1 + grow)
    return inside


def near_outlines(u, v, rects, d: float) -> np.ndarray:
    """Pixels within ``d`` (UV units) of a side of the rectangles."""
    near = np.zeros(u.shape, dtype=bool)
    for u0, v0, u1, v1 in rects:
        along_v = (v > v0 - d) & (v < v1 + d)
        along_u = (u > u0 - d) & (u < u1 + d)
        near |= along_v & ((np.abs(u - u0) < d) | (np.abs(u - u1) < d))
        near |= along_u & ((np.abs(v - v0) < d) | (np.abs(v - v1) < d))
    return near


def panel(image: np.ndarray, k: int, count: int, size: int) -> np.ndarray:
    """Panel ``k`` (without its label) of a grid of ``count`` UV panels drawn at ``size``."""
    columns, side, strip = render.uv_panel_grid(count, size)
    rows = -(-count // columns)
    legend = render.draw_uv_legend(columns * side).shape[0]   # the legend strip below the grid
    assert image.shape == (rows * (side + strip) + legend, columns * side, 3)
    x, y = (k % columns) * side, (k // columns) * (side + strip) + strip
    return image[y:y + side, x:x + side]


def label_strip(image: np.ndarray, k: int, count: int, size: int) -> np.ndarray:
    """The label strip above panel ``k``."""
    columns, side, strip = render.uv_panel_grid(count, size)
    x, y = (k % columns) * side, (k // columns) * (side + strip)
    return image[y:y + strip, x:x + side]


def colour_mask(image: np.ndarray, colour) -> np.ndarray:
    return np.all(image == np.array(colour, dtype=np.uint8), axis=2)


def assert_uv_fills(image, red_rects, blue_rects, outlines=()):
    """Red exactly on ``red_rects`` and blue exactly on ``blue_rects``: none
    outside them, and everywhere inside them but on the face ``outlines``
    (two pixels of slack at every edge)."""
    size = image.shape[0]
    u, v = pixel_uv(size)
    slack = 2.0 / size
    on_outline = near_outlines(u, v, list(outlines) + list(red_rects) + list(blue_rects), slack)
    for colour, rects in ((render.UV_OVERLAP_FILL, red_rects), (render.UV_FLIPPED_FILL, blue_rects)):
        mask = colour_mask(image, colour)
        assert not (mask & ~in_rects(u, v, rects, slack)).any(), f"{colour} outside its faces"
        assert mask[in_rects(u, v, rects, 0.0) & ~on_outline].all(), f"{colour} missing inside its faces"
        if not rects:
            assert not mask.any()
