"""The USD writer: an ExportScene as a .usda, .usdc, .usd or .usdz stage, on the USD library (pxr).

What a stage holds:
- its metadata: defaultPrim, upAxis and metersPerUnit of the space the reader was asked for,
  and the source's own unit and axes in customLayerData;
- one Xform per node, named by a valid identifier unique among its siblings (the
  original name in displayName where they differ), with the node's local transform;
- one Mesh per mesh, n-gons kept, with faceVarying normals, UV sets (`st`, `st1`, …),
  vertex colours (displayColor, displayOpacity) and extent; a mesh used by several
  nodes is written once under the abstract `Prototypes` prim and instanced from each;
- one GeomSubset per material where a mesh has several (family materialBind);
- UsdPreviewSurface materials whose maps are UsdUVTexture nodes reading the primvars
  through UsdPrimvarReader_float2 (and UsdTransform2d for a texture transform).

Textures are written next to the stage as `<stem>_<image name>.png` (or .jpg), or
packaged into the .usdz archive under `textures/`. Every file appears at once or not at
all: each is written under a temporary name and renamed into place once all are written.
"""

from __future__ import annotations

import math
import os
from collections import Counter
from pathlib import Path
from typing import Any

import numpy as np

from ..batch.outputs import OutputSet
from .gltf import srgb_to_linear
from ..export.scene import ExportMaterial, ExportMesh, ExportNode, ExportScene, TextureRef

USD_SUFFIXES = (".usda", ".usdc", ".usd", ".usdz")
USD_EXTRA_HINT = "pip install 'brennolex[usd]'"

_PROTOTYPES = "Prototypes"
_MATERIALS = "Materials"
_IMAGE_SUFFIXES = {"image/png": ".png", "image/jpeg": ".jpg"}


class UsdUnavailableError(ImportError):
    """The USD library (module pxr) is not installed."""


def require_pxr() -> None:
    """Raise UsdUnavailableError, naming the extra to install, when pxr cannot be imported."""
    try:
        import pxr.Usd  # noqa: F401
    except ImportError as exc:
        raise UsdUnavailableError(
            f"writing USD needs the USD library (module pxr): {USD_EXTRA_HINT}") from exc


def write_usd(scene: ExportScene, dst: str | os.PathLike, *, take: str | None = None) -> tuple[dict[str, int], list[str]]:
    """Write ``scene`` to ``dst``, whose suffix picks the format (.usda text, .usdc and .usd
    binary, .usdz package), and return the counts of what was written and the warnings.
    Raises on failure, having left no file behind."""
    require_pxr()
    dst = Path(os.path.abspath(dst))
    suffix = dst.suffix.lower()
    if suffix not in USD_SUFFIXES:
        raise ValueError(f"{dst}: not a USD file name (want one of {', '.join(USD_SUFFIXES)})")
    package = suffix == ".usdz"
    # A loose stage's textures go beside it, named after it so that stages sharing a
    # folder keep theirs apart; a package holds them in its own folder.
    texture_prefix = "textures/" if package else f"{dst.stem}_"
    from pxr import Tf

    try:
        builder = _StageBuilder(scene, texture_prefix, _safe_identifier(dst.stem, "asset"), take)
        builder.build()
        if package:
            _save_package(builder, dst)
        else:
            _save_layer_and_textures(builder, dst)
    except Tf.ErrorException as exc:
        raise RuntimeError(f"the USD library failed: {_usd_message(exc)}") from None
    return builder.counts, builder.warnings


def _usd_message(exc: Exception) -> str:
    """The USD library's own words for its first error, on one line."""
    first = exc.args[0] if exc.args else exc
    return " ".join(str(getattr(first, "commentary", None) or first).split())


# ---------------------------------------------------------------------------------------------
# names

def _safe_identifier(name: str, fallback: str) -> str:
    """A valid prim name (ASCII letters, digits, underscores; not starting with a digit)."""
    from pxr import Tf

    text = name.strip()
    return Tf.MakeValidIdentifier(text) if text else fallback


class _Names:
    """Unique prim names among the children of each parent path."""

    def __init__(self) -> None:
        self._taken: dict[str, set[str]] = {}

    def take(self, parent: str, name: str, fallback: str) -> str:
        taken = self._taken.setdefault(parent, set())
        base = _safe_identifier(name, fallback)
        unique, n = base, 1
        while unique in taken:
            unique = f"{base}_{n}"
            n += 1
        taken.add(unique)
        return unique


def _file_name(name: str) -> str:
    """A file name made of portable characters only."""
    keep = "".join(c if (c.isascii() and (c.isalnum() or c in "-_.")) else "_" for c in name)
    return keep.strip(".") or "texture"


# ---------------------------------------------------------------------------------------------
# per-corner data

_KEY_TYPES = {4: np.uint32, 8: np.uint64}


def _row_keys(values: np.ndarray) -> np.ndarray:
    """One key per row, equal exactly where the rows' bits are: an unsigned integer for
    rows of 4 or 8 bytes, the raw bytes otherwise."""
    width = values.dtype.itemsize * (values.shape[1] if values.ndim > 1 else 1)
    return values.view(_KEY_TYPES.get(width, np.dtype((np.void, width)))).reshape(len(values))


def _point_corners(face_indices: np.ndarray, point_count: int) -> tuple[np.ndarray, np.ndarray]:
    """One corner on each point (0 for a point no face uses), and that corner for each corner."""
    some_corner = np.zeros(point_count, np.int32)
    some_corner[face_indices] = np.arange(len(face_indices), dtype=np.int32)
    return some_corner, some_corner[face_indices]


def _corner_values(values: np.ndarray, face_indices: np.ndarray,
                   point_corners: tuple[np.ndarray, np.ndarray]):
    """Per-corner values as (values, indices or None), indexed where that saves space.

    Values that depend only on the point they sit on (a smooth mesh's normals, an unbroken
    UV layout) are stored once per point and indexed by the faces' own vertex indices;
    otherwise the distinct values are indexed when there are few enough of them. Values
    are compared bit for bit, so what is stored is exactly what was given."""
    corners = len(values)
    if corners == 0:
        return values, None
    keys = _row_keys(values)
    on_point, on_same_point = point_corners
    if len(on_point) < corners and np.array_equal(keys[on_same_point], keys):
        return values[on_point], face_indices
    width = keys.dtype.itemsize
    distinct, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    if len(distinct) * width + corners * 4 < corners * width:
        return values[first], inverse.astype(np.int32).reshape(corners)
    return values, None


def _texture_transform_in_usd_terms(ref: TextureRef):
    """A texture transform given in KHR_texture_transform terms (V pointing down) as
    UsdTransform2d's translation, rotation in degrees and scale (V pointing up).

    glTF maps uv' = t + R(a) S uv in its flipped space; with the flip F(u, v) = (u, 1 - v)
    applied on both sides that is uv' = t' + R(-a) S uv with
    t' = (t.x - s.y sin a, 1 - t.y - s.y cos a)."""
    tx, ty = ref.offset or (0.0, 0.0)
    sx, sy = ref.scale or (1.0, 1.0)
    angle = ref.rotation or 0.0
    translation = (tx - sy * math.sin(angle), 1.0 - ty - sy * math.cos(angle))
    return translation, -math.degrees(angle), (sx, sy)


# ---------------------------------------------------------------------------------------------
# the stage

class _StageBuilder:
    def __init__(self, scene: ExportScene, texture_prefix: str, root_name: str, take: str | None = None) -> None:
        from pxr import Usd

        self.scene = scene
        self.take = take
        self.texture_prefix = texture_prefix
        self.stage = Usd.Stage.CreateInMemory()
        self.root_path = "/" + root_name
        self.names = _Names()
        self.warnings: list[str] = []
        # triangles: what the faces (n-gons kept) amount to, as the glTF writer counts them
        self.counts = {"nodes": 0, "meshes": 0, "faces": 0, "triangles": 0, "subsets": 0,
                       "materials": 0, "textures": 0}
        self.material_paths: dict[int, Any] = {}
        self.texture_files: dict[int, str | None] = {}   # texture index -> file name, prefix included
        self._texture_names: set[str] = set()

    # -- whole stage
    def build(self) -> None:
        from pxr import Kind, Sdf, Usd, UsdGeom

        from .. import __version__

        stage, scene = self.stage, self.scene
        root = UsdGeom.Xform.Define(stage, self.root_path)
        stage.SetDefaultPrim(root.GetPrim())
        Usd.ModelAPI(root.GetPrim()).SetKind(Kind.Tokens.component)
        up = scene.up_axis.lower()
        if up not in ("y", "z"):
            raise ValueError(f"up axis must be 'y' or 'z', not {scene.up_axis!r}")
        UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.y if up == "y" else UsdGeom.Tokens.z)
        UsdGeom.SetStageMetersPerUnit(stage, float(scene.meters_per_unit))
        layer_data: dict[str, Any] = {"generator": f"brennolex {__version__}",
                                      "source": os.path.basename(scene.source)}
        if scene.source_unit_meters is not None:
            layer_data["sourceUnitMeters"] = float(scene.source_unit_meters)
        if scene.source_axes:
            layer_data["sourceAxes"] = {str(k): str(v) for k, v in scene.source_axes.items()}
        # What the file does not declare, taken as FBX's default.
        assumed = {}
        if "source_unit_meters" in scene.assumed:
            assumed["sourceUnitMeters"] = float(scene.assumed["source_unit_meters"])
        if "source_axes" in scene.assumed:
            assumed["sourceAxes"] = {str(k): str(v) for k, v in scene.assumed["source_axes"].items()}
        if assumed:
            layer_data["assumed"] = assumed
        stage.GetRootLayer().customLayerData = {"brennolex": layer_data}

        for reserved in (_MATERIALS, _PROTOTYPES):
            self.names.take(self.root_path, reserved, reserved)

        users = Counter(node.mesh for node in scene.nodes if node.mesh >= 0)
        shared = {mesh for mesh, count in users.items() if count > 1 and mesh < len(scene.meshes)}
        if scene.materials:
            UsdGeom.Scope.Define(stage, f"{self.root_path}/{_MATERIALS}")
            for index, material in enumerate(scene.materials):
                self.material_paths[index] = self._material(material)
        prototype_paths: dict[int, Sdf.Path] = {}
        if shared:
            stage.CreateClassPrim(f"{self.root_path}/{_PROTOTYPES}")
            for index in sorted(shared):
                mesh = scene.meshes[index]
                name = self.names.take(f"{self.root_path}/{_PROTOTYPES}", mesh.name, "mesh")
                path = Sdf.Path(f"{self.root_path}/{_PROTOTYPES}/{name}")
                UsdGeom.Xform.Define(stage, path)
                self._mesh(path.AppendChild(name), mesh)
                prototype_paths[index] = path

        node_paths: list[Sdf.Path | None] = []
        mesh_paths: dict[int, Sdf.Path] = {}
        for index, node in enumerate(scene.nodes):
            if node.parent >= index:
                raise ValueError(f"node {index} ({node.name!r}) comes before its parent")
            parent = node_paths[node.parent] if node.parent >= 0 else Sdf.Path(self.root_path)
            name = self.names.take(str(parent), node.name, "node")
            path = parent.AppendChild(name)
            xform = UsdGeom.Xform.Define(stage, path)
            self._display_name(xform.GetPrim(), node.name)
            self._transform(xform, node)
            node_paths.append(path)
            self.counts["nodes"] += 1
            for kind in ("camera", "light"):
                item = getattr(node, kind)
                if item is not None:
                    from .usd_lens import add_camera, add_light

                    child_path = path.AppendChild(self.names.take(str(path), f"{node.name}_{kind}", kind))
                    (add_camera if kind == "camera" else add_light)(stage, child_path, item)
                    self.counts[f"{kind}s"] = self.counts.get(f"{kind}s", 0) + 1
            if node.lines is not None and len(node.lines[1]) >= 2:
                from .usd_lens import add_lines

                add_lines(stage, path.AppendChild(self.names.take(str(path), f"{node.name}_curve", "curve")), *node.lines)
                self.counts["curves"] = self.counts.get("curves", 0) + 1
            if node.mesh < 0:
                continue
            if node.mesh >= len(scene.meshes):
                raise ValueError(f"node {node.name!r} names mesh {node.mesh} of {len(scene.meshes)}")
            mesh = scene.meshes[node.mesh]
            child = self.names.take(str(path), mesh.name, "mesh")
            if node.mesh in prototype_paths:
                instance = UsdGeom.Xform.Define(stage, path.AppendChild(child))
                instance.GetPrim().GetReferences().AddInternalReference(prototype_paths[node.mesh])
                instance.GetPrim().SetInstanceable(True)
            else:
                self._mesh(path.AppendChild(child), mesh)
                mesh_paths[index] = path.AppendChild(child)
        if scene.takes or any(m.skin is not None or m.morph_targets for m in scene.meshes):
            from .usd_skel import add_rig

            add_rig(self, node_paths, mesh_paths, self.take)

    @staticmethod
    def _display_name(prim, name: str) -> None:
        if name and name != prim.GetName():
            prim.SetDisplayName(name)

    @staticmethod
    def _transform(xform, node: ExportNode) -> None:
        from pxr import Gf, UsdGeom

        t, r, s = node.translation, node.rotation, node.scale
        if any(v != 0.0 for v in t):
            xform.AddTranslateOp(UsdGeom.XformOp.PrecisionDouble).Set(Gf.Vec3d(*map(float, t)))
        if tuple(r) != (0.0, 0.0, 0.0, 1.0):
            x, y, z, w = map(float, r)
            xform.AddOrientOp(UsdGeom.XformOp.PrecisionDouble).Set(Gf.Quatd(w, x, y, z))
        if any(v != 1.0 for v in s):
            xform.AddScaleOp(UsdGeom.XformOp.PrecisionDouble).Set(Gf.Vec3d(*map(float, s)))

    # -- meshes
    def _mesh(self, path, mesh: ExportMesh) -> None:
        from pxr import Gf, Sdf, UsdGeom, UsdShade, Vt

        stage = self.stage
        usd_mesh = UsdGeom.Mesh.Define(stage, path)
        prim = usd_mesh.GetPrim()
        self._display_name(prim, mesh.name)
        points = np.ascontiguousarray(mesh.points, np.float32).reshape(-1, 3)
        counts = np.ascontiguousarray(mesh.face_counts, np.int32)
        indices = np.ascontiguousarray(mesh.face_indices, np.int32)
        corners = len(indices)
        if int(counts.sum(dtype=np.int64)) != corners:
            raise ValueError(f"mesh {mesh.name!r}: face counts do not add up to its corners")
        if corners and (int(indices.min()) < 0 or int(indices.max()) >= len(points)):
            raise ValueError(f"mesh {mesh.name!r}: a face names a point it does not have")
        usd_mesh.CreateSubdivisionSchemeAttr(UsdGeom.Tokens.none)
        usd_mesh.CreateOrientationAttr(UsdGeom.Tokens.rightHanded)
        usd_mesh.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(points))
        usd_mesh.CreateFaceVertexCountsAttr(Vt.IntArray.FromNumpy(counts))
        vt_indices = Vt.IntArray.FromNumpy(indices)
        usd_mesh.CreateFaceVertexIndicesAttr(vt_indices)
        # The extent of the finite points: a point that is not finite is on no face (the
        # reader drops such faces), and it must not make the whole extent NaN.
        finite = points if np.isfinite(points).all() else points[np.isfinite(points).all(axis=1)]
        if len(finite):
            usd_mesh.CreateExtentAttr(Vt.Vec3fArray([Gf.Vec3f(*map(float, finite.min(axis=0))),
                                                     Gf.Vec3f(*map(float, finite.max(axis=0)))]))
        else:
            usd_mesh.CreateExtentAttr(Vt.Vec3fArray([Gf.Vec3f(0.0), Gf.Vec3f(0.0)]))

        primvars = UsdGeom.PrimvarsAPI(prim)
        point_corners = _point_corners(indices, len(points))

        def corner_primvar(name, type_name, values, vt_type):
            values = np.ascontiguousarray(values)
            if len(values) != corners:
                raise ValueError(f"mesh {mesh.name!r}: {name} has {len(values)} values "
                                 f"for {corners} corners")
            stored, index = _corner_values(values, indices, point_corners)
            primvar = primvars.CreatePrimvar(name, type_name, UsdGeom.Tokens.faceVarying)
            primvar.Set(vt_type.FromNumpy(np.ascontiguousarray(stored)))
            if index is not None:
                primvar.SetIndices(vt_indices if index is indices else Vt.IntArray.FromNumpy(index))

        if mesh.normals is not None and len(mesh.normals):
            corner_primvar("normals", Sdf.ValueTypeNames.Normal3fArray,
                           np.asarray(mesh.normals, np.float32).reshape(-1, 3), Vt.Vec3fArray)
        for n, uv in enumerate(mesh.uvs):
            corner_primvar(_uv_primvar(n), Sdf.ValueTypeNames.TexCoord2fArray,
                           np.asarray(uv, np.float32).reshape(-1, 2), Vt.Vec2fArray)
        if mesh.colors is not None:
            colors = np.asarray(mesh.colors, np.float32).reshape(-1, 4)
            corner_primvar("displayColor", Sdf.ValueTypeNames.Color3fArray,
                           srgb_to_linear(colors[:, :3]), Vt.Vec3fArray)
            corner_primvar("displayOpacity", Sdf.ValueTypeNames.FloatArray,
                           np.ascontiguousarray(colors[:, 3]), Vt.FloatArray)

        face_materials = np.asarray(mesh.face_materials)
        if len(face_materials) != len(counts):
            raise ValueError(f"mesh {mesh.name!r}: {len(face_materials)} face materials "
                             f"for {len(counts)} faces")
        lowest = int(face_materials.min()) if len(face_materials) else -1
        highest = int(face_materials.max()) if len(face_materials) else -1
        if lowest < -1 or highest >= len(self.scene.materials):
            raise ValueError(f"mesh {mesh.name!r}: a face names a material the scene lacks")
        used = [lowest] if lowest == highest else np.unique(face_materials).tolist()
        if any(self.scene.materials[m].double_sided for m in used if m >= 0):
            usd_mesh.CreateDoubleSidedAttr(True)
        if len(used) == 1 and used[0] >= 0:
            binding = UsdShade.MaterialBindingAPI.Apply(prim)
            binding.Bind(UsdShade.Material(stage.GetPrimAtPath(self.material_paths[int(used[0])])))
        elif len(used) > 1:
            binding = UsdShade.MaterialBindingAPI.Apply(prim)
            subset_names = _Names()
            for m in used:
                if m < 0:
                    continue
                faces = np.flatnonzero(face_materials == m).astype(np.int32)
                material_path = self.material_paths[int(m)]
                name = subset_names.take("", material_path.name, "material")
                subset = binding.CreateMaterialBindSubset(name, Vt.IntArray.FromNumpy(faces),
                                                          UsdGeom.Tokens.face)
                UsdShade.MaterialBindingAPI.Apply(subset.GetPrim()).Bind(
                    UsdShade.Material(stage.GetPrimAtPath(material_path)))
                self.counts["subsets"] += 1
            binding.SetMaterialBindSubsetsFamilyType(
                UsdGeom.Tokens.nonOverlapping if used[0] < 0 else UsdGeom.Tokens.partition)
        self.counts["meshes"] += 1
        self.counts["faces"] += len(counts)
        self.counts["triangles"] += corners - 2 * len(counts)

    # -- materials
    def _material(self, material: ExportMaterial):
        from pxr import Gf, Sdf, UsdShade

        stage = self.stage
        scope = f"{self.root_path}/{_MATERIALS}"
        name = self.names.take(scope, material.name, "material")
        path = Sdf.Path(f"{scope}/{name}")
        usd_material = UsdShade.Material.Define(stage, path)
        self._display_name(usd_material.GetPrim(), material.name)
        surface = UsdShade.Shader.Define(stage, path.AppendChild("PreviewSurface"))
        surface.CreateIdAttr("UsdPreviewSurface")
        usd_material.CreateSurfaceOutput().ConnectToSource(surface.ConnectableAPI(), "surface")
        network = _Network(self, path, material)
        f = Sdf.ValueTypeNames

        base = tuple(float(v) for v in material.base_color)
        color_input = surface.CreateInput("diffuseColor", f.Color3f)
        color_input.Set(Gf.Vec3f(*base[:3]))
        network.connect(color_input, material.base_color_texture, "rgb", "sRGB",
                        scale=(base[0], base[1], base[2], 1.0))

        metallic_input = surface.CreateInput("metallic", f.Float)
        metallic_input.Set(float(material.metallic))
        roughness_input = surface.CreateInput("roughness", f.Float)
        roughness_input.Set(float(material.roughness))
        # A metallic or roughness map is one grey channel, as the glTF writer reads it too.
        network.connect(metallic_input, material.metallic_texture, "r", "raw",
                        scale=(float(material.metallic),) * 3 + (1.0,))
        network.connect(roughness_input, material.roughness_texture, "r", "raw",
                        scale=(float(material.roughness),) * 3 + (1.0,))

        if material.normal_texture is not None:
            normal_input = surface.CreateInput("normal", f.Normal3f)
            if network.connect(normal_input, material.normal_texture, "rgb", "raw",
                               scale=(2.0, 2.0, 2.0, 1.0), bias=(-1.0, -1.0, -1.0, 0.0)) \
                    and material.normal_scale != 1.0:
                self.warnings.append(f"material {material.name!r}: normal map strength "
                                     f"{material.normal_scale:g} not kept (UsdPreviewSurface has none)")

        strength = float(material.emissive_strength)
        emissive = tuple(float(v) * strength for v in material.emissive)
        if any(emissive) or material.emissive_texture is not None:
            emissive_input = surface.CreateInput("emissiveColor", f.Color3f)
            emissive_input.Set(Gf.Vec3f(*emissive))
            network.connect(emissive_input, material.emissive_texture, "rgb", "sRGB",
                            scale=emissive + (1.0,))

        if material.alpha_mode != "OPAQUE":
            # The base colour's alpha holds the opacity factor (as glTF's does).
            opacity_input = surface.CreateInput("opacity", f.Float)
            opacity_input.Set(base[3])
            texture = material.opacity_texture
            from_base = (texture is not None and material.base_color_texture is not None
                         and texture.texture == material.base_color_texture.texture)
            network.connect(opacity_input, texture, "a" if from_base else "r", "raw",
                            scale=(base[3],) * 4)
            if material.alpha_mode == "MASK":
                surface.CreateInput("opacityThreshold", f.Float).Set(float(material.alpha_cutoff))
        self.counts["materials"] += 1
        return path

    def texture_file(self, index: int) -> str | None:
        """The file name a texture is written under, or None when it has no usable image."""
        if index in self.texture_files:
            return self.texture_files[index]
        if not 0 <= index < len(self.scene.textures):
            raise ValueError(f"a material names texture {index} of {len(self.scene.textures)}")
        texture = self.scene.textures[index]
        suffix = _IMAGE_SUFFIXES.get(texture.mime_type or "")
        if texture.data is None:
            return None
        if suffix is None:
            self.warnings.append(f"texture {texture.filename or texture.name!r}: "
                                 f"{texture.mime_type or 'unknown'} image left out (not PNG or JPEG)")
            self.texture_files[index] = None
            return None
        stem = Path(_file_name(os.path.basename(texture.filename.replace("\\", "/"))
                               or texture.name)).stem or "texture"
        name, n = f"{self.texture_prefix}{stem}{suffix}", 1
        while name.lower() in self._texture_names:
            name = f"{self.texture_prefix}{stem}_{n}{suffix}"
            n += 1
        self._texture_names.add(name.lower())
        self.texture_files[index] = name
        self.counts["textures"] += 1
        return name


def _uv_primvar(n: int) -> str:
    return "st" if n == 0 else f"st{n}"


class _Network:
    """The texture nodes of one material: UV readers shared per UV set, one texture per map."""

    def __init__(self, builder: _StageBuilder, path, material: ExportMaterial) -> None:
        self.builder = builder
        self.path = path
        self.material = material
        self.readers: dict[int, Any] = {}
        self.count = 0

    def _reader(self, uv_set: int):
        from pxr import Sdf, UsdShade

        if uv_set not in self.readers:
            shader = UsdShade.Shader.Define(self.builder.stage,
                                            self.path.AppendChild(f"{_uv_primvar(uv_set)}Reader"))
            shader.CreateIdAttr("UsdPrimvarReader_float2")
            shader.CreateInput("varname", Sdf.ValueTypeNames.String).Set(_uv_primvar(uv_set))
            self.readers[uv_set] = shader.CreateOutput("result", Sdf.ValueTypeNames.Float2)
        return self.readers[uv_set]

    def connect(self, target, ref: TextureRef | None, channel: str, color_space: str, *,
                scale=(1.0, 1.0, 1.0, 1.0), bias=None) -> bool:
        """Feed `target` from the texture `ref` names; False when there is no image to read."""
        from pxr import Gf, Sdf, UsdShade

        if ref is None:
            return False
        file_name = self.builder.texture_file(ref.texture)
        if file_name is None:
            return False
        f = Sdf.ValueTypeNames
        stage = self.builder.stage
        name = target.GetBaseName()
        texture = UsdShade.Shader.Define(stage, self.path.AppendChild(f"{name}Texture"))
        texture.CreateIdAttr("UsdUVTexture")
        texture.CreateInput("file", f.Asset).Set(
            Sdf.AssetPath(f"./{file_name}"))
        texture.CreateInput("sourceColorSpace", f.Token).Set(color_space)
        texture.CreateInput("wrapS", f.Token).Set("repeat")
        texture.CreateInput("wrapT", f.Token).Set("repeat")
        if tuple(scale) != (1.0, 1.0, 1.0, 1.0):
            texture.CreateInput("scale", f.Float4).Set(Gf.Vec4f(*scale))
        if bias is not None:
            texture.CreateInput("bias", f.Float4).Set(Gf.Vec4f(*bias))
        coords = self._reader(ref.uv_set)
        if ref.offset is not None or ref.rotation is not None or ref.scale is not None:
            translation, rotation, uv_scale = _texture_transform_in_usd_terms(ref)
            transform = UsdShade.Shader.Define(stage, self.path.AppendChild(f"{name}Transform"))
            transform.CreateIdAttr("UsdTransform2d")
            transform.CreateInput("in", f.Float2).ConnectToSource(coords)
            transform.CreateInput("translation", f.Float2).Set(Gf.Vec2f(*translation))
            transform.CreateInput("rotation", f.Float).Set(float(rotation))
            transform.CreateInput("scale", f.Float2).Set(Gf.Vec2f(*uv_scale))
            coords = transform.CreateOutput("result", f.Float2)
        texture.CreateInput("st", f.Float2).ConnectToSource(coords)
        out_type = f.Float3 if channel == "rgb" else f.Float
        target.ConnectToSource(texture.CreateOutput(channel, out_type))
        return True


# ---------------------------------------------------------------------------------------------
# files

def _export(layer, path: str) -> None:
    from pxr import Tf

    try:
        ok = layer.Export(path)
    except Tf.ErrorException as exc:
        raise OSError(f"the USD library could not write it: {_usd_message(exc)}") from None
    if not ok:
        raise OSError("the USD library could not write it")


def _save_layer_and_textures(builder: _StageBuilder, dst: Path) -> list[str]:
    """The stage, and its textures beside it, all renamed into place once all are written."""
    written = []
    with OutputSet(dst) as files:
        for index, name in builder.texture_files.items():
            if name is not None:
                path = dst.parent / name
                with files.open(str(path)) as fh:
                    fh.write(builder.scene.textures[index].data)
                written.append(str(path))
        _export(builder.stage.GetRootLayer(), files.reserve(str(dst), f".tmp{dst.suffix.lower()}"))
    return [str(dst), *written]


def _save_package(builder: _StageBuilder, dst: Path) -> list[str]:
    """A .usdz archive: the stage as usdc first, then the textures (stored, 64-byte aligned,
    as the package rules want: the USD library's zip writer does that)."""
    from pxr import Sdf

    layer_name = f"{_safe_identifier(dst.stem, 'asset')}.usdc"
    with OutputSet(dst) as files:
        work = files.staging()   # beside the output: no other file system, nothing left in the system's folder
        layer_path = os.path.join(work, layer_name)
        _export(builder.stage.GetRootLayer(), layer_path)
        writer = Sdf.ZipFileWriter.CreateNew(files.reserve(str(dst), ".tmp.usdz"))
        try:
            writer.AddFile(layer_path, layer_name)
            for index, name in builder.texture_files.items():
                if name is None:
                    continue
                image = os.path.join(work, name.replace("/", "_"))
                with open(image, "wb") as fh:
                    fh.write(builder.scene.textures[index].data)
                writer.AddFile(image, name)
        except BaseException:
            writer.Discard()
            raise
        if not writer.Save():
            raise OSError(f"{dst}: the USD library could not write the package")
    return [str(dst)]
