"""Skins, blend shapes and takes converted to glTF, checked against the
authoring application's own OBJ frames and against glTF's rules."""

from __future__ import annotations

import os

import numpy as np
import pytest
from helpers.animated import BLEND, FPS, FRAME_IDS, FRAMES, PIVOT, SAUSAGE, need, set_distance, truth
from helpers.gltf_anim import GltfScene
from helpers.gltf_files import accessor_array, check_accessor_rules, load_glb, read_with

from brennolex.convert import ConvertError, convert
from brennolex.convert.gltf_rig import _weights_f32, channel_keys, inbetween_weights


def _animation(scene: GltfScene, take: str | None) -> int:
    names = [a.name for a in scene.gltf.animations]
    if take is None:
        assert len(names) == 1
        return 0
    return names.index(take)


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """Each animated source converted once to GLB."""
    out: dict = {}

    def get(src, **options):
        key = (src, tuple(sorted(options.items())))
        if key not in out:
            need(src)
            dst = tmp_path_factory.mktemp("characters") / (src.stem + ".glb")
            out[key] = (convert(src, dst, **options), dst)
        return out[key]
    return get


# The ways a character is written: welded in vertex cache order (the default),
# in the source order, compressed, and asked to simplify (which a rigged mesh skips).
WRITES = {"default": {}, "no-optimize": {"optimize": False}, "compress": {"compress": True},
          "simplify": {"simplify": 0.5}}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("src,take,frame,obj,unit", FRAMES, ids=FRAME_IDS)
def test_frame_matches_the_applications_own(converted, src, take, frame, obj, unit, write):
    _, dst = converted(src, **WRITES[write])
    scene = GltfScene(dst, compressed=write == "compress")
    points, size = truth(obj, unit)
    ours = scene.vertices(_animation(scene, take), frame / FPS)
    assert set_distance(ours, points) <= 1e-4 * size


def test_every_take_is_kept_and_one_can_be_chosen(converted, tmp_path):
    result, dst = converted(SAUSAGE)
    gltf, _ = load_glb(dst)
    assert sorted(a.name for a in gltf.animations) == ["Skeleton|Base", "Skeleton|Spin", "Skeleton|Wiggle"]
    assert result.counts["animations"] == 3 and result.counts["skins"] == 1
    assert not any("not converted" in w for w in result.warnings)

    one = convert(SAUSAGE, tmp_path / "spin.glb", take="Skeleton|Spin")
    gltf, _ = load_glb(tmp_path / "spin.glb")
    assert [a.name for a in gltf.animations] == ["Skeleton|Spin"] and one.counts["animations"] == 1

    still = convert(SAUSAGE, tmp_path / "still.glb", animation=False)
    gltf, _ = load_glb(tmp_path / "still.glb")
    assert gltf.animations == [] and len(gltf.skins) == 1 and "keys" not in still.counts

    with pytest.raises(ConvertError, match=r"no take named 'Run' \(the file has: 'Skeleton\|Base', "):
        convert(SAUSAGE, tmp_path / "run.glb", take="Run")


@pytest.mark.parametrize("src", [SAUSAGE, BLEND, PIVOT], ids=lambda p: p.name)
def test_gltf_rules(converted, src):
    _, dst = converted(src)
    gltf, blob = load_glb(dst)
    check_accessor_rules(gltf, blob)
    for mesh in gltf.meshes:
        for prim in mesh.primitives:
            weights = getattr(prim.attributes, "WEIGHTS_0", None)
            if weights is not None:
                w = accessor_array(gltf, blob, weights)
                j = accessor_array(gltf, blob, prim.attributes.JOINTS_0)
                assert w.dtype == np.float32 and np.all(w >= 0)
                assert np.all(np.abs(w.astype(np.float64).sum(axis=1) - 1.0) <= 2e-7)
                skin = [gltf.skins[n.skin] for n in gltf.nodes if n.mesh == gltf.meshes.index(mesh)][0]
                assert int(j.max()) < len(skin.joints)
                ibm = accessor_array(gltf, blob, skin.inverseBindMatrices)
                assert ibm.shape == (len(skin.joints), 16)
            if prim.targets:
                assert len(prim.targets) == len(mesh.weights) == len(mesh.extras["targetNames"])
    for anim in gltf.animations:
        for ch in anim.channels:
            sampler = anim.samplers[ch.sampler]
            assert sampler.interpolation == "LINEAR"
            times = accessor_array(gltf, blob, sampler.input).reshape(-1)
            assert times[0] >= 0 and np.all(np.diff(times) > 0)
            assert gltf.accessors[sampler.input].min == [float(times[0])]
            assert gltf.accessors[sampler.input].max == [float(times[-1])]
            out = accessor_array(gltf, blob, sampler.output)
            if ch.target.path == "rotation":
                assert np.all(np.abs(np.linalg.norm(out.astype(np.float64), axis=1) - 1.0) <= 1e-6)


def test_blend_shapes_carry_names_and_static_weights(converted):
    _, dst = converted(BLEND)
    gltf, _ = load_glb(dst)
    mesh = gltf.meshes[0]
    # One target per in-between; the rest weights are the channels' (-1 and 2) as ufbx splits them.
    assert mesh.extras["targetNames"] == ["KeyBlend.LiftTop0", "LiftTop", "KeyBlend.MoveToSide0",
                                          "KeyBlend.MoveToSide1", "MoveToSide"]
    assert mesh.weights == pytest.approx([-2.0, 0.0, 0.0, 0.0, 2.0])


@pytest.mark.parametrize("tool", ["gltfpack", "assimp"])
def test_other_readers_take_the_skinned_output(converted, tool, tmp_path):
    _, dst = converted(SAUSAGE)
    done = read_with(tool, dst)
    assert done.returncode == 0, done.stderr


# -- the writer's arithmetic

@pytest.mark.parametrize("weight,expected", [
    # channel with in-betweens at 0.5 and 1.0
    (0.25, [0.5, 0.0]),
    (0.5, [1.0, 0.0]),
    (0.75, [0.5, 0.5]),
    (1.0, [0.0, 1.0]),
    (1.5, [-1.0, 2.0]),     # beyond the last: the last segment extended
    (-1.0, [-2.0, 0.0]),    # below zero: the first segment extended
    (0.0, [0.0, 0.0]),
])
def test_inbetween_weights(weight, expected):
    assert inbetween_weights(np.array([weight]), [0.5, 1.0])[0].tolist() == pytest.approx(expected)


@pytest.mark.parametrize("weight,expected", [
    (-0.375, [0.5, 0.5, 0.0]),   # between the two negative in-betweens (-0.5, -0.25)
    (-0.125, [0.0, 0.5, 0.0]),   # between -0.25 and the rest shape
    (0.5, [0.0, 0.0, 0.5]),
])
def test_inbetween_weights_with_negative_targets(weight, expected):
    assert inbetween_weights(np.array([weight]), [-0.5, -0.25, 1.0])[0].tolist() == pytest.approx(expected)


def test_channel_keys_split_where_a_target_weight_is_crossed():
    # 0 -> 1 over one second crosses the in-between at 0.5 (t = 0.5); 1 -> -1 crosses 0.5 and 0.
    times = channel_keys(np.array([0.0, 1.0, 3.0]), np.array([0.0, 1.0, -1.0]), [0.5, 1.0])
    assert times.tolist() == pytest.approx([0.0, 0.5, 1.0, 1.5, 2.0, 3.0])
    # Between those keys every target is linear in time: its midpoints agree with linear interpolation.
    w = np.interp(times, [0.0, 1.0, 3.0], [0.0, 1.0, -1.0])
    at_keys = inbetween_weights(w, [0.5, 1.0])
    mid = (times[:-1] + times[1:]) / 2
    exact = inbetween_weights(np.interp(mid, [0.0, 1.0, 3.0], [0.0, 1.0, -1.0]), [0.5, 1.0])
    assert np.allclose((at_keys[:-1] + at_keys[1:]) / 2, exact)


@pytest.mark.parametrize("weights", [
    [[0.1, 0.2, 0.3, 0.4]],
    [[1 / 3, 1 / 3, 1 / 3, 0.0]],
    [[0.7, 0.1, 0.1, 0.1], [0.0, 0.0, 0.0, 0.0]],   # a second set of four, unused
])
def test_stored_weights_sum_to_one(weights):
    sets = [np.array([row], dtype=np.float64) for row in weights]
    stored = _weights_f32(sets)
    total = sum(s.astype(np.float64).sum() for s in stored)
    assert abs(total - 1.0) <= 1.2e-7 and all(s.dtype == np.float32 for s in stored)


def test_embedded_textures_win_over_files_of_the_same_name(tmp_path):
    """The barbarian embeds its two PNG images; files with their names beside
    the copy must not replace them."""
    import shutil

    from conftest import SCENES_DIR
    from PIL import Image

    src = SCENES_DIR / "blender_293_barbarian_7400_binary.fbx"
    need(src)
    copy = tmp_path / src.name
    shutil.copy(src, copy)
    fbm = tmp_path / (src.stem + ".fbm")
    fbm.mkdir()
    for folder in (tmp_path, fbm):
        for name in ("diffuse.png", "diffuse_hair.png"):
            Image.new("RGB", (4, 4), (255, 0, 0)).save(folder / name)
    result = convert(copy, tmp_path / "out.glb")
    gltf, blob = load_glb(tmp_path / "out.glb")
    import _brennolex_kernels as kernels

    raw = kernels.read_export(os.fsencode(copy), "y", 1.0, lambda p: False, 0)
    embedded = sorted(t["content"] for t in raw["textures"])
    written = sorted(bytes(blob[v.byteOffset:v.byteOffset + v.byteLength])
                     for v in (gltf.bufferViews[i.bufferView] for i in gltf.images))
    assert written == embedded and all(len(w) > 40000 for w in written)
    assert result.counts["textures"] == 2 and not any("texture" in w for w in result.warnings)
    # The character's one take and both skins come along.
    assert [a.name for a in gltf.animations] == ["Armature|idle"] and len(gltf.skins) == 2
