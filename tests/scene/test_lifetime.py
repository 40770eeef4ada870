"""Ownership: handles and arrays keep their scene alive; writes go through to the scene's buffers."""

from __future__ import annotations

import gc
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _brennolex_native as m
from conftest import SANITIZED, SCENE_FILES
from helpers import scenes


def _full(tmp_path):
    scene = m.load(str(scenes.write_full_mesh(tmp_path)))
    node = scene.root.children[0]
    return scene, node, node.mesh


def _churn():
    """Allocate and free a lot so that freed scene memory gets reused."""
    gc.collect()
    junk = [np.full(4096, 7.0) for _ in range(64)]
    del junk


def test_arrays_outlive_every_handle(tmp_path):
    scene, node, mesh = _full(tmp_path)
    arrays = {
        "positions": mesh.positions(), "vertex_indices": mesh.vertex_indices(),
        "face_offsets": mesh.face_offsets(), "uv": mesh.corner_uvs(1), "normals": mesh.corner_normals(),
        "face_material": mesh.face_material(),
    }
    del scene, node, mesh
    _churn()
    assert arrays["positions"].tolist() == [list(p) for p in scenes.QUAD_TRI_POSITIONS]
    assert arrays["vertex_indices"].tolist() == [0, 1, 2, 3, 1, 4, 2]
    assert arrays["face_offsets"].tolist() == [0, 4, 7]
    assert arrays["uv"].tolist() == [list(p) for p in scenes.UV_B]
    assert np.allclose(arrays["normals"], scenes.QUAD_TRI_NORMALS)
    assert arrays["face_material"].tolist() == [1, 0]
    # A view of a view still keeps the scene alive.
    tail = arrays["positions"][3:]
    del arrays
    _churn()
    assert tail.tolist() == [list(p) for p in scenes.QUAD_TRI_POSITIONS[3:]]


def test_raw_edges_outlive_the_scene(tmp_path):
    edges = m.load(str(scenes.write_quad_tri(tmp_path, edges=[0, 1, 2, 3, 5]))).root.children[0].mesh.raw_edges()
    _churn()
    assert edges.tolist() == [[0, 1], [1, 2], [2, 3], [3, 0], [5, 6]]


@pytest.mark.parametrize("keep", ["node", "mesh", "material", "settings", "root"])
def test_one_handle_keeps_the_scene(tmp_path, keep):
    scene, node, mesh = _full(tmp_path)
    kept = {"node": node, "mesh": mesh, "material": node.materials[1], "settings": scene.settings,
            "root": scene.root}[keep]
    del scene, node, mesh
    _churn()
    if keep == "node":
        assert kept.name == "Full" and kept.materials[0].name == "Red"
        assert kept.mesh.positions().shape == (5, 3)
        assert kept.matrix_world().as_list() == m.Mat4.identity().as_list()
    elif keep == "mesh":
        assert kept.uv_channel_names == ["UVMap", "Second"]
        assert kept.face_offsets().tolist() == [0, 4, 7]
    elif keep == "material":
        assert kept.name == "Blue"
    elif keep == "settings":
        assert kept.unit_meters == pytest.approx(0.01) and kept.axis_up == m.Axis.PositiveY
    else:
        assert kept.children[0].mesh.num_faces == 2


def test_writes_into_scene_backed_arrays_are_shared(tmp_path):
    _, _, mesh = _full(tmp_path)
    p = mesh.positions()
    p[0, 0] = 5.0
    p[1, 2] = float("-inf")
    again = mesh.positions()
    assert again[0, 0] == 5.0 and np.shares_memory(p, again)
    box = mesh.local_aabb()
    assert box.max.x == 5.0 and box.min.z == float("-inf")
    vi = mesh.vertex_indices()
    vi[6] = 0
    assert mesh.vertex_indices()[6] == 0
    fm = mesh.face_material()
    fm[0] = 0
    assert mesh.face_material().tolist() == [0, 0]


def test_writes_into_copies_stay_local(tmp_path):
    _, _, mesh = _full(tmp_path)
    for make in (mesh.face_offsets, lambda: mesh.corner_uvs(0), mesh.corner_normals):
        a = make()
        before = a.copy()
        a[...] = 99
        assert np.array_equal(make(), before)


def test_nan_in_positions_and_the_box(tmp_path):
    _, _, mesh = _full(tmp_path)
    p = mesh.positions()
    p[2, 1] = float("nan")  # a later NaN never replaces anything
    box = mesh.local_aabb()
    assert (box.min.y, box.max.y) == (0.0, 1.0)
    p[0, 0] = float("nan")  # a NaN in the first vertex stays
    box = mesh.local_aabb()
    assert np.isnan(box.min.x) and np.isnan(box.max.x)


@pytest.mark.parametrize("value", [5, 2**31, 2**32 - 1])
def test_corrupted_shared_index_never_reads_out_of_bounds(tmp_path, value):
    # Normals mapped by vertex share their index list with vertex_indices();
    # a bad index written there must not make corner_normals() read past the
    # normal values.
    mesh = m.load(str(scenes.write_vertex_normals(tmp_path))).root.children[0].mesh
    vi = mesh.vertex_indices()
    vi[3] = value
    with pytest.raises(IndexError, match="corner_normals: value index"):
        mesh.corner_normals()
    vi[3] = 3
    assert mesh.corner_normals().shape == (7, 3)


# ---- leaks and resident memory --------------------------------------------

_LEAK_CHILD = textwrap.dedent("""
    import gc, sys
    import _brennolex_native as m
    paths, rounds = sys.argv[2:], int(sys.argv[1])
    kept = []
    for i in range(rounds):
        for path in paths:
            scene = m.load(path)
            stack = [scene.root]
            while stack:
                node = stack.pop()
                mesh = node.mesh
                if mesh is not None:
                    kept.append(mesh.positions())
                    kept.append(mesh.face_offsets())
                    mesh.corner_normals(); mesh.raw_edges(); mesh.local_aabb()
                    for k in range(len(mesh.uv_channel_names)):
                        mesh.corner_uvs(k)
                node.materials; node.matrix_world()
                stack.extend(node.children)
            try:
                m.load(path + ".missing")
            except RuntimeError:
                pass
            del scene, stack, node, mesh
            kept.clear()
    gc.collect()
    print("LOOP-DONE", flush=True)
""")

_SUPPRESSIONS = """\
# Interpreter and numpy start-up allocations that live until exit.
leak:Py_InitializeFromConfig
leak:Py_RunMain
leak:_PyImport_
leak:PyImport_Import
leak:PyInit__multiarray_umath
"""


def _leak_report(tmp_path, rounds, paths):
    supp = tmp_path / "lsan.supp"
    supp.write_text(_SUPPRESSIONS)
    env = os.environ.copy()
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") .replace("detect_leaks=0", "") + ":detect_leaks=1"
    env["LSAN_OPTIONS"] = f"suppressions={supp}:print_suppressions=0:fast_unwind_on_malloc=0"
    proc = subprocess.run([sys.executable, "-c", _LEAK_CHILD, str(rounds), *map(str, paths)],
                          capture_output=True, text=True, env=env, timeout=900)
    return proc


@pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer build (LeakSanitizer)")
def test_no_leaks_in_load_and_drop_cycles(tmp_path):
    paths = [scenes.write_full_mesh(tmp_path), scenes.write_hierarchy(tmp_path)] + SCENE_FILES[:6]
    few = _leak_report(tmp_path, 1, paths)
    many = _leak_report(tmp_path, 20, paths)
    for proc in (few, many):
        assert "LOOP-DONE" in proc.stdout, proc.stderr[-4000:]
        blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of)", proc.stderr)
        ours = [b for b in blocks if re.search(r"ufbx|brennolex|_brennolex_native", b)]
        assert not ours, ours[0][:4000]

    def leaked(proc):
        found = re.search(r"SUMMARY: AddressSanitizer: (\d+) byte", proc.stderr)
        return int(found.group(1)) if found else 0

    # Whatever the interpreter keeps until exit does not grow with the loop.
    assert leaked(many) <= leaked(few) + 4096, (leaked(few), leaked(many), many.stderr[-4000:])
