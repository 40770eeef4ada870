"""The USD writer on small hand-built scenes: what goes in comes back out through pxr."""

from __future__ import annotations

import io
import math

import numpy as np
import pytest
from PIL import Image

from brennolex.convert import usd as usd_writer
from brennolex.export.scene import (ExportMaterial, ExportMesh, ExportNode, ExportScene,
                                     ExportTexture, TextureRef)
from helpers.usd_files import (corner_values, mesh_prims, subsets, validation_errors,
                                 world_points)
from pxr import Sdf, Usd, UsdGeom, UsdShade

FORMATS = [".usda", ".usdc", ".usd", ".usdz"]


def _image(fmt: str, mode: str = "RGBA") -> bytes:
    out = io.BytesIO()
    Image.new(mode, (2, 2), (200, 100, 50, 255)[:len(mode)]).save(out, fmt)
    return out.getvalue()


def _polygon_mesh(name, points, faces, materials, *, uv_sets=1, colors=False):
    points = np.asarray(points, np.float32)
    counts = np.array([len(f) for f in faces], np.int32)
    indices = np.array([i for f in faces for i in f], np.int32)
    corners = len(indices)
    rng = np.random.default_rng(len(indices))
    uvs = [points[indices, :2] * (n + 1) for n in range(uv_sets)]
    if uv_sets > 1:
        uvs[1] = rng.random((corners, 2)).astype(np.float32)   # not a function of the point
    return ExportMesh(
        name=name, points=points, face_counts=counts, face_indices=indices,
        face_materials=np.asarray(materials, np.int32),
        normals=np.tile(np.float32([0, 0, 1]), (corners, 1)),
        uvs=[u.astype(np.float32) for u in uvs], uv_names=[f"map{n}" for n in range(uv_sets)],
        colors=rng.random((corners, 4)).astype(np.float32) if colors else None, parts=[])


def sample_scene() -> ExportScene:
    """A quad and a concave L-shaped hexagon with two materials, two UV sets and colours,
    used by two nodes; a child node with a textured triangle."""
    panel = _polygon_mesh(
        "Panel",
        [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
         [2, 0, 0], [4, 0, 0], [4, 1, 0], [3, 1, 0], [3, 2, 0], [2, 2, 0]],
        [[0, 1, 2, 3], [4, 5, 6, 7, 8, 9]], [0, 1], uv_sets=2, colors=True)
    tri = _polygon_mesh("Tri", [[0, 0, 0], [1, 0, 0], [0, 0, -1]], [[0, 1, 2]], [1])
    half = math.sqrt(0.5)
    return ExportScene(
        source="/somewhere/panels.fbx",
        nodes=[
            ExportNode("Panel A", -1, translation=(1.0, 2.0, 3.0), mesh=0),
            ExportNode("Panel A", -1, rotation=(0.0, half, 0.0, half), scale=(2.0, 2.0, 2.0), mesh=0),
            ExportNode("1st child: é", 1, translation=(0.0, 5.0, 0.0), mesh=1),
            ExportNode("", -1),
        ],
        meshes=[panel, tri],
        materials=[
            ExportMaterial("Red paint", base_color=(1.0, 0.0, 0.0, 1.0), double_sided=True),
            ExportMaterial(
                "Textured", base_color=(0.5, 0.5, 0.5, 0.5),
                base_color_texture=TextureRef(0, uv_set=1),
                metallic=1.0, roughness=0.5,
                metallic_texture=TextureRef(1), roughness_texture=TextureRef(1),
                normal_texture=TextureRef(2, offset=(0.25, 0.5), rotation=0.3, scale=(2.0, 3.0)),
                emissive=(1.0, 0.5, 0.0), emissive_strength=4.0,
                emissive_texture=TextureRef(0),
                opacity_texture=TextureRef(0, uv_set=1), alpha_mode="MASK",
                alpha_cutoff=0.25),
        ],
        textures=[
            ExportTexture("Base", "C:\\art\\base color.png", _image("PNG"), "image/png"),
            ExportTexture("ORM", "orm.jpg", _image("JPEG", "RGB"), "image/jpeg"),
            ExportTexture("Normal", "base color.png", _image("PNG"), "image/png"),
            ExportTexture("Lost", "lost.tga", None, None),
        ],
        source_unit_meters=0.01,
        source_axes={"up": "+Z", "front": "-Y", "right": "+X"},
    )


def _expected_world(scene: ExportScene) -> dict[str, list[np.ndarray]]:
    """Every node's mesh points in world space, composed from the local TRS by hand."""
    world = []
    for node in scene.nodes:
        x, y, z, w = node.rotation
        rot = np.array([
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        local = np.eye(4)
        local[:3, :3] = rot * np.asarray(node.scale)
        local[:3, 3] = node.translation
        world.append(local if node.parent < 0 else world[node.parent] @ local)
    found: dict[str, list[np.ndarray]] = {}
    for node, matrix in zip(scene.nodes, world):
        if node.mesh >= 0:
            pts = scene.meshes[node.mesh].points.astype(np.float64)
            found.setdefault(scene.meshes[node.mesh].name, []).append(
                pts @ matrix[:3, :3].T + matrix[:3, 3])
    return found


@pytest.mark.parametrize("suffix", FORMATS)
def test_hand_built_scene_round_trip(tmp_path, suffix):
    scene = sample_scene()
    dst = tmp_path / f"panels{suffix}"
    counts, warnings = usd_writer.write_usd(scene, dst)

    assert warnings == []
    assert counts == {"nodes": 4, "meshes": 2, "faces": 3, "triangles": 7, "subsets": 2,
                      "materials": 2, "textures": 3}
    assert validation_errors(dst) == []
    # Only the stage (and, beside a loose stage, its textures): no temporary file is left.
    expected_files = {dst.name} if suffix == ".usdz" else {
        dst.name, "panels_base_color.png", "panels_orm.jpg", "panels_base_color_1.png"}
    assert {p.name for p in tmp_path.iterdir()} == expected_files

    stage = Usd.Stage.Open(str(dst))
    assert stage.GetDefaultPrim().GetPath() == Sdf.Path("/panels")
    assert UsdGeom.GetStageUpAxis(stage) == UsdGeom.Tokens.y
    assert UsdGeom.GetStageMetersPerUnit(stage) == 1.0
    layer_data = stage.GetRootLayer().customLayerData["brennolex"]
    assert layer_data["source"] == "panels.fbx" and layer_data["sourceUnitMeters"] == 0.01
    assert layer_data["sourceAxes"]["up"] == "+Z"

    # Names: valid, unique among siblings, the original kept as displayName.
    assert stage.GetPrimAtPath("/panels/Panel_A").GetDisplayName() == "Panel A"
    assert stage.GetPrimAtPath("/panels/Panel_A_1")
    child = stage.GetPrimAtPath("/panels/Panel_A_1/_st_child____")
    assert child and child.GetDisplayName() == "1st child: é"
    assert stage.GetPrimAtPath("/panels/node").IsA(UsdGeom.Xform)

    expected = _expected_world(scene)
    meshes = mesh_prims(stage)
    by_name: dict[str, list] = {}
    for prim in meshes:
        by_name.setdefault(prim.GetName(), []).append(prim)
    assert sorted(by_name) == ["Panel", "Tri"] and len(by_name["Panel"]) == 2
    for name, prims in by_name.items():
        got = sorted((world_points(p) for p in prims), key=lambda a: tuple(a[0]))
        want = sorted(expected[name], key=lambda a: tuple(a[0]))
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, atol=1e-6)

    # The shared mesh is written once and instanced from both nodes.
    assert all(p.IsInstanceProxy() for p in by_name["Panel"])
    layer_meshes = []
    stage.GetRootLayer().Traverse(Sdf.Path("/"), lambda path: layer_meshes.append(path)
                                  if stage.GetRootLayer().GetPrimAtPath(path) is not None
                                  and path.IsPrimPath()
                                  and stage.GetRootLayer().GetPrimAtPath(path).typeName == "Mesh"
                                  else None)
    assert len(layer_meshes) == 2

    panel_src = scene.meshes[0]
    panel = UsdGeom.Mesh(by_name["Panel"][0])
    assert list(panel.GetFaceVertexCountsAttr().Get()) == [4, 6]     # the concave n-gon is kept
    assert list(panel.GetFaceVertexIndicesAttr().Get()) == list(panel_src.face_indices)
    assert panel.GetOrientationAttr().Get() == UsdGeom.Tokens.rightHanded
    assert panel.GetSubdivisionSchemeAttr().Get() == UsdGeom.Tokens.none
    assert panel.GetDoubleSidedAttr().Get() is True
    assert [tuple(v) for v in panel.GetExtentAttr().Get()] == [(0, 0, 0), (4, 2, 0)]
    prim = panel.GetPrim()
    np.testing.assert_array_equal(corner_values(prim, "normals"), panel_src.normals)
    np.testing.assert_array_equal(corner_values(prim, "st"), panel_src.uvs[0])
    np.testing.assert_array_equal(corner_values(prim, "st1"), panel_src.uvs[1])
    # The first UV set depends on the point only, so it is indexed by the faces' own indices.
    assert len(UsdGeom.PrimvarsAPI(prim).GetPrimvar("st").Get()) == len(panel_src.points)
    np.testing.assert_allclose(corner_values(prim, "displayColor"),
                               usd_writer.srgb_to_linear(panel_src.colors[:, :3]), rtol=1e-6)
    np.testing.assert_array_equal(corner_values(prim, "displayOpacity"), panel_src.colors[:, 3])
    found = subsets(prim)
    assert {k: (v[0], list(v[1])) for k, v in found.items()} == {
        "Red_paint": ("/panels/Materials/Red_paint", [0]),
        "Textured": ("/panels/Materials/Textured", [1]),
    }
    tri = by_name["Tri"][0]
    bound, _ = UsdShade.MaterialBindingAPI(tri).ComputeBoundMaterial()
    assert bound.GetPath() == Sdf.Path("/panels/Materials/Textured")
    assert corner_values(tri, "displayColor") is None

    surface = UsdShade.Material(stage.GetPrimAtPath("/panels/Materials/Textured")) \
        .ComputeSurfaceSource()[0]
    assert surface.GetIdAttr().Get() == "UsdPreviewSurface"
    sources = {}
    for name in ("diffuseColor", "metallic", "roughness", "normal", "emissiveColor", "opacity"):
        source, output, _ = surface.GetInput(name).GetConnectedSource()
        shader = UsdShade.Shader(source.GetPrim())
        sources[name] = (output, shader.GetInput("file").Get().path,
                         shader.GetInput("sourceColorSpace").Get())
    prefix = "textures/" if suffix == ".usdz" else "panels_"
    assert sources == {
        "diffuseColor": ("rgb", f"./{prefix}base_color.png", "sRGB"),
        "metallic": ("r", f"./{prefix}orm.jpg", "raw"),
        "roughness": ("r", f"./{prefix}orm.jpg", "raw"),
        "normal": ("rgb", f"./{prefix}base_color_1.png", "raw"),
        "emissiveColor": ("rgb", f"./{prefix}base_color.png", "sRGB"),
        "opacity": ("a", f"./{prefix}base_color.png", "raw"),
    }
    assert surface.GetInput("opacityThreshold").Get() == pytest.approx(0.25)
    assert surface.GetInput("opacity").Get() == 0.5
    assert tuple(surface.GetInput("emissiveColor").Get()) == (4.0, 2.0, 0.0)
    if suffix == ".usdz":
        archive = Sdf.ZipFile.Open(str(dst))
        assert archive.GetFileNames() == ["panels.usdc", "textures/base_color.png",
                                          "textures/orm.jpg", "textures/base_color_1.png"]
    else:
        assert (tmp_path / "panels_orm.jpg").read_bytes() == scene.textures[1].data


def test_texture_transform_matches_gltf_mapping():
    """The UsdTransform2d values map a V-up coordinate to the V-up image of the coordinate
    that KHR_texture_transform makes of its V-down twin."""
    ref = TextureRef(0, offset=(0.25, -0.5), rotation=0.7, scale=(2.0, 3.0))
    (tx, ty), degrees, (sx, sy) = usd_writer._texture_transform_in_usd_terms(ref)
    for u, v in [(0.0, 0.0), (0.3, 0.9), (1.0, 0.25)]:
        a = ref.rotation
        gu, gv = u, 1.0 - v                                # glTF's flipped coordinate
        su, sv = gu * 2.0, gv * 3.0
        ku = 0.25 + math.cos(a) * su - math.sin(a) * sv
        kv = -0.5 + math.sin(a) * su + math.cos(a) * sv
        r = math.radians(degrees)
        qu, qv = u * sx, v * sy
        uu = tx + math.cos(r) * qu - math.sin(r) * qv
        uv = ty + math.sin(r) * qu + math.cos(r) * qv
        assert (uu, uv) == pytest.approx((ku, 1.0 - kv))


@pytest.mark.parametrize("up, meters", [("y", 1.0), ("z", 0.01)])
def test_stage_metadata_states_the_readers_space(tmp_path, up, meters):
    scene = sample_scene()
    scene.up_axis, scene.meters_per_unit = up, meters
    usd_writer.write_usd(scene, tmp_path / "a.usda")
    stage = Usd.Stage.Open(str(tmp_path / "a.usda"))
    assert UsdGeom.GetStageUpAxis(stage) == up.upper()
    assert UsdGeom.GetStageMetersPerUnit(stage) == meters


@pytest.mark.parametrize("suffix", FORMATS)
def test_failed_write_leaves_nothing(tmp_path, monkeypatch, suffix):
    def broken(layer, path):
        with open(path, "wb") as fh:
            fh.write(b"half")
        raise OSError(f"{path}: disk full")

    monkeypatch.setattr(usd_writer, "_export", broken)
    with pytest.raises(OSError, match="disk full"):
        usd_writer.write_usd(sample_scene(), tmp_path / f"x{suffix}")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("break_scene, message", [
    (lambda s: setattr(s.meshes[0], "face_indices", s.meshes[0].face_indices + 100),
     "a face names a point"),
    (lambda s: setattr(s.meshes[0], "face_materials", np.int32([0, 7])), "names a material"),
    (lambda s: setattr(s.nodes[0], "parent", 2), "comes before its parent"),
    (lambda s: setattr(s.meshes[1], "uvs", [np.zeros((2, 2), np.float32)]), "st has 2 values"),
])
def test_inconsistent_scene_is_refused(tmp_path, break_scene, message):
    scene = sample_scene()
    break_scene(scene)
    with pytest.raises(ValueError, match=message):
        usd_writer.write_usd(scene, tmp_path / "x.usdc")
    assert list(tmp_path.iterdir()) == []


def test_extent_leaves_out_points_that_are_not_finite(tmp_path):
    scene = sample_scene()
    tri = scene.meshes[1]
    tri.points = np.vstack([tri.points, np.float32([[np.nan, 0, 0], [0, np.inf, 0]])])
    usd_writer.write_usd(scene, tmp_path / "a.usdc")
    stage = Usd.Stage.Open(str(tmp_path / "a.usdc"))
    (prim,) = [p for p in mesh_prims(stage) if p.GetName() == "Tri"]
    assert [tuple(v) for v in UsdGeom.Mesh(prim).GetExtentAttr().Get()] == [(0, 0, -1), (1, 0, 0)]
