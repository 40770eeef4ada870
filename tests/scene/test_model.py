"""Scene, SceneSettings, Node, Mesh and Material on scenes written for the test."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_native as m
from conftest import SCENES_DIR
from helpers import scenes


def _only_child(path):
    scene = m.load(str(path))
    return scene, scene.root.children[0]


def _mesh(path):
    return _only_child(path)[1].mesh


# ---- handles -------------------------------------------------------------

@pytest.mark.parametrize("name", ["Scene", "SceneSettings", "Node", "Mesh", "Material"])
def test_handles_have_no_constructor(name):
    with pytest.raises(TypeError, match="no constructor defined"):
        getattr(m, name)()


@pytest.mark.parametrize("name", ["Scene", "SceneSettings", "Node", "Mesh", "Material"])
def test_handles_have_no_class_docstring(name):
    assert getattr(m, name).__doc__ is None


def test_member_order_and_kinds():
    def members(cls):
        return [k for k in vars(cls) if not k.startswith("__")]

    assert members(m.Material) == ["name"]
    assert members(m.Mesh) == ["num_vertices", "num_indices", "num_faces", "uv_channel_names", "local_aabb",
                               "positions", "vertex_indices", "face_offsets", "corner_uvs", "corner_normals",
                               "face_material", "raw_edges"]
    assert members(m.Node) == ["name", "element_id", "node_type", "matrix_local", "matrix_geometry",
                               "matrix_world", "matrix_world_geometry", "matrix_world_canonical",
                               "matrix_world_geometry_canonical", "materials", "mesh", "children"]
    assert members(m.SceneSettings) == ["unit_meters", "axis_up", "axis_front", "axis_right"]
    assert members(m.Scene) == ["root", "settings", "version"]
    props = {"name", "num_vertices", "num_indices", "num_faces", "uv_channel_names", "element_id", "node_type",
             "materials", "mesh", "children", "unit_meters", "axis_up", "axis_front", "axis_right", "root",
             "settings", "version"}
    for cls in (m.Material, m.Mesh, m.Node, m.SceneSettings, m.Scene):
        for k in members(cls):
            assert isinstance(vars(cls)[k], property) == (k in props), (cls, k)


def test_registration_order():
    names = list(vars(m))
    order = ["Material", "Mesh", "Node", "SceneSettings", "Scene", "load"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


@pytest.mark.parametrize("target,attr,value", [
    ("mesh", "num_faces", 3), ("node", "name", "x"), ("node", "children", []), ("scene", "root", None),
    ("settings", "unit_meters", 1.0), ("material", "name", "y"),
])
def test_read_only_properties(tmp_path, target, attr, value):
    scene, node = _only_child(scenes.write_full_mesh(tmp_path))
    obj = {"mesh": node.mesh, "node": node, "scene": scene, "settings": scene.settings,
           "material": node.materials[0]}[target]
    with pytest.raises(AttributeError):
        setattr(obj, attr, value)


def test_every_access_makes_a_new_handle(tmp_path):
    scene, node = _only_child(scenes.write_full_mesh(tmp_path))
    assert scene.root is not scene.root
    assert scene.root != scene.root
    assert scene.root.element_id == scene.root.element_id
    assert node.mesh is not node.mesh
    assert scene.settings is not scene.settings
    n2 = scene.root.children[0]             # the same node, another handle
    assert n2.element_id == node.element_id
    assert n2 != node and not n2 == node and n2 == n2
    assert hash(n2) == object.__hash__(n2) and hash(node) == object.__hash__(node)
    for cls in (m.Scene, m.SceneSettings, m.Node, m.Mesh, m.Material):
        assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__


# ---- Scene and SceneSettings ---------------------------------------------

def test_scene_version_and_root(tmp_path):
    scene = m.load(str(scenes.write_quad_tri(tmp_path)))
    assert type(scene.version) is int and scene.version == 7400
    root = scene.root
    assert root is not None and root.node_type == m.NodeType.Group
    assert root.mesh is None and root.materials == []


A = m.Axis


@pytest.mark.parametrize("up,front,coord,unit,expect", [
    ((1, 1), (2, 1), (0, 1), 1.0, (A.PositiveY, A.PositiveZ, A.PositiveX, 0.01)),
    ((2, 1), (1, -1), (0, 1), 100.0, (A.PositiveZ, A.NegativeY, A.PositiveX, 1.0)),
    ((2, -1), (1, 1), (0, -1), 2.54, (A.NegativeZ, A.PositiveY, A.NegativeX, 0.0254)),
    ((0, 1), (2, -1), (1, 1), 0.1, (A.PositiveX, A.NegativeZ, A.PositiveY, 0.001)),
])
def test_declared_axes_and_unit(tmp_path, up, front, coord, unit, expect):
    scene = m.load(str(scenes.write_axes(tmp_path, up, front, coord, unit)))
    s = scene.settings
    assert (s.axis_up, s.axis_front, s.axis_right) == expect[:3]
    assert s.unit_meters == pytest.approx(expect[3], rel=1e-12)
    t = scene.settings
    assert t is not s
    assert (t.unit_meters, t.axis_up, t.axis_front, t.axis_right) == (s.unit_meters, s.axis_up, s.axis_front,
                                                                      s.axis_right)


def test_obj_declares_nothing(tmp_path):
    scene = m.load(str(scenes.write_quad_tri_obj(tmp_path)))
    s = scene.settings
    assert s.unit_meters == 0.0
    assert (s.axis_up, s.axis_front, s.axis_right) == (A.Unknown,) * 3
    node = scene.root.children[0]
    node.matrix_world()
    for meth in (node.matrix_world_canonical, node.matrix_world_geometry_canonical):
        with pytest.raises(RuntimeError) as info:
            meth()
        assert str(info.value) == "scene declares an unknown coordinate axis"


@pytest.mark.skipif(not (SCENES_DIR / "axes_pxpz_7400_binary.fbx").exists(), reason="fixtures absent")
@pytest.mark.parametrize("name,up", [
    ("axes_pxpz_7400_binary.fbx", A.PositiveZ),
    ("axes_pypz_7400_binary.fbx", A.PositiveZ),
    ("axes_pxny_7400_binary.fbx", A.NegativeY),
    ("axes_nypx_7400_binary.fbx", A.PositiveX),
    ("axes_nznx_7400_binary.fbx", A.NegativeX),
    ("axes_pznx_7400_binary.fbx", A.NegativeX),
])
def test_declared_axes_of_real_files(name, up):
    s = m.load(str(SCENES_DIR / name)).settings
    assert s.axis_up == up
    # three different coordinate axes
    assert len({s.axis_right.value // 2, s.axis_up.value // 2, s.axis_front.value // 2}) == 3


# ---- Node ------------------------------------------------------------------

def test_element_id_docstring():
    assert m.Node.element_id.__doc__ == (
        "Deterministic per-file element id assigned in file order. Stable across reloads of identical bytes "
        "with the same parser build.")


def test_node_types_and_hierarchy(tmp_path):
    scene = m.load(str(scenes.write_hierarchy(tmp_path)))
    top = scene.root.children[0]
    assert top.name == "Top" and top.node_type == m.NodeType.Group and top.mesh is None
    middle, empty = top.children
    assert (middle.name, empty.name) == ("Middle", "Empty")
    assert empty.node_type == m.NodeType.Group and empty.children == []
    leaf = middle.children[0]
    assert leaf.node_type == m.NodeType.Mesh and leaf.mesh is not None
    assert leaf.children == [] and leaf.materials == []
    ids = [scene.root.element_id, top.element_id, middle.element_id, leaf.element_id, empty.element_id]
    assert len(set(ids)) == 5 and all(type(i) is int for i in ids)
    again = m.load(str(scenes.write_hierarchy(tmp_path))).root.children[0]
    assert again.element_id == top.element_id


@pytest.mark.skipif(not (SCENES_DIR / "maya_camera_light_axes_y_up_7700_ascii.fbx").exists(),
                    reason="fixtures absent")
def test_camera_light_and_bone_types():
    def types(name):
        found = set()
        stack = [m.load(str(SCENES_DIR / name)).root]
        while stack:
            n = stack.pop()
            found.add(n.node_type)
            stack.extend(n.children)
        return found

    assert {m.NodeType.Camera, m.NodeType.Light} <= types("maya_camera_light_axes_y_up_7700_ascii.fbx")
    assert m.NodeType.Bone in types("blender_279_bone_radius_7400_binary.fbx")


def test_matrix_local_identity_and_translation(tmp_path):
    scene = m.load(str(scenes.write_hierarchy(tmp_path)))
    top = scene.root.children[0]
    local = top.matrix_local().as_list()
    assert [local[3], local[7], local[11]] == [1.0, 2.0, 3.0]
    assert local[12:] == [0.0, 0.0, 0.0, 1.0]
    assert [local[i] for i in (0, 1, 2, 4, 5, 6, 8, 9, 10)] == [1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0]
    assert scene.root.matrix_local().as_list() == m.Mat4.identity().as_list()


def test_world_is_parent_world_times_local(tmp_path):
    scene = m.load(str(scenes.write_hierarchy(tmp_path)))
    middle = scene.root.children[0].children[0]
    leaf = middle.children[0]
    expect = np.array((middle.matrix_world() @ leaf.matrix_local()).as_list())
    assert np.allclose(np.array(leaf.matrix_world().as_list()), expect, atol=1e-12)
    # Middle: rotated 45 degrees about X and scaled by 2 under a translation (1, 2, 3).
    w = np.array(middle.matrix_world().as_list()).reshape(4, 4)
    c = np.sqrt(0.5) * 2.0
    assert np.allclose(w, [[2, 0, 0, 1], [0, c, -c, 4], [0, c, c, 3], [0, 0, 0, 1]], atol=1e-12)
    assert middle.matrix_geometry().as_list() == m.Mat4.identity().as_list()
    assert middle.matrix_world_geometry().as_list() == middle.matrix_world().as_list()


def _canonical_expected(c, world):
    out = []
    for i in range(4):
        for j in range(4):
            s = 0.0
            for k in range(4):
                s = s + c[4 * i + k] * world[4 * k + j]
            out.append(s)
    return out


def _assert_canonical(marker, c_rows):
    """Both canonical methods equal C times the plain world matrices, to the bit; returns the first."""
    got = marker.matrix_world_canonical().as_list()
    assert got == _canonical_expected(c_rows, marker.matrix_world().as_list())
    assert marker.matrix_world_geometry_canonical().as_list() == _canonical_expected(
        c_rows, marker.matrix_world_geometry().as_list())
    return got


@pytest.mark.parametrize("up,front,coord,unit,c_rows", [
    # right +X, up +Y, front +Z in centimeters: the example of the canonical matrix.
    ((1, 1), (2, 1), (0, 1), 1.0, [0.01, 0, 0, 0, 0, 0, -0.01, 0, 0, 0.01, 0, 0, 0, 0, 0, 1]),
    # already canonical (right +X, up +Z, front -Y) in meters
    ((2, 1), (1, -1), (0, 1), 100.0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]),
])
def test_canonical_matrices(tmp_path, up, front, coord, unit, c_rows):
    scene = m.load(str(scenes.write_axes(tmp_path, up, front, coord, unit)))
    marker = scene.root.children[0].children[0]
    _assert_canonical(marker, c_rows)


def test_canonical_maps_file_height_to_z(tmp_path):
    scene = m.load(str(scenes.write_axes(tmp_path, (1, 1), (2, 1), (0, 1), 1.0)))
    got = scene.root.children[0].children[0].matrix_world_canonical().as_list()
    # Marker at file (10, 100, 1000) cm: canonical (0.1, -10, 1) m.
    assert [got[3], got[7], got[11]] == pytest.approx([0.1, -10.0, 1.0])


@pytest.mark.parametrize("kwargs,canonical_translation", [
    ({"target_axes": "z_up_right_handed"}, [0.1, -1.0, -10.0]),
    ({"target_unit_meters": 1.0}, [0.001, -0.1, 0.01]),
    ({"target_axes": "z_up_right_handed", "target_unit_meters": 1.0}, [0.001, -0.01, -0.1]),
])
def test_canonical_compounds_with_load_conversion(tmp_path, kwargs, canonical_translation):
    # Declared: right +X, up +Y, front +Z in centimeters. The conversion asked of
    # load() sits in the world matrices; the canonical methods still apply the
    # C of the declared settings on top of it.
    c_rows = [0.01, 0, 0, 0, 0, 0, -0.01, 0, 0, 0.01, 0, 0, 0, 0, 0, 1]
    scene = m.load(str(scenes.write_axes(tmp_path, (1, 1), (2, 1), (0, 1), 1.0)), **kwargs)
    marker = scene.root.children[0].children[0]
    got = _assert_canonical(marker, c_rows)
    assert [got[3], got[7], got[11]] == pytest.approx(canonical_translation)


def test_canonical_with_zero_unit(tmp_path):
    scene = m.load(str(scenes.write_axes(tmp_path, (1, 1), (2, 1), (0, 1), 0.0)))
    if scene.settings.unit_meters != 0.0:
        pytest.skip("ufbx replaced a zero unit")
    got = scene.root.children[0].children[0].matrix_world_canonical().as_list()
    assert got[:12] == [0.0] * 12 and got[12:] == [0.0, 0.0, 0.0, 1.0]


def test_materials_in_order(tmp_path):
    node = _only_child(scenes.write_full_mesh(tmp_path))[1]
    mats = node.materials
    assert [mat.name for mat in mats] == ["Red", "Blue"]
    assert node.materials[0] is not mats[0]


# ---- Mesh ------------------------------------------------------------------

def test_quad_and_triangle(tmp_path):
    mesh = _mesh(scenes.write_quad_tri(tmp_path))
    assert (mesh.num_vertices, mesh.num_indices, mesh.num_faces) == (5, 7, 2)
    assert all(type(v) is int for v in (mesh.num_vertices, mesh.num_indices, mesh.num_faces))
    off = mesh.face_offsets()
    assert off.dtype == np.uint32 and off.tolist() == [0, 4, 7]
    vi = mesh.vertex_indices()
    assert vi.dtype == np.uint32 and vi.tolist() == [0, 1, 2, 3, 1, 4, 2]
    pos = mesh.positions()
    assert pos.dtype == np.float64 and pos.shape == (5, 3)
    assert pos.tolist() == [list(p) for p in scenes.QUAD_TRI_POSITIONS]
    for a in (off, vi, pos):
        assert a.flags.c_contiguous and a.flags.writeable
    assert mesh.uv_channel_names == []
    assert mesh.corner_normals() is None
    assert mesh.face_material() is None
    assert mesh.raw_edges() is None
    box = mesh.local_aabb()
    assert (box.min.x, box.min.y, box.min.z) == (0.0, 0.0, -1.0)
    assert (box.max.x, box.max.y, box.max.z) == (2.0, 1.0, 0.0)


def test_obj_quad_and_triangle(tmp_path):
    mesh = _mesh(scenes.write_quad_tri_obj(tmp_path))
    assert mesh.face_offsets().tolist() == [0, 4, 7]
    assert mesh.vertex_indices().tolist() == [0, 1, 2, 3, 1, 4, 2]
    assert mesh.positions().tolist() == [list(p) for p in scenes.QUAD_TRI_POSITIONS]


def test_mesh_without_faces(tmp_path):
    mesh = _mesh(scenes.write_no_faces(tmp_path))
    assert (mesh.num_vertices, mesh.num_indices, mesh.num_faces) == (3, 0, 0)
    off = mesh.face_offsets()
    assert off.shape == (1,) and off.tolist() == [0]
    assert mesh.face_material() is None and mesh.raw_edges() is None
    assert mesh.vertex_indices().shape == (0,)
    # every vertex counts for the box, even those no face uses
    box = mesh.local_aabb()
    assert (box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z) == (-1, 0, 0, 1, 5, 3)


def test_mesh_without_vertices(tmp_path):
    mesh = _mesh(scenes.write_empty_mesh(tmp_path))
    assert mesh.local_aabb() is None
    assert mesh.positions().shape == (0, 3)
    assert mesh.vertex_indices().shape == (0,)
    assert mesh.face_offsets().tolist() == [0]


def test_single_vertex_box(tmp_path):
    box = _mesh(scenes.write_single_vertex(tmp_path)).local_aabb()
    assert box.min == box.max
    assert (box.min.x, box.min.y, box.min.z) == (1.5, -2.0, 3.25)


def test_uv_sets_normals_and_materials(tmp_path):
    node = _only_child(scenes.write_full_mesh(tmp_path))[1]
    mesh = node.mesh
    assert mesh.uv_channel_names == ["UVMap", "Second"]
    for i, expect in enumerate([scenes.UV_A, scenes.UV_B]):
        uv = mesh.corner_uvs(i)
        assert uv.dtype == np.float64 and uv.shape == (7, 2) and uv.flags.c_contiguous
        assert uv.tolist() == [list(p) for p in expect]
    assert mesh.corner_uvs(uv_channel_index=1).tolist() == [list(p) for p in scenes.UV_B]
    normals = mesh.corner_normals()
    assert normals.shape == (7, 3) and normals.dtype == np.float64
    assert np.allclose(normals, scenes.QUAD_TRI_NORMALS)
    fm = mesh.face_material()
    assert fm.dtype == np.uint32 and fm.tolist() == [1, 0]
    assert [node.materials[i].name for i in fm] == ["Blue", "Red"]


@pytest.mark.parametrize("texture_uv, expected", [
    (None, [[0.0, 0.0]] * 3),
    ([0, 0, 1, 0, 0.25, 1], [[0.0, 0.0], [1.0, 0.0], [0.25, 1.0]]),
], ids=["without-data", "with-data"])
def test_uv_set_without_data_reads_as_zeros(tmp_path, texture_uv, expected):
    mesh = _mesh(scenes.write_legacy_uv_sets(tmp_path, texture_uv))
    assert mesh.uv_channel_names == [""]
    uv = mesh.corner_uvs(0)
    assert uv.dtype == np.float64 and uv.shape == (3, 2) and uv.flags.c_contiguous
    assert uv.tolist() == expected


def test_vertex_mapped_normals(tmp_path):
    normals = _mesh(scenes.write_vertex_normals(tmp_path)).corner_normals()
    expect = [(0, 0, 1)] * 4 + [(0, 0, 1), (1, 0, 0), (0, 0, 1)]
    assert normals.tolist() == [list(map(float, n)) for n in expect]


def test_raw_edges_are_corner_pairs(tmp_path):
    mesh = _mesh(scenes.write_quad_tri(tmp_path, edges=[0, 1, 2, 3, 5]))
    edges = mesh.raw_edges()
    assert edges.dtype == np.uint32 and edges.shape == (5, 2)
    assert edges.tolist() == [[0, 1], [1, 2], [2, 3], [3, 0], [5, 6]]


@pytest.mark.parametrize("index", [0, 1, 2**32, 2**64 - 1])
def test_corner_uvs_index_out_of_range(tmp_path, index):
    mesh = _mesh(scenes.write_quad_tri(tmp_path))
    with pytest.raises((IndexError, TypeError)) as info:
        mesh.corner_uvs(index)
    if info.type is IndexError:
        assert str(info.value) == "uv channel index out of range"


def test_corner_uvs_past_last_set(tmp_path):
    mesh = _mesh(scenes.write_full_mesh(tmp_path))
    with pytest.raises(IndexError) as info:
        mesh.corner_uvs(2)
    assert str(info.value) == "uv channel index out of range"


@pytest.mark.parametrize("args", [(), (-1,), (0.5,), ("0",), (None,)])
def test_corner_uvs_argument_errors(tmp_path, args):
    mesh = _mesh(scenes.write_full_mesh(tmp_path))
    with pytest.raises(TypeError):
        mesh.corner_uvs(*args)


DOCS = {
    "positions": ("positions(self) -> numpy.ndarray[dtype=float64, shape=(*, 3), order='C']",
                  "Zero-copy (V, 3) float64 numpy array of local vertex positions."),
    "vertex_indices": ("vertex_indices(self) -> numpy.ndarray[dtype=uint32, shape=(*), order='C']",
                       "Zero-copy (num_indices,) uint32 numpy array mapping each polygon corner to a vertex."),
    "face_offsets": ("face_offsets(self) -> numpy.ndarray[dtype=uint32, shape=(*), order='C']",
                     "(F+1,) uint32 numpy array; face i's corners are vertex_indices[offsets[i]:offsets[i+1]]."),
    "corner_uvs": ("corner_uvs(self, uv_channel_index: int) -> "
                   "numpy.ndarray[dtype=float64, shape=(*, 2), order='C']",
                   "(num_corners, 2) float64 numpy array of per-corner UVs for the given uv set."),
    "corner_normals": ("corner_normals(self) -> numpy.ndarray[dtype=float64, shape=(*, 3), order='C'] | None",
                       "(num_corners, 3) float64 per-corner normals, or None if the mesh has no normals."),
    "face_material": ("face_material(self) -> numpy.ndarray[dtype=uint32, shape=(*), order='C'] | None",
                      "Zero-copy (F,) uint32 per-face material index, or None if unavailable."),
    "raw_edges": ("raw_edges(self) -> numpy.ndarray[dtype=uint32, shape=(*, 2), order='C'] | None",
                  "Zero-copy (E, 2) uint32 edges as (corner_a, corner_b) pairs, or None if the file didn't "
                  "carry them."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_array_method_docstrings(name):
    signature, doc = DOCS[name]
    assert getattr(m.Mesh, name).__doc__ == signature + "\n\n" + doc


@pytest.mark.parametrize("cls,name", [(m.Mesh, "local_aabb"), (m.Node, "matrix_world"), (m.Node, "mesh"),
                                      (m.Mesh, "num_faces"), (m.Scene, "root"), (m.Material, "name")])
def test_members_without_docstrings(cls, name):
    doc = getattr(cls, name).__doc__
    assert doc is None or "\n\n" not in doc


@pytest.mark.skipif(not (SCENES_DIR / "max_geometry_transform_7700_ascii.fbx").exists(), reason="fixtures absent")
def test_geometry_transform_of_a_real_file():
    scene = m.load(str(SCENES_DIR / "max_geometry_transform_7700_ascii.fbx"))
    identity = m.Mat4.identity().as_list()
    stack, found = [scene.root], []
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        if node.matrix_geometry().as_list() != identity:
            found.append(node)
    assert found
    for node in found:
        assert node.matrix_world_geometry().as_list() != node.matrix_world().as_list()
        want = np.array((node.matrix_world() @ node.matrix_geometry()).as_list())
        assert np.allclose(node.matrix_world_geometry().as_list(), want, atol=1e-9)
