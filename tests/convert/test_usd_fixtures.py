"""Every scene fixture converted to USD: valid by USD's own validators, and the same world
geometry, faces, UV sets and materials as load() gives, read back with the USD library."""

from __future__ import annotations

import pytest

from brennolex.convert import convert
from conftest import scene_params
from helpers.usd_files import (assert_same_meshes, reference_meshes, scene_size,
                                 stage_meshes, validation_errors)
from pxr import Usd, UsdGeom

SPACES = [
    pytest.param(".usda", "y", 1.0, id="usda"),
    pytest.param(".usdc", "y", 1.0, id="usdc"),
    pytest.param(".usdz", "y", 1.0, id="usdz"),
    pytest.param(".usdc", "z", 0.01, id="usdc-z-up-cm"),
]


@pytest.mark.parametrize("suffix, up, meters_per_unit", SPACES)
@pytest.mark.parametrize("path", scene_params())
def test_fixture_converts_to_a_valid_stage_with_the_same_geometry(tmp_path, path, suffix, up,
                                                                  meters_per_unit):
    dst = tmp_path / f"{path.stem}{suffix}"
    result = convert(path, dst, up=up, meters_per_unit=meters_per_unit)
    assert result.ok and dst.is_file()
    assert validation_errors(dst) == []

    stage = Usd.Stage.Open(str(dst))
    assert UsdGeom.GetStageUpAxis(stage) == up.upper()
    assert UsdGeom.GetStageMetersPerUnit(stage) == meters_per_unit
    expected = reference_meshes(path, up, meters_per_unit)
    got = stage_meshes(stage)
    assert_same_meshes(expected, got, 1e-6 * max(scene_size(expected), 1e-30))
    assert result.counts["faces"] <= sum(len(m.counts) for m in got)
