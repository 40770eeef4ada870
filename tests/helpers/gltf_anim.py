"""A small glTF evaluator for the tests: where a written file puts every vertex
at a time of one of its animations, under glTF's own rules.

- samplers: LINEAR (rotations by slerp), STEP and CUBICSPLINE;
- node TRS (or matrix), composed from the scene roots;
- morph targets with the node's animated weights, else the mesh's weights;
- skins: linear blend of joint world matrices times inverse bind matrices; a
  skinned mesh node's own transform is ignored.

It reads the file with pygltflib and knows nothing of the writer.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from helpers.gltf_files import accessor_array, load_glb


def quat_matrix(q) -> np.ndarray:
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def trs_matrix(t, r, s) -> np.ndarray:
    m = np.eye(4)
    m[:3, :3] = quat_matrix(r) * np.asarray(s, dtype=np.float64)[None, :]
    m[:3, 3] = t
    return m


def slerp(a: np.ndarray, b: np.ndarray, f: float) -> np.ndarray:
    d = float(np.dot(a, b))
    if d < 0.0:
        b, d = -b, -d
    if d > 0.9995:
        q = a + (b - a) * f
    else:
        theta = np.arccos(d)
        q = (np.sin((1 - f) * theta) * a + np.sin(f * theta) * b) / np.sin(theta)
    return q / np.linalg.norm(q)


class GltfScene:
    def __init__(self, path: Path, *, compressed: bool = False) -> None:
        """``compressed``: the accessors are read through meshoptimizer's decoders
        and dequantised by KHR_mesh_quantization's rules (helpers.meshopt_files)."""
        self.gltf, self.blob = load_glb(path)
        g = self.gltf
        self.parent = {c: i for i, n in enumerate(g.nodes or []) for c in (n.children or [])}
        self._cache: dict[int, np.ndarray] = {}
        self._decoded = None
        if compressed:
            from helpers.meshopt_files import DecodedGlb

            self._decoded = DecodedGlb(path)

    def array(self, index: int) -> np.ndarray:
        if index not in self._cache:
            if self._decoded is not None:
                self._cache[index] = self._decoded.accessor(index).astype(np.float64)
            else:
                self._cache[index] = accessor_array(self.gltf, self.blob, index).astype(np.float64)
        return self._cache[index]

    def animation(self, name: str) -> int:
        names = [a.name for a in self.gltf.animations or []]
        return names.index(name)

    def sample(self, sampler, path: str, t: float, width: int) -> np.ndarray:
        times = self.array(sampler.input).reshape(-1)
        values = self.array(sampler.output).reshape(-1, width)
        cubic = sampler.interpolation == "CUBICSPLINE"
        if cubic:
            values = values.reshape(-1, 3, width)   # in-tangent, value, out-tangent
        value_at = (lambda k: values[k, 1]) if cubic else (lambda k: values[k])
        if t <= times[0]:
            return value_at(0)
        if t >= times[-1]:
            return value_at(len(times) - 1)
        k = int(np.searchsorted(times, t, side="right")) - 1
        t0, t1 = times[k], times[k + 1]
        f = (t - t0) / (t1 - t0)
        if sampler.interpolation == "STEP":
            return value_at(k)
        if cubic:
            dt = t1 - t0
            p0, m0 = values[k, 1], values[k, 2] * dt
            p1, m1 = values[k + 1, 1], values[k + 1, 0] * dt
            f2, f3 = f * f, f * f * f
            v = (2 * f3 - 3 * f2 + 1) * p0 + (f3 - 2 * f2 + f) * m0 + (-2 * f3 + 3 * f2) * p1 + (f3 - f2) * m1
            return v / np.linalg.norm(v) if path == "rotation" else v
        if path == "rotation":
            return slerp(values[k], values[k + 1], f)
        return values[k] + (values[k + 1] - values[k]) * f

    def pose(self, animation: int | None, t: float) -> tuple[list[np.ndarray], dict[int, np.ndarray]]:
        """World matrices of every node and the animated morph weights of nodes."""
        g = self.gltf
        trs = []
        for n in g.nodes or []:
            trs.append([np.array(n.translation or [0, 0, 0], dtype=np.float64),
                        np.array(n.rotation or [0, 0, 0, 1], dtype=np.float64),
                        np.array(n.scale or [1, 1, 1], dtype=np.float64)])
        weights: dict[int, np.ndarray] = {}
        if animation is not None:
            anim = g.animations[animation]
            for ch in anim.channels:
                sampler = anim.samplers[ch.sampler]
                node, path = ch.target.node, ch.target.path
                if path == "weights":
                    count = len(self.gltf.meshes[g.nodes[node].mesh].primitives[0].targets)
                    weights[node] = self.sample(sampler, path, t, count)
                else:
                    slot = {"translation": 0, "rotation": 1, "scale": 2}[path]
                    trs[node][slot] = self.sample(sampler, path, t, 4 if path == "rotation" else 3)
        local = []
        for i, n in enumerate(g.nodes or []):
            if n.matrix:
                local.append(np.array(n.matrix, dtype=np.float64).reshape(4, 4).T)
            else:
                local.append(trs_matrix(*trs[i]))
        world: list[np.ndarray | None] = [None] * len(local)

        def world_of(i: int) -> np.ndarray:
            if world[i] is None:
                p = self.parent.get(i)
                world[i] = local[i] if p is None else world_of(p) @ local[i]
            return world[i]

        return [world_of(i) for i in range(len(local))], weights

    def vertices(self, animation: int | None = None, t: float = 0.0) -> np.ndarray:
        """Every mesh instance's vertices in world space at time t."""
        g = self.gltf
        world, anim_weights = self.pose(animation, t)
        out = []
        for i, n in enumerate(g.nodes or []):
            if n.mesh is None:
                continue
            mesh = g.meshes[n.mesh]
            for prim in mesh.primitives:
                pos = self.array(prim.attributes.POSITION).copy()
                if prim.targets:
                    w = anim_weights.get(i, np.array(mesh.weights or [0.0] * len(prim.targets)))
                    for k, target in enumerate(prim.targets):
                        pos += w[k] * self.array(target["POSITION"] if isinstance(target, dict) else target.POSITION)
                h = np.hstack([pos, np.ones((len(pos), 1))])
                if n.skin is not None:
                    skin = g.skins[n.skin]
                    ibm = self.array(skin.inverseBindMatrices).reshape(-1, 4, 4).transpose(0, 2, 1)
                    mats = np.array([world[j] @ ibm[k] for k, j in enumerate(skin.joints)])
                    acc = np.zeros((len(pos), 4))
                    for s in range(2):
                        joints = getattr(prim.attributes, f"JOINTS_{s}", None)
                        if joints is None:
                            continue
                        jj = self.array(joints).astype(np.int64)
                        ww = self.array(getattr(prim.attributes, f"WEIGHTS_{s}"))
                        for c in range(4):
                            acc += ww[:, c:c + 1] * np.einsum("nij,nj->ni", mats[jj[:, c]], h)
                    out.append(acc[:, :3])
                else:
                    out.append((h @ world[i].T)[:, :3])
        return np.vstack(out) if out else np.zeros((0, 3))
