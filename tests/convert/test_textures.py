"""Textures and materials: found where the rules say, read only from permitted
folders, PNG/JPEG kept, other formats made PNG, metallic and roughness packed."""

from __future__ import annotations

import io
import os

import numpy as np
import pytest
from helpers.gltf_files import load_glb
from helpers.texture_scenes import HOSTILE_TEXTURE_NAMES, UNDECLARED_BASE_COLOUR, undeclared_colour_file

from brennolex._sample import painted_box_picture, sample_library_path
from brennolex.convert import convert

PIL = pytest.importorskip("PIL.Image")

QUAD_OBJ = """mtllib {mtl}
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
usemtl Mat
f 1/1 2/2 3/3 4/4
"""


def _png(path, colour=(255, 0, 0), mode="RGB", fmt=None):
    image = PIL.new(mode, (4, 4), colour)
    image.save(path, format=fmt)
    return path


def _scene(folder, mtl_body: str, mtl_name="a.mtl", obj_mtl=None):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / mtl_name).write_text("newmtl Mat\nKd 0.5 0.5 0.5\n" + mtl_body)
    obj = folder / "a.obj"
    obj.write_text(QUAD_OBJ.format(mtl=obj_mtl or mtl_name))
    return obj


def _images(gltf, blob):
    out = []
    for image in gltf.images or []:
        view = gltf.bufferViews[image.bufferView]
        out.append((image.mimeType, blob[view.byteOffset:view.byteOffset + view.byteLength]))
    return out


def _base_colour_image(gltf, blob):
    tex = gltf.materials[0].pbrMetallicRoughness.baseColorTexture
    if tex is None:
        return None
    image = gltf.images[gltf.textures[tex.index].source]
    view = gltf.bufferViews[image.bufferView]
    return image.mimeType, blob[view.byteOffset:view.byteOffset + view.byteLength]


@pytest.mark.parametrize("fmt, mime", [("PNG", "image/png"), ("JPEG", "image/jpeg")])
def test_png_and_jpeg_kept_as_they_are(tmp_path, fmt, mime):
    name = "t.png" if fmt == "PNG" else "t.jpg"
    _png(tmp_path / name, fmt=fmt)
    obj = _scene(tmp_path, f"map_Kd {name}\n")
    result = convert(obj, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    assert _base_colour_image(gltf, blob) == (mime, (tmp_path / name).read_bytes())
    assert result.textures == 1 and not result.warnings


@pytest.mark.parametrize("fmt, name", [("TGA", "t.tga"), ("BMP", "t.bmp"), ("TIFF", "t.tif")])
def test_other_formats_become_png(tmp_path, fmt, name):
    _png(tmp_path / name, colour=(10, 200, 30), fmt=fmt)
    obj = _scene(tmp_path, f"map_Kd {name}\n")
    convert(obj, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    mime, data = _base_colour_image(gltf, blob)
    assert mime == "image/png"
    with PIL.open(io.BytesIO(data)) as im:
        assert im.format == "PNG" and im.convert("RGB").getpixel((1, 1)) == (10, 200, 30)


def test_missing_and_broken_textures_are_warnings(tmp_path):
    (tmp_path / "broken.png").write_bytes(b"not an image at all")
    obj = _scene(tmp_path, "map_Kd nowhere.png\nmap_Ke broken.tga\n")
    (tmp_path / "broken.tga").write_bytes(b"\0\1\2")
    result = convert(obj, tmp_path / "out.glb")
    text = "\n".join(result.warnings)
    assert "texture 'nowhere.png' not found" in text
    assert "texture 'broken.tga' could not be converted to PNG" in text
    gltf, _ = load_glb(tmp_path / "out.glb")
    assert gltf.materials[0].pbrMetallicRoughness.baseColorFactor == pytest.approx([0.5, 0.5, 0.5, 1.0])
    assert not gltf.images


@pytest.mark.parametrize("reference", HOSTILE_TEXTURE_NAMES)
def test_untrusted_texture_paths_never_read(tmp_path, reference):
    outside = tmp_path / "outside"
    outside.mkdir()
    _png(outside / "secret.png", colour=(1, 2, 3))
    src = tmp_path / "src"
    src.mkdir()
    if reference == "link.png":
        os.symlink(outside / "secret.png", src / "link.png")
    obj = _scene(src, f"map_Kd {reference}\n")
    result = convert(obj, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    assert not gltf.images and not _images(gltf, blob)
    assert b"root:" not in blob and (outside / "secret.png").read_bytes() not in blob
    assert any("not read" in w or "not found" in w for w in result.warnings), result.warnings
    if reference != "/etc/passwd" and not reference.startswith(("http", "//")):
        # The folder given as a texture path makes the same file readable.
        result = convert(obj, tmp_path / "out.glb", texture_paths=[outside])
        gltf, blob = load_glb(tmp_path / "out.glb")
        assert _base_colour_image(gltf, blob) == ("image/png", (outside / "secret.png").read_bytes())


def test_material_library_outside_the_folder_is_not_read(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "lib.mtl").write_text("newmtl Mat\nKd 0.1 0.9 0.1\n")
    src = tmp_path / "src"
    src.mkdir()
    obj = src / "a.obj"
    obj.write_text(QUAD_OBJ.format(mtl="../outside/lib.mtl"))
    result = convert(obj, tmp_path / "out.glb")
    assert any("material library" in w and "lib.mtl" in w for w in result.warnings), result.warnings
    gltf, _ = load_glb(tmp_path / "out.glb")
    colour = gltf.materials[0].pbrMetallicRoughness.baseColorFactor if gltf.materials else None
    assert colour is None or colour[:3] != pytest.approx([0.1, 0.9, 0.1])
    result = convert(obj, tmp_path / "out.glb", texture_paths=[outside])
    gltf, _ = load_glb(tmp_path / "out.glb")
    assert gltf.materials[0].pbrMetallicRoughness.baseColorFactor[:3] == pytest.approx([0.1, 0.9, 0.1])


def test_missing_material_library_is_a_warning(tmp_path):
    obj = tmp_path / "a.obj"
    obj.write_text(QUAD_OBJ.format(mtl="gone.mtl"))
    result = convert(obj, tmp_path / "out.glb")
    assert any("gone.mtl" in w for w in result.warnings), result.warnings


@pytest.mark.parametrize("kind", sorted(UNDECLARED_BASE_COLOUR))
def test_an_undeclared_base_colour_is_the_formats_default_not_black(tmp_path, kind):
    path = undeclared_colour_file(tmp_path / "src", kind)
    convert(path, tmp_path / "out.glb")
    gltf, _ = load_glb(tmp_path / "out.glb")
    (mat,) = gltf.materials
    factor = mat.pbrMetallicRoughness.baseColorFactor
    assert (factor if factor is not None else [1.0] * 4) == pytest.approx([*UNDECLARED_BASE_COLOUR[kind], 1.0])


def test_metallic_and_roughness_packed_into_green_and_blue(tmp_path):
    PIL.new("L", (4, 4), 200).save(tmp_path / "metal.png")
    PIL.new("L", (8, 8), 50).save(tmp_path / "rough.png")
    obj = _scene(tmp_path, "map_Pm metal.png\nmap_Pr rough.png\n")
    convert(obj, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    pbr = gltf.materials[0].pbrMetallicRoughness
    assert pbr.metallicFactor in (None, 1.0) and pbr.roughnessFactor in (None, 1.0)
    image = gltf.images[gltf.textures[pbr.metallicRoughnessTexture.index].source]
    view = gltf.bufferViews[image.bufferView]
    with PIL.open(io.BytesIO(blob[view.byteOffset:view.byteOffset + view.byteLength])) as im:
        assert im.size == (8, 8)
        r, g, b = im.convert("RGB").getpixel((3, 3))
    assert (g, b) == (50, 200)


def test_emissive_strength_and_alpha_blend(tmp_path):
    obj = _scene(tmp_path, "Ke 4 2 1\nd 0.5\n")
    convert(obj, tmp_path / "out.glb")
    gltf, _ = load_glb(tmp_path / "out.glb")
    mat = gltf.materials[0]
    assert mat.emissiveFactor == pytest.approx([1.0, 0.5, 0.25])
    assert mat.extensions["KHR_materials_emissive_strength"]["emissiveStrength"] == pytest.approx(4.0)
    assert "KHR_materials_emissive_strength" in gltf.extensionsUsed
    assert mat.alphaMode == "BLEND"
    assert mat.pbrMetallicRoughness.baseColorFactor[3] == pytest.approx(0.5)


@pytest.mark.parametrize("scale, angle, offset", [
    ((2.0, 4.0), 0.0, (0.25, 0.5)),
    ((1.0, 1.0), 0.7, (0.0, 0.0)),
    ((0.5, 3.0), -1.2, (0.1, -0.3)),
])
def test_texture_transform_in_khr_texture_transform_terms(scale, angle, offset):
    """ufbx's UV-to-texture matrix (V up) as KHR_texture_transform (V down):
    sampling a flipped UV with the extension's matrix gives the flipped texture
    coordinate the file's matrix gives."""
    from brennolex.export.reader import _khr_transform

    c, s = np.cos(angle), np.sin(angle)
    a = np.array([[c, -s], [s, c]]) @ np.diag(scale)
    rows = [(a[0, 0], a[0, 1], offset[0]), (a[1, 0], a[1, 1], offset[1])]
    (ox, oy), rotation, (sx, sy) = _khr_transform(rows)
    r = rotation or 0.0
    # The extension's matrix: translation * rotation * scale, its rotation
    # written column by column as (cos, sin), (-sin, cos).
    khr = np.array([[np.cos(r), -np.sin(r)], [np.sin(r), np.cos(r)]]) @ np.diag([sx, sy])
    for u, v in [(0.3, 0.2), (0.0, 1.0), (0.9, 0.45)]:
        file_tex = a @ (u, v) + offset
        gl_tex = khr @ (u, 1.0 - v) + (ox, oy)
        assert gl_tex == pytest.approx((file_tex[0], 1.0 - file_tex[1]))


def test_sample_painted_box_keeps_image_material_and_texture_reference(tmp_path):
    src = sample_library_path() / "painted_box.obj"
    result = convert(src, tmp_path / "box.glb")
    assert not result.warnings
    gltf, blob = load_glb(tmp_path / "box.glb")
    (mat,) = gltf.materials
    assert mat.name == "Paint"
    info = mat.pbrMetallicRoughness.baseColorTexture
    assert info is not None and (info.texCoord or 0) == 0
    prim = gltf.meshes[0].primitives[0]
    assert prim.material == 0 and prim.attributes.TEXCOORD_0 is not None
    mime, data = _base_colour_image(gltf, blob)
    assert mime == "image/png"
    with PIL.open(io.BytesIO(data)) as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), painted_box_picture())
    import trimesh

    scene = trimesh.load(str(tmp_path / "box.glb"), force="scene")
    (mesh,) = scene.geometry.values()
    assert mesh.visual.material.baseColorTexture is not None


def test_gltf_writes_images_beside_it(tmp_path):
    from helpers.gltf_files import read_with

    result = convert(sample_library_path() / "painted_box.obj", tmp_path / "box.gltf")
    assert result.textures == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["box.bin", "box.gltf", "box_0.png"]
    import pygltflib

    gltf = pygltflib.GLTF2().load(str(tmp_path / "box.gltf"))
    assert [i.uri for i in gltf.images] == ["box_0.png"]
    with PIL.open(tmp_path / "box_0.png") as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), painted_box_picture())
    assert read_with("gltfpack", tmp_path / "box.gltf").returncode == 0


@pytest.mark.parametrize("mtl, green, blue, factors", [
    # the metallic map found, the roughness map missing: the metallic map in
    # blue (its factor 1), green left at 1 so that the file's roughness factor holds
    ("map_Pm metal.png\nmap_Pr gone.png\nPr 0.4\n", 255, 200, (1.0, 0.4)),
    ("map_Pm gone.png\nmap_Pr rough.png\nPm 0.3\n", 50, 255, (0.3, 1.0)),
])
def test_a_missing_metallic_or_roughness_map_keeps_the_file_s_factor(tmp_path, mtl, green, blue, factors):
    PIL.new("L", (4, 4), 200).save(tmp_path / "metal.png")
    PIL.new("L", (4, 4), 50).save(tmp_path / "rough.png")
    obj = _scene(tmp_path, mtl)
    result = convert(obj, tmp_path / "out.glb")
    assert result.warnings == ["texture 'gone.png' not found; the material keeps its factors"]
    gltf, blob = load_glb(tmp_path / "out.glb")
    pbr = gltf.materials[0].pbrMetallicRoughness
    assert (pbr.metallicFactor, pbr.roughnessFactor) == pytest.approx(factors)
    image = gltf.images[gltf.textures[pbr.metallicRoughnessTexture.index].source]
    view = gltf.bufferViews[image.bufferView]
    with PIL.open(io.BytesIO(blob[view.byteOffset:view.byteOffset + view.byteLength])) as im:
        assert im.convert("RGB").getpixel((1, 1))[1:] == (green, blue)


def test_no_metallic_or_roughness_map_found_writes_the_file_s_factors(tmp_path):
    obj = _scene(tmp_path, "map_Pm gone.png\nmap_Pr gone2.png\nPm 0.3\nPr 0.4\n")
    convert(obj, tmp_path / "out.glb")
    gltf, _ = load_glb(tmp_path / "out.glb")
    pbr = gltf.materials[0].pbrMetallicRoughness
    assert pbr.metallicRoughnessTexture is None
    assert (pbr.metallicFactor, pbr.roughnessFactor) == pytest.approx((0.3, 0.4))


# Two objects with one textured material; the second has no UVs.
TWO_OBJECTS_OBJ = """mtllib a.mtl
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 2 0 0
v 3 0 0
v 3 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
usemtl Mat
o WithUV
f 1/1 2/2 3/3 4/4
o NoUV
f 5 6 7
"""


@pytest.mark.parametrize("mtl, dropped, without", [
    ("map_Kd t.png\n", "base colour", {"baseColorFactor": [0.5, 0.5, 0.5, 1.0], "metallicFactor": 0.0}),
    ("map_Kd t.png\nmap_Ke t.png\n", "base colour, emissive",
     {"baseColorFactor": [0.5, 0.5, 0.5, 1.0], "metallicFactor": 0.0}),
    ("map_Kd t.png\nmap_Pm m.png\nPm 0.25\n", "base colour, metallic/roughness",
     {"baseColorFactor": [0.5, 0.5, 0.5, 1.0], "metallicFactor": 0.25}),
])
def test_a_primitive_without_uvs_gets_its_material_without_textures(tmp_path, mtl, dropped, without):
    import json
    import struct

    _png(tmp_path / "t.png")
    PIL.new("L", (4, 4), 200).save(tmp_path / "m.png")
    (tmp_path / "a.mtl").write_text("newmtl Mat\nKd 0.5 0.5 0.5\n" + mtl)
    (tmp_path / "a.obj").write_text(TWO_OBJECTS_OBJ)
    result = convert(tmp_path / "a.obj", tmp_path / "out.glb")
    assert result.warnings == [f"mesh 'NoUV' has no UVs, which the {dropped} texture(s) of material 'Mat' "
                               "need: its faces get a copy of the material without them"]
    data = (tmp_path / "out.glb").read_bytes()
    doc = json.loads(data[20:20 + struct.unpack("<I", data[12:16])[0]])
    prims = {m["name"]: m["primitives"][0] for m in doc["meshes"]}
    assert "TEXCOORD_0" in prims["WithUV"]["attributes"] and "TEXCOORD_0" not in prims["NoUV"]["attributes"]
    assert "baseColorTexture" in doc["materials"][prims["WithUV"]["material"]]["pbrMetallicRoughness"]
    assert doc["materials"][prims["NoUV"]["material"]] == {"name": f"Mat (no {dropped})",
                                                          "pbrMetallicRoughness": without}


def _layered_fbx(folder):
    """A quad whose material's base colour is a layered texture of two images."""
    import re

    from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, fbx_ascii_text

    _png(folder / "first.png")
    _png(folder / "second.png", colour=(0, 0, 255))
    quad = MeshSpec("Q", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3]],
                    uv_sets={"UVMap": [(0, 0), (1, 0), (1, 1), (0, 1)]})
    text = fbx_ascii_text(SceneSpec(nodes=[NodeSpec("Q", mesh=quad, materials=["Mat"])]))
    material = re.search(r"Material: (\d+)", text).group(1)

    def texture(i, name):
        return (f'\tTexture: {i}, "Texture::{name}", "" {{\n\t\tType: "TextureVideoClip"\n'
                f'\t\tFileName: "{name}.png"\n\t\tRelativeFilename: "{name}.png"\n\t}}\n')

    objects = ('\tLayeredTexture: 900, "LayeredTexture::Layers", "" {\n\t\tLayeredTexture: 101\n'
               '\t\tBlendModes: 0,0\n\t\tAlphas: 1,1\n\t}\n' + texture(901, "first") + texture(902, "second"))
    links = f'\tC: "OO",901,900\n\tC: "OO",902,900\n\tC: "OP",900,{material}, "DiffuseColor"\n'
    text = text.replace("}\nConnections:  {\n", objects + "}\nConnections:  {\n" + links)
    path = folder / "layered.fbx"
    path.write_text(text)
    return path


def test_a_layered_texture_keeps_its_first_layer_with_a_warning(tmp_path):
    result = convert(_layered_fbx(tmp_path), tmp_path / "out.glb")
    assert result.warnings == ["material 'Mat': its base colour texture has 2 layers; only the first, "
                               "'first.png', is converted"]
    gltf, blob = load_glb(tmp_path / "out.glb")
    assert _base_colour_image(gltf, blob) == ("image/png", (tmp_path / "first.png").read_bytes())


# An FBX 5.0 file (its own layout, before objects and connections): a
# triangle with a material, and an image in its media.
FBX_5000 = """; FBX 5.0.0 project file
FBXHeaderExtension:  {
	FBXHeaderVersion: 1003
	FBXVersion: 5000
}
Model: "Tri", "Mesh" {
	Version: 232
	Vertices: 0,0,0,1,0,0,1,1,0
	PolygonVertexIndex: 0,1,-3
	MaterialAssignation: "AllSame"
	Materials: 0
	Material: "M" {
	}
}
Media:  {
	Video: "t" {
		Type: "Clip"
		Filename: "t.png"
		RelativeFilename: "t.png"
	}
}
"""


def test_the_textures_of_an_fbx_5_file_are_not_lost_without_a_warning(tmp_path):
    _png(tmp_path / "t.png")
    (tmp_path / "five.fbx").write_text(FBX_5000)
    result = convert(tmp_path / "five.fbx", tmp_path / "out.glb")
    assert result.warnings[0] == ("FBX 5000 file: its textures are not converted (FBX 5.x files bind them to "
                                  "materials in a way this reader does not follow)")
    assert result.triangles == 1 and result.textures == 0


def test_a_metallic_map_that_cannot_be_packed_leaves_the_file_s_factors(tmp_path, monkeypatch):
    from brennolex.convert import gltf

    def broken(metallic, roughness):
        raise OSError("cannot identify image file")

    monkeypatch.setattr(gltf, "_pack_metallic_roughness", broken)
    PIL.new("L", (4, 4), 200).save(tmp_path / "metal.png")
    obj = _scene(tmp_path, "map_Pm metal.png\nPm 0.3\nPr 0.4\n")
    result = convert(obj, tmp_path / "out.glb")
    assert result.warnings == ["material 'Mat': metallic/roughness textures not packed: cannot identify image file; "
                               "the file's metallic and roughness factors are written without them"]
    gltf_doc, _ = load_glb(tmp_path / "out.glb")
    pbr = gltf_doc.materials[0].pbrMetallicRoughness
    assert pbr.metallicRoughnessTexture is None
    assert (pbr.metallicFactor, pbr.roughnessFactor) == pytest.approx((0.3, 0.4))
