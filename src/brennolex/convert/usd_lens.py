"""Cameras and lights for the USD writer: a `Camera` and a UsdLux light on a
child prim of their node, turned like the glTF writer's helper nodes (USD's
cameras and lights, like glTF's, look along -Z with +Y up).

- perspective: `focalLength` 50 (tenths of a unit, USD's convention) and the
  apertures that give the file's vertical field of view and aspect;
- orthographic: apertures of twice the half extents, in tenths of a unit;
- `clippingRange` from the near and far planes;
- point lights: `SphereLight` with `treatAsPoint`; spots: the same with
  `ShapingAPI` (cone angle the outer half angle, softness the share of the cone
  the falloff takes); directional: `DistantLight`. Intensity and colour as the
  glTF writer writes them (the file's intensity unchanged).
"""

from __future__ import annotations

import math

from .gltf_lens import _CAMERA_TURN, _turn_from_minus_z
from ..export.scene import ExportCamera, ExportLight

__all__ = ["add_camera", "add_light", "add_lines"]

_FOCAL = 50.0


def _orient(prim, q) -> None:
    from pxr import Gf, UsdGeom

    if q is not None:
        UsdGeom.Xformable(prim).AddOrientOp(UsdGeom.XformOp.PrecisionDouble).Set(Gf.Quatd(q[3], q[0], q[1], q[2]))


def add_camera(stage, path, cam: ExportCamera) -> None:
    from pxr import Gf, UsdGeom

    camera = UsdGeom.Camera.Define(stage, path)
    _orient(camera.GetPrim(), _CAMERA_TURN)
    if cam.projection == "orthographic":
        camera.CreateProjectionAttr(UsdGeom.Tokens.orthographic)
        camera.CreateHorizontalApertureAttr(float(2 * cam.xmag * 10))
        camera.CreateVerticalApertureAttr(float(2 * cam.ymag * 10))
    else:
        camera.CreateProjectionAttr(UsdGeom.Tokens.perspective)
        camera.CreateFocalLengthAttr(_FOCAL)
        vertical = 2 * _FOCAL * math.tan(cam.yfov / 2)
        camera.CreateVerticalApertureAttr(float(vertical))
        camera.CreateHorizontalApertureAttr(float(vertical * (cam.aspect or 1.0)))
    far = cam.far if cam.far is not None else max(cam.near * 1e6, 1.0)
    camera.CreateClippingRangeAttr(Gf.Vec2f(float(cam.near), float(far)))


def add_light(stage, path, light: ExportLight) -> None:
    from pxr import Gf, UsdLux

    if light.type == "directional":
        usd_light = UsdLux.DistantLight.Define(stage, path)
    else:
        usd_light = UsdLux.SphereLight.Define(stage, path)
        usd_light.CreateTreatAsPointAttr(True)
        usd_light.CreateRadiusAttr(0.0)
    if light.type != "point":
        _orient(usd_light.GetPrim(), _turn_from_minus_z(light.direction))
    usd_light.CreateIntensityAttr(float(light.intensity))
    usd_light.CreateColorAttr(Gf.Vec3f(*[float(min(max(v, 0.0), 1.0)) for v in light.color]))
    if light.type == "spot":
        shaping = UsdLux.ShapingAPI.Apply(usd_light.GetPrim())
        shaping.CreateShapingConeAngleAttr(float(math.degrees(light.outer_cone)))
        soft = 1.0 - light.inner_cone / light.outer_cone if light.outer_cone > 0 else 0.0
        shaping.CreateShapingConeSoftnessAttr(float(min(max(soft, 0.0), 1.0)))


def add_lines(stage, path, points, indices) -> None:
    """A curve as linear BasisCurves, one two-point curve a segment."""
    import numpy as np
    from pxr import Gf, UsdGeom, Vt

    pairs = np.asarray(points, dtype=np.float32)[np.asarray(indices, dtype=np.int64)]
    curves = UsdGeom.BasisCurves.Define(stage, path)
    curves.CreateTypeAttr(UsdGeom.Tokens.linear)
    curves.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(np.ascontiguousarray(pairs)))
    curves.CreateCurveVertexCountsAttr(Vt.IntArray([2] * (len(pairs) // 2)))
    curves.CreateExtentAttr(Vt.Vec3fArray([Gf.Vec3f(*map(float, pairs.min(axis=0))),
                                           Gf.Vec3f(*map(float, pairs.max(axis=0)))]))
