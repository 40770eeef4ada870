"""The rig side of the glTF writer: skins, morph targets and one animation per take.

``gltf.build`` calls ``primitive_rig`` for each primitive it writes and
``finish_rig`` once the nodes are laid out. glTF's rules followed here:

- a skinned mesh's vertices go through its joints only (the mesh node's own
  transform is ignored), so the inverse bind matrices are ufbx's
  geometry-to-bone matrices, which already hold where the mesh was at bind
  time;
- ``WEIGHTS_n`` sum to 1 as stored (float32), ``JOINTS_n`` index the skin's
  joints, unused slots are joint 0 with weight 0;
- sampler inputs are seconds from zero, strictly increasing as float32;
  rotations are unit quaternions, each on the same side as the one before so
  that spherical interpolation takes the short way the baking assumed;
- morph weights of a node are one channel over all of its mesh's targets.

An in-between blend shape is a target of its own; its weight is the piecewise
linear function of the channel weight that ufbx evaluates, so the channel's
keys are split where the channel weight crosses a target weight and every
target's weight is written at every key: linear in time between keys, exact.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ..export.scene import ExportMesh, ExportPart, ExportScene, Take

__all__ = ["primitive_rig", "finish_rig", "inbetween_weights", "channel_keys"]

_FLOAT = 5126
_UNSIGNED_BYTE = 5121
_UNSIGNED_SHORT = 5123
_ARRAY_BUFFER = 34962


def _weights_f32(weights: list[np.ndarray]) -> list[np.ndarray]:
    """Weights as float32 summing to 1 within float32's rounding: the largest
    weight of each vertex takes up what the rounding left over."""
    w = np.concatenate([np.asarray(x, dtype=np.float64) for x in weights], axis=1)
    w = np.where(np.isfinite(w) & (w > 0), w, 0.0)
    total = w.sum(axis=1, keepdims=True)
    w = np.divide(w, total, out=np.zeros_like(w), where=total > 0)
    out = w.astype(np.float32)
    rows = np.arange(out.shape[0])
    top = np.argmax(out, axis=1)
    rest = out.astype(np.float64).sum(axis=1) - out[rows, top]
    out[rows, top] = (1.0 - rest).astype(np.float32)
    return [out[:, 4 * k:4 * k + 4] for k in range(len(weights))]


def primitive_rig(doc, mesh: ExportMesh, part: ExportPart, prim: dict, attributes: dict) -> None:
    """Add a part's skin attributes and morph targets to its primitive."""
    if mesh.skin is not None and part.joints:
        count = len(mesh.skin.joints)
        kind, dtype = (_UNSIGNED_BYTE, np.uint8) if count <= 256 else (_UNSIGNED_SHORT, np.uint16)
        weights = _weights_f32(part.weights)
        for k, (joints, w) in enumerate(zip(part.joints, weights)):
            j = np.where(w > 0, np.asarray(joints), 0)
            j = np.clip(np.rint(j), 0, count - 1).astype(dtype)
            attributes[f"JOINTS_{k}"] = doc.accessor(j, "VEC4", kind, _ARRAY_BUFFER)
            attributes[f"WEIGHTS_{k}"] = doc.accessor(w, "VEC4", _FLOAT, _ARRAY_BUFFER)
    if mesh.morph_targets and part.morph_positions:
        targets = []
        for k, delta in enumerate(part.morph_positions):
            target = {"POSITION": doc.accessor(np.asarray(delta, dtype=np.float32), "VEC3", _FLOAT, _ARRAY_BUFFER,
                                               with_bounds=True)}
            normals = part.morph_normals[k] if k < len(part.morph_normals) else None
            if normals is not None:
                target["NORMAL"] = doc.accessor(np.asarray(normals, dtype=np.float32), "VEC3", _FLOAT, _ARRAY_BUFFER)
            targets.append(target)
        prim["targets"] = targets


def mesh_extras(mesh: ExportMesh, entry: dict) -> None:
    """A mesh's default morph weights and target names."""
    if mesh.morph_targets:
        entry["weights"] = [float(t.default_weight) for t in mesh.morph_targets]
        entry.setdefault("extras", {})["targetNames"] = [t.name for t in mesh.morph_targets]


# -- in-between weights, as ufbx evaluates a blend channel

def inbetween_weights(weight: np.ndarray, target_weights: list[float]) -> np.ndarray:
    """Each target's effective weight (K, T) for channel weights (K,): between
    the two keyframes (or zero and the first) around the weight, linearly;
    beyond the last one, the last segment extended."""
    weight = np.asarray(weight, dtype=np.float64)
    tw = np.asarray(target_weights, dtype=np.float64)
    out = np.zeros((weight.shape[0], tw.shape[0]))
    negative = np.flatnonzero(tw < 0.0)
    last_negative = int(negative[-1]) if negative.size else -1
    for row, w in enumerate(weight):
        # Endpoints: index into the targets, -1 for the zero shape at weight 0.
        prev = nxt = -1
        if w > 0.0:
            if last_negative >= 0:
                prev = last_negative
            for i in range(last_negative + 1, tw.shape[0]):
                prev, nxt = nxt, i
                if tw[nxt] > w:
                    break
        else:
            if last_negative + 1 < tw.shape[0]:
                prev = last_negative + 1
            for i in range(last_negative, -1, -1):
                prev, nxt = nxt, i
                if tw[nxt] < w:
                    break
        a = tw[prev] if prev >= 0 else 0.0
        b = tw[nxt] if nxt >= 0 else 0.0
        if b != a:
            t = (w - a) / (b - a)
            if prev >= 0:
                out[row, prev] = 1.0 - t
            if nxt >= 0:
                out[row, nxt] = t
    return out


def channel_keys(times: np.ndarray, weights: np.ndarray, target_weights: list[float]) -> np.ndarray:
    """The key times of a linearly interpolated channel weight with a key
    added wherever the weight crosses a target weight (or zero): between
    two such times every target's weight is linear in time."""
    times = np.asarray(times, dtype=np.float64)
    weights = np.asarray(weights, dtype=np.float64)
    knots = np.unique(np.append(np.asarray(target_weights, dtype=np.float64), 0.0))
    extra = []
    for i in range(len(times) - 1):
        w0, w1 = weights[i], weights[i + 1]
        if w0 == w1:
            continue
        lo, hi = min(w0, w1), max(w0, w1)
        for k in knots[(knots > lo) & (knots < hi)]:
            extra.append(times[i] + (times[i + 1] - times[i]) * (k - w0) / (w1 - w0))
    return np.unique(np.concatenate([times, np.asarray(extra, dtype=np.float64)]))


# -- animations

def _times_f32(times: np.ndarray) -> np.ndarray:
    """Seconds as float32, strictly increasing (keys that float32 merges are
    moved apart by its smallest step)."""
    out = np.asarray(times, dtype=np.float32).copy()
    for i in range(1, out.shape[0]):
        if out[i] <= out[i - 1]:
            out[i] = np.nextafter(out[i - 1], np.float32(np.inf))
    return out


def _from_zero(times: np.ndarray, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The keys from time zero on (glTF's time starts there): a key before zero
    is replaced by the value at zero."""
    times = np.asarray(times, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    if times.shape[0] == 0 or times[0] >= 0.0:
        return times, values
    later = np.flatnonzero(times >= 0.0)
    if later.size == 0:
        return np.zeros(1), values[-1:]
    first = int(later[0])
    if times[first] == 0.0:
        return times[first:], values[first:]
    t0, t1 = times[first - 1], times[first]
    f = (0.0 - t0) / (t1 - t0)
    at_zero = values[first - 1] + (values[first] - values[first - 1]) * f
    return np.concatenate([[0.0], times[first:]]), np.vstack([at_zero[None], values[first:]])


def _unit_quaternions(values: np.ndarray) -> np.ndarray:
    q = np.asarray(values, dtype=np.float64).copy()
    norms = np.linalg.norm(q, axis=1, keepdims=True)
    q = np.divide(q, norms, out=np.tile([0.0, 0.0, 0.0, 1.0], (q.shape[0], 1)), where=norms > 0)
    # Each key on the side of the one before: a flip carries over to every later key.
    turns = np.concatenate([[1.0], np.where(np.sum(q[1:] * q[:-1], axis=1) < 0.0, -1.0, 1.0)])
    return q * np.cumprod(turns)[:, None]


def _same(values: np.ndarray, rest: tuple) -> bool:
    return bool(np.all(np.abs(values - np.asarray(rest, dtype=np.float64)[None]) <= 1e-9))


class _Animations:
    def __init__(self, doc) -> None:
        self.doc = doc
        self._inputs: dict[bytes, int] = {}

    def input(self, times: np.ndarray) -> int:
        t = _times_f32(times)
        key = t.tobytes()
        if key not in self._inputs:   # takes often share their key times between channels
            self._inputs[key] = self.doc.accessor(t.reshape(-1, 1), "SCALAR", _FLOAT, None, with_bounds=True)
            entry = self.doc.accessors[self._inputs[key]]
            entry["min"], entry["max"] = [float(t[0])], [float(t[-1])]
        return self._inputs[key]

    def output(self, values: np.ndarray, kind: str) -> int:
        return self.doc.accessor(np.asarray(values, dtype=np.float32), kind, _FLOAT, None)


def take_channels(scene: ExportScene, take: Take,
                  morph_nodes: dict[int, ExportMesh]) -> list[tuple[int, str, np.ndarray, np.ndarray]]:
    """What a take animates, as glTF channels (node, path, times, values): the
    node paths whose keys differ from the node's own value, and the morph
    weights of every node whose mesh has a channel the take animates.
    Made once a take (the animation check reads the same)."""
    key = tuple(sorted(morph_nodes))
    cached = getattr(take, "_channels", None)
    if cached is not None and cached[0] == key:
        return cached[1]
    out = _take_channels(scene, take, morph_nodes)
    take._channels = (key, out)
    return out


def _take_channels(scene: ExportScene, take: Take,
                   morph_nodes: dict[int, ExportMesh]) -> list[tuple[int, str, np.ndarray, np.ndarray]]:
    out: list[tuple[int, str, np.ndarray, np.ndarray]] = []
    for track in take.nodes:
        if not 0 <= track.node < len(scene.nodes):
            continue
        node = scene.nodes[track.node]
        for path, (times, values), rest in (("translation", track.translation, node.translation),
                                            ("rotation", track.rotation, node.rotation),
                                            ("scale", track.scale, node.scale)):
            times, values = _from_zero(times, values)
            if times.shape[0] == 0 or not (np.all(np.isfinite(times)) and np.all(np.isfinite(values))):
                continue
            if path == "rotation":
                values = _unit_quaternions(values)
                # A constant rotation equal to the node's own needs no channel (q and -q alike).
                if np.all(np.abs(np.abs(values @ np.asarray(rest, dtype=np.float64)) - 1.0) <= 1e-12):
                    continue
            elif _same(values, rest):
                continue
            out.append((track.node, path, times, values))

    by_element = {c.element_id: c for c in take.channels}
    for node_index, mesh in morph_nodes.items():
        tracks = [by_element.get(c.element_id) for c in mesh.morph_channels]
        tracks = [t if t is not None and np.all(np.isfinite(t.times)) and np.all(np.isfinite(t.weights))
                  and t.times.shape[0] > 0 else None for t in tracks]
        times = np.zeros(0)
        for channel, track in zip(mesh.morph_channels, tracks):
            if track is not None:
                t, w = _from_zero(track.times, track.weights[:, None])
                times = np.union1d(times, channel_keys(t, w[:, 0], channel.target_weights))
        if times.shape[0] == 0:
            continue
        weights = np.zeros((times.shape[0], len(mesh.morph_targets)))
        for channel, track in zip(mesh.morph_channels, tracks):
            if track is not None:
                t, w = _from_zero(track.times, track.weights[:, None])
                w = np.interp(times, t, w[:, 0])
            else:
                w = np.full(times.shape[0], channel.weight)
            weights[:, channel.targets] = inbetween_weights(w, channel.target_weights)
        out.append((node_index, "weights", times, weights))
    return out


_KIND = {"translation": "VEC3", "rotation": "VEC4", "scale": "VEC3", "weights": "SCALAR"}


def build_animation(anims: _Animations, scene: ExportScene, take: Take,
                    channels_in: list[tuple[int, str, np.ndarray, np.ndarray]],
                    morph_nodes: dict[int, ExportMesh], held: set[tuple[int, str]]) -> tuple[dict | None, int]:
    """One glTF animation for a take, and the number of keys it writes. A node
    path in ``held`` (animated by some take) that this take leaves alone gets
    one key of its rest value, so that playing takes one after the other never
    leaves a pose of the previous one behind."""
    samplers: list[dict] = []
    channels: list[dict] = []
    keys = 0
    entries = list(channels_in)
    written = {(n, p) for n, p, _, _ in entries}
    for node_index, path in sorted(held - written):
        if path == "weights":
            rest = np.array([[t.default_weight for t in morph_nodes[node_index].morph_targets]])
            entries.append((node_index, path, np.zeros(1), rest))
        else:
            entries.append((node_index, path, np.zeros(1),
                            np.asarray([getattr(scene.nodes[node_index], path)], dtype=np.float64)))
    for node_index, path, times, values in entries:
        flat = values.reshape(-1, 1) if path == "weights" else values
        samplers.append({"input": anims.input(times), "output": anims.output(flat, _KIND[path]),
                         "interpolation": "LINEAR"})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": node_index, "path": path}})
        keys += int(times.shape[0])
    if not channels:
        return None, 0
    out: dict[str, Any] = {"channels": channels, "samplers": samplers}
    if take.name:
        out["name"] = take.name
    return out, keys


def _skeleton_root(scene: ExportScene, joints: list[int]) -> int | None:
    """The deepest node that is an ancestor of (or is) every joint."""
    def chain(i: int) -> list[int]:
        out = []
        while 0 <= i < len(scene.nodes) and len(out) <= len(scene.nodes):
            out.append(i)
            i = scene.nodes[i].parent
        return out[::-1]

    common: list[int] | None = None
    for j in joints:
        c = chain(j)
        if common is None:
            common = c
        else:
            n = 0
            while n < min(len(common), len(c)) and common[n] == c[n]:
                n += 1
            common = common[:n]
    return common[-1] if common else None


def finish_rig(doc, scene: ExportScene, gltf: dict, nodes: list[dict], mesh_index: dict[int, int],
               take: str | None = None) -> dict[str, int]:
    """Skins on the nodes that use a skinned mesh, and one animation per take
    (or only the take named ``take``). Returns counts of what was written."""
    skins: list[dict] = []
    skin_of_mesh: dict[int, int] = {}
    morph_nodes: dict[int, ExportMesh] = {}
    for i, node in enumerate(scene.nodes):
        mesh = scene.meshes[node.mesh] if 0 <= node.mesh < len(scene.meshes) else None
        if mesh is None or node.mesh not in mesh_index:
            continue
        if mesh.skin is not None and any(p.joints for p in mesh.parts):
            if node.mesh not in skin_of_mesh:
                ibm = np.ascontiguousarray(np.transpose(mesh.skin.inverse_bind_matrices, (0, 2, 1)),
                                           dtype=np.float32).reshape(-1, 16)
                skin: dict[str, Any] = {"joints": list(mesh.skin.joints),
                                        "inverseBindMatrices": doc.accessor(ibm, "MAT4", _FLOAT, None)}
                root = _skeleton_root(scene, mesh.skin.joints)
                if root is not None:
                    skin["skeleton"] = root
                if mesh.name:
                    skin["name"] = mesh.name
                skin_of_mesh[node.mesh] = len(skins)
                skins.append(skin)
            nodes[i]["skin"] = skin_of_mesh[node.mesh]
        if mesh.morph_channels:
            morph_nodes[i] = mesh
    if skins:
        gltf["skins"] = skins

    takes = [t for t in scene.takes if take is None or t.name == take]
    per_take = [take_channels(scene, t, morph_nodes) for t in takes]
    held = {(n, p) for entries in per_take for n, p, _, _ in entries}
    anims = _Animations(doc)
    animations: list[dict] = []
    keys = 0
    for t, entries in zip(takes, per_take):
        animation, n = build_animation(anims, scene, t, entries, morph_nodes, held)
        if animation is not None:
            animations.append(animation)
            keys += n
    if animations:
        gltf["animations"] = animations
    return {"skins": len(skins), "animations": len(animations), "keys": keys}
