"""What the export reader hands to the writers: a scene as plain data.

The reader knows nothing of output formats, and a writer knows nothing of FBX
or OBJ. Every array is numpy and already in the target space the reader was
asked for (by default Y-up, right-handed, metres), with geometry transforms
(pivots, geometric offsets) resolved, so that a node's local transforms
composed from the root give the right world positions.

Each mesh comes in the one layout its writer asked the reader for, so that no
writer re-derives topology:
- "polygons": over its own vertices, n-gons kept, with per-corner attributes
  (what USD stores); a simplified mesh is triangles over shared points;
- "triangles": parts, one per material, welded and triangulated, in vertex
  cache and fetch order unless asked to keep the source order, with tangents
  for normal-mapped materials (what glTF stores).
The fields of the other layout are None (``parts`` is empty).
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np


@dataclass
class TextureRef:
    """A material's use of a texture."""

    texture: int                        # index into ExportScene.textures
    uv_set: int = 0                     # index into the mesh's UV sets
    offset: tuple[float, float] | None = None       # UV transform, glTF's KHR_texture_transform terms
    rotation: float | None = None
    scale: tuple[float, float] | None = None


@dataclass
class ExportTexture:
    """An image, as its bytes (embedded, or read from a permitted file) or not found."""

    name: str
    filename: str                       # the name the file gives, as given
    data: bytes | None = None           # None: missing or refused (a warning says why)
    mime_type: str | None = None        # "image/png" or "image/jpeg" once data is set
    path: str | None = None             # the resolved file it was read from, None when embedded


@dataclass
class MaterialFactors:
    """A material's values as the file gives them, before a found map stood in
    for them (a base colour map makes the colour white, a metallic or roughness
    map makes its factor 1, an emissive map lights a black emission white)."""
    base_color: tuple[float, float, float] = (1.0, 1.0, 1.0)   # linear RGB
    metallic: float = 0.0
    roughness: float = 1.0
    emissive: tuple[float, float, float] = (0.0, 0.0, 0.0)


@dataclass
class ExportMaterial:
    """A material in metallic-roughness terms (ufbx's PBR mapping of the file's material)."""

    name: str
    base_color: tuple[float, float, float, float] = (1.0, 1.0, 1.0, 1.0)   # linear RGBA
    base_color_texture: TextureRef | None = None
    metallic: float = 0.0
    roughness: float = 1.0
    metallic_texture: TextureRef | None = None
    roughness_texture: TextureRef | None = None
    normal_texture: TextureRef | None = None
    normal_scale: float = 1.0
    emissive: tuple[float, float, float] = (0.0, 0.0, 0.0)   # linear RGB, may exceed 1 before strength
    emissive_strength: float = 1.0
    emissive_texture: TextureRef | None = None
    opacity: float = 1.0
    opacity_texture: TextureRef | None = None
    alpha_mode: str = "OPAQUE"          # "OPAQUE", "BLEND" or "MASK"
    alpha_cutoff: float = 0.5
    double_sided: bool = False
    without_maps: MaterialFactors | None = None   # what holds where a writer leaves a map out


@dataclass
class ExportPart:
    """The faces of one mesh that use one material, welded and triangulated."""

    material: int                       # index into ExportScene.materials, -1 for none
    positions: np.ndarray               # (N, 3) float32
    normals: np.ndarray                 # (N, 3) float32
    uvs: list[np.ndarray]               # one (N, 2) float32 per UV set, the file's order, V as in the file
    colors: np.ndarray | None           # (N, 4) float32 as the file stores them (sRGB), or None
    indices: np.ndarray                 # (3 * T,) uint32 into the part's vertices
    tangents: np.ndarray | None = None  # (N, 4) float32 (xyz unit, w = handedness +-1), normal-mapped materials
    # Skinning, welded with the other streams: (N, 4) joint indices into the
    # mesh's skin joints and (N, 4) weights summing to 1; a second set of four
    # with 8 influences. Empty without a skin; morph deltas likewise.
    joints: list[np.ndarray] = field(default_factory=list)
    weights: list[np.ndarray] = field(default_factory=list)
    morph_positions: list[np.ndarray] = field(default_factory=list)        # (N, 3) per morph target
    morph_normals: list[np.ndarray | None] = field(default_factory=list)   # (N, 3) or None per target


@dataclass
class ExportSkin:
    """A mesh's skin: joints (nodes) and their inverse bind matrices, which map
    the mesh's own vertices into each joint's space at bind time."""

    joints: list[int]                   # indices into ExportScene.nodes
    inverse_bind_matrices: np.ndarray   # (J, 4, 4) float64, row-major (column vectors)
    method: str = "linear"              # the file's skinning method, written as linear


@dataclass
class MorphTarget:
    """One blend shape (one in-between of a channel) as a morph target."""

    name: str
    channel: int                        # index into ExportMesh.morph_channels
    target_weight: float                # the channel weight at which it applies fully
    default_weight: float               # its weight at rest (the file's static channel weights)


@dataclass
class MorphChannel:
    """A blend channel: one weight that drives one target, or several in-betweens."""

    name: str
    element_id: int                     # the reader's id, matched by TakeChannel.element_id
    weight: float                       # at rest, 0..1
    targets: list[int]                  # indices into ExportMesh.morph_targets, by increasing target weight
    target_weights: list[float]


@dataclass
class ExportMesh:
    """One mesh, shared by every node that uses it."""

    name: str
    points: np.ndarray | None           # (V, 3) float32
    face_counts: np.ndarray | None      # (F,) int32, 3 or more each
    face_indices: np.ndarray | None     # (C,) int32 into points, C = face_counts.sum()
    face_materials: np.ndarray | None   # (F,) int32 into ExportScene.materials, -1 for none
    normals: np.ndarray | None          # (C, 3) float32, per corner
    uvs: list[np.ndarray]               # one (C, 2) float32 per UV set, per corner, V as in the file
    uv_names: list[str]
    colors: np.ndarray | None           # (C, 4) float32 per corner (sRGB as stored), or None
    parts: list[ExportPart]
    dropped_faces: int = 0              # faces left out: fewer than 3 distinct vertices, or not finite
    skin: ExportSkin | None = None
    # The skin and morph streams per point, as the parts have them per welded vertex:
    # joints0/weights0 (and joints1/weights1) (V, 4), morph_position<k>/morph_normal<k> (V, 3).
    point_streams: dict[str, np.ndarray] = field(default_factory=dict)
    morph_targets: list[MorphTarget] = field(default_factory=list)
    morph_channels: list[MorphChannel] = field(default_factory=list)


@dataclass
class ExportCamera:
    """A camera as the file's application sees through it. It looks along its
    node's +X axis with +Y up (the FBX convention); writers turn it."""

    name: str
    projection: str = "perspective"     # or "orthographic"
    yfov: float = 0.8                   # vertical field of view, radians (perspective)
    aspect: float | None = None         # width / height, None when the file gives none
    near: float = 0.01                  # in the scene's unit
    far: float | None = None
    xmag: float = 1.0                   # half width and half height of the view (orthographic)
    ymag: float = 1.0


@dataclass
class ExportLight:
    """A point, spot or directional light; it shines along ``direction`` in its node's space."""

    name: str
    type: str                           # "point", "spot" or "directional"
    color: tuple[float, float, float] = (1.0, 1.0, 1.0)
    intensity: float = 1.0              # the application's own (1 = its default light)
    direction: tuple[float, float, float] = (0.0, -1.0, 0.0)
    inner_cone: float = 0.0             # half angles, radians (spot)
    outer_cone: float = 0.7853981633974483
    decay: str = "quadratic"            # the file's falloff: "none", "linear", "quadratic", "cubic"


@dataclass
class ExportNode:
    """A node of the hierarchy with its local transform."""

    name: str
    parent: int                         # index into ExportScene.nodes, -1 at the top
    translation: tuple[float, float, float] = (0.0, 0.0, 0.0)
    rotation: tuple[float, float, float, float] = (0.0, 0.0, 0.0, 1.0)   # quaternion x, y, z, w
    scale: tuple[float, float, float] = (1.0, 1.0, 1.0)
    mesh: int = -1                      # index into ExportScene.meshes, -1 for none
    camera: ExportCamera | None = None
    light: ExportLight | None = None
    # A curve as line segments: (P, 3) float32 points and (2 S,) uint32 index pairs.
    lines: tuple[np.ndarray, np.ndarray] | None = None


@dataclass
class NodeTrack:
    """A node's baked local transform in one take: keys of times (K,) seconds and
    values (K, 3) or, for rotation, (K, 4) quaternions x, y, z, w; linearly
    interpolated (rotations spherically)."""

    node: int
    translation: tuple[np.ndarray, np.ndarray]
    rotation: tuple[np.ndarray, np.ndarray]
    scale: tuple[np.ndarray, np.ndarray]


@dataclass
class ChannelTrack:
    """A blend channel's baked weight (0..1) in one take, linearly interpolated."""

    element_id: int
    times: np.ndarray
    weights: np.ndarray


@dataclass
class Take:
    """One animation stack, baked."""

    name: str
    start: float
    end: float
    nodes: list[NodeTrack] = field(default_factory=list)
    channels: list[ChannelTrack] = field(default_factory=list)
    # ufbx's own evaluation at the take's source key times, for the check of
    # what is written: times (K,), every node's world matrix (K, nodes, 4, 4)
    # and every blend channel's weight by element id.
    check_times: np.ndarray | None = None
    check_world: np.ndarray | None = None
    check_channels: dict[int, np.ndarray] = field(default_factory=dict)


@dataclass
class ExportScene:
    """A whole scene as the writers take it. Parents come before their children."""

    source: str                         # the file read
    nodes: list[ExportNode] = field(default_factory=list)
    meshes: list[ExportMesh] = field(default_factory=list)
    materials: list[ExportMaterial] = field(default_factory=list)
    textures: list[ExportTexture] = field(default_factory=list)
    up_axis: str = "y"                  # the target space of every array: "y" or "z"
    meters_per_unit: float = 1.0
    source_unit_meters: float | None = None      # as the file declares it, None when it declares none
    source_axes: dict[str, str] | None = None    # {"up": "+Z", "front": "-Y", "right": "+X"} as declared
    # What the file does not declare and was taken as FBX's default:
    # {"source_unit_meters": 0.01, "source_axes": {...}}, each key only when assumed
    assumed: dict = field(default_factory=dict)
    warnings: list[str] = field(default_factory=list)
    takes: list[Take] = field(default_factory=list)
    frame_rate: float = 30.0
    scene_size: float = 0.0             # the rest pose's world bounding-box diagonal
    # After simplification: {"source_triangles": n, "triangles": n, "error": e} (e relative to mesh size)
    simplified: dict | None = None
