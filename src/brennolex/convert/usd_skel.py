"""The rig side of the USD writer: UsdSkel skeletons, skinning, blend shapes
and one SkelAnimation per take, with node transforms animated on the stage's
timeline.

Layout: the asset's root prim is the SkelRoot. Each skinned (or blend-shaped)
mesh gets a Skeleton under it whose joints are the mesh's joints and all of
their ancestors, named by their node paths below the root, so that their
world transforms are the nodes' own. A joint's bind transform is the inverse
of its inverse bind matrix (ufbx's geometry-to-bone matrix, which holds where
the mesh was at bind time) and the mesh's geomBindTransform is the identity,
which is glTF's rule: the mesh prim's own transform does not move skinned
points. A blend-shaped mesh without a skin is bound rigidly to its own node.

Every take is a SkelAnimation; the Skeleton's animationSource is the first
take (the file's active one, as ufbx reads it) or the one named by ``take``.
Time codes are frames at the file's rate (timeCodesPerSecond). Samples are
written at the union of a take's key times: every channel is linear between
its own keys, so nothing is lost between samples.

Blend shapes: one BlendShape a channel; the channel's target at the largest
weight is the shape itself (weight 1), the others are its in-betweens at
their weights divided by that one, and the channel's weight is divided
likewise.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..export.scene import ExportMesh, ExportScene, Take

__all__ = ["add_rig"]


# -- transforms (column vectors; USD's matrices are their transposes)

def _quat_matrix(q) -> np.ndarray:
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def _trs(t, r, s) -> np.ndarray:
    m = np.eye(4)
    m[:3, :3] = _quat_matrix(r) * np.asarray(s, dtype=np.float64)[None, :]
    m[:3, 3] = t
    return m


def _gf(m: np.ndarray):
    from pxr import Gf

    return Gf.Matrix4d(*[float(v) for v in np.asarray(m).T.reshape(-1)])


def _sample_linear(times: np.ndarray, values: np.ndarray, at: np.ndarray) -> np.ndarray:
    times = np.asarray(times, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64).reshape(len(times), -1)
    return np.stack([np.interp(at, times, values[:, c]) for c in range(values.shape[1])], axis=1)


def _sample_rotation(times: np.ndarray, values: np.ndarray, at: np.ndarray) -> np.ndarray:
    times = np.asarray(times, dtype=np.float64)
    q = np.asarray(values, dtype=np.float64).reshape(len(times), 4)
    out = np.empty((len(at), 4))
    for i, t in enumerate(at):
        if t <= times[0] or len(times) == 1:
            out[i] = q[0]
            continue
        if t >= times[-1]:
            out[i] = q[-1]
            continue
        k = int(np.searchsorted(times, t, side="right")) - 1
        f = (t - times[k]) / (times[k + 1] - times[k])
        a, b = q[k], q[k + 1]
        d = float(np.dot(a, b))
        if d < 0:
            b, d = -b, -d
        if d > 0.9999995:
            r = a + (b - a) * f
        else:
            theta = math.acos(min(d, 1.0))
            r = (math.sin((1 - f) * theta) * a + math.sin(f * theta) * b) / math.sin(theta)
        out[i] = r / np.linalg.norm(r)
    return out


def _finite_track(pair) -> bool:
    times, values = pair
    return len(times) > 0 and bool(np.all(np.isfinite(times)) and np.all(np.isfinite(values)))


class _Pose:
    """The nodes' local transforms at rest and in a take."""

    def __init__(self, scene: ExportScene) -> None:
        self.scene = scene
        self.rest = [_trs(n.translation, n.rotation, n.scale) for n in scene.nodes]
        self.world_rest: list[np.ndarray] = []
        for i, n in enumerate(scene.nodes):
            parent = self.world_rest[n.parent] if 0 <= n.parent < i else np.eye(4)
            self.world_rest.append(parent @ self.rest[i])

    @staticmethod
    def tracks(take: Take) -> dict[int, Any]:
        return {t.node: t for t in take.nodes}

    def local_trs(self, node: int, track, at: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        n = self.scene.nodes[node]
        k = len(at)
        t = np.tile(np.asarray(n.translation, dtype=np.float64), (k, 1))
        r = np.tile(np.asarray(n.rotation, dtype=np.float64), (k, 1))
        s = np.tile(np.asarray(n.scale, dtype=np.float64), (k, 1))
        if track is not None:
            if _finite_track(track.translation):
                t = _sample_linear(*track.translation, at)
            if _finite_track(track.rotation):
                r = _sample_rotation(*track.rotation, at)
            if _finite_track(track.scale):
                s = _sample_linear(*track.scale, at)
        return t, r, s


def _key_times(tracks) -> np.ndarray:
    times = [np.zeros(1)]
    for track in tracks:
        for pair in (track.translation, track.rotation, track.scale):
            if _finite_track(pair):
                times.append(np.asarray(pair[0], dtype=np.float64))
    return np.unique(np.concatenate(times))


def _chain(scene: ExportScene, node: int) -> list[int]:
    out = []
    while 0 <= node < len(scene.nodes) and len(out) <= len(scene.nodes):
        out.append(node)
        node = scene.nodes[node].parent
    return out


def add_rig(builder, node_paths: list, mesh_paths: dict[int, Any], take: str | None) -> None:
    """Skeletons, blend shapes and animation for the stage ``builder`` is
    making; ``mesh_paths`` maps a node index to its mesh prim's path."""
    from pxr import UsdGeom

    scene: ExportScene = builder.scene
    stage = builder.stage
    pose = _Pose(scene)
    fps = float(scene.frame_rate) if scene.frame_rate > 0 else 30.0
    takes = list(scene.takes)
    active = None
    if takes:
        active = next((t for t in takes if t.name == take), takes[0]) if take is not None else takes[0]

    rigged = [(i, p) for i, p in mesh_paths.items()
              if scene.meshes[scene.nodes[i].mesh].skin is not None or scene.meshes[scene.nodes[i].mesh].morph_targets]
    skipped = [scene.nodes[i].name for i, n in enumerate(scene.nodes)
               if n.mesh >= 0 and i not in mesh_paths and (scene.meshes[n.mesh].skin is not None
                                                           or scene.meshes[n.mesh].morph_targets)]
    if skipped:
        builder.warnings.append(f"{len(skipped)} instanced skinned or blend-shaped mesh(es) written in their rest pose")

    root_prim = stage.GetPrimAtPath(builder.root_path)
    if rigged:
        root_prim.SetTypeName("SkelRoot")
    if active is not None:
        stage.SetTimeCodesPerSecond(fps)
        stage.SetFramesPerSecond(fps)
        stage.SetStartTimeCode(max(active.start, 0.0) * fps)
        stage.SetEndTimeCode(max(active.end, active.start, 0.0) * fps)

    # Node transforms of the active take on the nodes' own xform ops.
    if active is not None:
        for track in active.nodes:
            if not 0 <= track.node < len(node_paths):
                continue
            at = _key_times([track])
            t, r, s = pose.local_trs(track.node, track, at)
            xform = UsdGeom.Xform(stage.GetPrimAtPath(node_paths[track.node]))
            if np.all(t == t[0]) and np.all(r == r[0]) and np.all(s == s[0]):
                continue
            _animate_xform(xform, at * fps, t, r, s)

    counts = {"skeletons": 0, "animations": 0, "blend_shapes": 0}
    for node_index, mesh_path in rigged:
        mesh = scene.meshes[scene.nodes[node_index].mesh]
        _rig_mesh(builder, pose, node_index, node_paths, mesh_path, mesh, takes, active, fps, counts)
    for k, v in counts.items():
        if v:
            builder.counts[k] = v


def _animate_xform(xform, codes: np.ndarray, t: np.ndarray, r: np.ndarray, s: np.ndarray) -> None:
    from pxr import Gf, UsdGeom

    xform.ClearXformOpOrder()
    for op in ("xformOp:translate", "xformOp:orient", "xformOp:scale"):
        if xform.GetPrim().HasAttribute(op):
            xform.GetPrim().RemoveProperty(op)
    top = xform.AddTranslateOp(UsdGeom.XformOp.PrecisionDouble)
    rop = xform.AddOrientOp(UsdGeom.XformOp.PrecisionDouble)
    sop = xform.AddScaleOp(UsdGeom.XformOp.PrecisionDouble)
    for k, code in enumerate(codes):
        top.Set(Gf.Vec3d(*map(float, t[k])), float(code))
        x, y, z, w = map(float, r[k])
        rop.Set(Gf.Quatd(w, x, y, z), float(code))
        sop.Set(Gf.Vec3d(*map(float, s[k])), float(code))


def _rig_mesh(builder, pose: _Pose, node_index: int, node_paths: list, mesh_path, mesh: ExportMesh,
              takes: list[Take], active: Take | None, fps: float, counts: dict[str, int]) -> None:
    from pxr import Gf, Sdf, UsdSkel, Vt

    scene, stage = builder.scene, builder.stage
    root = builder.root_path
    if mesh.skin is not None:
        skin_joints = list(mesh.skin.joints)
        bind = {j: np.linalg.inv(mesh.skin.inverse_bind_matrices[k]) for k, j in enumerate(skin_joints)}
    else:
        skin_joints = [node_index]
        bind = {node_index: pose.world_rest[node_index]}
    members = sorted({a for j in skin_joints for a in _chain(scene, j)})
    order = {n: k for k, n in enumerate(members)}
    prefix = len(root) + 1
    tokens = [str(node_paths[n])[prefix:] for n in members]

    name = builder.names.take(root, f"{mesh.name or 'mesh'}_skeleton", "skeleton")
    skel_path = Sdf.Path(f"{root}/{name}")
    skeleton = UsdSkel.Skeleton.Define(stage, skel_path)
    skeleton.CreateJointsAttr(Vt.TokenArray(tokens))
    skeleton.CreateBindTransformsAttr(Vt.Matrix4dArray([_gf(bind.get(n, pose.world_rest[n])) for n in members]))
    skeleton.CreateRestTransformsAttr(Vt.Matrix4dArray([_gf(pose.rest[n]) for n in members]))
    counts["skeletons"] += 1

    prim = stage.GetPrimAtPath(mesh_path)
    binding = UsdSkel.BindingAPI.Apply(prim)
    binding.CreateSkeletonRel().SetTargets([skel_path])
    binding.CreateGeomBindTransformAttr(Gf.Matrix4d(1.0))
    points = len(mesh.points)
    if mesh.skin is not None and "joints0" in mesh.point_streams:
        sets = [k for k in (0, 1) if f"joints{k}" in mesh.point_streams]
        joints = np.concatenate([mesh.point_streams[f"joints{k}"] for k in sets], axis=1)
        weights = np.concatenate([mesh.point_streams[f"weights{k}"] for k in sets], axis=1).astype(np.float64)
        remap = np.array([order[j] for j in skin_joints], dtype=np.int64)
        idx = remap[np.clip(np.rint(joints).astype(np.int64), 0, len(remap) - 1)]
        weights = np.where(np.isfinite(weights) & (weights > 0), weights, 0.0)
        total = weights.sum(axis=1, keepdims=True)
        weights = np.divide(weights, total, out=np.zeros_like(weights), where=total > 0)
        idx = np.where(weights > 0, idx, 0)
        size = joints.shape[1]
    else:
        idx = np.full((points, 1), order[node_index], dtype=np.int64)
        weights = np.ones((points, 1))
        size = 1
    binding.CreateJointIndicesPrimvar(False, size).Set(Vt.IntArray.FromNumpy(idx.astype(np.int32).reshape(-1)))
    binding.CreateJointWeightsPrimvar(False, size).Set(Vt.FloatArray.FromNumpy(weights.astype(np.float32).reshape(-1)))

    # Blend shapes: one a channel, its in-betweens on it.
    shape_names: list[str] = []
    shape_scale: list[float] = []
    if mesh.morph_channels:
        targets_rel = []
        shape_tokens = []
        shapes = builder.names
        for channel in mesh.morph_channels:
            if not channel.targets:
                continue
            primary = channel.targets[-1]
            full = channel.target_weights[-1]
            if not (full > 0 and math.isfinite(full)):
                builder.warnings.append(f"mesh {mesh.name!r}: blend channel {channel.name!r} has no positive "
                                        "target weight; not converted to USD")
                continue
            token = shapes.take(str(mesh_path), channel.name, "shape")
            shape = UsdSkel.BlendShape.Define(stage, mesh_path.AppendChild(token))
            _offsets(shape, mesh, primary, Vt)
            for k, (target, weight) in enumerate(zip(channel.targets[:-1], channel.target_weights[:-1])):
                between = shape.CreateInbetween(shapes.take(str(shape.GetPath()), _target_name(mesh, target), "inbetween"))
                between.SetWeight(float(weight / full))
                delta = np.asarray(mesh.point_streams[f"morph_position{target}"], dtype=np.float32)
                between.SetOffsets(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(delta)))
                if f"morph_normal{target}" in mesh.point_streams:
                    between.SetNormalOffsets(Vt.Vec3fArray.FromNumpy(
                        np.ascontiguousarray(mesh.point_streams[f"morph_normal{target}"], dtype=np.float32)))
            targets_rel.append(shape.GetPath())
            shape_tokens.append(token)
            shape_names.append(channel.name)
            shape_scale.append(full)
            counts["blend_shapes"] += 1
        binding.CreateBlendShapesAttr(Vt.TokenArray(shape_tokens))
        binding.CreateBlendShapeTargetsRel().SetTargets(targets_rel)
        shape_names = shape_tokens

    # Animations: one a take; the active one bound. Without takes, a rest
    # animation carries static blend-shape weights.
    skel_binding = UsdSkel.BindingAPI.Apply(skeleton.GetPrim())
    channels = [c for c in mesh.morph_channels if c.targets and c.target_weights[-1] > 0]
    anim_takes: list[Take | None] = list(takes) if takes else [None]
    for take in anim_takes:
        label = take.name if take is not None else "rest"
        aname = builder.names.take(root, f"{name}_{label}", "animation")
        anim = UsdSkel.Animation.Define(stage, f"{root}/{aname}")
        anim.CreateJointsAttr(Vt.TokenArray(tokens))
        tracks = pose.tracks(take) if take is not None else {}
        at = _key_times([tracks[n] for n in members if n in tracks])
        trs = [pose.local_trs(n, tracks.get(n), at) for n in members]
        t_attr, r_attr, s_attr = anim.CreateTranslationsAttr(), anim.CreateRotationsAttr(), anim.CreateScalesAttr()
        for k, time in enumerate(at):
            code = float(time * fps) if take is not None else _default_time()
            t_attr.Set(Vt.Vec3fArray([Gf.Vec3f(*map(float, x[0][k])) for x in trs]), code)
            r_attr.Set(Vt.QuatfArray([Gf.Quatf(float(x[1][k][3]), *map(float, x[1][k][:3])) for x in trs]), code)
            s_attr.Set(Vt.Vec3hArray([Gf.Vec3h(*map(float, x[2][k])) for x in trs]), code)
            if take is None:
                break
        if channels:
            anim.CreateBlendShapesAttr(Vt.TokenArray(shape_names))
            w_attr = anim.CreateBlendShapeWeightsAttr()
            by_element = {c.element_id: c for c in take.channels} if take is not None else {}
            times = np.zeros(1)
            for c in channels:
                track = by_element.get(c.element_id)
                if track is not None and len(track.times) and np.all(np.isfinite(track.weights)):
                    times = np.union1d(times, track.times)
            for time in times:
                row = []
                for c, full in zip(channels, shape_scale):
                    track = by_element.get(c.element_id)
                    if track is not None and len(track.times) and np.all(np.isfinite(track.weights)):
                        w = float(np.interp(time, track.times, track.weights))
                    else:
                        w = c.weight
                    row.append(w / full)
                code = float(time * fps) if take is not None else _default_time()
                w_attr.Set(Vt.FloatArray(row), code)
                if take is None:
                    break
        if take is None or take is active:
            skel_binding.CreateAnimationSourceRel().SetTargets([anim.GetPath()])
        counts["animations"] += 1


def _default_time():
    from pxr import Usd

    return Usd.TimeCode.Default()


def _target_name(mesh: ExportMesh, target: int) -> str:
    return mesh.morph_targets[target].name if target < len(mesh.morph_targets) else "inbetween"


def _offsets(shape, mesh: ExportMesh, target: int, Vt) -> None:
    delta = np.asarray(mesh.point_streams[f"morph_position{target}"], dtype=np.float32)
    shape.CreateOffsetsAttr(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(delta)))
    normals = mesh.point_streams.get(f"morph_normal{target}")
    if normals is not None:
        shape.CreateNormalOffsetsAttr(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(normals, dtype=np.float32)))
