"""Real files: what must hold for every scene ufbx loads, and corrupted files that must never crash."""

from __future__ import annotations

import ast
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _brennolex_native as m
from conftest import FUZZ_FILES, scene_params


def _walk(node, parent=None):
    yield node, parent
    for child in node.children:
        yield from _walk(child, node)


def _mat(mat4) -> np.ndarray:
    return np.array(mat4.as_list()).reshape(4, 4)


@pytest.mark.parametrize("path", scene_params())
def test_scene_invariants(path):
    scene = m.load(str(path))
    assert type(scene.version) is int
    meshes = 0
    for node, parent in _walk(scene.root):
        mesh = node.mesh
        if node.node_type == m.NodeType.Mesh:
            assert mesh is not None, node.name
        if mesh is None:
            continue
        meshes += 1
        nv, ni, nf = mesh.num_vertices, mesh.num_indices, mesh.num_faces
        pos = mesh.positions()
        assert pos.shape == (nv, 3) and pos.dtype == np.float64 and pos.flags.c_contiguous
        vi = mesh.vertex_indices()
        assert vi.shape == (ni,) and vi.dtype == np.uint32
        assert ni == 0 or int(vi.max()) < nv
        off = mesh.face_offsets()
        assert off.shape == (nf + 1,) and off[0] == 0 and off[-1] == ni
        assert np.all(np.diff(off.astype(np.int64)) >= 0)
        fm = mesh.face_material()
        if fm is not None:
            assert fm.shape == (nf,)
            assert int(fm.max()) < len(node.materials)
        edges = mesh.raw_edges()
        if edges is not None:
            assert edges.ndim == 2 and edges.shape[1] == 2
            assert int(edges.max()) < ni
        for i, _ in enumerate(mesh.uv_channel_names):
            uv = mesh.corner_uvs(i)
            assert uv.shape == (ni, 2) and np.all(np.isfinite(uv))
        normals = mesh.corner_normals()
        if normals is not None:
            assert normals.shape == (ni, 3)
        box = mesh.local_aabb()
        if nv == 0:
            assert box is None
        else:
            lo = np.array([box.min.x, box.min.y, box.min.z])
            hi = np.array([box.max.x, box.max.y, box.max.z])
            assert np.all(pos >= lo) and np.all(pos <= hi)
            assert np.array_equal(lo, pos.min(axis=0)) and np.array_equal(hi, pos.max(axis=0))
    # world = parent world @ local wherever that relation holds for the parent
    # chain (ufbx's plain inheritance); files with other inheritance modes
    # (scale compensation) show as a mismatch on a node with a scaled parent.
    for node, parent in _walk(scene.root):
        # the geometry transform sits below the node's own transform
        want = _mat(node.matrix_world()) @ _mat(node.matrix_geometry())
        assert np.allclose(_mat(node.matrix_world_geometry()), want,
                           atol=1e-9 * max(1.0, float(np.abs(want).max())), rtol=0), node.name
        if parent is None:
            continue
        want = _mat(parent.matrix_world()) @ _mat(node.matrix_local())
        got = _mat(node.matrix_world())
        scale = max(1.0, float(np.abs(want).max()))
        if not np.allclose(got, want, atol=1e-9 * scale, rtol=0):
            parent_scale = np.linalg.norm(_mat(parent.matrix_world())[:3, :3], axis=0)
            assert not np.allclose(parent_scale, 1.0), (node.name, got, want)


# ---- corrupted files, each in a child process ----------------------------

_CHILD = textwrap.dedent("""
    import sys
    import _brennolex_native as m

    def touch(scene):
        stack = [scene.root]
        scene.settings.unit_meters, scene.settings.axis_up, scene.version
        while stack:
            node = stack.pop()
            node.name, node.node_type, node.element_id
            node.matrix_local(); node.matrix_world(); node.matrix_world_geometry()
            [mat.name for mat in node.materials]
            mesh = node.mesh
            if mesh is not None:
                mesh.positions().sum(); mesh.vertex_indices().sum(); mesh.face_offsets()
                mesh.local_aabb(); mesh.corner_normals(); mesh.face_material(); mesh.raw_edges()
                for i in range(len(mesh.uv_channel_names)):
                    mesh.corner_uvs(i)
            stack.extend(node.children)

    for path in sys.argv[1:]:
        print("START", path, flush=True)
        try:
            scene = m.load(path)
        except RuntimeError as exc:
            print("ERROR", repr(str(exc)), flush=True)
            continue
        touch(scene)
        del scene
        print("LOADED", flush=True)
    print("DONE", flush=True)
""")

_BATCH = 10
_BATCHES = [FUZZ_FILES[i:i + _BATCH] for i in range(0, len(FUZZ_FILES), _BATCH)]


def _batch_params():
    if not _BATCHES:
        return [pytest.param(None, marks=pytest.mark.skip(reason="shared fixtures not present"))]
    return [pytest.param(b, id=f"{b[0].name}..{b[-1].name}") for b in _BATCHES]


@pytest.mark.parametrize("batch", _batch_params())
def test_fuzz_files_load_or_fail_cleanly(batch):
    proc = subprocess.run([sys.executable, "-c", _CHILD, *map(str, batch)], capture_output=True, text=True,
                          timeout=600, env=os.environ.copy())
    current = None
    outcomes = {}
    for line in proc.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "START":
            current = rest
        elif kind == "ERROR":
            outcomes[current] = ast.literal_eval(rest)
            current = None
        elif kind == "LOADED":
            outcomes[current] = None
            current = None
    assert proc.returncode == 0 and "DONE" in proc.stdout.splitlines(), (
        f"child died (status {proc.returncode}) while loading {current}\n{proc.stderr[-4000:]}")
    assert set(outcomes) == {str(p) for p in batch}
    for path, error in outcomes.items():
        if error is not None:
            assert error.startswith("ufbx_load_file failed: "), (path, error)
