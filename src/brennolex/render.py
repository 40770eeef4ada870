"""Pictures: shaded thumbnails of scenes and UV layout images.

Both are drawn by the native rasterizer (``_brennolex_kernels``) into a
``(size, size, 3)`` uint8 numpy array; ``encode_png`` and ``write_png`` turn
such an array into a PNG file (they need Pillow: ``pip install 'brennolex[render]'``).

    scene = brennolex.native.load("model.fbx")
    image = brennolex.render_scene(scene, size=256, view="top")
    brennolex.write_png(image, "model.png")

The pictures are exact functions of their input: the same scene and arguments
always give the same pixels, and the same pixels the same PNG bytes.
"""

from __future__ import annotations

import colorsys
import hashlib
import io
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np

import _brennolex_kernels as kernels

__all__ = [
    "VIEWS", "MIN_SIZE", "MAX_SIZE", "NoMeshError", "SceneMarks", "render_scene", "material_color",
    "UVLayout", "uv_view", "draw_uv_layout", "uv_panel_grid", "draw_uv_panels", "UV_LEGEND", "draw_uv_legend",
    "with_uv_legend", "encode_png", "write_png", "require_pillow", "PILLOW_HINT",
]

from ._render_options import MAX_SIZE, MIN_SIZE, PILLOW_HINT, VIEWS  # noqa: E402
from .scene_walk import mesh_nodes  # noqa: E402

BACKGROUND = (255, 255, 255)
#: Base colour of faces without a material.
NO_MATERIAL_COLOR = (168, 168, 168)
WIREFRAME_COLOR = (28, 28, 32)
# Share of the side left free around the scene, on each side.
_MARGIN = 0.05
# Flat shading: ambient share, and the direction towards the light in pixel
# space (x right, y down, z away from the viewer): above-left of the camera.
_AMBIENT = 0.45
_LIGHT = (-0.3, -0.45, -0.85)
# How far (in pixels of depth) a wireframe line may lie behind the surface and
# still show: lines lie on their faces, whose depth is sampled at pixel centres.
_WIREFRAME_DEPTH_BIAS = 3.0
# Faulty elements on a scene picture: pure red, which shading never gives a
# face (every material colour is a mid-tone); marked faces pass the depth test
# this far (in pixels of depth) behind themselves.
MARK_COLOR = (255, 0, 0)
_MARK_DEPTH_BIAS = 0.5

# UV layout colours. Overlap red is pure red, and nothing else drawn is.
UV_OVERLAP_FILL = (255, 0, 0)
UV_FLIPPED_FILL = (40, 90, 230)
UV_FACE_FILL = (206, 222, 240)
UV_OUTLINE = (36, 40, 52)
UV_GRID = (222, 222, 222)
UV_BORDER = (120, 120, 120)
# Stacked shells: a calm green tint, hatched every few pixels in a deeper green.
UV_STACKED_FILL = (208, 234, 216)
UV_STACKED_HATCH = (70, 150, 105)
UV_STACKED_HATCH_PERIOD = 5
UV_LABEL = (30, 30, 30)
# Share of the side around the unit square.
_UV_MARGIN = 0.04
_IDENTITY = np.eye(3, 4)


class NoMeshError(ValueError):
    """The scene holds no mesh with faces to draw."""


def _check_size(size) -> int:
    if isinstance(size, bool) or not isinstance(size, (int, np.integer)):
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    if not MIN_SIZE <= size <= MAX_SIZE:
        raise ValueError(f"size must lie between {MIN_SIZE} and {MAX_SIZE} pixels, not {size}")
    return int(size)


# --- scenes -----------------------------------------------------------------

_AXIS_VECTORS = {
    "PositiveX": (1.0, 0.0, 0.0), "NegativeX": (-1.0, 0.0, 0.0),
    "PositiveY": (0.0, 1.0, 0.0), "NegativeY": (0.0, -1.0, 0.0),
    "PositiveZ": (0.0, 0.0, 1.0), "NegativeZ": (0.0, 0.0, -1.0),
}
# Right +X, up +Y, front +Z: what a file that declares no axes (OBJ) gets.
_DEFAULT_FRAME = np.eye(3)


def _file_frame(settings) -> np.ndarray:
    """Rows: the file's right, up and front directions in file coordinates."""
    try:
        rows = [_AXIS_VECTORS[axis.name] for axis in (settings.axis_right, settings.axis_up, settings.axis_front)]
    except KeyError:
        return _DEFAULT_FRAME
    frame = np.array(rows)
    if abs(round(np.linalg.det(frame))) != 1:
        return _DEFAULT_FRAME
    return frame


def _view_rotation(view: str) -> np.ndarray:
    """Rows: screen right, screen up and the direction towards the viewer, in the
    file frame (right, up, front). Each view looks at the scene from that side."""
    if view == "iso":
        toward = np.array([1.0, 1.0, 1.0]) / math.sqrt(3.0)
        up = np.array([0.0, 1.0, 0.0]) - toward / math.sqrt(3.0)
        up /= np.linalg.norm(up)
        return np.array([np.cross(up, toward), up, toward])
    return np.array({
        "front": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
        "back": [[-1, 0, 0], [0, 1, 0], [0, 0, -1]],
        "right": [[0, 0, -1], [0, 1, 0], [1, 0, 0]],
        "left": [[0, 0, 1], [0, 1, 0], [-1, 0, 0]],
        "top": [[1, 0, 0], [0, 0, -1], [0, 1, 0]],
        "bottom": [[1, 0, 0], [0, 0, 1], [0, -1, 0]],
    }[view], dtype=float)


def material_color(name: str) -> tuple[int, int, int]:
    """The stable mid-tone colour of a material name (a hash of the name picks the hue)."""
    digest = hashlib.blake2s(name.encode("utf-8", "surrogatepass"), digest_size=4).digest()
    hue = int.from_bytes(digest, "big") / 2.0**32
    r, g, b = colorsys.hsv_to_rgb(hue, 0.5, 0.82)
    return (int(r * 255 + 0.5), int(g * 255 + 0.5), int(b * 255 + 0.5))


def _face_palette(node, mesh, num_faces: int) -> tuple[np.ndarray, np.ndarray | None]:
    """The node's material colours plus the no-material colour, and each face's row in them
    (None: every face takes row 0)."""
    names = [mat.name for mat in node.materials]
    palette = np.array([material_color(n) for n in names] + [NO_MATERIAL_COLOR], dtype=np.uint8)
    face_material = mesh.face_material()
    if face_material is None or len(face_material) != num_faces:
        return palette, None
    if num_faces and int(face_material.max()) >= len(names):
        # Material numbers beyond the node's list take the no-material colour.
        face_material = np.minimum(face_material, len(names))
    return palette, face_material


@dataclass
class _MeshDraw:
    positions: np.ndarray       # (V, 3) float64, the mesh's own
    to_view: np.ndarray         # (3, 4): geometry -> view (screen right, screen up, towards the viewer)
    vertex_indices: np.ndarray
    face_offsets: np.ndarray
    palette: np.ndarray
    face_palette: np.ndarray | None
    element_id: int = -1


@dataclass(frozen=True)
class SceneMarks:
    """Elements of one mesh node to draw in red over its shaded picture:
    ``edges`` a (k, 2) array of vertex pairs, drawn as lines; ``faces`` face
    numbers, filled (where they are seen) and outlined."""

    edges: np.ndarray | None = None
    faces: np.ndarray | None = None


def _draw_marks(image: np.ndarray, depth: np.ndarray, d: "_MeshDraw", marks: SceneMarks) -> None:
    """Marked faces pure red where they are seen, then their outlines and the
    marked edges in red over everything, two pixels wide so a thumbnail shows them."""
    red = np.array([MARK_COLOR], dtype=np.uint8)
    segments = []
    if marks.faces is not None and len(marks.faces):
        faces = np.asarray(marks.faces, dtype=np.int64)
        faces = faces[(faces >= 0) & (faces < len(d.face_offsets) - 1)]
        starts, ends = d.face_offsets[faces].astype(np.int64), d.face_offsets[faces + 1].astype(np.int64)
        sizes = ends - starts
        corners = np.repeat(ends - np.cumsum(sizes), sizes) + np.arange(int(sizes.sum()))
        vertex_indices = np.asarray(d.vertex_indices)[corners]
        offsets = np.concatenate([[0], np.cumsum(sizes)])
        # A faint depth allowance: the face is drawn again where it already is.
        kernels.draw_shaded_faces(image, depth + _MARK_DEPTH_BIAS, d.positions, d.to_view, vertex_indices, offsets,
                                  red, None, _LIGHT, 1.0)
        segments.append((vertex_indices, offsets))
    if marks.edges is not None and len(marks.edges):
        pairs = np.asarray(marks.edges, dtype=np.int64).reshape(-1, 2)
        segments.append((pairs.ravel(), np.arange(0, 2 * len(pairs) + 1, 2)))
    for vertex_indices, offsets in segments:
        for dx, dy in ((0.0, 0.0), (1.0, 0.0), (0.0, 1.0)):
            shifted = d.to_view.copy()
            shifted[:, 3] += (dx, dy, 0.0)
            kernels.draw_face_edges(image, None, d.positions, shifted, vertex_indices, offsets, MARK_COLOR)


def render_scene(scene, *, size: int = 512, view: str = "iso", wireframe: bool = False,
                 marks: "dict[int, SceneMarks] | None" = None) -> np.ndarray:
    """Draw every mesh of a loaded scene, each with its world matrix, as a shaded picture.

    The camera is orthographic and looks from the side ``view`` names (one of
    ``VIEWS``), taken in the file's own axes: ``top`` looks down the file's up
    axis. The picture is framed on the scene's bounds as seen from there, with a
    small margin. Faces are flat-shaded, lit from above-left of the camera, and
    coloured by material (``material_color``; no material: neutral grey) on a
    white background; ``wireframe`` draws the face edges over them.
    ``marks`` maps a mesh node's ``element_id`` to elements drawn in pure red
    over the picture (:class:`SceneMarks`).

    Returns a ``(size, size, 3)`` uint8 array. Raises ``NoMeshError`` when the
    scene has no mesh with faces, ``ValueError`` for a bad size or view.
    """
    size = _check_size(size)
    if view not in VIEWS:
        raise ValueError(f"view must be one of {', '.join(VIEWS)}, not {view!r}")
    rotation = _view_rotation(view) @ _file_frame(scene.settings)

    draws: list[_MeshDraw] = []
    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    for node in mesh_nodes(scene.root):
        mesh = node.mesh
        if mesh.num_faces == 0:
            continue
        world = np.array(node.matrix_world_geometry().as_list()).reshape(4, 4)
        to_view = rotation @ world[:3, :]
        positions = mesh.positions()
        bounds = kernels.transformed_bounds(positions, to_view)
        if bounds is not None:
            lo = np.minimum(lo, bounds[0])
            hi = np.maximum(hi, bounds[1])
        offsets = mesh.face_offsets()
        draws.append(_MeshDraw(positions, to_view, mesh.vertex_indices(), offsets,
                               *_face_palette(node, mesh, len(offsets) - 1), node.element_id))
    if not draws:
        raise NoMeshError("no mesh with faces to draw")

    # Frame: the bounds' centre in the middle, the larger side across the
    # picture less the margins. Pixel y grows downwards, depth away from the viewer.
    if np.all(lo <= hi):
        centre = (lo + hi) / 2.0
        extent = float(max(hi[0] - lo[0], hi[1] - lo[1]))
    else:
        centre, extent = np.zeros(3), 0.0
    scale = size * (1.0 - 2.0 * _MARGIN) / extent if extent > 0.0 else 1.0
    if not math.isfinite(scale):
        scale = 1.0
    factors = np.array([[scale], [-scale], [-scale]])
    shift = np.array([size / 2.0, size / 2.0, 0.0]) - factors[:, 0] * centre

    image = np.empty((size, size, 3), dtype=np.uint8)
    image[:] = BACKGROUND
    depth = np.full((size, size), np.inf)
    for d in draws:
        d.to_view = factors * d.to_view
        d.to_view[:, 3] += shift
        kernels.draw_shaded_faces(image, depth, d.positions, d.to_view, d.vertex_indices, d.face_offsets,
                                  d.palette, d.face_palette, _LIGHT, _AMBIENT)
    if wireframe:
        for d in draws:
            kernels.draw_face_edges(image, depth, d.positions, d.to_view, d.vertex_indices, d.face_offsets,
                                    WIREFRAME_COLOR, _WIREFRAME_DEPTH_BIAS)
    if marks:
        for d in draws:
            if d.element_id in marks:
                _draw_marks(image, depth, d, marks[d.element_id])
    return image


# --- UV layouts -------------------------------------------------------------

@dataclass(frozen=True)
class UVLayout:
    """The UV layout of one mesh, as draw_uv_layout takes it.

    ``uvs``: (N, 2) per-corner UVs; ``face_offsets``: (F + 1,) integers, face f
    owns corners ``face_offsets[f]:face_offsets[f + 1]``; ``overlap``,
    ``flipped`` and ``stacked``: optional (F,) boolean masks of the faces to
    fill red, to fill blue and to hatch.
    """

    uvs: np.ndarray
    face_offsets: np.ndarray
    overlap: np.ndarray | None = None
    flipped: np.ndarray | None = None
    stacked: np.ndarray | None = None


def _face_mask(mask, num_faces: int, what: str) -> np.ndarray:
    if mask is None:
        return np.zeros(num_faces, dtype=bool)
    mask = np.asarray(mask)
    if mask.dtype != np.bool_ or mask.shape != (num_faces,):
        raise ValueError(f"{what} must be a boolean array of shape ({num_faces},), "
                         f"not {mask.dtype} {mask.shape}")
    return mask


def uv_view(layouts: Sequence[UVLayout]) -> tuple[float, float, float]:
    """``(u0, v0, side)``: the square the layout pictures show, the smallest
    one that holds the unit square and every finite UV, centred on both."""
    lo = np.zeros(2)
    hi = np.ones(2)
    for layout in layouts:
        uvs = np.asarray(layout.uvs, dtype=np.float64).reshape(-1, 2)
        finite = uvs[np.isfinite(uvs).all(axis=1)]
        if finite.size:
            lo = np.minimum(lo, finite.min(axis=0))
            hi = np.maximum(hi, finite.max(axis=0))
    with np.errstate(over="ignore"):
        side = float((hi - lo).max())
    if not math.isfinite(side) or side <= 0.0:
        return 0.0, 0.0, 1.0
    u0, v0 = (lo + hi) / 2.0 - side / 2.0
    return float(u0), float(v0), side


def _grid_lines(lo: float, side: float) -> np.ndarray:
    """Where the grid lines fall between ``lo`` and ``lo + side``: multiples of
    a round spacing (1, 2 or 5 times a power of ten, 0.1 at the finest), at
    most about a dozen of them."""
    mantissa, exponent = 1, -1      # the spacing is mantissa * 10^exponent
    while side / (mantissa * 10.0 ** exponent) > 12:
        mantissa = {1: 2, 2: 5, 5: 1}[mantissa]
        exponent += mantissa == 1
        if exponent > 300:
            return np.zeros(0)
    step = mantissa * 10.0 ** exponent
    ks = np.arange(math.ceil(lo / step - 1e-9), math.floor((lo + side) / step + 1e-9) + 1, dtype=np.float64)
    # k / 10, not k * 0.1: the lines of the unit square fall on its tenths exactly
    return ks * mantissa / 10.0 ** -exponent if exponent < 0 else ks * step


def draw_uv_layout(layouts: Sequence[UVLayout], *, size: int = 512) -> np.ndarray:
    """Draw UV layouts (v up) as a ``(size, size, 3)`` uint8 array.

    The view is :func:`uv_view`'s square: the UVs' bounds and the unit square.
    On white: a light grid (every 0.1 while the view is the unit square) and
    the unit square's border; then every face filled (``flipped`` faces blue,
    the others a light fill), ``stacked`` faces hatched in their own green over
    that fill, ``overlap`` faces pure red over all of it, and all face outlines
    dark. Red is drawn after every other fill, so each overlap face shows red
    wherever no outline covers it, and no other part of the picture is pure
    red. Faces with fewer than three corners get an outline only.
    """
    size = _check_size(size)
    prepared = []
    for layout in layouts:
        uvs = np.ascontiguousarray(layout.uvs, dtype=np.float64)
        if uvs.ndim != 2 or uvs.shape[1] != 2:
            raise ValueError(f"uvs must have shape (N, 2), not {uvs.shape}")
        offsets = np.asarray(layout.face_offsets)
        if offsets.ndim != 1 or offsets.size == 0 or offsets.dtype.kind not in "iu":
            raise ValueError("face_offsets must be a 1D integer array of F + 1 entries")
        num_faces = offsets.size - 1
        overlap = _face_mask(layout.overlap, num_faces, "overlap")
        flipped = _face_mask(layout.flipped, num_faces, "flipped")
        stacked = _face_mask(layout.stacked, num_faces, "stacked")
        prepared.append((uvs, offsets, overlap, flipped, stacked))

    u0, v0, side = uv_view([UVLayout(uvs, offsets) for uvs, offsets, *_ in prepared])
    margin = round(size * _UV_MARGIN)
    scale = (size - 2 * margin) / side

    def to_pixels(uv: np.ndarray) -> np.ndarray:
        out = np.empty((len(uv), 2))
        out[:, 0] = margin + (uv[:, 0] - u0) * scale
        out[:, 1] = (size - margin) - (uv[:, 1] - v0) * scale
        return out

    def lines(ends: np.ndarray, color) -> None:
        """Segments between rows 2k and 2k + 1 of ``ends`` (UV)."""
        pts = np.concatenate([to_pixels(ends), np.zeros((len(ends), 1))], axis=1)
        kernels.draw_face_edges(image, None, pts, _IDENTITY, None, np.arange(0, len(ends) + 1, 2), color)

    image = np.empty((size, size, 3), dtype=np.uint8)
    image[:] = BACKGROUND

    # Grid lines across the view, then the unit square's border.
    us, vs = _grid_lines(u0, side), _grid_lines(v0, side)
    grid = np.array([p for u in us for p in ((u, v0), (u, v0 + side))]
                    + [p for v in vs for p in ((u0, v), (u0 + side, v))], dtype=np.float64).reshape(-1, 2)
    lines(grid, UV_GRID)
    square = np.array([[0, 0], [1, 0], [1, 0], [1, 1], [1, 1], [0, 1], [0, 1], [0, 0]], dtype=np.float64)
    lines(square, UV_BORDER)

    pixels = [to_pixels(uvs) for uvs, *_ in prepared]
    # Plain and flipped fills first.
    for color, pick in ((UV_FACE_FILL, lambda o, f: ~o & ~f), (UV_FLIPPED_FILL, lambda o, f: f & ~o)):
        for pts, (_uvs, offsets, overlap, flipped, _stacked) in zip(pixels, prepared):
            faces = np.flatnonzero(pick(overlap, flipped))
            if faces.size:
                kernels.fill_faces_2d(image, pts, None, offsets, color, faces)
    # Stacked faces: their own tint in place of the plain fill, and a diagonal hatch over it.
    scratch = None
    for pts, (_uvs, offsets, overlap, _flipped, stacked) in zip(pixels, prepared):
        faces = np.flatnonzero(stacked & ~overlap)
        if faces.size:
            if scratch is None:
                scratch = np.zeros((size, size, 3), dtype=np.uint8)
            kernels.fill_faces_2d(scratch, pts, None, offsets, (1, 1, 1), faces)
    if scratch is not None:
        hatched = scratch[:, :, 0] == 1
        plain = hatched & (image == np.array(UV_FACE_FILL, np.uint8)).all(axis=2)
        image[plain] = UV_STACKED_FILL
        ys, xs = np.indices((size, size))
        image[hatched & ((xs + ys) % UV_STACKED_HATCH_PERIOD == 0)] = UV_STACKED_HATCH
    # Overlaps last, so red stays on top.
    for pts, (_uvs, offsets, overlap, _flipped, _stacked) in zip(pixels, prepared):
        faces = np.flatnonzero(overlap)
        if faces.size:
            kernels.fill_faces_2d(image, pts, None, offsets, UV_OVERLAP_FILL, faces)
    for pts, (_uvs, offsets, *_masks) in zip(pixels, prepared):
        outline = np.concatenate([pts, np.zeros((len(pts), 1))], axis=1)
        kernels.draw_face_edges(image, None, outline, _IDENTITY, None, offsets, UV_OUTLINE)
    return image


#: What the colours of a UV layout picture mean: (swatch, words), in the
#: order the legend under every UV picture and the HTML report give them.
UV_LEGEND = (
    ("overlap", "overlapping faces (uv-overlap)"),
    ("flipped", "flipped faces (uv-flipped)"),
    ("stacked", "stacked shells (uv-stacked-shells)"),
    ("square", "grey outline: the unit square 0..1"),
)
# The legend's text height and its swatches' side, in pixels.
_LEGEND_TEXT = 12
_LEGEND_SWATCH = 12


def _legend_swatch(kind: str) -> np.ndarray:
    """A swatch drawn as the picture draws that kind of face or line."""
    n = _LEGEND_SWATCH
    swatch = np.empty((n, n, 3), dtype=np.uint8)
    if kind == "overlap":
        swatch[:] = UV_OVERLAP_FILL
    elif kind == "flipped":
        swatch[:] = UV_FLIPPED_FILL
    elif kind == "stacked":
        swatch[:] = UV_STACKED_FILL
        ys, xs = np.indices((n, n))
        swatch[(xs + ys) % UV_STACKED_HATCH_PERIOD == 0] = UV_STACKED_HATCH
    else:   # the unit square: its border on the background
        swatch[:] = BACKGROUND
        swatch[[0, -1], :] = UV_BORDER
        swatch[:, [0, -1]] = UV_BORDER
    if kind != "square":
        swatch[[0, -1], :] = UV_OUTLINE
        swatch[:, [0, -1]] = UV_OUTLINE
    return swatch


def draw_uv_legend(width: int) -> np.ndarray:
    """The legend of a UV layout picture ``width`` pixels wide, as a
    ``(H, width, 3)`` uint8 strip to set below it: a swatch and its words for
    each entry of :data:`UV_LEGEND`, left to right, wrapped onto as many rows as
    the width needs (words too long for a row are cut short). Needs Pillow."""
    Image = require_pillow()
    from PIL import ImageDraw

    width = int(width)
    if width < 1:
        raise ValueError(f"width must be at least 1, not {width}")
    font = _label_font(_LEGEND_TEXT * 3 // 2)
    pad, row = 4, max(_LEGEND_SWATCH, _LEGEND_TEXT) + 6
    measure = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    placed: list[tuple[int, int, str, str]] = []   # (x, row, kind, words)
    x, r = pad, 0
    for kind, words in UV_LEGEND:
        room = width - 2 * pad - _LEGEND_SWATCH - 4
        while words and measure.textlength(words, font=font) > room:
            words = words[:-2] + "\u2026" if len(words) > 1 else ""
        need = _LEGEND_SWATCH + 4 + int(math.ceil(measure.textlength(words, font=font)))
        if x > pad and x + need > width - pad:
            x, r = pad, r + 1
        placed.append((x, r, kind, words))
        x += need + 3 * pad
    strip = np.empty(((r + 1) * row + pad, width, 3), dtype=np.uint8)
    strip[:] = BACKGROUND
    canvas = Image.fromarray(strip)
    draw = ImageDraw.Draw(canvas)
    for x, r, kind, words in placed:
        top = pad + r * row + (row - _LEGEND_SWATCH) // 2
        swatch = _legend_swatch(kind)[:, : max(0, min(_LEGEND_SWATCH, width - x))]
        if swatch.size:
            canvas.paste(Image.fromarray(np.ascontiguousarray(swatch)), (x, top))
        draw.text((x + _LEGEND_SWATCH + 4, pad + r * row + row / 2), words, fill=UV_LABEL, font=font, anchor="lm")
    return np.asarray(canvas, dtype=np.uint8).copy()


def with_uv_legend(image: np.ndarray) -> np.ndarray:
    """A UV layout picture with its legend (:func:`draw_uv_legend`) below it."""
    return np.concatenate([image, draw_uv_legend(image.shape[1])], axis=0)


def _label_font(height: int):
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=max(8, height * 2 // 3))
    except (TypeError, OSError):   # a Pillow without FreeType: its fixed bitmap font
        return ImageFont.load_default()


def uv_panel_grid(count: int, size: int) -> tuple[int, int, int]:
    """``(columns, side, strip)`` of :func:`draw_uv_panels`' grid of ``count``
    panels: panel k sits in column ``k % columns`` and row ``k // columns``,
    ``side`` pixels square below a label strip ``strip`` pixels high."""
    columns = math.ceil(math.sqrt(max(1, count)))
    side = max(MIN_SIZE, min(size, MAX_SIZE // columns))
    return columns, side, max(12, min(28, side // 12))


def draw_uv_panels(panels: Sequence[tuple[str, Sequence[UVLayout]]], *, size: int = 512) -> np.ndarray:
    """A grid of UV layout pictures (:func:`draw_uv_layout`), one per
    ``(label, layouts)`` panel, each with its label in a strip above it, and
    the legend of the colours below the grid (:func:`draw_uv_legend`).

    ``size`` is the side of one panel; with many panels they shrink so that
    the grid stays within ``MAX_SIZE`` pixels across. Needs Pillow (for the
    labels). Returns a ``(rows * (side + strip) + legend, columns * side, 3)``
    uint8 array, ``legend`` the height of :func:`draw_uv_legend`'s strip.
    """
    size = _check_size(size)
    Image = require_pillow()
    from PIL import ImageDraw

    columns, side, strip = uv_panel_grid(len(panels), size)
    rows = math.ceil(max(1, len(panels)) / columns)
    picture = np.empty((rows * (side + strip), columns * side, 3), dtype=np.uint8)
    picture[:] = BACKGROUND
    canvas = Image.fromarray(picture)
    draw = ImageDraw.Draw(canvas)
    font = _label_font(strip)
    for k, (label, layouts) in enumerate(panels):
        x, y = (k % columns) * side, (k // columns) * (side + strip)
        canvas.paste(Image.fromarray(draw_uv_layout(layouts, size=side)), (x, y + strip))
        text = label
        while text and draw.textlength(text, font=font) > side - 8:
            text = text[:-2] + "\u2026" if len(text) > 1 else ""
        draw.text((x + 4, y + strip / 2), text, fill=UV_LABEL, font=font, anchor="lm")
    return with_uv_legend(np.asarray(canvas, dtype=np.uint8))


# --- PNG ----------------------------------------------------------------------

def require_pillow():
    """Pillow's Image module; ImportError naming the ``render`` extra when Pillow is missing."""
    try:
        from PIL import Image
    except ImportError as exc:
        raise ImportError(PILLOW_HINT) from exc
    return Image


def encode_png(image: np.ndarray) -> bytes:
    """The PNG bytes of a ``(H, W, 3)`` uint8 picture. Needs Pillow (ImportError otherwise)."""
    image = np.asarray(image)
    if image.dtype != np.uint8 or image.ndim != 3 or image.shape[2] != 3:
        raise ValueError(f"image must be a (H, W, 3) uint8 array, not {image.dtype} {image.shape}")
    pil = require_pillow().fromarray(np.ascontiguousarray(image))
    buffer = io.BytesIO()
    pil.save(buffer, format="PNG", compress_level=6)
    return buffer.getvalue()


def write_png(image: np.ndarray, path: str | os.PathLike) -> Path:
    """Write a picture as a PNG file, atomically: a file of that name appears
    complete or not at all. Returns the path."""
    from .batch.outputs import OutputSet

    data = encode_png(image)
    path = Path(path)
    with OutputSet(path) as out, out.open(path) as fh:
        fh.write(data)
    return path
