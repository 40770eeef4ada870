"""The built-in sample library shipped with the package (data/sample/).

``brennolex check`` with no path checks the whole folder; ``brennolex
inspect`` with no file shows ``sample.fbx``. The files are written by
``scripts/make_sample.py`` from the scenes below:

* ``sample.fbx``: a cube whose six faces all use the whole UV square
  (six UV shells stacked on each other) and a quad-and-triangle with no UVs
  and no material;
* ``crate.fbx``: a clean closed box with one material and a UV atlas;
* ``fin.fbx``: the box with a fin on one edge (a non-manifold edge);
* ``floor.fbx``: a floor whose right column is a mirrored UV shell (flipped UVs);
* ``mask.fbx``: a mask modelled in two mirrored halves that share one UV
  layout (two UV shells stacked on purpose, one of them flipped) and a strap
  whose UVs lie partly across them (a real UV overlap);
* ``rock.obj``: a clean closed octahedron with UVs and a material;
* ``painted_box.obj``: a clean closed box whose material (``painted_box.mtl``)
  has a colour map, ``painted_box.png``: a picture of six tinted cells, one per
  face of its UV atlas. ``brennolex convert`` embeds it in the output.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

import numpy as np

from .scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

SAMPLE_NAME = "sample.fbx"
SAMPLE_DIR = "sample"


def sample_scene() -> SceneSpec:
    """A cube with normals, one UV set and two materials, under a group with a quad-and-triangle child."""
    p = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1),
         (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
    faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    face_normals = [(0, 0, -1), (0, 0, 1), (0, -1, 0), (1, 0, 0), (0, 1, 0), (-1, 0, 0)]
    normals = [n for n, f in zip(face_normals, faces) for _ in f]
    square = [(0, 0), (1, 0), (1, 1), (0, 1)]
    uvs = [square[k] for f in faces for k in range(len(f))]
    cube = MeshSpec("Cube", positions=p, faces=faces, corner_normals=normals,
                    uv_sets={"UVMap": uvs}, face_materials=[0, 0, 1, 1, 0, 1])
    fan = MeshSpec("QuadTri", positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0.5, 0)],
                   faces=[[0, 1, 2, 3], [1, 4, 2]])
    root = NodeSpec("Sample", translation=(0, 0, 0), children=[
        NodeSpec("Cube", mesh=cube, translation=(0, 0, 0), materials=["Red", "Blue"]),
        NodeSpec("QuadTri", mesh=fan, translation=(3, 0, 0)),
    ])
    return SceneSpec(nodes=[root], unit_scale_factor=1.0)


BOX_POSITIONS = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1),
                 (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
BOX_FACES = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]


def atlas_uvs(positions, faces, columns: int, rows: int) -> list[tuple[float, float]]:
    """One UV per corner: face i projected onto its own plane (keeping its
    winding counter-clockwise) and fitted into cell i of a columns x rows grid."""
    pos = np.asarray(positions, dtype=float)
    out: list[tuple[float, float]] = []
    for i, face in enumerate(faces):
        p = pos[face]
        q = np.roll(p, -1, axis=0)
        n = np.array([((p[:, 1] - q[:, 1]) * (p[:, 2] + q[:, 2])).sum(),
                      ((p[:, 2] - q[:, 2]) * (p[:, 0] + q[:, 0])).sum(),
                      ((p[:, 0] - q[:, 0]) * (p[:, 1] + q[:, 1])).sum()])
        n /= np.linalg.norm(n)
        helper = np.array([0.0, 0.0, 1.0]) if abs(n[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
        t = np.cross(helper, n)
        t /= np.linalg.norm(t)
        b = np.cross(n, t)
        uv = np.stack([p @ t, p @ b], axis=1)
        uv = (uv - uv.min(axis=0)) / np.maximum(uv.max(axis=0) - uv.min(axis=0), 1e-12)
        col, row = i % columns, i // columns
        uv = (np.array([col, row]) + 0.05 + 0.9 * uv) / np.array([columns, rows])
        out += [(round(float(u), 6), round(float(v), 6)) for u, v in uv]
    return out


def crate_scene() -> SceneSpec:
    mesh = MeshSpec("Crate", positions=BOX_POSITIONS, faces=BOX_FACES,
                    uv_sets={"UVMap": atlas_uvs(BOX_POSITIONS, BOX_FACES, 3, 2)})
    return SceneSpec(nodes=[NodeSpec("Crate", mesh=mesh, materials=["Wood"])], unit_scale_factor=100.0)


def fin_scene() -> SceneSpec:
    positions = BOX_POSITIONS + [(2, -1, 2), (2, 1, 2)]
    faces = BOX_FACES + [[5, 6, 9, 8]]
    mesh = MeshSpec("FinBox", positions=positions, faces=faces,
                    uv_sets={"UVMap": atlas_uvs(positions, faces, 4, 2)})
    return SceneSpec(nodes=[NodeSpec("FinBox", mesh=mesh, materials=["Metal"])], unit_scale_factor=100.0)


def floor_scene() -> SceneSpec:
    cols, rows = 3, 2
    positions = [(x, y, 0) for y in range(rows + 1) for x in range(cols + 1)]
    faces, uvs = [], []
    for y in range(rows):
        for x in range(cols):
            quad = [y * (cols + 1) + x, y * (cols + 1) + x + 1, (y + 1) * (cols + 1) + x + 1, (y + 1) * (cols + 1) + x]
            faces.append(quad)
            for v in quad:
                px, py = positions[v][0], positions[v][1]
                u = px / cols if x < cols - 1 else (2 * cols - 1) / cols - px / cols  # right column mirrored
                uvs.append((round(u, 6), round(py / rows, 6)))
    mesh = MeshSpec("Floor", positions=positions, faces=faces, uv_sets={"UVMap": uvs})
    return SceneSpec(nodes=[NodeSpec("Floor", mesh=mesh, materials=["Tiles"])], unit_scale_factor=100.0)


def mask_scene() -> SceneSpec:
    """Two halves of a 2 x 2 grid mirrored across x = 0, welded on it, the
    right half's UVs those of the left (mirrored, so clockwise), and a strap
    quad in front whose UVs cover a corner of that layout."""
    n = 2
    def uv_of(x: int, y: int) -> tuple[float, float]:
        return (round(0.05 + 0.4 * ((n - abs(x)) / n), 6), round(0.05 + 0.4 * (y / n), 6))

    columns = list(range(-n, n + 1))
    positions = [(x, y, 0) for y in range(n + 1) for x in columns]
    index = {(x, y): i for i, (x, y, _) in enumerate(positions)}
    faces, uvs = [], []
    for y in range(n):
        for x in range(-n, 0):  # the left half, then its mirror image
            left = [(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
            right = [(-a, b) for a, b in reversed(left)]  # mirrored, wound to face the same way
            for quad in (left, right):
                faces.append([index[c] for c in quad])
                uvs += [uv_of(*c) for c in quad]
    strap = len(positions)
    positions += [(-0.5, 1.2, 0.5), (0.5, 1.2, 0.5), (0.5, 1.8, 0.5), (-0.5, 1.8, 0.5)]
    faces.append([strap, strap + 1, strap + 2, strap + 3])
    uvs += [(0.35, 0.35), (0.6, 0.35), (0.6, 0.6), (0.35, 0.6)]
    mesh = MeshSpec("Mask", positions=positions, faces=faces, uv_sets={"UVMap": uvs})
    return SceneSpec(nodes=[NodeSpec("Mask", mesh=mesh, materials=["Leather"])], unit_scale_factor=100.0)


def rock_mesh() -> tuple[list, list, list]:
    """A closed octahedron: positions, faces and one UV per corner."""
    positions = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    faces = []
    for sx in (1, -1):
        for sy in (1, -1):
            for sz in (1, -1):
                x, y, z = (0 if sx > 0 else 1), (2 if sy > 0 else 3), (4 if sz > 0 else 5)
                faces.append([x, y, z] if sx * sy * sz > 0 else [x, z, y])
    return positions, faces, atlas_uvs(positions, faces, 4, 2)


PAINT_CELLS = [(200, 60, 50), (230, 160, 40), (70, 160, 80), (60, 110, 200), (150, 80, 180), (220, 220, 210)]


def painted_box_picture(size: int = 48) -> np.ndarray:
    """The painted box's colour map: a 3 x 2 grid of tinted cells with a dark border,
    laid out as ``atlas_uvs(..., 3, 2)`` places the faces (row 0 at V = 0, the bottom)."""
    image = np.zeros((size * 2, size * 3, 3), dtype=np.uint8)
    for i, colour in enumerate(PAINT_CELLS):
        col, row = i % 3, i // 3
        top = (1 - row) * size   # image rows run downwards, V upwards
        image[top:top + size, col * size:(col + 1) * size] = (40, 40, 40)
        image[top + 3:top + size - 3, col * size + 3:(col + 1) * size - 3] = colour
    return image


def write_painted_box(folder: Path) -> list[Path]:
    from .render import encode_png

    obj = write_obj(folder / "painted_box.obj", BOX_POSITIONS, BOX_FACES, name="PaintedBox",
                    corner_uvs=atlas_uvs(BOX_POSITIONS, BOX_FACES, 3, 2), material="Paint",
                    material_library="painted_box.mtl")
    mtl = folder / "painted_box.mtl"
    mtl.write_text("newmtl Paint\nKd 1 1 1\nmap_Kd painted_box.png\n", encoding="utf-8")
    png = folder / "painted_box.png"
    png.write_bytes(encode_png(painted_box_picture()))
    return [obj, mtl, png]


def write_sample_library(folder: str | Path) -> list[Path]:
    """Write every file of the sample library into ``folder``."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    out = [write_fbx_ascii(folder / SAMPLE_NAME, sample_scene()),
           write_fbx_ascii(folder / "crate.fbx", crate_scene()),
           write_fbx_ascii(folder / "fin.fbx", fin_scene()),
           write_fbx_ascii(folder / "floor.fbx", floor_scene()),
           write_fbx_ascii(folder / "mask.fbx", mask_scene())]
    positions, faces, uvs = rock_mesh()
    out.append(write_obj(folder / "rock.obj", positions, faces, name="Rock", corner_uvs=uvs, material="Stone"))
    out += write_painted_box(folder)
    return out


def sample_library_path() -> Path:
    """Folder of the built-in sample library that ``brennolex check`` checks by default."""
    return Path(str(resources.files("brennolex") / "data" / SAMPLE_DIR))


def sample_path() -> Path:
    """Path of the sample scene that ``brennolex inspect`` shows by default."""
    return sample_library_path() / SAMPLE_NAME
