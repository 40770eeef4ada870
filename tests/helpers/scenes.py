"""Small scenes written on demand for the scene-model tests.

Each function writes one file into the given directory and returns its path.
The data is kept next to the writer so that tests can compare against it.
"""

from __future__ import annotations

from pathlib import Path

from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

QUAD_TRI_POSITIONS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0), (2.0, 0.5, -1.0)]
QUAD_TRI_FACES = [[0, 1, 2, 3], [1, 4, 2]]
QUAD_TRI_NORMALS = [(0.0, 0.0, 1.0)] * 4 + [(0.0, 0.6, 0.8)] * 3
UV_A = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0), (0.25, 0.5), (0.5, 0.75), (0.125, 1.0)]
UV_B = [(0.5 * u + 0.5, 0.5 * v) for u, v in UV_A]


def quad_tri_mesh(**extra) -> MeshSpec:
    return MeshSpec("QuadTri", positions=QUAD_TRI_POSITIONS, faces=QUAD_TRI_FACES, **extra)


def write_quad_tri(directory: Path, name: str = "quad_tri.fbx", **extra) -> Path:
    """One node "QuadTri" carrying a quad plus a triangle over five vertices."""
    scene = SceneSpec(nodes=[NodeSpec("QuadTri", mesh=quad_tri_mesh(**extra))])
    return write_fbx_ascii(Path(directory) / name, scene)


def write_full_mesh(directory: Path) -> Path:
    """The quad and triangle with normals, two UV sets and two materials (one per face)."""
    mesh = quad_tri_mesh(corner_normals=QUAD_TRI_NORMALS, uv_sets={"UVMap": UV_A, "Second": UV_B},
                         face_materials=[1, 0])
    scene = SceneSpec(nodes=[NodeSpec("Full", mesh=mesh, materials=["Red", "Blue"])])
    return write_fbx_ascii(Path(directory) / "full.fbx", scene)


def write_vertex_normals(directory: Path) -> Path:
    """The quad and triangle with one normal per vertex (mapped by vertex)."""
    normals = [(0.0, 0.0, 1.0)] * 4 + [(1.0, 0.0, 0.0)]
    scene = SceneSpec(nodes=[NodeSpec("VN", mesh=quad_tri_mesh(vertex_normals=normals))])
    return write_fbx_ascii(Path(directory) / "vertex_normals.fbx", scene)


def write_no_faces(directory: Path) -> Path:
    """A mesh with three vertices and no faces."""
    mesh = MeshSpec("Points", positions=[(0, 0, 0), (1, 2, 3), (-1, 5, 2)], faces=[])
    return write_fbx_ascii(Path(directory) / "no_faces.fbx", SceneSpec(nodes=[NodeSpec("Points", mesh=mesh)]))


def write_single_vertex(directory: Path) -> Path:
    mesh = MeshSpec("One", positions=[(1.5, -2.0, 3.25)], faces=[])
    return write_fbx_ascii(Path(directory) / "one_vertex.fbx", SceneSpec(nodes=[NodeSpec("One", mesh=mesh)]))


def write_empty_mesh(directory: Path) -> Path:
    """A mesh with neither vertices nor faces."""
    mesh = MeshSpec("Empty", positions=[], faces=[])
    return write_fbx_ascii(Path(directory) / "empty_mesh.fbx", SceneSpec(nodes=[NodeSpec("Empty", mesh=mesh)]))


def write_axes(directory: Path, up, front, coord, unit_scale_factor: float, name: str = "axes.fbx") -> Path:
    """A scene declaring the given FBX axes ((axis, sign) pairs) and unit (centimeters per unit)."""
    child = NodeSpec("Marker", translation=(10.0, 100.0, 1000.0), attribute="")
    scene = SceneSpec(nodes=[NodeSpec("Top", attribute="", children=[child])], up=up, front=front, coord=coord,
                      unit_scale_factor=unit_scale_factor)
    return write_fbx_ascii(Path(directory) / name, scene)


def hierarchy_spec() -> SceneSpec:
    """Three levels of translated, rotated and scaled nodes, a mesh among them."""
    leaf_mesh = MeshSpec("LeafMesh", positions=[(0, 0, 0), (1, 0, 0), (0, 1, 0)], faces=[[0, 1, 2]])
    leaf = NodeSpec("Leaf", mesh=leaf_mesh, translation=(0.5, 0.25, -2.0), rotation=(0.0, 0.0, 30.0))
    empty = NodeSpec("Empty", translation=(-1.0, 0.0, 0.0), attribute="Null")
    middle = NodeSpec("Middle", translation=(0.0, 2.0, 0.0), rotation=(45.0, 0.0, 0.0), scaling=(2.0, 2.0, 2.0),
                      children=[leaf], attribute="")
    top = NodeSpec("Top", translation=(1.0, 2.0, 3.0), attribute="", children=[middle, empty])
    return SceneSpec(nodes=[top])


def write_hierarchy(directory: Path) -> Path:
    return write_fbx_ascii(Path(directory) / "hierarchy.fbx", hierarchy_spec())


def write_quad_tri_obj(directory: Path, name: str = "quad_tri.obj") -> Path:
    return write_obj(Path(directory) / name, QUAD_TRI_POSITIONS, QUAD_TRI_FACES, name="QuadTri")


def write_legacy_uv_sets(directory: Path, texture_uv: list[float] | None, name: str = "legacy_uv.fbx") -> Path:
    """An FBX 5.0 (legacy ASCII) triangle with one UV set, its values `texture_uv` or, for None, none at all.

    A UV layer without values is dropped on loading from FBX 6 and 7 files; the
    legacy form keeps the set, so its data-less case shows here.
    """
    values = "" if texture_uv is None else "\t\tTextureUV: " + ",".join(repr(float(v)) for v in texture_uv) + "\n"
    text = ("; FBX 5.0.0 project file\n"
            "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 5000\n}\n"
            "Model: \"Model::Tri\" {\n\tVersion: 193\n"
            "\tVertices: 0,0,0,1,0,0,0,1,0\n\tPolygonVertexIndex: 0,1,-3\n"
            "\tMaterialAssignation: \"AllSame\"\n"
            "\tGeometryUVInfo:  {\n\t\tTextureName: \"Default\"\n"
            "\t\tMappingInformationType: \"ByPolygonVertex\"\n\t\tReferenceInformationType: \"Direct\"\n"
            f"{values}\t}}\n}}\n")
    path = Path(directory) / name
    path.write_text(text)
    return path
