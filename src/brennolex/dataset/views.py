"""Renders of an asset on a fixed orbit around the normalised frame.

View k of K looks at the origin from azimuth ``360 * k / K`` degrees (0: from
+Z, turning towards +X) and elevation ``ELEVATIONS[k % 2]`` degrees above the
XZ plane, from ``DISTANCE`` away. The camera is orthographic: it shows the
square of half-side ``HALF_WIDTH`` around the origin, which holds every
asset whatever the view (the normalised frame lies in [-1, 1]^3). Up is +Y.

Each view's camera is stored as ``cam_to_world``, a 4x4 matrix (row-major,
column vectors) whose columns are the camera's right, up and backward axes
and its position (OpenGL's convention: the camera looks down its -Z). A point
p of the normalised frame, c = inverse(cam_to_world) p, is drawn at pixel

    x = (c.x / HALF_WIDTH + 1) * size / 2,   y = (1 - c.y / HALF_WIDTH) * size / 2

(pixel centres at i + 0.5, y down). Faces are flat-shaded by the project's
rasteriser on a white background: a material with a base-colour texture is
drawn with its image sampled at the first UV set (bilinear, repeated; the
image stands in for the colour, as in the samples), by the rasteriser call the
project's thumbnails use; the other faces in their material's base colour.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["ELEVATIONS", "DISTANCE", "HALF_WIDTH", "orbit", "render_views", "pixel_of"]

ELEVATIONS = (30.0, -15.0)
DISTANCE = 3.0
HALF_WIDTH = math.sqrt(3.0)
BACKGROUND = (255, 255, 255)
# The largest texture side the rasteriser samples; a larger image is drawn in its mean colour.
_MAX_TEXTURE_SIDE = 32768
# Flat shading: ambient share, and the direction towards the light in pixel
# space (x right, y down, z away from the viewer): above-left of the camera.
AMBIENT = 0.45
LIGHT = (-0.3, -0.45, -0.85)


def orbit(count: int) -> list[dict]:
    """The cameras of ``count`` views: azimuth and elevation in degrees, and cam_to_world (16 floats)."""
    cameras = []
    for k in range(count):
        azimuth = 360.0 * k / count
        elevation = ELEVATIONS[k % 2]
        az, el = math.radians(azimuth), math.radians(elevation)
        back = np.array([math.cos(el) * math.sin(az), math.sin(el), math.cos(el) * math.cos(az)])
        right = np.cross([0.0, 1.0, 0.0], back)
        right /= np.linalg.norm(right)
        up = np.cross(back, right)
        m = np.eye(4)
        m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = right, up, back, DISTANCE * back
        cameras.append({"azimuth": azimuth, "elevation": elevation, "cam_to_world": m.ravel().tolist()})
    return cameras


def _to_pixels(camera: dict, size: int) -> np.ndarray:
    """(3, 4): normalised frame to pixel x, pixel y (down) and depth (away from the camera)."""
    m = np.asarray(camera["cam_to_world"]).reshape(4, 4)
    world_to_cam = np.linalg.inv(m)[:3]
    s = size / (2.0 * HALF_WIDTH)
    out = np.array([s * world_to_cam[0], -s * world_to_cam[1], -world_to_cam[2]])
    out[0, 3] += size / 2.0
    out[1, 3] += size / 2.0
    return out


def pixel_of(camera: dict, point, size: int) -> tuple[float, float]:
    """Where a point of the normalised frame is drawn (pixel x, y; centres at i + 0.5)."""
    x, y, _ = _to_pixels(camera, size) @ np.append(np.asarray(point, dtype=float), 1.0)
    return float(x), float(y)


def face_palette(surface) -> tuple[np.ndarray, np.ndarray]:
    """Each material's drawing colour (uint8 rows, the last for no material) and each triangle's row."""
    from .surface import material_colors

    base = material_colors(surface)[:, :3]
    for m, image in enumerate(surface.textures):
        if image is not None and image.size:
            base[m] = base[m] * image[..., :3].reshape(-1, 3).mean(axis=0) / 255.0
    palette = np.clip(np.rint(base * 255.0), 0, 255).astype(np.uint8)
    palette[-1] = (168, 168, 168)     # no material: neutral grey, as the project's thumbnails draw it
    rows = np.where(surface.material < 0, len(palette) - 1, surface.material).astype(np.uint32)
    return palette, rows


def _texture_of(surface, m: int) -> np.ndarray | None:
    """Material ``m``'s base-colour image, when it has one the rasteriser can sample."""
    image = surface.textures[m] if m < len(surface.textures) else None
    if image is None or not image.size or max(image.shape[:2]) > _MAX_TEXTURE_SIDE:
        return None
    return image


def render_views(surface, centre: np.ndarray, scale: float, cameras: list[dict], size: int) -> list[np.ndarray]:
    """One (size, size, 3) uint8 picture per camera."""
    import _brennolex_kernels as kernels

    points = np.ascontiguousarray(((surface.corners - centre) * scale).reshape(-1, 3), dtype=np.float64)
    palette, rows = face_palette(surface)
    # Triangles of materials with a texture to sample are drawn textured, the rest flat.
    textured = []
    flat = np.ones(surface.count, dtype=bool)
    if surface.has_uvs:
        for m in range(len(surface.materials)):
            picked = np.flatnonzero(surface.material == m)
            image = _texture_of(surface, m) if picked.size else None
            if image is None:
                continue
            flat[picked] = False
            uvs = np.ascontiguousarray(surface.uvs[picked].reshape(-1, 2), dtype=np.float64)
            textured.append((np.ascontiguousarray(points.reshape(-1, 3, 3)[picked].reshape(-1, 3)),
                             np.arange(0, 3 * picked.size + 1, 3, dtype=np.uint32), uvs, image,
                             tuple(int(c) for c in palette[m])))
    if flat.all():
        flat_draw = (points, np.arange(0, len(points) + 1, 3, dtype=np.uint32), rows)
    else:
        kept = np.flatnonzero(flat)
        flat_draw = (np.ascontiguousarray(points.reshape(-1, 3, 3)[kept].reshape(-1, 3)),
                     np.arange(0, 3 * kept.size + 1, 3, dtype=np.uint32), np.ascontiguousarray(rows[kept]))
    images = []
    for camera in cameras:
        image = np.empty((size, size, 3), dtype=np.uint8)
        image[:] = BACKGROUND
        depth = np.full((size, size), np.inf)
        to_pixels = _to_pixels(camera, size)
        if len(flat_draw[1]) > 1:
            kernels.draw_shaded_faces(image, depth, flat_draw[0], to_pixels, None, flat_draw[1], palette,
                                      flat_draw[2], LIGHT, AMBIENT)
        for corners, offsets, uvs, texture, fallback in textured:
            kernels.draw_textured_faces(image, depth, corners, to_pixels, None, offsets, uvs, texture, fallback,
                                        LIGHT, AMBIENT)
        images.append(image)
    return images
