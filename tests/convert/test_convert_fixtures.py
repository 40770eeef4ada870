"""Every scene fixture converted to GLB and read back by readers we did not write."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import FUZZ_DIR, fuzz_params, scene_params
from helpers.gltf_files import (
    Reference,
    accessor_array,
    check_accessor_rules,
    load_glb,
    primitives_per_material,
    read_with,
    triangles_match,
    world_triangles,
)

from brennolex.convert import ConvertError, convert


@pytest.mark.parametrize("path", scene_params())
def test_geometry_matches_load(path, tmp_path):
    out = tmp_path / (path.name + ".glb")
    result = convert(path, out)
    ref = Reference(path)
    tris = world_triangles(out)
    triangles_match(tris, ref, 1e-6 * ref.size())
    gltf, blob = load_glb(out)
    assert primitives_per_material(gltf) == ref.triangles_per_material()
    assert result.triangles == sum(gltf.accessors[p.indices].count // 3 for m in gltf.meshes for p in m.primitives)
    # UV sets per mesh instance, in node order of neither reader: compare as multisets.
    uv_sets = sorted(sum(1 for k in range(8) if getattr(gltf.meshes[n.mesh].primitives[0].attributes,
                                                         f"TEXCOORD_{k}", None) is not None)
                     for n in gltf.nodes if n.mesh is not None)
    assert uv_sets == sorted(ref.uv_sets)
    check_accessor_rules(gltf, blob)
    # Every normal written is of unit length (a face without area takes its neighbours').
    normals = np.concatenate([accessor_array(gltf, blob, p.attributes.NORMAL)
                              for m in gltf.meshes for p in m.primitives] or [np.zeros((0, 3))])
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-6)
    assert gltf.asset.generator.startswith("brennolex ")
    assert gltf.asset.extras["source"] == path.name


@pytest.mark.parametrize("tool", ["gltfpack", "assimp"])
@pytest.mark.parametrize("suffix", [".glb", ".gltf"])
def test_other_readers_accept_every_output(tool, suffix, tmp_path):
    from conftest import SCENE_FILES

    if not SCENE_FILES:
        pytest.skip("shared fixtures not present")
    failures = []
    for path in SCENE_FILES:
        out = tmp_path / (path.name + suffix)
        result = convert(path, out)
        if tool == "assimp" and result.meshes == 0:
            # assimp refuses any glTF without a mesh ("No materials remaining"),
            # its own exports of these scenes too.
            continue
        done = read_with(tool, out)
        if done.returncode != 0 or "error" in done.stderr.lower():
            failures.append(f"{path.name}: {done.stderr.strip()[-300:]}")
    assert not failures, "\n".join(failures)


def _written_triangles(out) -> int:
    """The triangles a written file holds, as a reader we did not write counts them."""
    if out.suffix == ".glb":
        gltf, blob = load_glb(out)
        check_accessor_rules(gltf, blob)
        return sum(gltf.accessors[p.indices].count // 3 for m in gltf.meshes for p in m.primitives)
    from helpers.usd_files import mesh_prims, validation_errors
    from pxr import Usd, UsdGeom

    assert validation_errors(out) == []
    stage = Usd.Stage.Open(str(out))
    return sum(int(np.sum(np.asarray(UsdGeom.Mesh(p).GetFaceVertexCountsAttr().Get()) - 2))
               for p in mesh_prims(stage) if not p.IsInstanceProxy())


@pytest.mark.parametrize("suffix", [".glb", ".usdc", ".usdz"])
@pytest.mark.parametrize("path", fuzz_params())
def test_bad_input_fails_in_one_line_leaving_nothing_or_converts(path, suffix, tmp_path):
    from _brennolex_kernels import load_error_reason

    out = tmp_path / f"out{suffix}"
    reason = load_error_reason(str(path), 512 << 20)
    if reason is not None:   # the reason check gives, word for word
        with pytest.raises(ConvertError) as failed:
            convert(path, out)
        assert str(failed.value) == reason
        assert list(tmp_path.iterdir()) == []
        return
    result = convert(path, out)
    assert result.triangles == _written_triangles(out)


def test_fuzz_folder_batch_leaves_only_good_outputs(tmp_path):
    from brennolex.convert.batch import convert_paths, plan_outputs

    if not FUZZ_DIR.is_dir():
        pytest.skip("shared fixtures not present")
    pairs = plan_outputs([FUZZ_DIR], tmp_path, ".glb")
    run = convert_paths(pairs, jobs=2)
    produced = {p.name for p in tmp_path.iterdir()}
    expected = {r.output.rsplit("/", 1)[-1] for r in run.files if r.ok}
    assert produced == expected
    from _brennolex_kernels import load_error_reason

    reasons = {str(p): load_error_reason(str(p), 512 << 20) for p in FUZZ_DIR.iterdir()}
    assert {r.source: r.error for r in run.failed} == {p: r for p, r in reasons.items() if r is not None}
    assert len(run.files) == len(reasons)
