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


# ---------------------------------------------------------------------------------------------
# load()'s world geometry in a stage's axes and units, and a stage's own, face by face

# Right-handed Z-up (front -Y) to right-handed Y-up (front +Z): (x, y, z) -> (x, z, -y).
_Z_UP_TO_Y_UP = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, 0.0]])


class MeshFaces:
    """One mesh as a node shows it: face sizes, world corners, per-corner UV sets and the
    name of each face's material (None for none)."""

    def __init__(self, counts, corners, uvs, materials) -> None:
        self.counts = np.asarray(counts, np.int64)
        self.corners = np.asarray(corners, np.float64).reshape(-1, 3)
        self.uvs = [np.asarray(u, np.float64).reshape(-1, 2) for u in uvs]
        self.materials = list(materials)


def reference_meshes(path, up: str = "y", meters_per_unit: float = 1.0) -> list[MeshFaces]:
    """Every mesh node of load()'s scene in world space, in the given axes and units.

    A file that declares its axes goes through the canonical matrices (Z-up metres);
    one that does not (OBJ) is taken as Y-up metres. Faces the converter drops (fewer
    than three distinct vertices, or a position that is not finite) are left out."""
    import brennolex
    from brennolex.scene_walk import mesh_nodes

    scene = brennolex.native.load(str(path))
    found = []
    for node in mesh_nodes(scene.root):
        mesh = node.mesh
        try:
            matrix = np.asarray(node.matrix_world_geometry_canonical().as_list()).reshape(4, 4)
            z_up = True
        except RuntimeError:    # no declared axes: Y-up metres
            matrix = np.asarray(node.matrix_world_geometry().as_list()).reshape(4, 4)
            z_up = False
        world = np.asarray(mesh.positions(), np.float64) @ matrix[:3, :3].T + matrix[:3, 3]
        if z_up and up == "y":
            world = world @ _Z_UP_TO_Y_UP.T
        elif not z_up and up == "z":
            world = world @ _Z_UP_TO_Y_UP
        world = world / meters_per_unit
        indices = np.asarray(mesh.vertex_indices(), np.int64)
        offsets = np.asarray(mesh.face_offsets(), np.int64)
        slots = mesh.face_material()     # None when the mesh has no per-face materials
        face_material = np.asarray(slots if slots is not None else [], np.int64)
        names = [m.name for m in node.materials]
        uv_sets = [np.asarray(mesh.corner_uvs(i), np.float64) for i in range(len(mesh.uv_channel_names))]
        counts, corners, materials = [], [], []
        kept_corners = []
        for f in range(len(offsets) - 1):
            run = indices[offsets[f]:offsets[f + 1]]
            if len(set(run.tolist())) < 3 or not np.isfinite(world[run]).all():
                continue
            counts.append(len(run))
            corners.append(world[run])
            kept_corners.extend(range(offsets[f], offsets[f + 1]))
            slot = face_material[f] if f < len(face_material) else 0
            materials.append(names[slot] if 0 <= slot < len(names) else None)
        found.append(MeshFaces(counts, np.concatenate(corners) if corners else np.zeros((0, 3)),
                               [u[kept_corners] for u in uv_sets], materials))
    return found


def _material_name(material) -> str | None:
    if not material:
        return None
    prim = material.GetPrim()
    return prim.GetDisplayName() or prim.GetName()


def stage_meshes(stage) -> list[MeshFaces]:
    """Every mesh the stage shows, in its own space: what reference_meshes() gives for a file."""
    found = []
    for prim in mesh_prims(stage):
        mesh = UsdGeom.Mesh(prim)
        counts = np.asarray(mesh.GetFaceVertexCountsAttr().Get() or [], np.int64)
        indices = np.asarray(mesh.GetFaceVertexIndicesAttr().Get() or [], np.int64)
        corners = world_points(prim)[indices]
        uvs, n = [], 0
        while (values := corner_values(prim, "st" if n == 0 else f"st{n}")) is not None:
            uvs.append(values)
            n += 1
        binding = UsdShade.MaterialBindingAPI(prim)
        materials = [_material_name(binding.ComputeBoundMaterial()[0])] * len(counts)
        for subset in binding.GetMaterialBindSubsets():
            name = _material_name(UsdShade.MaterialBindingAPI(subset.GetPrim()).ComputeBoundMaterial()[0])
            for face in subset.GetIndicesAttr().Get():
                materials[face] = name
        found.append(MeshFaces(counts, corners, uvs, materials))
    return found


def scene_size(meshes: list[MeshFaces]) -> float:
    points = np.concatenate([m.corners for m in meshes]) if meshes else np.zeros((0, 3))
    return float(np.linalg.norm(points.max(axis=0) - points.min(axis=0))) if len(points) else 0.0


def assert_same_meshes(expected: list[MeshFaces], got: list[MeshFaces], tolerance: float) -> None:
    """Each expected mesh is matched by one written mesh with the same faces (sizes, world
    corners within `tolerance`), the same UV sets and the same material per face."""
    assert len(got) == len(expected), (len(got), len(expected))
    left = list(got)
    for want in expected:
        for i, candidate in enumerate(left):
            if (np.array_equal(candidate.counts, want.counts)
                    and np.allclose(candidate.corners, want.corners, rtol=0.0, atol=tolerance)):
                break
        else:
            raise AssertionError(f"no written mesh has the {len(want.counts)} faces of a source mesh "
                                 f"(face sizes {want.counts[:8].tolist()}...)")
        match = left.pop(i)
        assert len(match.uvs) == len(want.uvs)
        for got_uv, want_uv in zip(match.uvs, want.uvs):
            np.testing.assert_allclose(got_uv, want_uv, rtol=0.0, atol=1e-6)
        assert match.materials == want.materials
