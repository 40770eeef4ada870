"""Reading a written stage back with the USD library, and checking it with USD's own validators."""

from __future__ import annotations

import numpy as np
# Never skipped: the test set-up installs usd-core, and its absence is an error.
from pxr import Usd, UsdGeom, UsdShade, UsdValidation


def validation_errors(path) -> list[str]:
    """Every error (not warning) that USD's registered validators report on the file at `path`;
    for a .usdz the package validators run on it too."""
    registry = UsdValidation.ValidationRegistry()
    validators = registry.GetOrLoadAllValidators()
    names = {v.GetMetadata().name for v in validators}
    assert "usdUtilsValidators:UsdzPackageValidator" in names, sorted(names)
    context = UsdValidation.ValidationContext(validators)
    stage = Usd.Stage.Open(str(path))
    assert stage, f"{path}: the USD library cannot open it"
    errors = context.Validate(stage)
    return [f"{e.GetValidator().GetMetadata().name if e.GetValidator() else '?'}: "
            f"{e.GetName()}: {e.GetMessage()}"
            for e in errors if e.GetType() == UsdValidation.ValidationErrorType.Error]


def mesh_prims(stage):
    """Every mesh the stage shows, instance proxies included, abstract prototypes excluded."""
    return [p for p in Usd.PrimRange(stage.GetPseudoRoot(), Usd.TraverseInstanceProxies())
            if p.IsA(UsdGeom.Mesh)]


def world_points(prim) -> np.ndarray:
    """A mesh's points in the stage's space, in float64."""
    mesh = UsdGeom.Mesh(prim)
    points = np.asarray(mesh.GetPointsAttr().Get() or [], np.float64).reshape(-1, 3)
    matrix = np.asarray(UsdGeom.Xformable(prim).ComputeLocalToWorldTransform(Usd.TimeCode.Default()))
    # Gf matrices act on row vectors: p' = p M.
    return points @ matrix[:3, :3] + matrix[3, :3]


def corner_values(prim, name) -> np.ndarray | None:
    """A primvar flattened to one value per corner (indices applied)."""
    primvar = UsdGeom.PrimvarsAPI(prim).GetPrimvar(name)
    if not primvar or not primvar.HasValue():
        return None
    assert primvar.GetInterpolation() == UsdGeom.Tokens.faceVarying, name
    return np.asarray(primvar.ComputeFlattened())


def subsets(prim) -> dict[str, tuple[str, np.ndarray]]:
    """Material subsets: name -> (bound material's path, face indices)."""
    result = {}
    for subset in UsdShade.MaterialBindingAPI(prim).GetMaterialBindSubsets():
        material, _ = UsdShade.MaterialBindingAPI(subset.GetPrim()).ComputeBoundMaterial()
        result[subset.GetPrim().GetName()] = (
            str(material.GetPath()) if material else None,
            np.asarray(subset.GetIndicesAttr().Get(), np.int64))
    return result
