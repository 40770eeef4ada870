"""The built-in sample scene shipped with the package (data/sample.fbx)."""

from __future__ import annotations

from importlib import resources
from pathlib import Path

from .scenewriter import MeshSpec, NodeSpec, SceneSpec

SAMPLE_NAME = "sample.fbx"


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


def sample_path() -> Path:
    """Path of the sample scene file inside the installed package."""
    return Path(str(resources.files("brennolex") / "data" / SAMPLE_NAME))


def sample_library_path() -> Path:
    """Folder of the built-in sample library that ``brennolex check`` checks by default."""
    return Path(str(resources.files("brennolex") / "data"))
