"""The check of written animation against ufbx's own evaluation.

For every take, at each of its source key times, the written keys (as float32,
interpolated as glTF does: linearly, rotations by slerp) give every node's
world matrix and every morph target's weight; ufbx's evaluation of the file
gives the same from the original curves. The distance between the vertices
the two produce is bounded mesh by mesh: under linear blend skinning a vertex
is a convex combination of its joints' transforms, so its error is at most
the largest error of one joint's transform, and an affine map's largest
error over a mesh's bounding box is at one of the box's corners. Morph
weights add their weight error times the largest delta of their target. The
bound is reported relative to the scene's size, with the frame where it is
largest.
"""

from __future__ import annotations

import math

import numpy as np

from .gltf_rig import inbetween_weights, take_channels
from ..export.scene import ExportScene, Take

__all__ = ["check_takes"]


def _trs_matrices(t: np.ndarray, r: np.ndarray, s: np.ndarray) -> np.ndarray:
    x, y, z, w = r[:, 0], r[:, 1], r[:, 2], r[:, 3]
    m = np.zeros((len(t), 4, 4))
    m[:, 0, 0] = 1 - 2 * (y * y + z * z)
    m[:, 0, 1] = 2 * (x * y - z * w)
    m[:, 0, 2] = 2 * (x * z + y * w)
    m[:, 1, 0] = 2 * (x * y + z * w)
    m[:, 1, 1] = 1 - 2 * (x * x + z * z)
    m[:, 1, 2] = 2 * (y * z - x * w)
    m[:, 2, 0] = 2 * (x * z - y * w)
    m[:, 2, 1] = 2 * (y * z + x * w)
    m[:, 2, 2] = 1 - 2 * (x * x + y * y)
    m[:, :3, :3] *= s[:, None, :]
    m[:, :3, 3] = t
    m[:, 3, 3] = 1.0
    return m


def _linear(times: np.ndarray, values: np.ndarray, at: np.ndarray) -> np.ndarray:
    return np.stack([np.interp(at, times, values[:, c]) for c in range(values.shape[1])], axis=1)


def _slerp(times: np.ndarray, q: np.ndarray, at: np.ndarray) -> np.ndarray:
    k = np.clip(np.searchsorted(times, at, side="right") - 1, 0, max(len(times) - 2, 0))
    if len(times) == 1:
        return np.repeat(q[:1], len(at), axis=0)
    f = np.clip((at - times[k]) / np.maximum(times[k + 1] - times[k], 1e-300), 0.0, 1.0)[:, None]
    a, b = q[k], q[k + 1].copy()
    d = np.sum(a * b, axis=1)
    b[d < 0] *= -1
    d = np.abs(d)
    theta = np.arccos(np.clip(d, -1.0, 1.0))[:, None]
    small = (d > 0.9999995)[:, None]
    sin = np.where(small, 1.0, np.sin(theta))
    wa = np.where(small, 1.0 - f, np.sin((1.0 - f) * theta) / sin)
    wb = np.where(small, f, np.sin(f * theta) / sin)
    out = wa * a + wb * b
    return out / np.linalg.norm(out, axis=1, keepdims=True)


def _f32(a: np.ndarray) -> np.ndarray:
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def _written_pose(scene: ExportScene, take: Take, at: np.ndarray, morph_nodes) -> tuple[np.ndarray, dict]:
    """World matrices (K, nodes, 4, 4) and morph weights {node: (K, T)} of the written keys."""
    n = len(scene.nodes)
    t = np.array([nd.translation for nd in scene.nodes], dtype=np.float64)[None].repeat(len(at), 0)
    r = np.array([nd.rotation for nd in scene.nodes], dtype=np.float64)[None].repeat(len(at), 0)
    s = np.array([nd.scale for nd in scene.nodes], dtype=np.float64)[None].repeat(len(at), 0)
    weights: dict[int, np.ndarray] = {}
    for node, path, times, values in take_channels(scene, take, morph_nodes):
        times = _f32(np.asarray(times, dtype=np.float32))
        values = _f32(values)
        if path == "translation":
            t[:, node] = _linear(times, values, at)
        elif path == "scale":
            s[:, node] = _linear(times, values, at)
        elif path == "rotation":
            r[:, node] = _slerp(times, values, at)
        else:
            weights[node] = _linear(times, values, at)
    local = _trs_matrices(t.reshape(-1, 3), r.reshape(-1, 4), s.reshape(-1, 3)).reshape(len(at), n, 4, 4)
    world = np.empty_like(local)
    for i, nd in enumerate(scene.nodes):
        world[:, i] = world[:, nd.parent] @ local[:, i] if 0 <= nd.parent < i else local[:, i]
    return world, weights


def _box_corners(points: np.ndarray) -> np.ndarray:
    lo, hi = points.min(axis=0), points.max(axis=0)
    return np.array([[x, y, z, 1.0] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])])


def check_takes(scene: ExportScene, tolerance: float) -> tuple[list[dict], list[str]]:
    """Per take: the largest deviation bound relative to the scene's size and its frame."""
    results: list[dict] = []
    warnings: list[str] = []
    size = scene.scene_size if scene.scene_size > 0 else 1.0
    morph_nodes = {i: scene.meshes[nd.mesh] for i, nd in enumerate(scene.nodes)
                   if 0 <= nd.mesh < len(scene.meshes) and scene.meshes[nd.mesh].morph_channels}
    for take in scene.takes:
        if take.check_times is None or take.check_world is None or not len(take.check_times):
            continue
        at = np.asarray(take.check_times, dtype=np.float64)
        source = np.asarray(take.check_world, dtype=np.float64)
        if source.shape[1] != len(scene.nodes):
            continue
        written, written_weights = _written_pose(scene, take, np.maximum(at, 0.0), morph_nodes)
        worst = np.zeros(len(at))
        for i, nd in enumerate(scene.nodes):
            if not 0 <= nd.mesh < len(scene.meshes):
                continue
            mesh = scene.meshes[nd.mesh]
            # The mesh's points (polygons), or its parts' vertices (triangles).
            points = mesh.points if mesh.points is not None else (
                np.concatenate([p.positions for p in mesh.parts]) if mesh.parts else np.zeros((0, 3), np.float32))
            if not len(points):
                continue
            corners = _box_corners(np.asarray(points, dtype=np.float64))
            if mesh.skin is not None:
                pairs = [(j, ibm) for j, ibm in zip(mesh.skin.joints, mesh.skin.inverse_bind_matrices)
                         if 0 <= j < len(scene.nodes)]
            else:
                pairs = [(i, np.eye(4))]
            dev = np.zeros(len(at))
            stretch = np.zeros(len(at))
            for j, ibm in pairs:
                diff = (written[:, j] - source[:, j]) @ ibm            # (K, 4, 4)
                dev = np.maximum(dev, np.linalg.norm(diff @ corners.T, axis=1).max(axis=1))
                # The Frobenius norm bounds how far the map can stretch a delta.
                stretch = np.maximum(stretch, np.sqrt(np.sum((source[:, j, :3, :3] @ ibm[:3, :3]) ** 2, axis=(1, 2))))
            if mesh.morph_channels and i in morph_nodes:
                reach = np.array([float(np.linalg.norm(mesh.point_streams[f"morph_position{k}"], axis=1).max())
                                  if f"morph_position{k}" in mesh.point_streams and len(mesh.point_streams[f"morph_position{k}"]) else 0.0
                                  for k in range(len(mesh.morph_targets))])
                ours = written_weights.get(i)
                if ours is None:
                    ours = np.array([[t.default_weight for t in mesh.morph_targets]]).repeat(len(at), 0)
                theirs = np.zeros_like(ours)
                for channel in mesh.morph_channels:
                    w = take.check_channels.get(channel.element_id)
                    w = np.full(len(at), channel.weight) if w is None else np.asarray(w, dtype=np.float64)
                    theirs[:, channel.targets] = inbetween_weights(w, channel.target_weights)
                dev = dev + stretch * (np.abs(ours - theirs) @ reach)
            worst = np.maximum(worst, dev)
        k = int(np.argmax(worst))
        relative = float(worst[k] / size)
        frame = float(at[k] * scene.frame_rate)
        results.append({"take": take.name, "deviation": relative, "frame": round(frame, 3), "times": int(len(at))})
        if not math.isfinite(relative) or relative > tolerance:
            warnings.append(f"take '{take.name}': the written animation deviates from the file's by "
                            f"{relative:.3g} of the scene's size at frame {frame:g} (above the tolerance {tolerance:g})")
    return results, warnings
