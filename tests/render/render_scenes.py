"""Small scenes for the picture tests, written with brennolex.scenewriter.

Boxes are given in the file's own axes: `right`, `up` and `front` extents, so
the same box can be written into files that declare different axes.
"""

from __future__ import annotations

from pathlib import Path

from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

# FBX axis declarations (up, front, coord) as (axis number, sign).
Y_UP = dict(up=(1, 1), front=(2, 1), coord=(0, 1))      # right +X, up +Y, front +Z
Z_UP = dict(up=(2, 1), front=(1, -1), coord=(0, 1))     # right +X, up +Z, front -Y

# Corners of the unit cube by (r, u, f) bits and its six faces, wound outwards
# in a right-handed (right, up, front) frame.
_CORNERS = [(r, u, f) for r in (0, 1) for u in (0, 1) for f in (0, 1)]
BOX_FACES = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]


def _file_coords(axes: dict, right: float, up: float, front: float) -> tuple[float, float, float]:
    """A point given along the file's right, up and front axes, in file coordinates."""
    out = [0.0, 0.0, 0.0]
    for (axis, sign), value in ((axes["coord"], right), (axes["up"], up), (axes["front"], front)):
        out[axis] += sign * value
    return tuple(out)


def box_mesh(name: str, size=(1.0, 1.0, 1.0), origin=(0.0, 0.0, 0.0), axes: dict = Y_UP,
             face_materials=None) -> MeshSpec:
    """A box with `size` = (right, up, front) extents whose lowest corner is `origin` (same order)."""
    positions = [_file_coords(axes, origin[0] + r * size[0], origin[1] + u * size[1], origin[2] + f * size[2])
                 for r, u, f in _CORNERS]
    return MeshSpec(name, positions=positions, faces=BOX_FACES, face_materials=face_materials)


def write_scene(path: Path, nodes: list[NodeSpec], axes: dict = Y_UP) -> Path:
    return write_fbx_ascii(path, SceneSpec(nodes=nodes, **axes))


def write_box(directory: Path, name: str = "box.fbx", axes: dict = Y_UP, materials=(), **box) -> Path:
    node = NodeSpec("Box", mesh=box_mesh("Box", axes=axes, **box), materials=list(materials))
    return write_scene(Path(directory) / name, [node], axes)


def write_cube(directory: Path, name: str = "cube.fbx") -> Path:
    return write_box(directory, name)


def write_no_mesh(directory: Path) -> Path:
    """A scene with one empty (Null) node and nothing to draw."""
    return write_scene(Path(directory) / "no_mesh.fbx", [NodeSpec("Empty")])
