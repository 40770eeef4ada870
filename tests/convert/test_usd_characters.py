"""Skins, blend shapes and takes converted to USD: UsdSkel baked by pxr's own
BakeSkinning at each frame matches the authoring application's OBJ frames."""

from __future__ import annotations

import shutil

import numpy as np
import pytest
from helpers.animated import BLEND, FPS, FRAME_IDS, FRAMES, PIVOT, SAUSAGE, need, set_distance, truth

pxr = pytest.importorskip("pxr")
from helpers.usd_files import validation_errors  # noqa: E402
from pxr import Gf, Usd, UsdGeom, UsdSkel  # noqa: E402

from brennolex.convert import convert  # noqa: E402


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    out: dict = {}

    def get(src, take=None):
        key = (src, take)
        if key not in out:
            need(src)
            dst = tmp_path_factory.mktemp("usd") / f"{src.stem}.usda"
            out[key] = (convert(src, dst, take=take), dst)
        return out[key]
    return get


def baked_points(path, frame: float, tmp_path) -> np.ndarray:
    """Every mesh's world points at a frame, skinned by UsdSkel on a fresh copy of the
    stage (baking writes into the layer it reads)."""
    fresh = tmp_path / f"bake_{frame}.usda"
    shutil.copy(path, fresh)
    stage = Usd.Stage.Open(str(fresh))
    assert UsdSkel.BakeSkinning(stage.Traverse(), Gf.Interval(frame, frame))
    points = []
    for prim in stage.Traverse():
        if prim.IsA(UsdGeom.Mesh):
            p = np.array(UsdGeom.Mesh(prim).GetPointsAttr().Get(frame), dtype=np.float64)
            world = np.array(UsdGeom.Xformable(prim).ComputeLocalToWorldTransform(frame))
            points.append((np.hstack([p, np.ones((len(p), 1))]) @ world)[:, :3])
    return np.vstack(points)


@pytest.mark.parametrize("src,take,frame,obj,unit", FRAMES, ids=FRAME_IDS)
def test_frame_matches_the_applications_own(converted, tmp_path, src, take, frame, obj, unit):
    _, dst = converted(src, take)
    points, size = truth(obj, unit)
    assert set_distance(baked_points(dst, frame, tmp_path), points) <= 1e-4 * size


@pytest.mark.parametrize("take,bound", [(None, "Skeleton_Base"), ("Skeleton|Wiggle", "Skeleton_Wiggle")])
def test_every_take_is_an_animation_and_the_chosen_one_is_bound(converted, take, bound):
    _, dst = converted(SAUSAGE, take)
    assert validation_errors(dst) == []
    stage = Usd.Stage.Open(str(dst))
    assert stage.GetTimeCodesPerSecond() == FPS
    assert stage.GetDefaultPrim().GetTypeName() == "SkelRoot"
    anims = sorted(p.GetName() for p in stage.Traverse() if p.IsA(UsdSkel.Animation))
    assert anims == ["Cube_002_skeleton_Skeleton_Base", "Cube_002_skeleton_Skeleton_Spin",
                     "Cube_002_skeleton_Skeleton_Wiggle"]
    skeleton = next(p for p in stage.Traverse() if p.IsA(UsdSkel.Skeleton))
    source = UsdSkel.BindingAPI(skeleton).GetAnimationSourceRel().GetTargets()
    assert [t.name for t in source] == [f"Cube_002_skeleton_{bound}"]
    # The take's own span: wiggle and spin end at frame 19, base at frame 1.
    assert (stage.GetStartTimeCode(), stage.GetEndTimeCode()) == (0.0, 1.0 if take is None else 19.0)
    assert UsdSkel.Skeleton(skeleton).GetJointsAttr().Get() == ["Skeleton", "Skeleton/Bottom",
                                                                "Skeleton/Bottom/Middle",
                                                                "Skeleton/Bottom/Middle/Top"]
    mesh = next(p for p in stage.Traverse() if p.IsA(UsdGeom.Mesh))
    binding = UsdSkel.BindingAPI(mesh)
    assert binding.GetJointIndicesPrimvar().GetElementSize() == 4
    weights = np.array(binding.GetJointWeightsPrimvar().Get()).reshape(-1, 4)
    assert np.allclose(weights.sum(axis=1), 1.0, atol=1e-6)


def test_blend_shapes_keep_their_inbetweens(converted):
    _, dst = converted(BLEND)
    assert validation_errors(dst) == []
    stage = Usd.Stage.Open(str(dst))
    shapes = {p.GetName(): sorted(round(i.GetWeight(), 4) for i in UsdSkel.BlendShape(p).GetInbetweens())
              for p in stage.Traverse() if p.IsA(UsdSkel.BlendShape)}
    assert shapes == {"KeyBlend_LiftTop": [0.5], "KeyBlend_MoveToSide": [-0.499, -0.249]}


def test_animated_pivots_move_their_nodes(converted):
    _, dst = converted(PIVOT)
    assert validation_errors(dst) == []
    stage = Usd.Stage.Open(str(dst))
    animated = [p.GetName() for p in stage.Traverse()
                if p.IsA(UsdGeom.Xform) and any(a.GetNumTimeSamples() > 1 for a in p.GetAttributes())]
    assert animated   # the animated pivots move their nodes, not the skeleton
    assert not any(p.IsA(UsdSkel.Skeleton) for p in stage.Traverse())
