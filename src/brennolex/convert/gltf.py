"""The glTF 2.0 writer: an ExportScene as ``.glb`` (one file) or ``.gltf``
(JSON, one ``.bin`` and the image files beside it).

The JSON is written directly with the standard library: the document is a few
dicts and lists, and the binary data goes out as the numpy arrays' own
buffers, without a copy into a glTF object model.

Every accessor gets its own buffer view, 4-byte aligned. Indices are uint16
where the part has at most 65,535 vertices (the largest value of a type is
reserved), otherwise uint32.

Compressed output (``compress``) quantises the attributes (KHR_mesh_quantization)
and stores every vertex and index view through meshoptimizer's codecs
(EXT_meshopt_compression, both required):
- positions: unsigned integers of ``quantize_position`` bits on a grid of one
  uniform step per mesh, s = (largest extent of the mesh) / (2^bits - 1); the
  node that places the mesh gets a child node with translation = the mesh's
  minimum corner and scale s, so world positions come back within s/2 per axis
  (times the node's own scale);
- normals and tangents: the octahedral filter, 8-bit (16-bit above 8 bits)
  normalised components, a tangent's w kept at +-1;
- UVs that a material's textures read, where all of that material's UVs lie
  in [0, 1]: integers of ``quantize_uv`` bits, u * (2^bits - 1) rounded, in
  normalised 16-bit values, and the material's texture references scaled back
  by 65535 / (2^bits - 1) (KHR_texture_transform), so texture lookups come
  within half a step, 1 / (2 (2^bits - 1)); any other UVs: floats through the
  exponential filter with a ``quantize_uv``-bit mantissa;
- colours: normalised 8-bit values.
"""

from __future__ import annotations

import io
import json
import os
import struct
from collections.abc import Callable
from typing import Any, BinaryIO

import numpy as np

from ..batch.outputs import OutputSet
from .gltf_lens import add_cameras_and_lights, add_lines
from .gltf_rig import finish_rig, mesh_extras, primitive_rig
from ..export.scene import ExportMaterial, ExportScene, TextureRef

__all__ = ["write_gltf", "GltfCounts"]

_ARRAY_BUFFER = 34962
_ELEMENT_ARRAY_BUFFER = 34963
_BYTE = 5120
_UNSIGNED_BYTE = 5121
_SHORT = 5122
_FLOAT = 5126
_UNSIGNED_SHORT = 5123
_UNSIGNED_INT = 5125
_MESHOPT = "EXT_meshopt_compression"
_QUANTIZATION = "KHR_mesh_quantization"
_REPEAT = 10497
_LINEAR = 9729
_LINEAR_MIPMAP_LINEAR = 9987


class GltfCounts(dict):
    """The counts of what was written (nodes, meshes, primitives, triangles, materials, textures)."""


def srgb_to_linear(c: np.ndarray) -> np.ndarray:
    """sRGB-encoded colour channels (0..1) as linear values, float32."""
    c = np.clip(c.astype(np.float64), 0.0, 1.0)
    out = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    return out.astype(np.float32)


class _Buffer:
    """The one binary buffer: pieces appended in order, each 4-byte aligned."""

    def __init__(self) -> None:
        self.pieces: list[Any] = []
        self.length = 0
        self.views: list[dict] = []
        self.fallback_length = 0   # the uncompressed size of the compressed views (buffer 1, no data)

    def add(self, data: Any, target: int | None = None) -> int:
        view = memoryview(data).cast("B")
        pad = (-self.length) % 4
        if pad:
            self.pieces.append(b"\0" * pad)
            self.length += pad
        entry = {"buffer": 0, "byteOffset": self.length, "byteLength": view.nbytes}
        if target is not None:
            entry["target"] = target
        self.pieces.append(view)
        self.length += view.nbytes
        self.views.append(entry)
        return len(self.views) - 1

    def add_compressed(self, raw: np.ndarray, mode: str, target: int, filter: str | None = None) -> int:
        """A view of ``raw`` ((count, stride) bytes, or a flat index array),
        stored through meshoptimizer's codec in buffer 0; its uncompressed
        place is in the fallback buffer 1, which holds no data."""
        import _brennolex_kernels as kernels

        if mode == "TRIANGLES":
            count, stride = raw.size, raw.itemsize
            encoded = kernels.meshopt_encode_triangles(raw.astype(np.uint32, copy=False).ravel(),
                                                       int(raw.max()) + 1 if raw.size else 0)
        else:
            count = raw.shape[0]
            as_bytes = np.ascontiguousarray(raw).view(np.uint8).reshape(count, -1)
            stride = as_bytes.shape[1]
            encoded = kernels.meshopt_encode_vertices(as_bytes)
        pad = (-self.length) % 4
        if pad:
            self.pieces.append(b"\0" * pad)
            self.length += pad
        ext: dict[str, Any] = {"buffer": 0, "byteOffset": self.length, "byteLength": len(encoded),
                               "byteStride": stride, "count": count, "mode": mode}
        if filter is not None:
            ext["filter"] = filter
        self.pieces.append(encoded)
        self.length += len(encoded)
        self.fallback_length += (-self.fallback_length) % 4
        entry: dict[str, Any] = {"buffer": 1, "byteOffset": self.fallback_length, "byteLength": count * stride,
                                 "target": target, "extensions": {_MESHOPT: ext}}
        if mode != "TRIANGLES":
            entry["byteStride"] = stride
        self.fallback_length += count * stride
        self.views.append(entry)
        return len(self.views) - 1

    def padded_length(self) -> int:
        return self.length + (-self.length) % 4

    def write_to(self, fh: BinaryIO) -> None:
        for piece in self.pieces:
            fh.write(piece)
        fh.write(b"\0" * ((-self.length) % 4))


class _Document:
    def __init__(self, scene: ExportScene, warnings: list[str]) -> None:
        self.scene = scene
        self.warnings = warnings
        self.buffer = _Buffer()
        self.accessors: list[dict] = []
        self.images: list[dict] = []
        self.image_data: list[tuple[bytes, str]] = []
        self.textures: list[dict] = []
        self.extensions_used: set[str] = set()
        self._texture_of_image: dict[int, int] = {}
        self._image_of_texture: dict[int, int | None] = {}
        self._packed: dict[tuple, int | None] = {}
        self.extensions_required: set[str] = set()

    # -- accessors
    def quantized(self, stored: np.ndarray, kind: str, component: int, *, normalized: bool = False,
                  filter: str | None = None, bounds: tuple[list, list] | None = None,
                  target: int = _ARRAY_BUFFER) -> int:
        """An accessor over a compressed view of ``stored`` (count rows; a row may
        carry padding beyond ``kind``'s components, as the stride needs)."""
        mode = "TRIANGLES" if target == _ELEMENT_ARRAY_BUFFER else "ATTRIBUTES"
        view = self.buffer.add_compressed(stored, mode, target, filter)
        entry: dict[str, Any] = {"bufferView": view, "componentType": component,
                                 "count": int(stored.shape[0]), "type": kind}
        if normalized:
            entry["normalized"] = True
        if bounds is not None:
            entry["min"], entry["max"] = bounds
        self.accessors.append(entry)
        self.extensions_used.update((_MESHOPT, _QUANTIZATION))
        self.extensions_required.update((_MESHOPT, _QUANTIZATION))
        return len(self.accessors) - 1

    def accessor(self, array: np.ndarray, kind: str, component: int, target: int | None,
                 with_bounds: bool = False) -> int:
        array = np.ascontiguousarray(array)
        view = self.buffer.add(array, target)
        entry: dict[str, Any] = {"bufferView": view, "componentType": component,
                                 "count": int(array.shape[0]), "type": kind}
        if with_bounds and array.shape[0]:
            entry["min"] = [float(v) for v in array.min(axis=0)]
            entry["max"] = [float(v) for v in array.max(axis=0)]
        self.accessors.append(entry)
        return len(self.accessors) - 1

    # -- images and textures
    def image_for(self, texture: int) -> int | None:
        if texture not in self._image_of_texture:
            tex = self.scene.textures[texture] if 0 <= texture < len(self.scene.textures) else None
            if tex is None or tex.data is None:
                self._image_of_texture[texture] = None
            else:
                self._image_of_texture[texture] = self.add_image(tex.data, tex.mime_type or "image/png", tex.name)
        return self._image_of_texture[texture]

    def add_image(self, data: bytes, mime: str, name: str) -> int:
        self.image_data.append((data, mime))
        self.images.append({"name": name} if name else {})
        return len(self.images) - 1

    def texture_info(self, ref: TextureRef, image: int | None) -> dict | None:
        if image is None:
            return None
        if image not in self._texture_of_image:
            self.textures.append({"sampler": 0, "source": image})
            self._texture_of_image[image] = len(self.textures) - 1
        info: dict[str, Any] = {"index": self._texture_of_image[image]}
        if ref.uv_set:
            info["texCoord"] = int(ref.uv_set)
        transform: dict[str, Any] = {}
        if ref.offset is not None and any(v != 0.0 for v in ref.offset):
            transform["offset"] = [float(v) for v in ref.offset]
        if ref.rotation:
            transform["rotation"] = float(ref.rotation)
        if ref.scale is not None and any(v != 1.0 for v in ref.scale):
            transform["scale"] = [float(v) for v in ref.scale]
        if transform:
            info["extensions"] = {"KHR_texture_transform": transform}
            self.extensions_used.add("KHR_texture_transform")
        return info

    def packed_metallic_roughness(self, mat: ExportMaterial) -> int | None:
        """glTF's metallicRoughnessTexture: roughness in green, metallic in blue, one image."""
        m, r = mat.metallic_texture, mat.roughness_texture
        key = (m.texture if m else None, r.texture if r else None)
        if key in self._packed:
            return self._packed[key]
        image = None
        # A map whose image was not found is left out: its channel is 1.0 and
        # the material's factor (the file's own) carries the value.
        sources = {k: self.scene.textures[t.texture].data for k, t in (("m", m), ("r", r))
                   if t is not None and 0 <= t.texture < len(self.scene.textures)
                   and self.scene.textures[t.texture].data is not None}
        if sources:
            try:
                image = self.add_image(_pack_metallic_roughness(sources.get("m"), sources.get("r")),
                                       "image/png", f"{mat.name}_metallicRoughness")
            except ImportError:
                self.warnings.append(f"material '{mat.name}': metallic/roughness textures not packed: Pillow is "
                                     "not installed (pip install 'brennolex[convert]'); the file's metallic and "
                                     "roughness factors are written without them")
            except Exception as exc:
                self.warnings.append(f"material '{mat.name}': metallic/roughness textures not packed: {exc}; "
                                     "the file's metallic and roughness factors are written without them")
        self._packed[key] = image
        return image


def _pack_metallic_roughness(metallic: bytes | None, roughness: bytes | None) -> bytes:
    from PIL import Image

    def grey(data: bytes) -> Image.Image:
        with Image.open(io.BytesIO(data)) as im:
            im.load()
            return im.convert("L") if im.mode not in ("L",) else im.copy()

    m = grey(metallic) if metallic is not None else None
    r = grey(roughness) if roughness is not None else None
    size = (max(i.size[0] for i in (m, r) if i is not None), max(i.size[1] for i in (m, r) if i is not None))
    m = m.resize(size) if m is not None and m.size != size else m
    r = r.resize(size) if r is not None and r.size != size else r
    # A missing map is 1.0 in its channel: the factor carries the value then.
    ones = Image.new("L", size, 255)
    zero = Image.new("L", size, 0)
    packed = Image.merge("RGB", (zero, r if r is not None else ones, m if m is not None else ones))
    out = io.BytesIO()
    packed.save(out, format="PNG")
    return out.getvalue()


def _material(doc: _Document, mat: ExportMaterial) -> dict:
    out: dict[str, Any] = {"name": mat.name} if mat.name else {}
    pbr: dict[str, Any] = {}
    base = [float(v) for v in mat.base_color]
    if base != [1.0, 1.0, 1.0, 1.0]:
        pbr["baseColorFactor"] = base
    if mat.base_color_texture is not None:
        info = doc.texture_info(mat.base_color_texture, doc.image_for(mat.base_color_texture.texture))
        if info:
            pbr["baseColorTexture"] = info
    metallic, roughness = mat.metallic, mat.roughness
    if mat.metallic_texture is not None or mat.roughness_texture is not None:
        ref = mat.roughness_texture or mat.metallic_texture
        info = doc.texture_info(ref, doc.packed_metallic_roughness(mat))
        if info:
            pbr["metallicRoughnessTexture"] = info
        elif mat.without_maps is not None:
            # No map written: a factor that a found map had set to 1 takes the file's value again.
            metallic, roughness = mat.without_maps.metallic, mat.without_maps.roughness
    if metallic != 1.0:
        pbr["metallicFactor"] = float(metallic)
    if roughness != 1.0:
        pbr["roughnessFactor"] = float(roughness)
    out["pbrMetallicRoughness"] = pbr
    if mat.normal_texture is not None:
        info = doc.texture_info(mat.normal_texture, doc.image_for(mat.normal_texture.texture))
        if info:
            if mat.normal_scale != 1.0:
                info["scale"] = float(mat.normal_scale)
            out["normalTexture"] = info
    emissive = [float(v) * float(mat.emissive_strength) for v in mat.emissive]
    strength = max(emissive) if emissive else 0.0
    if strength > 1.0:
        out["emissiveFactor"] = [v / strength for v in emissive]
        out["extensions"] = {"KHR_materials_emissive_strength": {"emissiveStrength": strength}}
        doc.extensions_used.add("KHR_materials_emissive_strength")
    elif strength > 0.0:
        out["emissiveFactor"] = emissive
    if mat.emissive_texture is not None:
        info = doc.texture_info(mat.emissive_texture, doc.image_for(mat.emissive_texture.texture))
        if info:
            out["emissiveTexture"] = info
    if mat.opacity_texture is not None:
        doc.warnings.append(f"material '{mat.name}': opacity texture not converted "
                            "(glTF takes opacity from the base colour's alpha)")
    if mat.alpha_mode in ("BLEND", "MASK"):
        out["alphaMode"] = mat.alpha_mode
        if mat.alpha_mode == "MASK":
            out["alphaCutoff"] = float(mat.alpha_cutoff)
    if mat.double_sided:
        out["doubleSided"] = True
    return out


# A material's texture slots: (what a warning calls it, the ExportMaterial fields).
_SLOTS = (("base colour", ("base_color_texture",)),
          ("metallic/roughness", ("metallic_texture", "roughness_texture")),
          ("normal map", ("normal_texture",)),
          ("emissive", ("emissive_texture",)))


class _Variants:
    """Materials for primitives that lack a UV set one of their material's
    textures reads (a mesh without UVs in a textured file): a copy of the
    material without those textures, each made once and named in a warning.
    A left-out map's factor takes the file's value again (a base colour map
    had made the colour white, a metallic or roughness map its factor 1, an
    emissive map a black emission white)."""

    def __init__(self, doc: _Document, materials: list[dict]) -> None:
        self.doc = doc
        self.materials = materials
        self.made: dict[tuple[int, tuple[str, ...]], int] = {}
        self.adjust: Callable[[int, dict], Any] | None = None   # applied to each copy made

    def for_part(self, material: int, uv_sets: int, mesh_name: str) -> int:
        import dataclasses

        mat = self.doc.scene.materials[material]
        gltf = self.materials[material]
        written = {"base colour": "baseColorTexture" in gltf.get("pbrMetallicRoughness", {}),
                   "metallic/roughness": "metallicRoughnessTexture" in gltf.get("pbrMetallicRoughness", {}),
                   "normal map": "normalTexture" in gltf, "emissive": "emissiveTexture" in gltf}
        dropped = tuple(slot for slot, fields in _SLOTS if written[slot] and any(
            getattr(mat, f) is not None and getattr(mat, f).uv_set >= uv_sets for f in fields))
        if not dropped:
            return material
        key = (material, dropped)
        if key not in self.made:
            changes: dict[str, Any] = {f: None for slot, fields in _SLOTS if slot in dropped for f in fields}
            plain = mat.without_maps
            if plain is not None:
                if "base colour" in dropped:
                    changes["base_color"] = (*plain.base_color, mat.base_color[3])
                if "metallic/roughness" in dropped:
                    changes["metallic"], changes["roughness"] = plain.metallic, plain.roughness
                if "emissive" in dropped:
                    changes["emissive"] = plain.emissive
            variant = dataclasses.replace(mat, **changes)
            entry = _material(self.doc, variant)
            entry["name"] = f"{mat.name} (no {', '.join(dropped)})" if mat.name else f"no {', '.join(dropped)}"
            if self.adjust is not None:
                self.adjust(material, entry)
            self.materials.append(entry)
            self.made[key] = len(self.materials) - 1
            has = "no UVs" if uv_sets == 0 else f"only {uv_sets} UV set(s)"
            self.doc.warnings.append(
                f"mesh '{mesh_name}' has {has}, which the {', '.join(dropped)} texture(s) of material "
                f"'{mat.name}' need: its faces get a copy of the material without them")
        return self.made[key]


def _version() -> str:
    from .. import __version__

    return __version__


def _flipped_uv(uv: np.ndarray) -> np.ndarray:
    """glTF's V runs down: v' = 1 - v."""
    flipped = np.array(uv, dtype=np.float32, copy=True)
    flipped[:, 1] = 1.0 - flipped[:, 1]
    return flipped


def _linear_colors(colors: np.ndarray) -> np.ndarray:
    linear = srgb_to_linear(colors)
    linear[:, 3] = np.clip(colors[:, 3], 0.0, 1.0)
    return linear


def _attributes(doc: _Document, part) -> tuple[dict[str, int], int]:
    count = int(part.positions.shape[0])
    attributes = {
        "POSITION": doc.accessor(part.positions.astype(np.float32, copy=False), "VEC3", _FLOAT,
                                 _ARRAY_BUFFER, with_bounds=True),
        "NORMAL": doc.accessor(part.normals.astype(np.float32, copy=False), "VEC3", _FLOAT, _ARRAY_BUFFER),
    }
    if part.tangents is not None:
        attributes["TANGENT"] = doc.accessor(part.tangents.astype(np.float32, copy=False), "VEC4", _FLOAT,
                                             _ARRAY_BUFFER)
    for k, uv in enumerate(part.uvs):
        attributes[f"TEXCOORD_{k}"] = doc.accessor(_flipped_uv(uv), "VEC2", _FLOAT, _ARRAY_BUFFER)
    if part.colors is not None:
        attributes["COLOR_0"] = doc.accessor(_linear_colors(part.colors), "VEC4", _FLOAT, _ARRAY_BUFFER)
    if count <= 0xFFFF:
        indices = doc.accessor(part.indices.astype(np.uint16), "SCALAR", _UNSIGNED_SHORT, _ELEMENT_ARRAY_BUFFER)
    else:
        indices = doc.accessor(part.indices.astype(np.uint32, copy=False), "SCALAR", _UNSIGNED_INT,
                               _ELEMENT_ARRAY_BUFFER)
    return attributes, indices


def _position_grid(mesh, bits: int) -> tuple[np.ndarray, float] | None:
    """The quantisation grid of a mesh's positions: its minimum corner and one
    uniform step; None for a mesh whose positions stay float: one with a skin
    (glTF ignores the transform of a skinned mesh's node, which undoes the
    grid) or with morph targets (whose deltas are kept in the mesh's space)."""
    if mesh.skin is not None or mesh.morph_targets:
        return None
    parts = [p.positions for p in mesh.parts if p.positions.shape[0] and p.indices.size]
    if not parts:
        return None
    lo = np.min([p.min(axis=0) for p in parts], axis=0).astype(np.float64)
    hi = np.max([p.max(axis=0) for p in parts], axis=0).astype(np.float64)
    extent = float((hi - lo).max())
    step = extent / ((1 << bits) - 1) if extent > 0.0 else 1.0
    return lo, step


def _finite(values: np.ndarray) -> np.ndarray:
    """Values as the quantisers take them: NaN and infinities (as a file may give them) become 0."""
    return values if np.isfinite(values).all() else np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0)


def _unit_rows(values: np.ndarray, w: np.ndarray | None = None) -> np.ndarray:
    """(count, 4) float32 rows for the octahedral filter: xyz and w (0 when none)."""
    rows = np.zeros((values.shape[0], 4), np.float32)
    rows[:, :3] = _finite(values[:, :3])
    if w is not None:
        rows[:, 3] = _finite(w)
    return rows


def _texture_infos(material: dict):
    """Every texture reference of a glTF material (dicts with an "index")."""
    stack = [material]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            if "index" in item and isinstance(item["index"], int):
                yield item
            stack.extend(item.values())


def _integer_uvs(scene: ExportScene, materials: list[dict], bits: int, doc: _Document) -> set[tuple[int, int]]:
    """The (material, UV set) pairs stored as integers: a texture of the material
    reads the set, and every part of the material has it within [0, 1]. Their
    texture references get the scale that undoes the integers' normalisation."""
    inside: dict[tuple[int, int], bool] = {}
    for mesh in scene.meshes:
        for part in mesh.parts:
            for k, uv in enumerate(part.uvs):
                if not 0 <= part.material < len(materials):
                    continue
                ok = uv.size == 0 or (float(uv.min()) >= 0.0 and float(uv.max()) <= 1.0)
                inside[(part.material, k)] = inside.get((part.material, k), True) and ok
    chosen = set()
    for (m, k), ok in inside.items():
        if ok and _scale_texture_refs(materials[m], k, _uv_factor(bits)):
            chosen.add((m, k))
            doc.extensions_used.add("KHR_texture_transform")
    return chosen


def _uv_factor(bits: int) -> float:
    return 65535.0 / ((1 << bits) - 1)


def _scale_texture_refs(material: dict, uv_set: int, factor: float) -> bool:
    """Scale every texture reference of ``material`` that reads ``uv_set`` by
    ``factor`` (KHR_texture_transform); whether there was one."""
    infos = [i for i in _texture_infos(material) if i.get("texCoord", 0) == uv_set]
    for info in infos:
        transform = info.setdefault("extensions", {}).setdefault("KHR_texture_transform", {})
        sx, sy = transform.get("scale", (1.0, 1.0))
        transform["scale"] = [float(sx) * factor, float(sy) * factor]
    return bool(infos)


def _compressed_attributes(doc: _Document, part, quant: dict[str, int], grid,
                           integer_uvs: set[tuple[int, int]]) -> tuple[dict[str, int], int]:
    import _brennolex_kernels as kernels

    count = int(part.positions.shape[0])
    if grid is None:
        # Float positions, compressed without loss (a skinned or morphed mesh).
        floats = np.ascontiguousarray(part.positions, dtype=np.float32)
        bounds = ([float(v) for v in floats.min(axis=0)], [float(v) for v in floats.max(axis=0)])
        attributes = {"POSITION": doc.quantized(floats, "VEC3", _FLOAT, bounds=bounds)}
    else:
        lo, step = grid
        q = np.rint((part.positions.astype(np.float64) - lo) / step)
        stored = np.zeros((count, 4), np.uint16)   # stride 8: VEC3 and a pad
        stored[:, :3] = np.clip(q, 0, (1 << quant["quantize_position"]) - 1)
        bounds = ([int(v) for v in stored[:, :3].min(axis=0)], [int(v) for v in stored[:, :3].max(axis=0)])
        attributes = {"POSITION": doc.quantized(stored, "VEC3", _UNSIGNED_SHORT, bounds=bounds)}

    def unit_vectors(rows: np.ndarray, bits: int, kind: str) -> int:
        encoded = kernels.meshopt_encode_filter_oct(rows, bits)
        return doc.quantized(encoded, kind, _BYTE if bits <= 8 else _SHORT, normalized=True, filter="OCTAHEDRAL")

    attributes["NORMAL"] = unit_vectors(_unit_rows(part.normals), quant["quantize_normal"], "VEC3")
    if part.tangents is not None:
        attributes["TANGENT"] = unit_vectors(_unit_rows(part.tangents, part.tangents[:, 3]),
                                             quant["quantize_tangent"], "VEC4")
    bits = quant["quantize_uv"]
    for k, uv in enumerate(part.uvs):
        flipped = _finite(_flipped_uv(uv))
        if (part.material, k) in integer_uvs:
            grid_values = np.rint(np.clip(flipped, 0.0, 1.0).astype(np.float64) * ((1 << bits) - 1))
            attributes[f"TEXCOORD_{k}"] = doc.quantized(grid_values.astype(np.uint16), "VEC2", _UNSIGNED_SHORT,
                                                        normalized=True)
        else:
            encoded = kernels.meshopt_encode_filter_exp(np.ascontiguousarray(flipped), bits)
            attributes[f"TEXCOORD_{k}"] = doc.quantized(encoded, "VEC2", _FLOAT, filter="EXPONENTIAL")
    if part.colors is not None:
        linear = _finite(_linear_colors(part.colors))
        attributes["COLOR_0"] = doc.quantized(np.rint(np.clip(linear, 0.0, 1.0) * 255.0).astype(np.uint8), "VEC4",
                                              _UNSIGNED_BYTE, normalized=True)
    if count <= 0xFFFF:
        indices = doc.quantized(part.indices.astype(np.uint16), "SCALAR", _UNSIGNED_SHORT,
                                target=_ELEMENT_ARRAY_BUFFER)
    else:
        indices = doc.quantized(part.indices.astype(np.uint32, copy=False), "SCALAR", _UNSIGNED_INT,
                                target=_ELEMENT_ARRAY_BUFFER)
    return attributes, indices


def build(scene: ExportScene, warnings: list[str], take: str | None = None,
          compress: dict[str, int] | None = None) -> tuple[_Document, dict, GltfCounts]:
    """The glTF document (JSON-ready dict) and its buffer for a scene, with every
    take as an animation, or only ``take``; ``compress``: the bits of the
    quantised attributes (see the module's notes)."""
    doc = _Document(scene, warnings)
    materials = [_material(doc, m) for m in scene.materials]
    variants = _Variants(doc, materials)
    quant = compress
    grids = {mi: _position_grid(mesh, quant["quantize_position"]) for mi, mesh in enumerate(scene.meshes)} \
        if quant is not None else {}
    integer_uvs = _integer_uvs(scene, materials, quant["quantize_uv"], doc) if quant is not None else set()
    if integer_uvs:
        # A material's copy for a part without some UV set reads the others as the material does.
        factor = _uv_factor(quant["quantize_uv"])
        variants.adjust = lambda material, entry: [_scale_texture_refs(entry, k, factor)
                                                   for m, k in integer_uvs if m == material]

    meshes: list[dict] = []
    mesh_index: dict[int, int] = {}
    primitives = triangles = 0
    for mi, mesh in enumerate(scene.meshes):
        prims = []
        for part in mesh.parts:
            count = int(part.positions.shape[0])
            if count == 0 or part.indices.size == 0:
                continue
            if quant is not None:
                attributes, indices = _compressed_attributes(doc, part, quant, grids[mi], integer_uvs)
            else:
                attributes, indices = _attributes(doc, part)
            prim: dict[str, Any] = {"attributes": attributes, "indices": indices, "mode": 4}
            primitive_rig(doc, mesh, part, prim, attributes)
            if 0 <= part.material < len(materials):
                prim["material"] = variants.for_part(part.material, len(part.uvs), mesh.name)
            prims.append(prim)
            triangles += int(part.indices.size) // 3
        if prims:
            mesh_index[mi] = len(meshes)
            meshes.append({"name": mesh.name, "primitives": prims} if mesh.name else {"primitives": prims})
            mesh_extras(mesh, meshes[-1])
            primitives += len(prims)

    nodes: list[dict] = []
    roots: list[int] = []
    for i, node in enumerate(scene.nodes):
        entry: dict[str, Any] = {"name": node.name} if node.name else {}
        if tuple(node.translation) != (0.0, 0.0, 0.0):
            entry["translation"] = [float(v) for v in node.translation]
        if tuple(node.rotation) != (0.0, 0.0, 0.0, 1.0):
            entry["rotation"] = [float(v) for v in node.rotation]
        if tuple(node.scale) != (1.0, 1.0, 1.0):
            entry["scale"] = [float(v) for v in node.scale]
        if node.mesh in mesh_index:
            entry["mesh"] = mesh_index[node.mesh]
        nodes.append(entry)
        if 0 <= node.parent < i:
            nodes[node.parent].setdefault("children", []).append(i)
        else:
            roots.append(i)
    # A quantised mesh hangs from a child node whose transform undoes the quantisation.
    for i, entry in enumerate(list(nodes)):
        grid = grids.get(scene.nodes[i].mesh) if "mesh" in entry else None
        if grid is None:
            continue
        lo, step = grid
        child: dict[str, Any] = {"mesh": entry.pop("mesh"), "scale": [float(step)] * 3}
        if lo.any():
            child["translation"] = [float(v) for v in lo]
        if "name" in entry:
            child["name"] = entry["name"]
        nodes.append(child)
        entry.setdefault("children", []).append(len(nodes) - 1)

    # A file name that is no UTF-8 (undecodable bytes kept as surrogates) is shown with replacement characters.
    source = os.path.basename(scene.source).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    extras: dict[str, Any] = {"source": source}
    extras["source_unit_meters"] = scene.source_unit_meters
    extras["source_axes"] = scene.source_axes
    if scene.assumed:   # what the file does not declare, taken as FBX's default
        extras["assumed"] = dict(scene.assumed)
    gltf: dict[str, Any] = {
        "asset": {"version": "2.0", "generator": f"brennolex {_version()}", "extras": extras},
        "scene": 0,
        "scenes": [{"nodes": roots} if roots else {}],   # glTF allows no empty arrays
    }
    if nodes:
        gltf["nodes"] = nodes
    if meshes:
        gltf["meshes"] = meshes
    if materials:
        gltf["materials"] = materials
    if doc.textures:
        gltf["textures"] = doc.textures
        gltf["samplers"] = [{"magFilter": _LINEAR, "minFilter": _LINEAR_MIPMAP_LINEAR, "wrapS": _REPEAT,
                             "wrapT": _REPEAT}]
    rig = finish_rig(doc, scene, gltf, nodes, mesh_index, take)
    rig.update(add_cameras_and_lights(scene, gltf, nodes, doc.extensions_used))
    rig.update(add_lines(doc, scene, gltf, nodes))
    if doc.extensions_used:
        gltf["extensionsUsed"] = sorted(doc.extensions_used)
    if doc.extensions_required:
        gltf["extensionsRequired"] = sorted(doc.extensions_required)
    counts = GltfCounts(nodes=len(nodes), meshes=len(meshes), primitives=primitives, triangles=triangles,
                        materials=len(materials), textures=len(doc.textures), **{k: v for k, v in rig.items() if v})
    return doc, gltf, counts


def _finish(doc: _Document, gltf: dict, *, binary: bool, bin_uri: str | None,
            image_uri: Callable[[int, str], str] | None) -> None:
    used_images = {t["source"] for t in doc.textures}
    images = []
    for i, (data, mime) in enumerate(doc.image_data):
        entry = dict(doc.images[i])
        if i not in used_images:
            continue
        if binary:
            entry["bufferView"] = doc.buffer.add(data)
            entry["mimeType"] = mime
        else:
            entry["uri"] = image_uri(i, mime)
        images.append((i, entry))
    # Images not used by any texture (a packed source image) are left out; renumber.
    renumber = {old: new for new, (old, _) in enumerate(images)}
    for t in doc.textures:
        t["source"] = renumber[t["source"]]
    if images:
        gltf["images"] = [e for _, e in images]
    if doc.accessors:
        gltf["accessors"] = doc.accessors
    if doc.buffer.views:
        gltf["bufferViews"] = doc.buffer.views
    if doc.buffer.length:
        buffer: dict[str, Any] = {"byteLength": doc.buffer.padded_length()}
        if bin_uri is not None:
            buffer["uri"] = bin_uri
        gltf["buffers"] = [buffer]
    if doc.buffer.fallback_length:
        if not doc.buffer.length:
            gltf["buffers"] = [{"byteLength": 0}]
        gltf["buffers"].append({"byteLength": doc.buffer.fallback_length + (-doc.buffer.fallback_length) % 4,
                                "extensions": {_MESHOPT: {"fallback": True}}})


def _json_bytes(gltf: dict) -> bytes:
    return json.dumps(gltf, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")


def write_gltf(scene: ExportScene, dst: str | os.PathLike, *, binary: bool | None = None,
               take: str | None = None, compress: dict[str, int] | None = None) -> tuple[GltfCounts, list[str]]:
    """Write ``scene`` to ``dst`` (``.glb`` binary, ``.gltf`` JSON with a ``.bin``
    and images beside it), with every take as an animation, or only ``take``.
    The files are written as one set: ``dst`` last, so that its presence means
    the set is complete (:class:`~brennolex.batch.outputs.OutputSet`).
    ``compress``: the bits of the quantised attributes ({"quantize_position": 14, ...})
    for KHR_mesh_quantization with EXT_meshopt_compression, or None."""
    dst = os.fspath(dst)
    if binary is None:
        binary = dst.lower().endswith(".glb")
    warnings: list[str] = []
    doc, gltf, counts = build(scene, warnings, take, compress)
    stem = os.path.splitext(os.path.basename(dst))[0]
    folder = os.path.dirname(os.path.abspath(dst))
    with OutputSet(dst) as files:
        if binary:
            _finish(doc, gltf, binary=True, bin_uri=None, image_uri=None)
            text = _json_bytes(gltf)
            text += b" " * ((-len(text)) % 4)
            bin_length = doc.buffer.padded_length() if doc.buffer.length else 0
            total = 12 + 8 + len(text) + (8 + bin_length if bin_length else 0)
            with files.open(dst) as fh:
                fh.write(struct.pack("<4sII", b"glTF", 2, total))
                fh.write(struct.pack("<I4s", len(text), b"JSON"))
                fh.write(text)
                if bin_length:
                    fh.write(struct.pack("<I4s", bin_length, b"BIN\0"))
                    doc.buffer.write_to(fh)
        else:
            names: dict[int, str] = {}

            def image_uri(i: int, mime: str) -> str:
                name = f"{stem}_{i}{'.jpg' if mime == 'image/jpeg' else '.png'}"
                names[i] = name
                return name

            bin_name = f"{stem}.bin"
            _finish(doc, gltf, binary=False, bin_uri=bin_name, image_uri=image_uri)
            for i, name in names.items():
                with files.open(os.path.join(folder, name)) as fh:
                    fh.write(doc.image_data[i][0])
            if doc.buffer.length:
                with files.open(os.path.join(folder, bin_name)) as fh:
                    doc.buffer.write_to(fh)
            with files.open(dst) as fh:
                fh.write(_json_bytes(gltf))
    return counts, warnings
