"""The kernels on the real scene files, fed exactly as a check feeds them: the
per-corner UVs and face offsets of the scene model, and its positions."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_kernels as k
import _brennolex_native as native
from conftest import scene_params
from helpers import kernel_reference as ref


def meshes(scene):
    stack = [scene.root]
    while stack:
        node = stack.pop()
        if node.mesh is not None:
            yield node.mesh
        stack.extend(node.children)


@pytest.mark.parametrize("path", scene_params())
def test_kernels_on_real_meshes(path):
    for mesh in meshes(native.load(str(path))):
        offsets = mesh.face_offsets()
        small = mesh.num_faces <= 150 and (np.diff(offsets) <= 4).all()
        for channel in range(len(mesh.uv_channel_names)):
            uv = mesh.corner_uvs(channel)
            got = k.uv_overlap_faces(uv, offsets)
            assert got.shape == (mesh.num_faces,) and got.dtype == np.bool_
            if small:
                assert got.tolist() == ref.uv_overlap_faces(uv, offsets.astype(np.int64)).tolist()
        pos = mesh.positions()
        dups = k.duplicate_vertices(pos, 1e-6)
        assert np.all(np.diff(dups) > 0) and (len(dups) == 0 or 0 < dups[0] and dups[-1] < len(pos))
        if len(pos) <= 200:
            assert dups.tolist() == ref.duplicate_vertices(pos, 1e-6).tolist()
