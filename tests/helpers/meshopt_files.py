"""Reading compressed glTF output back with meshoptimizer's own decoders.

The decoders (meshopt_decodeVertexBuffer, meshopt_decodeIndexBuffer/Sequence
and the filters) are built from the pinned meshoptimizer sources into the
kernels module as private functions; the package itself never decodes. The
accessors are then read by glTF's and KHR_mesh_quantization's rules, and the
node transforms composed from the root, so that a test sees what a viewer
would draw.
"""

from __future__ import annotations

import json
import math
import struct
from pathlib import Path

import numpy as np

COMPONENT = {5120: np.int8, 5121: np.uint8, 5122: np.int16, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}
MESHOPT = "EXT_meshopt_compression"


class DecodedGlb:
    def __init__(self, path: Path) -> None:
        import _brennolex_kernels as kernels

        data = Path(path).read_bytes()
        magic, version, total = struct.unpack_from("<4sII", data, 0)
        assert (magic, version, total) == (b"glTF", 2, len(data))
        json_length, kind = struct.unpack_from("<I4s", data, 12)
        assert kind == b"JSON"
        self.doc = json.loads(data[20:20 + json_length])
        at = 20 + json_length
        self.bin = b""
        if at < len(data):
            bin_length, kind = struct.unpack_from("<I4s", data, at)
            assert kind == b"BIN\0"
            self.bin = data[at + 8:at + 8 + bin_length]
        self.views: list[bytes] = []
        for view in self.doc.get("bufferViews", []):
            ext = view.get("extensions", {}).get(MESHOPT)
            if ext is None:
                assert view["buffer"] == 0
                start = view.get("byteOffset", 0)
                self.views.append(self.bin[start:start + view["byteLength"]])
                continue
            assert ext["buffer"] == 0
            encoded = self.bin[ext["byteOffset"]:ext["byteOffset"] + ext["byteLength"]]
            count, stride = ext["count"], ext["byteStride"]
            if ext["mode"] == "ATTRIBUTES":
                raw = kernels._meshopt_decode_vertex_buffer(encoded, count, stride)
            else:
                raw = kernels._meshopt_decode_index(encoded, count, stride, ext["mode"] == "INDICES")
            if ext.get("filter", "NONE") != "NONE":
                raw = kernels._meshopt_decode_filter(ext["filter"], raw, count, stride)
            assert len(raw) == view["byteLength"] == count * stride
            self.views.append(raw)

    def accessor(self, index: int, dequantize: bool = True) -> np.ndarray:
        """An accessor's values: (count, width), normalised integers as floats by glTF's rules."""
        acc = self.doc["accessors"][index]
        view = self.doc["bufferViews"][acc["bufferView"]]
        dtype = np.dtype(COMPONENT[acc["componentType"]])
        width = WIDTH[acc["type"]]
        stride = view.get("byteStride", dtype.itemsize * width)
        raw = np.frombuffer(self.views[acc["bufferView"]], np.uint8)
        start = acc.get("byteOffset", 0)
        rows = np.stack([raw[start + i * stride:start + i * stride + dtype.itemsize * width].view(dtype)
                         for i in range(acc["count"])]) if acc["count"] else np.zeros((0, width), dtype)
        if not dequantize or not acc.get("normalized"):
            return rows if width > 1 else rows.ravel()
        info = np.iinfo(dtype)
        values = rows.astype(np.float64) / info.max
        return np.maximum(values, -1.0) if info.min < 0 else values

    def node_matrices(self) -> dict[int, np.ndarray]:
        """World matrix of every node."""
        nodes = self.doc.get("nodes", [])
        world: dict[int, np.ndarray] = {}
        stack = [(i, np.eye(4)) for i in self.doc["scenes"][self.doc.get("scene", 0)].get("nodes", [])]
        while stack:
            i, parent = stack.pop()
            world[i] = parent @ _local(nodes[i])
            stack.extend((c, world[i]) for c in nodes[i].get("children", []))
        return world

    def world_triangles(self) -> np.ndarray:
        """(T, 3, 3) world-space triangles, positions dequantised by the accessor rules and node transforms."""
        tris = []
        for i, matrix in self.node_matrices().items():
            node = self.doc["nodes"][i]
            if "mesh" not in node:
                continue
            for prim in self.doc["meshes"][node["mesh"]]["primitives"]:
                p = self.accessor(prim["attributes"]["POSITION"]).astype(np.float64)
                world = p @ matrix[:3, :3].T + matrix[:3, 3]
                tris.append(world[self.accessor(prim["indices"]).astype(np.int64).reshape(-1, 3)])
        return np.concatenate(tris) if tris else np.zeros((0, 3, 3))


def _local(node: dict) -> np.ndarray:
    if "matrix" in node:
        return np.array(node["matrix"], np.float64).reshape(4, 4).T
    x, y, z, w = node.get("rotation", (0.0, 0.0, 0.0, 1.0))
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    m = np.eye(4)
    m[:3, :3] = r * np.asarray(node.get("scale", (1.0, 1.0, 1.0)))
    m[:3, 3] = node.get("translation", (0.0, 0.0, 0.0))
    return m


def grid_obj(folder: Path, n: int = 16, *, seam: bool = False, mirror: bool = False, bump: float = 0.0,
             materials: tuple[str, str] | None = None, uv_scale: float = 1.0, name: str = "grid.obj") -> Path:
    """An n x n grid of quads over [0, 1]^2 (z = bump * sin(pi x) sin(pi y)) with
    normals and one UV set. ``seam``: the right half's UVs shifted by 0.25 (a UV
    seam down the middle). ``mirror``: the right half's u mirrored (u = 1 - x).
    ``materials``: (lower half, upper half) names, from ``grid.mtl`` beside it."""
    v, vt, vn, faces = [], [], [], []
    for j in range(n + 1):
        for i in range(n + 1):
            x, y = i / n, j / n
            z = bump * math.sin(math.pi * x) * math.sin(math.pi * y)
            v.append((x, y, z))
            dx = bump * math.pi * math.cos(math.pi * x) * math.sin(math.pi * y)
            dy = bump * math.pi * math.sin(math.pi * x) * math.cos(math.pi * y)
            length = math.sqrt(dx * dx + dy * dy + 1.0)
            vn.append((-dx / length, -dy / length, 1.0 / length))
            vt.append((x * uv_scale, y * uv_scale))
    right = len(vt)
    for j in range(n + 1):
        for i in range(n + 1):
            x, y = i / n, j / n
            u = 1.0 - x if mirror else x + (0.25 if seam else 0.0)
            vt.append((u * uv_scale, y * uv_scale))
    lines = []
    if materials:
        lines.append("mtllib grid.mtl")
    for j in range(n):
        if materials and j in (0, n // 2):
            lines.append(f"usemtl {materials[0] if j == 0 else materials[1]}")
        for i in range(n):
            corners = [j * (n + 1) + i, j * (n + 1) + i + 1, (j + 1) * (n + 1) + i + 1, (j + 1) * (n + 1) + i]
            offset = right if (seam or mirror) and i >= n // 2 else 0
            lines.append("f " + " ".join(f"{c + 1}/{c + 1 + offset}/{c + 1}" for c in corners))
    text = "".join(f"v {x!r} {y!r} {z!r}\n" for x, y, z in v)
    text += "".join(f"vt {a!r} {b!r}\n" for a, b in vt)
    text += "".join(f"vn {a!r} {b!r} {c!r}\n" for a, b, c in vn)
    path = Path(folder) / name
    path.write_text(text + "\n".join(lines) + "\n")
    return path
