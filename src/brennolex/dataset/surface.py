"""An asset's surface as world-space triangles, and what is measured and sampled on it.

The triangles come from the export reader (Y-up, right-handed, metres,
geometry transforms resolved), one row per triangle with its three corners'
attributes, so that sampling is a weighted pick of rows and a barycentric mix.

The normalised frame: the world bounding box's centre at the origin, its
largest half-extent scaled to 1 (``normalised = (world - centre) * scale``).
"""

from __future__ import annotations

import hashlib
import io
import math
from dataclasses import dataclass

import numpy as np

__all__ = ["Surface", "surface_of", "Samples", "sample_surface", "geometry_hash", "closed_volume",
           "HASH_GRID"]

# Positions are quantised on a grid of this many steps per unit of the
# normalised frame (whose largest half-extent is 1) before they are hashed.
HASH_GRID = 1 << 16

# Base colour of faces without a material (glTF's default: white).
_WHITE = np.ones(4)


@dataclass
class Surface:
    """World-space triangles with their corners' attributes."""

    corners: np.ndarray             # (T, 3, 3) float64 positions, world
    normals: np.ndarray             # (T, 3, 3) float64 corner normals, world, unit or zero
    uvs: np.ndarray                 # (T, 3, 2) float64 UVs of the first set (zeros without one)
    colors: np.ndarray | None       # (T, 3, 4) float64 vertex colours 0..1 as stored, or None
    material: np.ndarray            # (T,) int32 index into materials, -1 for none
    materials: list                 # the export scene's materials
    textures: list                  # decoded base-colour images per material: (H, W, 4) uint8 or None
    has_uvs: bool
    has_vertex_colors: bool

    @property
    def count(self) -> int:
        return int(self.corners.shape[0])

    def bounds(self) -> tuple[np.ndarray, np.ndarray]:
        flat = self.corners.reshape(-1, 3)
        return flat.min(axis=0), flat.max(axis=0)

    def frame(self) -> tuple[np.ndarray, float]:
        """The normalised frame: (centre, scale)."""
        lo, hi = self.bounds()
        centre = (lo + hi) / 2.0
        half = float(np.max(hi - lo)) / 2.0
        scale = 1.0 / half if half > 0.0 and math.isfinite(half) else 0.0   # 0: no frame (a point, or overflow)
        return centre, scale

    def area(self) -> float:
        return float(_areas(self.corners).sum())


def _areas(corners: np.ndarray) -> np.ndarray:
    return 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)


def _quaternion_matrix(x: float, y: float, z: float, w: float) -> np.ndarray:
    n = x * x + y * y + z * z + w * w
    if not n > 0.0:
        return np.eye(3)
    s = 2.0 / n
    return np.array([
        [1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)],
        [s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)],
        [s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)],
    ])


def _world_matrices(nodes) -> list[np.ndarray]:
    """Each node's 4x4 node-to-world matrix (parents come before their children)."""
    out: list[np.ndarray] = []
    for node in nodes:
        local = np.eye(4)
        local[:3, :3] = _quaternion_matrix(*node.rotation) * np.asarray(node.scale, dtype=float)[None, :]
        local[:3, 3] = node.translation
        out.append(local if node.parent < 0 else out[node.parent] @ local)
    return out


def _cofactor(m: np.ndarray) -> np.ndarray:
    """The matrix that carries normals as ``m`` carries points: (Au) x (Av) = cof(A) (u x v)."""
    return np.stack([np.cross(m[1], m[2]), np.cross(m[2], m[0]), np.cross(m[0], m[1])])


def _decode_image(data: bytes) -> np.ndarray | None:
    try:
        from PIL import Image
    except ImportError:
        return None
    try:
        with Image.open(io.BytesIO(data)) as image:
            return np.asarray(image.convert("RGBA"), dtype=np.uint8).copy()
    except Exception:   # Pillow raises many kinds for a bad image
        return None


def surface_of(scene, *, normals: bool = True) -> Surface:
    """The world triangles of an export scene (:class:`brennolex.export.scene.ExportScene`);
    without ``normals`` the corner normals are left zero-sized (they are only
    needed for interpolated normals)."""
    want_normals = normals
    worlds = _world_matrices(scene.nodes)
    corners, normals, uvs, colors, material = [], [], [], [], []
    has_uvs = False
    has_colors = any(p.colors is not None for m in scene.meshes for p in m.parts)
    for node, world in zip(scene.nodes, worlds):
        if node.mesh < 0:
            continue
        mesh = scene.meshes[node.mesh]
        linear, shift = world[:3, :3], world[:3, 3]
        carry = _cofactor(linear)
        for part in mesh.parts:
            tri = np.asarray(part.indices, dtype=np.int64).reshape(-1, 3)
            if not len(tri):
                continue
            pos = np.asarray(part.positions, dtype=np.float64) @ linear.T + shift
            corners.append(pos[tri])
            if want_normals:
                nrm = np.asarray(part.normals, dtype=np.float64) @ carry.T
                length = np.linalg.norm(nrm, axis=1, keepdims=True)
                nrm = np.divide(nrm, length, out=np.zeros_like(nrm), where=(length > 0) & np.isfinite(length))
                normals.append(nrm[tri])
            else:
                normals.append(np.zeros((len(tri), 0, 3)))
            if part.uvs:
                has_uvs = True
                uvs.append(np.asarray(part.uvs[0], dtype=np.float64)[tri])
            else:
                uvs.append(np.zeros((len(tri), 3, 2)))
            if part.colors is not None:
                values = np.nan_to_num(np.asarray(part.colors, dtype=np.float64), nan=1.0, posinf=1.0, neginf=0.0)
                colors.append(np.clip(values, 0.0, 1.0)[tri])
            elif has_colors:
                colors.append(np.ones((len(tri), 3, 4)))
            material.append(np.full(len(tri), part.material, dtype=np.int32))
    textures = []
    for mat in scene.materials:
        ref = mat.base_color_texture
        data = None if ref is None else scene.textures[ref.texture].data
        textures.append(None if data is None else _decode_image(data))
    if not corners:
        empty = np.zeros((0, 3, 3))
        return Surface(empty, empty, np.zeros((0, 3, 2)), None, np.zeros(0, np.int32), scene.materials,
                       textures, False, False)
    return Surface(np.concatenate(corners), np.concatenate(normals), np.concatenate(uvs),
                   np.concatenate(colors) if has_colors else None, np.concatenate(material),
                   scene.materials, textures, has_uvs, has_colors)


def finite_surface(surface: Surface) -> Surface:
    """The triangles whose corners are all finite."""
    keep = np.isfinite(surface.corners).all(axis=(1, 2))
    if keep.all():
        return surface
    return Surface(surface.corners[keep], surface.normals[keep], surface.uvs[keep],
                   None if surface.colors is None else surface.colors[keep], surface.material[keep],
                   surface.materials, surface.textures, surface.has_uvs, surface.has_vertex_colors)


# --- measures ---------------------------------------------------------------

def closed_volume(corners: np.ndarray) -> float:
    """The enclosed volume of closed, consistently oriented triangles."""
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    return float(abs(np.einsum("ij,ij->i", a, np.cross(b, c)).sum()) / 6.0)


def geometry_hash(corners: np.ndarray, centre: np.ndarray, scale: float) -> str:
    """sha256 of the distinct corner positions, in the normalised frame and
    quantised to ``1 / HASH_GRID``, in sorted order: the same for the same
    geometry whatever the order of vertices and faces."""
    normalised = np.clip((corners.reshape(-1, 3) - centre) * scale, -1.0, 1.0)
    grid = np.round(normalised * HASH_GRID).astype(np.int64) + 2 * HASH_GRID    # each in [0, 2^18)
    # One integer per position, exactly (18 bits a coordinate), so that a 1-D sort finds the distinct ones.
    keys = np.unique((grid[:, 0] << 36) | (grid[:, 1] << 18) | grid[:, 2])
    return hashlib.sha256(keys.astype("<i8").tobytes()).hexdigest()


# --- sampling ---------------------------------------------------------------

@dataclass
class Samples:
    points: np.ndarray      # (N, 3) float32, normalised frame
    normals: np.ndarray     # (N, 3) float32, unit
    uvs: np.ndarray         # (N, 2) float32
    colors: np.ndarray      # (N, 4) uint8 RGBA


def _srgb(linear: np.ndarray) -> np.ndarray:
    linear = np.clip(linear, 0.0, 1.0)
    return np.where(linear <= 0.0031308, linear * 12.92, 1.055 * np.power(linear, 1.0 / 2.4) - 0.055)


def material_colors(surface: Surface) -> np.ndarray:
    """(M + 1, 4) base colour factors of the materials in sRGB 0..1; the last row is for no material."""
    rows = [np.concatenate([_srgb(np.asarray(m.base_color[:3], dtype=float)), [m.base_color[3]]])
            for m in surface.materials]
    return np.array(rows + [_WHITE]).reshape(-1, 4)


def texel(image: np.ndarray, uv: np.ndarray) -> np.ndarray:
    """The texels (k, 4) uint8 under UVs (k, 2): nearest texel, the image repeated, V up."""
    h, w = image.shape[:2]
    u = uv[:, 0] - np.floor(uv[:, 0])
    v = uv[:, 1] - np.floor(uv[:, 1])
    u = np.where(np.isfinite(u), u, 0.0)
    v = np.where(np.isfinite(v), v, 0.0)
    x = np.minimum((u * w).astype(np.int64), w - 1)
    y = np.minimum(((1.0 - v) * h).astype(np.int64), h - 1)
    return image[y, x]


def sample_surface(surface: Surface, count: int, seed: int, centre: np.ndarray, scale: float, *,
                   smooth_normals: bool = False) -> Samples:
    """``count`` points on the triangles, each triangle picked with probability
    proportional to its area, uniformly within it. The same surface, count and
    seed give the same bytes."""
    corners = (surface.corners - centre) * scale
    e1 = corners[:, 1] - corners[:, 0]
    e2 = corners[:, 2] - corners[:, 0]
    cross = np.cross(e1, e2)
    doubled = np.linalg.norm(cross, axis=1)
    cumulative = np.cumsum(doubled)
    rng = np.random.default_rng(seed)
    pick = rng.random(count) * cumulative[-1]
    tri = np.minimum(np.searchsorted(cumulative, pick, side="right"), len(cumulative) - 1)
    r1 = rng.random(count)
    r2 = rng.random(count)
    root = np.sqrt(r1)
    weights = np.stack([1.0 - root, root * (1.0 - r2), root * r2], axis=1)     # (N, 3)

    def mix(values: np.ndarray) -> np.ndarray:
        return np.einsum("nk,nkd->nd", weights, values[tri])

    points = mix(corners)
    if smooth_normals:
        normals = mix(surface.normals)
        length = np.linalg.norm(normals, axis=1, keepdims=True)
        flat = cross[tri] / doubled[tri, None]
        normals = np.where(length > 1e-12, normals / np.where(length > 0, length, 1.0), flat)
    else:
        normals = cross[tri] / doubled[tri, None]
    uvs = mix(np.nan_to_num(surface.uvs, nan=0.0, posinf=0.0, neginf=0.0))
    color = material_colors(surface)[surface.material[tri]]          # -1 takes the last row
    if surface.colors is not None:
        color = color * mix(surface.colors)
    mats = surface.material[tri]
    for m, image in enumerate(surface.textures):
        if image is None:
            continue
        rows = np.nonzero(mats == m)[0]
        if len(rows):
            color[rows] = color[rows] * (texel(image, uvs[rows]) / 255.0)
    colors = np.clip(np.rint(color * 255.0), 0, 255).astype(np.uint8)
    return Samples(points.astype(np.float32), normals.astype(np.float32), uvs.astype(np.float32), colors)


def farthest_points(points: np.ndarray, count: int) -> np.ndarray:
    """Indices of ``count`` points by farthest-point sampling, from the first point (fpsample)."""
    try:
        import fpsample
    except ImportError as exc:
        raise ImportError("--fps needs the fpsample package: pip install 'brennolex[dataset]'") from exc
    if count >= len(points):
        return np.arange(len(points))
    return np.sort(np.asarray(fpsample.bucket_fps_kdline_sampling(points, count, h=7, start_idx=0),
                              dtype=np.int64))
