"""The export reader: a scene file as an ExportScene.

The native reader (``_brennolex_kernels.read_export``) loads the file through
ufbx in the target space and hands back plain data; this module turns that
into the dataclasses of ``scene.py`` and reads the textures. Which files a
scene may make us read (texture images, an OBJ's ``.mtl`` libraries), and
where a texture is looked for, is decided in :mod:`brennolex.textures`, the
module ``check`` uses too.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence

from .scene import (
    ChannelTrack,
    ExportCamera,
    ExportLight,
    ExportMaterial,
    ExportMesh,
    ExportNode,
    ExportPart,
    ExportScene,
    ExportSkin,
    ExportTexture,
    MorphChannel,
    MorphTarget,
    NodeTrack,
    Take,
    MaterialFactors,
    TextureRef,
)
from ..textures import MAX_TEXTURE_BYTES, FilePolicy, locate_texture

__all__ = ["SceneReadError", "FilePolicy", "read_export_scene"]


class SceneReadError(Exception):
    """A file that cannot be read: the message is one line naming the reason."""


def _image_mime(data: bytes) -> str | None:
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    return None


def _as_png(data: bytes) -> bytes:
    """Any image Pillow reads (TGA, BMP, TIFF, PSD, DDS, ...) as PNG bytes."""
    import io

    from PIL import Image

    with Image.open(io.BytesIO(data)) as image:
        image.load()
        if image.mode not in ("1", "L", "LA", "RGB", "RGBA", "I;16", "I"):
            image = image.convert("RGBA" if "A" in image.getbands() else "RGB")
        out = io.BytesIO()
        image.save(out, format="PNG")
        return out.getvalue()


def _load_texture(raw: dict, policy: FilePolicy, warnings: list[str]) -> ExportTexture:
    """Find a texture's bytes: embedded content first, then the relative name
    next to the source file, the absolute name, and the bare name next to the
    source file and in every texture path. Only permitted files are read."""
    relative = raw["relative_filename"]
    absolute = raw["absolute_filename"]
    shown = relative or absolute or raw["name"]
    tex = ExportTexture(name=raw["name"], filename=shown)
    data: bytes | None = raw["content"]
    refused: list[str] = []
    if data is None:
        look = locate_texture(relative, absolute, policy, raw["name"])
        refused = look.refused
        for path in look.found:
            try:
                if os.path.getsize(path) > MAX_TEXTURE_BYTES:
                    warnings.append(f"texture '{shown}': {path} is larger than {MAX_TEXTURE_BYTES} bytes, not read")
                    break
                with open(path, "rb") as fh:
                    data = fh.read()
                tex.path = os.path.realpath(path)
                break
            except OSError as exc:
                warnings.append(f"texture '{shown}': {path}: {exc.strerror or exc}")
    if data is None:
        if refused:
            warnings.append(f"texture '{shown}' not read: {refused[0]} lies outside the source folder "
                            "and the texture paths (--texture-path)")
        else:
            warnings.append(f"texture '{shown}' not found; the material keeps its factors")
        return tex
    mime = _image_mime(data)
    if mime is None:
        try:
            data = _as_png(data)
            mime = "image/png"
        except ImportError:
            warnings.append(f"texture '{shown}' not converted to PNG: Pillow is not installed "
                            "(pip install 'brennolex[convert]')")
            return tex
        except Exception as exc:   # Pillow raises many kinds for a bad image
            warnings.append(f"texture '{shown}' could not be converted to PNG: {exc}")
            return tex
    tex.data = data
    tex.mime_type = mime
    return tex


def _khr_transform(rows) -> tuple[tuple[float, float] | None, float | None, tuple[float, float] | None]:
    """ufbx's UV-to-texture matrix (file UV space, V up) in KHR_texture_transform
    terms (glTF UV space, V down): offset, rotation, scale."""
    if rows is None or not all(math.isfinite(v) for row in rows for v in row):
        return None, None, None
    (a00, a01, t0), (a10, a11, t1) = rows
    # Conjugate by the flip F(u, v) = (u, 1 - v): A' = D A D, t' = D A e + D t + e.
    b00, b01, b10, b11 = a00, -a01, -a10, a11
    o0 = a01 + t0
    o1 = -a11 - t1 + 1.0
    sx = math.hypot(b00, b10)
    if sx == 0.0:
        return (o0, o1), None, None
    rotation = math.atan2(b10, b00)
    sy = (b00 * b11 - b01 * b10) / sx
    return (o0, o1), (rotation if abs(rotation) > 1e-12 else None), (sx, sy)


def _uv_set_index(name: str, material: int, meshes: Sequence[ExportMesh]) -> int:
    if not name:
        return 0
    for mesh in meshes:
        uses = (any(p.material == material for p in mesh.parts) or
                (mesh.face_materials is not None and bool((mesh.face_materials == material).any())))
        if name in mesh.uv_names and uses:
            return mesh.uv_names.index(name)
    return 0


def read_export_scene(path: str | os.PathLike, *, up: str = "y", meters_per_unit: float = 1.0,
                      texture_paths: Iterable[str | os.PathLike] = (),
                      max_memory: int | None = None, animation: bool = True, max_influences: int = 4,
                      anim_rate: float | None = None, anim_tolerance: float = 1e-4,
                      nurbs_resolution: int | None = None, layout: str = "triangles", order: str = "cache",
                      tangents: bool = True, simplify_ratio: float = 1.0,
                      simplify_error: float = 0.0) -> ExportScene:
    """Read a scene file for export: Y-up (or Z-up), right-handed,
    ``meters_per_unit`` metres a unit, geometry transforms resolved, normals
    generated where missing, skins and blend shapes with every take baked
    (``animation=False`` leaves the takes out; ``anim_rate`` resamples them,
    default the file's frame rate; ``anim_tolerance`` bounds ufbx's key
    reduction, relative to the scene's size; ``nurbs_resolution`` segments a
    span of a NURBS surface, default ufbx's 4). ``layout`` is what the writer
    takes: "triangles" (welded parts in ``order``: "cache" for the GPU's vertex
    cache, "strip" for compression, "source" as in the file; ``tangents`` adds
    them for normal-mapped materials; skin and morph streams are welded and
    reordered with the rest) or "polygons". ``simplify_ratio`` < 1 or
    ``simplify_error`` > 0 simplifies every mesh without a skin or blend shapes
    (the others are kept whole, with a warning). Raises SceneReadError with a
    one-line reason, and MemoryError when an allocation is refused (the
    process's memory cap)."""
    import _brennolex_kernels as kernels

    source = os.fspath(path)
    policy = FilePolicy(source, texture_paths)
    if up not in ("y", "z"):
        raise ValueError(f"up must be 'y' or 'z', got {up!r}")
    if max_influences not in (4, 8):
        raise ValueError(f"max_influences must be 4 or 8, got {max_influences!r}")
    if anim_rate is not None and not (math.isfinite(anim_rate) and 0 < anim_rate <= 1000):
        raise ValueError(f"anim_rate must be a frame rate in (0, 1000] Hz, got {anim_rate!r}")
    if nurbs_resolution is not None and not (isinstance(nurbs_resolution, int) and 1 <= nurbs_resolution <= 256):
        raise ValueError(f"nurbs_resolution must be a whole number from 1 to 256, got {nurbs_resolution!r}")
    if not (math.isfinite(anim_tolerance) and anim_tolerance > 0):
        raise ValueError(f"anim_tolerance must be a positive number, got {anim_tolerance!r}")
    if layout not in ("triangles", "polygons"):
        raise ValueError(f"layout must be 'triangles' or 'polygons', got {layout!r}")
    if order not in ("cache", "strip", "source"):
        raise ValueError(f"order must be 'cache', 'strip' or 'source', got {order!r}")
    if not os.path.isfile(source):
        raise SceneReadError("no such file" if not os.path.exists(source) else "not a regular file")
    try:
        # The absolute path: ufbx resolves the files the scene names from its folder.
        raw = kernels.read_export(os.fsencode(os.path.abspath(source)), up, float(meters_per_unit), policy.permitted,
                                  int(max_memory or 0), animation=bool(animation), max_influences=int(max_influences),
                                  anim_rate=float(anim_rate or 0.0), anim_tolerance=float(anim_tolerance),
                                  nurbs_resolution=int(nurbs_resolution or 0),
                                  layout=layout, order=order, tangents=bool(tangents),
                                  simplify_ratio=float(simplify_ratio), simplify_error=float(simplify_error))
    except (RuntimeError, ValueError) as exc:
        raise SceneReadError(str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__) from None

    warnings: list[str] = list(raw["warnings"])
    for kind, name in dict.fromkeys(raw["refused_files"]):
        if not name:   # a name the file leaves empty, tried by ufbx all the same
            continue
        warnings.append(f"{kind} {name} not read: it lies outside the source folder "
                        "and the texture paths (--texture-path)")
    refused = {name for _, name in raw["refused_files"]}
    for text in raw["missing_files"]:
        if not any(r in text for r in refused):
            warnings.append(text)

    meshes = [_mesh(m) for m in raw["meshes"]]
    nodes = []
    for n in raw["nodes"]:
        node = ExportNode(name=n["name"], parent=n["parent"], translation=n["translation"],
                          rotation=n["rotation"], scale=n["scale"], mesh=n["mesh"],
                          camera=_camera(n["camera"]), light=_light(n["light"]),
                          lines=(n["lines"]["points"], n["lines"]["indices"]) if n["lines"] is not None else None)
        if not all(math.isfinite(v) for v in (*node.translation, *node.rotation, *node.scale)):
            warnings.append(f"node '{node.name}': its transform is not finite; the identity is written instead")
            node.translation, node.rotation, node.scale = (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0), (1.0, 1.0, 1.0)
        nodes.append(node)

    # Textures: only those a material uses, each read once.
    textures: list[ExportTexture] = []
    texture_index: dict[int, int] = {}

    def ref(r: dict | None, material: int, slot: str) -> TextureRef | None:
        if r is None:
            return None
        native = r["texture"]
        if native not in texture_index:
            texture_index[native] = len(textures)
            textures.append(_load_texture(raw["textures"][native], policy, warnings))
        if r["images"] > 1:
            warnings.append(f"material '{raw['materials'][material]['name']}': its {slot} texture has "
                            f"{r['images']} layers; only the first, '{textures[texture_index[native]].filename}', "
                            "is converted")
        offset, rotation, scale = _khr_transform(r["uv_to_texture"])
        return TextureRef(texture=texture_index[native], uv_set=_uv_set_index(r["uv_set"], material, meshes),
                          offset=offset, rotation=rotation, scale=scale)

    def found(r: TextureRef | None) -> bool:
        """A texture whose image was read: only then does it stand in for the material's value."""
        return r is not None and textures[r.texture].data is not None

    materials = []
    for i, m in enumerate(raw["materials"]):
        mat = ExportMaterial(name=m["name"])
        r, g, b, a = (float(v) for v in m["base_color"])
        file_color = (r, g, b)
        mat.base_color_texture = ref(m["base_color_texture"], i, "base colour")
        if found(mat.base_color_texture):
            r = g = b = 1.0   # the image replaces the colour, as in the file's own shading
        opacity = float(m["opacity"])
        opacity = 1.0 if not math.isfinite(opacity) else min(max(opacity, 0.0), 1.0)
        mat.opacity = opacity
        mat.base_color = tuple(min(max(v, 0.0), 1.0) if math.isfinite(v) else 1.0 for v in (r, g, b, a * opacity))
        mat.metallic_texture = ref(m["metallic_texture"], i, "metallic")
        mat.roughness_texture = ref(m["roughness_texture"], i, "roughness")
        mat.metallic = 1.0 if found(mat.metallic_texture) else _unit(m["metallic"], 0.0)
        mat.roughness = 1.0 if found(mat.roughness_texture) else _unit(m["roughness"], 1.0)
        mat.normal_texture = ref(m["normal_texture"], i, "normal map")
        mat.emissive_texture = ref(m["emissive_texture"], i, "emissive")
        emissive = tuple(max(float(v), 0.0) if math.isfinite(v) else 0.0 for v in m["emissive"])
        if found(mat.emissive_texture) and max(emissive) == 0.0:
            emissive = (1.0, 1.0, 1.0)
        mat.emissive = emissive
        # What the file's values give where a map is left out by a writer.
        mat.without_maps = MaterialFactors(
            base_color=tuple(min(max(v, 0.0), 1.0) if math.isfinite(v) else 1.0 for v in file_color),
            metallic=_unit(m["metallic"], 0.0), roughness=_unit(m["roughness"], 1.0),
            emissive=tuple(max(float(v), 0.0) if math.isfinite(v) else 0.0 for v in m["emissive"]))
        mat.opacity_texture = ref(m["opacity_texture"], i, "opacity")
        if mat.opacity_texture is not None or opacity < 1.0:
            mat.alpha_mode = "BLEND"
        mat.double_sided = bool(m["double_sided"])
        materials.append(mat)

    version = int(raw["file_version"])
    if raw["file_format"] == "fbx" and 0 < version < 6000 and raw["images"] > len(textures):
        warnings.append(f"FBX {version} file: its textures are not converted (FBX 5.x files bind "
                        "them to materials in a way this reader does not follow)")

    # A unit or axes the file does not declare: FBX's defaults, stated.
    assumed: dict = {}
    if raw["file_format"] == "fbx" and not raw["unit_declared"]:
        assumed["source_unit_meters"] = raw["unit_meters"]
        warnings.append(f"the file declares no unit: read as {_unit_name(raw['unit_meters'])} (FBX's default)")
    if raw["file_format"] == "fbx" and not raw["axes_declared"]:
        # ufbx converts from the axes it resolved; none at all, and the geometry is taken as it is
        axes = raw["axes"] or dict(_TARGET_AXES[up])
        assumed["source_axes"] = axes
        warnings.append(f"the file declares no axes: read as {axes['up']} up, {axes['front']} front, "
                        f"{axes['right']} right")
    return ExportScene(source=source, nodes=nodes, meshes=meshes, materials=materials, textures=textures,
                       up_axis=up, meters_per_unit=float(meters_per_unit),
                       source_unit_meters=raw["unit_meters"] if raw["unit_declared"] else None,
                       source_axes=raw["axes"] if raw["axes_declared"] else None,
                       assumed=assumed, warnings=warnings, takes=[_take(t) for t in raw["takes"]],
                       frame_rate=float(raw["frame_rate"]) if raw["frame_rate"] > 0 else 30.0,
                       scene_size=float(raw["scene_size"]),
                       simplified=raw["simplified"])


# The axes of the target space, as ufbx's right-handed Y-up and Z-up name them.
_TARGET_AXES = {"y": (("up", "+Y"), ("front", "+Z"), ("right", "+X")),
                "z": (("up", "+Z"), ("front", "-Y"), ("right", "+X"))}


def _unit_name(meters: float) -> str:
    names = {0.01: "centimetres", 1.0: "metres", 0.001: "millimetres", 0.0254: "inches"}
    return names.get(meters, f"{meters:g} m a unit")


def _mesh(m: dict) -> ExportMesh:
    morphs = m["morphs"]
    targets = [MorphTarget(name=t["name"], channel=t["channel"], target_weight=float(t["target_weight"]),
                           default_weight=float(t["default_weight"])) for t in (morphs["targets"] if morphs else ())]
    normals_of = [bool(t["normals"]) for t in (morphs["targets"] if morphs else ())]
    channels = []
    for c in (morphs["channels"] if morphs else ()):
        order = sorted(range(len(c["targets"])), key=lambda k: c["target_weights"][k])
        channels.append(MorphChannel(name=c["name"], element_id=int(c["element_id"]), weight=float(c["weight"]),
                                     targets=[int(c["targets"][k]) for k in order],
                                     target_weights=[float(c["target_weights"][k]) for k in order]))
    parts = []
    for p in m["parts"]:
        streams = p["streams"]
        sets = [k for k in (0, 1) if f"joints{k}" in streams]
        parts.append(ExportPart(
            material=p["material"], positions=p["positions"], normals=p["normals"], uvs=list(p["uvs"]),
            colors=p["colors"], indices=p["indices"], tangents=p["tangents"],
            joints=[streams[f"joints{k}"] for k in sets], weights=[streams[f"weights{k}"] for k in sets],
            morph_positions=[streams[f"morph_position{k}"] for k in range(len(targets))],
            morph_normals=[streams[f"morph_normal{k}"] if normals_of[k] else None for k in range(len(targets))]))
    skin = None
    if m["skin"] is not None:
        s = m["skin"]
        skin = ExportSkin(joints=[int(j) for j in s["joints"]],
                          inverse_bind_matrices=s["inverse_bind_matrices"].reshape(-1, 4, 4),
                          method=s["method"])
    return ExportMesh(name=m["name"], points=m["points"], face_counts=m["face_counts"],
                      face_indices=m["face_indices"], face_materials=m["face_materials"],
                      normals=m["normals"], uvs=list(m["uvs"]), uv_names=list(m["uv_names"]),
                      colors=m["colors"], parts=parts, dropped_faces=m["dropped_faces"],
                      skin=skin, morph_targets=targets, morph_channels=channels,
                      point_streams=dict(m["point_streams"]))


def _take(t: dict) -> Take:
    nodes = [NodeTrack(node=int(n["node"]), translation=n["translation"], rotation=n["rotation"], scale=n["scale"])
             for n in t["nodes"]]
    channels = [ChannelTrack(element_id=int(c["element_id"]), times=c["weight"][0], weights=c["weight"][1][:, 0])
                for c in t["channels"]]
    check = t["check"]
    world = check["world"].reshape(len(check["times"]), -1, 4, 4)
    return Take(name=t["name"], start=float(t["start"]), end=float(t["end"]), nodes=nodes, channels=channels,
                check_times=check["times"], check_world=world,
                check_channels={int(c["element_id"]): c["weights"] for c in check["channels"]})


def _unit(value: float | None, default: float) -> float:
    if value is None:
        return default
    value = float(value)
    return min(max(value, 0.0), 1.0) if math.isfinite(value) else default


def _camera(c: dict | None) -> ExportCamera | None:
    if c is None:
        return None
    cam = ExportCamera(name=c["name"], projection=c["projection"])
    yfov = math.radians(c["yfov_deg"])
    cam.yfov = yfov if 0.0 < yfov < math.pi else math.radians(40.0)
    cam.aspect = c["aspect"] if c["aspect"] > 0 else None
    cam.near = c["near"] if c["near"] > 0 else 0.01
    cam.far = c["far"] if c["far"] > cam.near else None
    cam.xmag = c["ortho_half_width"] if c["ortho_half_width"] > 0 else 1.0
    cam.ymag = c["ortho_half_height"] if c["ortho_half_height"] > 0 else 1.0
    return cam


def _light(li: dict | None) -> ExportLight | None:
    if li is None:
        return None
    light = ExportLight(name=li["name"], type=li["type"], color=tuple(min(max(v, 0.0), 1e6) for v in li["color"]),
                        intensity=max(li["intensity"], 0.0), decay=li["decay"])
    d = li["direction"]
    n = math.sqrt(sum(v * v for v in d))
    light.direction = tuple(v / n for v in d) if n > 0 else (0.0, -1.0, 0.0)
    # The file's cone angles are whole angles in degrees; glTF's and USD's are half angles.
    outer = min(max(math.radians(li["outer_angle_deg"]) / 2, 1e-4), math.pi / 2)
    inner = min(max(math.radians(li["inner_angle_deg"]) / 2, 0.0), outer * 0.999)
    light.inner_cone, light.outer_cone = inner, outer
    return light
