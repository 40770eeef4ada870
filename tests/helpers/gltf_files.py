"""Reading converted glTF files back with readers we did not write, and the
reference they are compared with: load()'s world geometry in Y-up metres.

- trimesh gives the world-space triangles (node matrices applied);
- pygltflib gives the structure (primitives, materials, accessors), whose
  accessor rules are checked here because gltfpack and assimp skip them.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

# (x, y, z) Z-up right-handed -> (x, z, -y) Y-up right-handed
Z_UP_TO_Y_UP = np.array([[1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, -1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]])

COMPONENT_SIZE = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
TYPE_WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}
NUMPY_TYPE = {5121: np.uint8, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}


def require_tool(name: str) -> str:
    """A Debian tool the tests read outputs with (installed by scripts/test.sh)."""
    path = shutil.which(name)
    if path is None:
        if os.environ.get("CI"):
            raise RuntimeError(f"{name} is not installed (scripts/test.sh installs it)")
        pytest.skip(f"{name} is not installed (scripts/test.sh installs it)")
    return path


class Reference:
    """load()'s view of a scene file in Y-up metres: polygons per mesh instance."""

    def __init__(self, path: Path) -> None:
        import _brennolex_native as native

        scene = native.load(str(path))
        obj = path.suffix.lower() == ".obj"
        self.faces: list[np.ndarray] = []          # world polygon corner positions
        self.materials: list[str | None] = []      # each face's material name
        self.uv_sets: list[int] = []               # UV set count of each mesh instance
        stack = [scene.root]
        while stack:
            node = stack.pop()
            stack.extend(node.children)
            mesh = node.mesh
            if mesh is None:
                continue
            if obj:   # no declared axes or unit: Y-up metres by convention
                m = np.array(node.matrix_world_geometry().as_list()).reshape(4, 4)
            else:
                m = Z_UP_TO_Y_UP @ np.array(node.matrix_world_geometry_canonical().as_list()).reshape(4, 4)
            positions = np.asarray(mesh.positions(), dtype=np.float64)
            world = positions @ m[:3, :3].T + m[:3, 3]
            vi = np.asarray(mesh.vertex_indices())
            fo = np.asarray(mesh.face_offsets())
            fm = mesh.face_material()
            names = [mat.name for mat in node.materials]
            kept = 0
            for f in range(len(fo) - 1):
                idx = vi[fo[f]:fo[f + 1]]
                if len(set(idx.tolist())) < 3 or not np.isfinite(positions[idx]).all():
                    continue
                kept += 1
                self.faces.append(world[idx])
                slot = int(fm[f]) if fm is not None and f < len(fm) else 0
                self.materials.append(names[slot] if 0 <= slot < len(names) else None)
            if kept:
                self.uv_sets.append(len(mesh.uv_channel_names))

    def triangles_per_material(self) -> Counter:
        out: Counter = Counter()
        for face, name in zip(self.faces, self.materials):
            out[name] += len(face) - 2
        return out

    def size(self) -> float:
        if not self.faces:
            return 1.0
        pts = np.concatenate(self.faces)
        return float(max(np.ptp(pts, axis=0).max(), np.abs(pts).max(), 1e-3))


def world_triangles(path: Path) -> np.ndarray:
    """(T, 3, 3) world-space triangles of a glTF file, as trimesh reads it."""
    import trimesh

    scene = trimesh.load(str(path), force="scene", process=False)
    tris = []
    for node in scene.graph.nodes_geometry:
        matrix, geometry = scene.graph[node]
        mesh = scene.geometry[geometry]
        if len(getattr(mesh, "faces", ())) == 0:   # a curve's LINES primitive (a Path3D) has none
            continue
        v = np.asarray(mesh.vertices, dtype=np.float64) @ matrix[:3, :3].T + matrix[:3, 3]
        tris.append(v[np.asarray(mesh.faces)])
    return np.concatenate(tris) if tris else np.zeros((0, 3, 3))


def triangles_match(tris: np.ndarray, ref: Reference, tol: float) -> None:
    """Every triangle lies on one reference face (its corners are that face's
    corners, within tol), and the triangles of each planar face cover its area."""
    from scipy.spatial import cKDTree

    if not ref.faces:
        assert len(tris) == 0
        return
    points = np.concatenate(ref.faces)
    owner = np.concatenate([np.full(len(f), i) for i, f in enumerate(ref.faces)])
    tree = cKDTree(points)
    area = np.zeros(len(ref.faces))
    ambiguous: set[int] = set()
    for t in tris:
        common = None
        for corner in t:
            faces = {int(owner[k]) for k in tree.query_ball_point(corner, tol)}
            assert faces, f"triangle corner {corner} is no corner of the source"
            common = faces if common is None else common & faces
        assert common, f"triangle {t.tolist()} spans corners of different faces"
        if len(common) > 1:   # its corners are corners of several faces: which one is not known
            ambiguous.update(common)
        area[min(common)] += 0.5 * np.linalg.norm(np.cross(t[1] - t[0], t[2] - t[0]))
    # Each source corner is an output corner.
    out_tree = cKDTree(tris.reshape(-1, 3))
    dist, _ = out_tree.query(points)
    assert dist.max() <= tol, f"source corner {points[int(dist.argmax())]} missing from the output"
    for i, face in enumerate(ref.faces):
        normal = np.zeros(3)
        for a, b in zip(face, np.roll(face, -1, axis=0)):
            normal += np.cross(a, b)
        n = np.linalg.norm(normal)
        if n == 0:
            continue
        planar = np.abs((face - face[0]) @ (normal / n)).max() <= tol
        if planar and len(face) > 3 and i not in ambiguous and _is_simple(face, normal / n):
            assert abs(area[i] - n / 2) <= 1e-6 * max(n, 1.0) + tol, \
                f"face {i}: triangles cover {area[i]} of its area {n / 2}"


def _is_simple(face: np.ndarray, normal: np.ndarray) -> bool:
    """Whether a planar polygon's edges meet only at shared corners (no self-intersection)."""
    axis = int(np.abs(normal).argmax())
    p = np.delete(face, axis, axis=1)
    n = len(p)

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    for i in range(n):
        a, b = p[i], p[(i + 1) % n]
        for j in range(i + 1, n):
            if j == i or (j + 1) % n == i or j == (i + 1) % n:
                continue
            c, d = p[j], p[(j + 1) % n]
            if cross(a, b, c) * cross(a, b, d) < 0 and cross(c, d, a) * cross(c, d, b) < 0:
                return False
    return True


def primitives_per_material(gltf) -> Counter:
    """Triangles per material name over every node's mesh (instances counted)."""
    out: Counter = Counter()
    for node in gltf.nodes:
        if node.mesh is None:
            continue
        for prim in gltf.meshes[node.mesh].primitives:
            if prim.mode not in (None, 4):   # a curve's lines
                continue
            name = gltf.materials[prim.material].name if prim.material is not None else None
            out[name] += gltf.accessors[prim.indices].count // 3
    return out


def accessor_array(gltf, blob: bytes, index: int) -> np.ndarray:
    acc = gltf.accessors[index]
    view = gltf.bufferViews[acc.bufferView]
    width = TYPE_WIDTH[acc.type]
    start = (view.byteOffset or 0) + (acc.byteOffset or 0)
    data = np.frombuffer(blob, dtype=NUMPY_TYPE[acc.componentType], count=acc.count * width, offset=start)
    return data.reshape(acc.count, width) if width > 1 else data


def check_accessor_rules(gltf, blob: bytes) -> None:
    """What the readers skip: POSITION min/max present and right, indices in
    range and not the type's largest value, views aligned, byte lengths right."""
    assert gltf.asset.version == "2.0"
    total = gltf.buffers[0].byteLength if gltf.buffers else 0
    assert len(blob) >= total
    for view in gltf.bufferViews:
        assert (view.byteOffset or 0) % 4 == 0
        assert (view.byteOffset or 0) + view.byteLength <= total
    for acc in gltf.accessors:
        view = gltf.bufferViews[acc.bufferView]
        size = COMPONENT_SIZE[acc.componentType] * TYPE_WIDTH[acc.type]
        assert (acc.byteOffset or 0) % COMPONENT_SIZE[acc.componentType] == 0
        assert (acc.byteOffset or 0) + acc.count * size <= view.byteLength
        assert view.byteLength == acc.count * size   # one tightly packed accessor per view
    for mesh in gltf.meshes:
        for prim in mesh.primitives:
            pos = prim.attributes.POSITION
            acc = gltf.accessors[pos]
            values = accessor_array(gltf, blob, pos)
            assert acc.min is not None and acc.max is not None
            assert np.array_equal(np.asarray(acc.min, dtype=np.float32), values.min(axis=0))
            assert np.array_equal(np.asarray(acc.max, dtype=np.float32), values.max(axis=0))
            indices = accessor_array(gltf, blob, prim.indices)
            assert indices.size % (2 if prim.mode == 1 else 3) == 0   # lines or triangles
            assert int(indices.max()) < acc.count
            limit = {5121: 0xFF, 5123: 0xFFFF, 5125: 0xFFFFFFFF}[gltf.accessors[prim.indices].componentType]
            assert int(indices.max()) < limit
            if acc.count > 0xFFFF:
                assert gltf.accessors[prim.indices].componentType == 5125
            else:
                assert gltf.accessors[prim.indices].componentType == 5123
            for name in ("NORMAL", "TEXCOORD_0", "TEXCOORD_1", "COLOR_0"):
                k = getattr(prim.attributes, name)
                if k is not None:
                    assert gltf.accessors[k].count == acc.count


def load_glb(path: Path):
    import pygltflib

    gltf = pygltflib.GLTF2().load(str(path))
    blob = gltf.binary_blob() or b""
    return gltf, blob


def read_with(tool: str, path: Path) -> subprocess.CompletedProcess:
    if tool == "gltfpack":
        out = path.with_name(path.stem + ".packed.glb")
        return subprocess.run([require_tool("gltfpack"), "-i", str(path), "-o", str(out)],
                              capture_output=True, text=True, timeout=120)
    return subprocess.run([require_tool("assimp"), "info", str(path)], capture_output=True, text=True, timeout=120)
