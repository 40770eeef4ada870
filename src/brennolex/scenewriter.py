"""Write small FBX ASCII (7.4) and OBJ files describing exactly the mesh you ask for.

The built-in sample scene is written by this module, and the tests use it to
make the scenes they need. Only what ufbx needs to read a scene back is
written: global settings (axes, unit, frame rate), geometry with optional
normals, UV sets and per-face materials, models with translations, materials,
skins (clusters with their bind matrices), blend shapes (channels with
in-between shapes), animation stacks with curves, and the connections between
them.

    scene = SceneSpec(unit_meters=0.01, axes=(0, 2, 4))
    mesh = MeshSpec("Quad", positions=[...], faces=[[0, 1, 2, 3]])
    scene.nodes.append(NodeSpec("Quad", mesh=mesh, translation=(1, 2, 3)))
    write_fbx_ascii(path, scene)
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

__all__ = ["MeshSpec", "NodeSpec", "SceneSpec", "ClusterSpec", "NurbsSurfaceSpec", "NurbsCurveSpec", "LineSpec", "BlendChannelSpec", "CurveSpec", "TakeSpec",
           "write_fbx_ascii", "write_obj", "fbx_ascii_text", "FBX_TICKS_PER_SECOND"]

FBX_TICKS_PER_SECOND = 46186158000


@dataclass
class ClusterSpec:
    """One bone's influence on a skinned mesh: vertex indices, weights, and the
    bind pose as column-major 4x4 world matrices of the mesh and of the bone."""

    bone: str                                   # the bone node's name
    indices: Sequence[int]
    weights: Sequence[float]
    mesh_bind: Sequence[float] = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
    bone_bind: Sequence[float] = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)


@dataclass
class BlendChannelSpec:
    """A blend channel: shapes (sparse position offsets) at their full weights
    (percent; several make in-betweens), and the channel's weight (percent)."""

    name: str
    shapes: Sequence[tuple[float, Sequence[int], Sequence[Sequence[float]]]]   # (full weight, indices, offsets)
    weight: float = 0.0


@dataclass
class CurveSpec:
    """Keys of one animated property: a node's "T", "R" (degrees) or "S"
    (values (x, y, z) per key), or a blend channel's "DeformPercent" (one value)."""

    target: str                                 # node name, or blend channel name for DeformPercent
    prop: str                                   # "T", "R", "S" or "DeformPercent"
    times: Sequence[float]                      # seconds
    values: Sequence[Sequence[float]] | Sequence[float]
    interpolation: str = "linear"               # "linear", "cubic" or "constant"


@dataclass
class TakeSpec:
    name: str
    curves: list[CurveSpec] = field(default_factory=list)
    start: float = 0.0
    end: float = 1.0


@dataclass
class MeshSpec:
    name: str
    positions: Sequence[Sequence[float]]
    faces: Sequence[Sequence[int]]
    # One (x, y, z) per corner, in face order, or None.
    corner_normals: Sequence[Sequence[float]] | None = None
    # UV set name -> one (u, v) per corner, in face order.
    uv_sets: dict[str, Sequence[Sequence[float]]] = field(default_factory=dict)
    # One material slot per face, or None.
    face_materials: Sequence[int] | None = None
    # One (x, y, z) per vertex (mapped by vertex), or None. Ignored when
    # corner_normals is given.
    vertex_normals: Sequence[Sequence[float]] | None = None
    # Edges as the corner number (position in face order) where each starts, or None.
    edges: Sequence[int] | None = None
    # One (r, g, b, a) per corner, in face order, or None.
    corner_colors: Sequence[Sequence[float]] | None = None
    # A skin: one cluster a bone.
    skin: Sequence[ClusterSpec] = ()
    blend_channels: Sequence[BlendChannelSpec] = ()


@dataclass
class NurbsSurfaceSpec:
    """A NURBS surface: order and control points (x, y, z, w) in u and v, u
    running fastest, and the knot vectors; both directions open."""

    name: str
    order: tuple[int, int]
    counts: tuple[int, int]
    points: Sequence[Sequence[float]]
    knots_u: Sequence[float]
    knots_v: Sequence[float]


@dataclass
class NurbsCurveSpec:
    """An open NURBS curve: order, control points (x, y, z, w) and knot vector."""

    name: str
    order: int
    points: Sequence[Sequence[float]]
    knots: Sequence[float]


@dataclass
class LineSpec:
    """A line curve: points and segments (each a list of point indices)."""

    name: str
    points: Sequence[Sequence[float]]
    segments: Sequence[Sequence[int]]


@dataclass
class NodeSpec:
    name: str
    mesh: MeshSpec | None = None
    translation: tuple[float, float, float] = (0.0, 0.0, 0.0)
    # Euler angles in degrees (FBX default order XYZ) and scale factors.
    rotation: tuple[float, float, float] = (0.0, 0.0, 0.0)
    scaling: tuple[float, float, float] = (1.0, 1.0, 1.0)
    materials: Sequence[str] = ()
    children: list["NodeSpec"] = field(default_factory=list)
    # "Mesh" for a node with a mesh, "Null" for an empty, "LimbNode" for a bone, "" for no attribute.
    attribute: str | None = None
    nurbs: NurbsSurfaceSpec | None = None
    line: LineSpec | None = None
    nurbs_curve: NurbsCurveSpec | None = None


@dataclass
class SceneSpec:
    nodes: list[NodeSpec] = field(default_factory=list)
    # FBX unit scale factor in centimeters per unit (1.0 = centimeters).
    unit_scale_factor: float = 1.0
    # (up, front, coord) as FBX axis numbers with signs: ((axis, sign), ...).
    up: tuple[int, int] = (1, 1)
    front: tuple[int, int] = (2, 1)
    coord: tuple[int, int] = (0, 1)
    frame_rate: float = 30.0
    takes: list[TakeSpec] = field(default_factory=list)


def _num(v: float) -> str:
    v = float(v)
    if v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return repr(v)


def _array(tag: str, values: Sequence[float], indent: str) -> str:
    body = ",".join(_num(v) if not isinstance(v, int) else str(v) for v in values)
    return f"{indent}{tag}: *{len(values)} {{\n{indent}\ta: {body}\n{indent}}}\n"


def _flatten(rows: Sequence[Sequence[float]]) -> list[float]:
    return [float(c) for row in rows for c in row]


class _Ids:
    def __init__(self) -> None:
        self.next = 1000

    def take(self) -> int:
        self.next += 1
        return self.next


def _geometry(mesh: MeshSpec, gid: int) -> str:
    t = "\t\t"
    out = [f'\tGeometry: {gid}, "Geometry::{mesh.name}", "Mesh" {{\n']
    out.append(_array("Vertices", _flatten(mesh.positions), t))
    pvi: list[int] = []
    for face in mesh.faces:
        for k, v in enumerate(face):
            pvi.append(int(v) if k < len(face) - 1 else -int(v) - 1)
    out.append(_array("PolygonVertexIndex", pvi, t))
    if mesh.edges is not None:
        out.append(_array("Edges", [int(e) for e in mesh.edges], t))
    out.append(f"{t}GeometryVersion: 124\n")
    layers: list[tuple[int, str]] = []
    if mesh.corner_normals is not None:
        out.append(f"{t}LayerElementNormal: 0 {{\n{t}\tVersion: 101\n{t}\tName: \"\"\n"
                   f"{t}\tMappingInformationType: \"ByPolygonVertex\"\n"
                   f"{t}\tReferenceInformationType: \"Direct\"\n")
        out.append(_array("Normals", _flatten(mesh.corner_normals), t + "\t"))
        out.append(f"{t}}}\n")
        layers.append((0, "LayerElementNormal"))
    elif mesh.vertex_normals is not None:
        out.append(f"{t}LayerElementNormal: 0 {{\n{t}\tVersion: 101\n{t}\tName: \"\"\n"
                   f"{t}\tMappingInformationType: \"ByVertice\"\n"
                   f"{t}\tReferenceInformationType: \"Direct\"\n")
        out.append(_array("Normals", _flatten(mesh.vertex_normals), t + "\t"))
        out.append(f"{t}}}\n")
        layers.append((0, "LayerElementNormal"))
    for i, (name, uvs) in enumerate(mesh.uv_sets.items()):
        out.append(f"{t}LayerElementUV: {i} {{\n{t}\tVersion: 101\n{t}\tName: \"{name}\"\n"
                   f"{t}\tMappingInformationType: \"ByPolygonVertex\"\n"
                   f"{t}\tReferenceInformationType: \"IndexToDirect\"\n")
        out.append(_array("UV", _flatten(uvs), t + "\t"))
        out.append(_array("UVIndex", list(range(len(uvs))), t + "\t"))
        out.append(f"{t}}}\n")
        layers.append((i, "LayerElementUV"))
    if mesh.corner_colors is not None:
        out.append(f"{t}LayerElementColor: 0 {{\n{t}\tVersion: 101\n{t}\tName: \"Col\"\n"
                   f"{t}\tMappingInformationType: \"ByPolygonVertex\"\n"
                   f"{t}\tReferenceInformationType: \"Direct\"\n")
        out.append(_array("Colors", _flatten(mesh.corner_colors), t + "\t"))
        out.append(f"{t}}}\n")
        layers.append((0, "LayerElementColor"))
    if mesh.face_materials is not None:
        out.append(f"{t}LayerElementMaterial: 0 {{\n{t}\tVersion: 101\n{t}\tName: \"\"\n"
                   f"{t}\tMappingInformationType: \"ByPolygon\"\n"
                   f"{t}\tReferenceInformationType: \"IndexToDirect\"\n")
        out.append(_array("Materials", [int(m) for m in mesh.face_materials], t + "\t"))
        out.append(f"{t}}}\n")
        layers.append((0, "LayerElementMaterial"))
    for layer in sorted({idx for idx, _ in layers}):
        out.append(f"{t}Layer: {layer} {{\n{t}\tVersion: 100\n")
        for idx, kind in layers:
            if idx == layer:
                out.append(f"{t}\tLayerElement:  {{\n{t}\t\tType: \"{kind}\"\n{t}\t\tTypedIndex: {idx}\n{t}\t}}\n")
        out.append(f"{t}}}\n")
    out.append("\t}\n")
    return "".join(out)


_KEY_FLAGS = {"constant": 0x00000002, "linear": 0x00000004, "cubic": 0x00000008}


def _matrix(tag: str, m: Sequence[float], indent: str) -> str:
    return _array(tag, [float(v) for v in m], indent)


def fbx_ascii_text(scene: SceneSpec) -> str:
    ids = _Ids()
    objects: list[str] = []
    connections: list[str] = []
    model_ids: dict[str, int] = {}
    channel_ids: dict[str, int] = {}
    skins: list[tuple[MeshSpec, int]] = []
    material_ids: dict[str, int] = {}
    geometry_ids: dict[int, int] = {}   # a MeshSpec given to several nodes is one geometry, instanced

    def material(name: str) -> int:
        if name not in material_ids:
            mid = ids.take()
            material_ids[name] = mid
            objects.append(f'\tMaterial: {mid}, "Material::{name}", "" {{\n'
                           f'\t\tVersion: 102\n\t\tShadingModel: "phong"\n\t}}\n')
        return material_ids[name]

    def node(nspec: NodeSpec, parent: int) -> None:
        mid = ids.take()
        attribute = nspec.attribute if nspec.attribute is not None else (
            "Mesh" if nspec.mesh else "NurbsSurface" if nspec.nurbs else "Line" if nspec.line
            else "NurbsCurve" if nspec.nurbs_curve else "Null")
        tx, ty, tz = (_num(c) for c in nspec.translation)
        extra = ""
        if tuple(nspec.rotation) != (0.0, 0.0, 0.0):
            rx, ry, rz = (_num(c) for c in nspec.rotation)
            extra += f'\t\t\tP: "Lcl Rotation", "Lcl Rotation", "", "A",{rx},{ry},{rz}\n'
        if tuple(nspec.scaling) != (1.0, 1.0, 1.0):
            sx, sy, sz = (_num(c) for c in nspec.scaling)
            extra += f'\t\t\tP: "Lcl Scaling", "Lcl Scaling", "", "A",{sx},{sy},{sz}\n'
        objects.append(
            f'\tModel: {mid}, "Model::{nspec.name}", "{attribute}" {{\n'
            f"\t\tVersion: 232\n\t\tProperties70:  {{\n"
            f'\t\t\tP: "Lcl Translation", "Lcl Translation", "", "A",{tx},{ty},{tz}\n'
            f"{extra}\t\t}}\n\t\tShading: T\n\t\tCulling: \"CullingOff\"\n\t}}\n")
        connections.append(f'\tC: "OO",{mid},{parent}\n')
        if nspec.mesh is not None:
            gid = geometry_ids.get(id(nspec.mesh))
            if gid is None:
                gid = geometry_ids[id(nspec.mesh)] = ids.take()
                objects.append(_geometry(nspec.mesh, gid))
                skins.append((nspec.mesh, gid))
            connections.append(f'\tC: "OO",{gid},{mid}\n')
        elif nspec.nurbs_curve is not None:
            gid = ids.take()
            curve = nspec.nurbs_curve
            objects.append(f'\tGeometry: {gid}, "Geometry::{curve.name}", "NurbsCurve" {{\n'
                           f'\t\tType: "NurbsCurve"\n\t\tNurbsCurveVersion: 100\n'
                           f'\t\tOrder: {curve.order}\n\t\tDimension: 3\n\t\tForm: "Open"\n\t\tRational: 0\n'
                           + _array("Points", _flatten(curve.points), "\t\t")
                           + _array("KnotVector", [float(k) for k in curve.knots], "\t\t")
                           + "\t}\n")
            connections.append(f'\tC: "OO",{gid},{mid}\n')
        elif nspec.line is not None:
            gid = ids.take()
            line = nspec.line
            # A negative (complemented) index starts a new segment; the last index is complemented too.
            index = [~int(i) if k == 0 and n > 0 else int(i) for n, seg in enumerate(line.segments)
                     for k, i in enumerate(seg)]
            if index:
                index[-1] = ~index[-1] if index[-1] >= 0 else index[-1]
            objects.append(f'\tGeometry: {gid}, "Geometry::{line.name}", "Line" {{\n'
                           f'\t\tType: "Line"\n\t\tLineVersion: 100\n'
                           + _array("Points", _flatten(line.points), "\t\t")
                           + _array("PointsIndex", index, "\t\t")
                           + "\t}\n")
            connections.append(f'\tC: "OO",{gid},{mid}\n')
        elif nspec.nurbs is not None:
            gid = ids.take()
            n = nspec.nurbs
            objects.append(f'\tGeometry: {gid}, "Geometry::{n.name}", "NurbsSurface" {{\n'
                           f'\t\tType: "NurbsSurface"\n\t\tNurbsSurfaceVersion: 100\n'
                           f'\t\tSurfaceDisplay: 4,4,4\n'
                           f'\t\tNurbsSurfaceOrder: {n.order[0]},{n.order[1]}\n'
                           f'\t\tDimensions: {n.counts[0]},{n.counts[1]}\n\t\tStep: 4,4\n'
                           f'\t\tForm: "Open", "Open"\n'
                           + _array("Points", _flatten(n.points), "\t\t")
                           + _array("KnotVectorU", [float(k) for k in n.knots_u], "\t\t")
                           + _array("KnotVectorV", [float(k) for k in n.knots_v], "\t\t")
                           + "\t}\n")
            connections.append(f'\tC: "OO",{gid},{mid}\n')
        elif attribute in ("Null", "LimbNode"):
            aid = ids.take()
            flags = "Skeleton" if attribute == "LimbNode" else "Null"
            objects.append(f'\tNodeAttribute: {aid}, "NodeAttribute::{nspec.name}", "{attribute}" {{\n'
                           f'\t\tTypeFlags: "{flags}"\n\t}}\n')
            connections.append(f'\tC: "OO",{aid},{mid}\n')
        model_ids[nspec.name] = mid
        for name in nspec.materials:
            connections.append(f'\tC: "OO",{material(name)},{mid}\n')
        for child in nspec.children:
            node(child, mid)

    for nspec in scene.nodes:
        node(nspec, 0)

    for mesh, gid in skins:
        if mesh.skin:
            sid = ids.take()
            objects.append(f'\tDeformer: {sid}, "Deformer::{mesh.name}_skin", "Skin" {{\n'
                           f'\t\tVersion: 101\n\t\tLink_DeformAcuracy: 50\n\t}}\n')
            connections.append(f'\tC: "OO",{sid},{gid}\n')
            for cluster in mesh.skin:
                cid = ids.take()
                objects.append(f'\tDeformer: {cid}, "SubDeformer::{cluster.bone}", "Cluster" {{\n'
                               f'\t\tVersion: 100\n\t\tUserData: "", ""\n'
                               + _array("Indexes", [int(i) for i in cluster.indices], "\t\t")
                               + _array("Weights", [float(w) for w in cluster.weights], "\t\t")
                               + _matrix("Transform", _inverse_column_major(cluster.bone_bind, cluster.mesh_bind), "\t\t")
                               + _matrix("TransformLink", cluster.bone_bind, "\t\t")
                               + "\t}\n")
                connections.append(f'\tC: "OO",{cid},{sid}\n')
                connections.append(f'\tC: "OO",{model_ids[cluster.bone]},{cid}\n')
        if mesh.blend_channels:
            bid = ids.take()
            objects.append(f'\tDeformer: {bid}, "Deformer::{mesh.name}_blend", "BlendShape" {{\n\t\tVersion: 100\n\t}}\n')
            connections.append(f'\tC: "OO",{bid},{gid}\n')
            for channel in mesh.blend_channels:
                chid = channel_ids[channel.name] = ids.take()
                fulls = [float(f) for f, _, _ in channel.shapes]
                objects.append(f'\tDeformer: {chid}, "SubDeformer::{channel.name}", "BlendShapeChannel" {{\n'
                               f'\t\tVersion: 100\n\t\tDeformPercent: {_num(channel.weight)}\n'
                               + _array("FullWeights", fulls, "\t\t")
                               + '\t\tProperties70:  {\n'
                               f'\t\t\tP: "DeformPercent", "Number", "", "A",{_num(channel.weight)}\n\t\t}}\n\t}}\n')
                connections.append(f'\tC: "OO",{chid},{bid}\n')
                for k, (_, indices, offsets) in enumerate(channel.shapes):
                    shid = ids.take()
                    objects.append(f'\tGeometry: {shid}, "Geometry::{channel.name}_{k}", "Shape" {{\n'
                                   f'\t\tVersion: 100\n'
                                   + _array("Indexes", [int(i) for i in indices], "\t\t")
                                   + _array("Vertices", _flatten(offsets), "\t\t")
                                   + "\t}\n")
                    connections.append(f'\tC: "OO",{shid},{chid}\n')

    for take in scene.takes:
        stack, layer = ids.take(), ids.take()
        start, stop = (int(round(t * FBX_TICKS_PER_SECOND)) for t in (take.start, take.end))
        objects.append(f'\tAnimationStack: {stack}, "AnimStack::{take.name}", "" {{\n\t\tProperties70:  {{\n'
                       f'\t\t\tP: "LocalStart", "KTime", "Time", "",{start}\n'
                       f'\t\t\tP: "LocalStop", "KTime", "Time", "",{stop}\n'
                       f'\t\t\tP: "ReferenceStart", "KTime", "Time", "",{start}\n'
                       f'\t\t\tP: "ReferenceStop", "KTime", "Time", "",{stop}\n\t\t}}\n\t}}\n')
        objects.append(f'\tAnimationLayer: {layer}, "AnimLayer::{take.name}", "" {{\n\t}}\n')
        connections.append(f'\tC: "OO",{layer},{stack}\n')
        for curve in take.curves:
            node_id = ids.take()
            if curve.prop == "DeformPercent":
                target, prop, axes = channel_ids[curve.target], "DeformPercent", ["d|DeformPercent"]
                columns = [[float(v) for v in curve.values]]
            else:
                target = model_ids[curve.target]
                prop = {"T": "Lcl Translation", "R": "Lcl Rotation", "S": "Lcl Scaling"}[curve.prop]
                axes = ["d|X", "d|Y", "d|Z"]
                columns = [[float(v[a]) for v in curve.values] for a in range(3)]
            objects.append(f'\tAnimationCurveNode: {node_id}, "AnimCurveNode::{curve.prop}", "" {{\n'
                           f'\t\tProperties70:  {{\n'
                           + "".join(f'\t\t\tP: "{a}", "Number", "", "A",{_num(col[0])}\n' for a, col in zip(axes, columns))
                           + '\t\t}\n\t}\n')
            connections.append(f'\tC: "OO",{node_id},{layer}\n')
            connections.append(f'\tC: "OP",{node_id},{target}, "{prop}"\n')
            ticks = [int(round(t * FBX_TICKS_PER_SECOND)) for t in curve.times]
            for axis, col in zip(axes, columns):
                cid = ids.take()
                objects.append(f'\tAnimationCurve: {cid}, "AnimCurve::", "" {{\n'
                               f'\t\tDefault: {_num(col[0])}\n\t\tKeyVer: 4009\n'
                               + _array("KeyTime", ticks, "\t\t")
                               + _array("KeyValueFloat", col, "\t\t")
                               + _array("KeyAttrFlags", [_KEY_FLAGS[curve.interpolation]], "\t\t")
                               + _array("KeyAttrDataFloat", [0, 0, 218434821, 0], "\t\t")
                               + _array("KeyAttrRefCount", [len(ticks)], "\t\t")
                               + "\t}\n")
                connections.append(f'\tC: "OP",{cid},{node_id}, "{axis}"\n')

    (ua, us), (fa, fs), (ca, cs) = scene.up, scene.front, scene.coord
    header = (
        "; FBX 7.4.0 project file\n"
        "; Written by brennolex.scenewriter\n\n"
        "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n"
        '\tCreator: "brennolex scenewriter"\n}\n'
        "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n"
        f'\t\tP: "UpAxis", "int", "Integer", "",{ua}\n'
        f'\t\tP: "UpAxisSign", "int", "Integer", "",{us}\n'
        f'\t\tP: "FrontAxis", "int", "Integer", "",{fa}\n'
        f'\t\tP: "FrontAxisSign", "int", "Integer", "",{fs}\n'
        f'\t\tP: "CoordAxis", "int", "Integer", "",{ca}\n'
        f'\t\tP: "CoordAxisSign", "int", "Integer", "",{cs}\n'
        f'\t\tP: "UnitScaleFactor", "double", "Number", "",{_num(scene.unit_scale_factor)}\n'
        f'\t\tP: "TimeMode", "enum", "", "",14\n'
        f'\t\tP: "CustomFrameRate", "double", "Number", "",{_num(scene.frame_rate)}\n'
        "\t}\n}\n"
    )
    return (header + "Objects:  {\n" + "".join(objects) + "}\n"
            + "Connections:  {\n" + "".join(connections) + "}\n")


def _inverse_column_major(bone_bind: Sequence[float], mesh_bind: Sequence[float]) -> list[float]:
    """A cluster's Transform: the mesh's bind matrix in the bone's bind space,
    inverse(bone_bind) @ mesh_bind, both column-major 4x4."""
    import numpy as np

    bone = np.asarray(bone_bind, dtype=np.float64).reshape(4, 4).T
    mesh = np.asarray(mesh_bind, dtype=np.float64).reshape(4, 4).T
    return (np.linalg.inv(bone) @ mesh).T.reshape(-1).tolist()


def write_fbx_ascii(path: str | Path, scene: SceneSpec) -> Path:
    path = Path(path)
    path.write_text(fbx_ascii_text(scene), encoding="utf-8")
    return path


def write_obj(path: str | Path, positions: Sequence[Sequence[float]], faces: Sequence[Sequence[int]],
              name: str = "Mesh", *, corner_uvs: Sequence[Sequence[float]] | None = None,
              material: str | None = None, material_library: str | None = None) -> Path:
    """Write a plain OBJ file: one object, vertex positions and 0-based faces;
    optionally one UV per corner (in face order, written as ``vt``), a
    material name (``usemtl``) for all faces and the ``.mtl`` file that
    defines it (``mtllib``)."""
    path = Path(path)
    lines = [f"mtllib {material_library}\n"] if material_library else []
    lines.append(f"o {name}\n")
    lines += ["v " + " ".join(_num(c) for c in p) + "\n" for p in positions]
    if corner_uvs is not None:
        lines += ["vt " + " ".join(_num(c) for c in uv) + "\n" for uv in corner_uvs]
    if material is not None:
        lines.append(f"usemtl {material}\n")
    corner = 0
    for face in faces:
        if corner_uvs is None:
            lines.append("f " + " ".join(str(int(i) + 1) for i in face) + "\n")
        else:
            lines.append("f " + " ".join(f"{int(i) + 1}/{corner + k + 1}" for k, i in enumerate(face)) + "\n")
        corner += len(face)
    path.write_text("".join(lines), encoding="utf-8")
    return path
