"""Conversion through meshoptimizer: welding, vertex order, tangents,
compression (read back with meshoptimizer's own decoders) and simplification."""

from __future__ import annotations

import json
import struct

import numpy as np
import pytest
from conftest import SCENES_DIR
from helpers.gltf_files import Reference, read_with, triangles_match
from helpers.meshopt_files import DecodedGlb, grid_obj

from brennolex.convert import convert
from brennolex.export.reader import read_export_scene
from brennolex.scenewriter import write_obj

FIXTURES = ["blender_279_default.obj", "maya_cube_7400_ascii.fbx", "blender_293_material_mapping_7400_binary.fbx",
            "blender_279_uv_sets_7400_binary.fbx", "max_geometry_transform_7700_ascii.fbx"]


def _fixture(name):
    path = SCENES_DIR / name
    if not path.exists():
        pytest.skip("shared fixtures not present")
    return path


def _normal_mapped_grid(folder, **grid):
    """The grid with material A (normal-mapped) on its lower half and B (plain) on its upper half."""
    from PIL import Image

    Image.new("RGB", (4, 4), (128, 128, 255)).save(folder / "n.png")
    (folder / "grid.mtl").write_text("newmtl A\nKd 1 1 1\nnorm n.png\nnewmtl B\nKd 0.5 0.5 0.5\n")
    return grid_obj(folder, materials=("A", "B"), **grid)


def _triangle_rows(decoded: DecodedGlb, prim: dict) -> list[bytes]:
    """Each triangle as the bytes of its three vertices (every attribute), from
    its smallest corner on (winding kept): order-free and bit-exact."""
    names = sorted(prim["attributes"])
    columns = [np.ascontiguousarray(decoded.accessor(prim["attributes"][n], dequantize=False)) for n in names]
    vertex = [b"".join(c[i].tobytes() for c in columns) for i in range(len(columns[0]))]
    out = []
    for a, b, c in decoded.accessor(prim["indices"]).reshape(-1, 3):
        tri = [vertex[a], vertex[b], vertex[c]]
        k = tri.index(min(tri))
        out.append(b"".join(tri[k:] + tri[:k]))
    return sorted(out)


# ---- welding and order ------------------------------------------------------------------------

@pytest.mark.parametrize("name", FIXTURES)
def test_optimised_output_has_the_source_order_triangles(name, tmp_path):
    path = _fixture(name)
    convert(path, tmp_path / "opt.glb")
    convert(path, tmp_path / "src.glb", optimize=False)
    opt, src = DecodedGlb(tmp_path / "opt.glb"), DecodedGlb(tmp_path / "src.glb")
    for mo, ms in zip(opt.doc["meshes"], src.doc["meshes"], strict=True):
        for po, ps in zip(mo["primitives"], ms["primitives"], strict=True):
            assert _triangle_rows(opt, po) == _triangle_rows(src, ps)
            # Welding is the same: as many vertices either way.
            assert opt.doc["accessors"][po["attributes"]["POSITION"]]["count"] == \
                src.doc["accessors"][ps["attributes"]["POSITION"]]["count"]


def test_no_optimize_keeps_the_source_order(tmp_path):
    # Two quads over six points: the corners in file order, welded where equal.
    src = write_obj(tmp_path / "q.obj", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)],
                    [[0, 1, 2, 3], [1, 4, 5, 2]])
    (part,) = read_export_scene(src, order="source").meshes[0].parts
    assert part.positions.tolist() == [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0]]
    tris = part.indices.reshape(-1, 3)
    # The first face's two triangles, then the second face's.
    assert set(tris[:2].ravel().tolist()) == {0, 1, 2, 3} and set(tris[2:].ravel().tolist()) == {1, 2, 4, 5}


def test_welding_is_bit_exact_over_any_number_of_streams():
    import _brennolex_kernels as kernels

    # 20 streams (more than meshoptimizer hashes at once): corner k differs from
    # corner 0 only in stream k, and only by the sign of zero or one ulp.
    count, streams = 24, []
    for s in range(20):
        values = np.zeros((count, 3), np.float32)
        values[20:, :] = 7.0          # corners 20..23: one more vertex, all equal
        values[s, 1] = -0.0 if s % 2 else np.nextafter(np.float32(0), np.float32(1))
        if s == 0:
            values[0, 1] = 0.0        # corner 0 is the base (all zero)
        streams.append(values)
    remap, unique = kernels._weld_streams(streams)
    # corner 0 is a vertex, corners 1..19 one each, 20..23 one.
    assert unique == 21
    assert remap.tolist() == list(range(20)) + [20] * 4
    # The reader's own vertex layout: over 256 bytes in one stream is split, the same answer.
    wide = [np.concatenate(streams, axis=1)]
    assert kernels._weld_streams(wide)[1] == 21


def test_each_layout_built_alone(tmp_path):
    path = _fixture("blender_293_material_mapping_7400_binary.fbx")
    triangles = read_export_scene(path, layout="triangles")
    polygons = read_export_scene(path, layout="polygons")
    for mesh in triangles.meshes:
        assert mesh.parts and mesh.points is None and mesh.face_counts is None and mesh.normals is None
    for mesh in polygons.meshes:
        assert mesh.parts == [] and mesh.points is not None and len(mesh.face_counts) > 0
    with pytest.raises(ValueError, match="layout must be"):
        read_export_scene(path, layout="both")


# ---- tangents ---------------------------------------------------------------------------------

def test_tangents_for_normal_mapped_materials(tmp_path):
    src = _normal_mapped_grid(tmp_path, n=8, mirror=True, bump=0.3)
    convert(src, tmp_path / "t.glb")
    decoded = DecodedGlb(tmp_path / "t.glb")
    prims = {decoded.doc["materials"][p["material"]]["name"]: p for p in decoded.doc["meshes"][0]["primitives"]}
    assert "TANGENT" not in prims["B"]["attributes"]
    attrs = prims["A"]["attributes"]
    t = decoded.accessor(attrs["TANGENT"]).astype(np.float64)
    n = decoded.accessor(attrs["NORMAL"]).astype(np.float64)
    uv = decoded.accessor(attrs["TEXCOORD_0"]).astype(np.float64)
    assert np.abs(np.linalg.norm(t[:, :3], axis=1) - 1.0).max() < 1e-5
    assert np.abs(np.einsum("ij,ij->i", t[:, :3], n)).max() < 1e-5
    # Handedness: +1 where u runs with x, -1 on the mirrored half (u = 1 - x); the
    # middle column carries both, one vertex each.
    p = decoded.accessor(attrs["POSITION"]).astype(np.float64)
    assert set(t[:, 3].tolist()) == {1.0, -1.0}
    assert (t[p[:, 0] < 0.49, 3] == 1.0).all() and (t[p[:, 0] > 0.51, 3] == -1.0).all()
    # The tangent follows +u: +x on the left half, -x on the right.
    assert (t[p[:, 0] < 0.49, 0] > 0.5).all() and (t[p[:, 0] > 0.51, 0] < -0.5).all()
    assert np.allclose(uv[:, 0], np.where(t[:, 3] > 0, p[:, 0], 1.0 - p[:, 0]), atol=1e-6)


@pytest.mark.parametrize("tool", ["gltfpack", "assimp"])
def test_other_readers_accept_tangents(tool, tmp_path):
    src = _normal_mapped_grid(tmp_path, n=4, mirror=True, bump=0.3)
    convert(src, tmp_path / "t.glb")
    done = read_with(tool, tmp_path / "t.glb")
    assert done.returncode == 0 and "error" not in done.stderr.lower(), done.stderr


# ---- compression ------------------------------------------------------------------------------

def _position_tolerance(decoded: DecodedGlb) -> float:
    """Half a quantisation step along each axis, in world units, for the coarsest mesh node."""
    tol = 0.0
    for i, m in decoded.node_matrices().items():
        node = decoded.doc["nodes"][i]
        if "mesh" in node:
            tol = max(tol, 0.5 * np.sqrt(3) * np.linalg.norm(m[:3, :3], axis=0).max())
    return tol * (1 + 1e-6)


@pytest.mark.parametrize("name", FIXTURES)
def test_compressed_output_decodes_to_the_world_geometry_of_load(name, tmp_path):
    path = _fixture(name)
    convert(path, tmp_path / "c.glb", compress=True)
    decoded = DecodedGlb(tmp_path / "c.glb")
    assert sorted(decoded.doc["extensionsRequired"]) == ["EXT_meshopt_compression", "KHR_mesh_quantization"]
    ref = Reference(path)
    triangles_match(decoded.world_triangles(), ref, _position_tolerance(decoded) + 1e-6 * ref.size())


@pytest.mark.parametrize("bits", [
    {},
    {"quantize_position": 16, "quantize_normal": 12, "quantize_tangent": 16, "quantize_uv": 16},
    {"quantize_position": 10, "quantize_normal": 4, "quantize_tangent": 6, "quantize_uv": 8},
])
@pytest.mark.parametrize("uv_scale", [1.0, 2.5])   # 2.5: UVs beyond [0, 1], floats through the exponential filter
def test_compressed_attributes_within_their_steps(bits, uv_scale, tmp_path):
    src = _normal_mapped_grid(tmp_path, n=8, mirror=True, bump=0.3, uv_scale=uv_scale)
    # In the source order both: vertex for vertex the same (the order that compresses best is
    # checked against load() above).
    convert(src, tmp_path / "plain.glb", optimize=False)
    convert(src, tmp_path / "packed.glb", compress=True, optimize=False, **bits)
    plain, packed = DecodedGlb(tmp_path / "plain.glb"), DecodedGlb(tmp_path / "packed.glb")
    pos_bits = bits.get("quantize_position", 14)
    uv_bits = bits.get("quantize_uv", 12)
    # meshoptimizer's octahedral encoding errs by at most about 2 grid steps of its bits
    unit_error = {k: 2.5 / ((1 << (bits.get(k, 8) - 1)) - 1) for k in ("quantize_normal", "quantize_tangent")}
    (mesh_node,) = [i for i, n in enumerate(packed.doc["nodes"]) if "mesh" in n]
    world = packed.node_matrices()[mesh_node]
    step = world[0, 0]
    assert step == pytest.approx(1.0 / ((1 << pos_bits) - 1))   # the grid's extent is 1
    for pp, pq in zip(plain.doc["meshes"][0]["primitives"], packed.doc["meshes"][0]["primitives"], strict=True):
        assert sorted(pp["attributes"]) == sorted(pq["attributes"])
        # The index codec may rotate a triangle's corners, never change it.
        def tris(d, prim):
            return sorted(tuple(np.roll(t, -int(np.argmin(t)))) for t in d.accessor(prim["indices"]).reshape(-1, 3))
        assert tris(plain, pp) == tris(packed, pq)
        get = {name: (plain.accessor(pp["attributes"][name]).astype(np.float64),
                      packed.accessor(pq["attributes"][name]).astype(np.float64)) for name in pp["attributes"]}
        a, q = get["POSITION"]
        q = q @ world[:3, :3].T + world[:3, 3]
        assert np.abs(a - q).max() <= step / 2 * (1 + 1e-6)
        a, q = get["NORMAL"]
        assert np.abs(a - q[:, :3]).max() <= unit_error["quantize_normal"]
        if "TANGENT" in get:
            a, q = get["TANGENT"]
            assert np.abs(a[:, :3] - q[:, :3]).max() <= unit_error["quantize_tangent"]
            assert np.array_equal(a[:, 3], q[:, 3])
        # UVs a texture reads, all in [0, 1]: integers, scaled back by the texture reference's transform.
        a, q = get["TEXCOORD_0"]
        material = packed.doc["materials"][pq["material"]]
        transform = material.get("normalTexture", {}).get("extensions", {}).get("KHR_texture_transform")
        if uv_scale == 1.0 and material["name"] == "A":
            assert transform == {"scale": [65535 / ((1 << uv_bits) - 1)] * 2}
            assert np.abs(a - q * transform["scale"][0]).max() <= 0.5 / ((1 << uv_bits) - 1) + 1e-6
            assert packed.doc["accessors"][pq["attributes"]["TEXCOORD_0"]]["componentType"] == 5123
        else:
            assert transform is None
            assert packed.doc["accessors"][pq["attributes"]["TEXCOORD_0"]]["componentType"] == 5126
            assert np.abs(a - q).max() <= uv_scale / ((1 << uv_bits) - 1)


def test_compressed_file_is_smaller_and_glb_valid(tmp_path):
    src = _normal_mapped_grid(tmp_path, n=32, bump=0.3)
    convert(src, tmp_path / "plain.glb")
    convert(src, tmp_path / "packed.glb", compress=True)
    plain, packed = (tmp_path / "plain.glb").read_bytes(), (tmp_path / "packed.glb").read_bytes()
    assert len(packed) < len(plain) / 2
    doc = DecodedGlb(tmp_path / "packed.glb").doc
    assert doc["buffers"][1]["extensions"] == {"EXT_meshopt_compression": {"fallback": True}}
    assert "uri" not in doc["buffers"][1]
    assert struct.unpack_from("<I", packed, 8)[0] == len(packed)
    for view in doc["bufferViews"]:
        ext = view.get("extensions", {}).get("EXT_meshopt_compression")
        if ext is not None:
            assert view["buffer"] == 1 and ext["byteOffset"] % 4 == 0 and ext["byteStride"] % 2 == 0
            assert ("byteStride" in view) == (ext["mode"] == "ATTRIBUTES")


@pytest.mark.parametrize("args, message", [
    (["out.usdc", "--compress"], ".usdc output cannot be compressed"),
    (["out.usda", "--compress", "--quantize-uv", "10"], ".usda output cannot be compressed"),
    (["out.glb", "--quantize-position", "12"], "--quantize-position needs --compress"),
    (["out.glb", "--compress", "--quantize-normal", "1"], "--quantize-normal must be a whole number of bits from 2 to 16"),
    (["out.glb", "--compress", "--quantize-uv", "17"], "--quantize-uv must be a whole number of bits from 1 to 16"),
    (["out.glb", "--simplify", "0"], "argument --simplify: must be in (0, 1]"),
    (["out.glb", "--simplify", "1.5"], "argument --simplify: must be in (0, 1]"),
    (["out.glb", "--simplify-error", "-1"], "argument --simplify-error: must be > 0"),
])
def test_option_usage_errors(args, message, tmp_path):
    from test_convert_cli import run_convert

    out = tmp_path / args[0]
    proc = run_convert(_fixture("blender_279_default.obj"), out, *args[1:])
    assert proc.returncode == 2
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert not out.exists()


@pytest.mark.parametrize("dst, options, message", [
    ("x.usdc", {"compress": True}, ".usdc output cannot be compressed"),
    ("x.glb", {"quantize_uv": 10}, "quantize_uv needs compress"),
    ("x.glb", {"compress": True, "quantize_position": 0}, "quantize_position must be a whole number of bits"),
    ("x.glb", {"compress": True, "quantize_position": 12.0}, "quantize_position must be a whole number of bits"),
    ("x.glb", {"simplify": 0.0}, "simplify must be a ratio in (0, 1]"),
    ("x.glb", {"simplify_error": float("nan")}, "simplify_error must be a number > 0"),
])
def test_option_errors_in_the_api(dst, options, message, tmp_path):
    with pytest.raises(ValueError) as info:
        convert(_fixture("blender_279_default.obj"), tmp_path / dst, **options)
    assert message in str(info.value)
    assert not (tmp_path / dst).exists()


# ---- simplification ---------------------------------------------------------------------------

def _boundary_and_seam_points(n: int) -> set[tuple[float, float]]:
    """(x, y) of the grid's open border, its material border (y = 1/2) and its UV seam (x = 1/2)."""
    out = set()
    for j in range(n + 1):
        for i in range(n + 1):
            if i in (0, n, n // 2) or j in (0, n, n // 2):
                out.add((i / n, j / n))
    return out


@pytest.mark.parametrize("suffix", [".glb", ".usda"])
def test_simplified_mesh_keeps_seams_and_borders(suffix, tmp_path):
    n = 16
    src = _normal_mapped_grid(tmp_path, n=n, seam=True, bump=0.0)
    out = tmp_path / f"s{suffix}"
    result = convert(src, out, simplify=0.25)
    assert result.simplified["source_triangles"] == 2 * n * n
    assert result.triangles == result.simplified["triangles"] < 2 * n * n // 2
    assert 0.0 <= result.simplified["error"] < 1e-3   # a plane: only the attributes deviate a little
    if suffix == ".glb":
        points = DecodedGlb(out).world_triangles().reshape(-1, 3)
    else:
        from pxr import Usd, UsdGeom

        stage = Usd.Stage.Open(str(out))
        (mesh,) = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
        assert set(mesh.GetFaceVertexCountsAttr().Get()) == {3}
        assert len(mesh.GetFaceVertexCountsAttr().Get()) == result.triangles
        pts = np.array(mesh.GetPointsAttr().Get(), np.float64)
        points = pts[np.array(mesh.GetFaceVertexIndicesAttr().Get())]
    # Stored in Y-up: the grid's (x, y, z) is (x, y, z) for OBJ (already Y-up by convention).
    used = {(round(float(x) * n) / n, round(float(y) * n) / n) for x, y, _ in points}
    assert np.abs(points[:, :2] * n - np.rint(points[:, :2] * n)).max() < 1e-6   # every vertex where it was
    assert _boundary_and_seam_points(n) <= used
    interior = {(i / n, j / n) for i in range(n + 1) for j in range(n + 1)} - _boundary_and_seam_points(n)
    assert len(used & interior) < len(interior) / 2


def test_simplify_error_bounds_the_deviation_and_is_reported(tmp_path):
    from test_convert_cli import run_convert

    src = _normal_mapped_grid(tmp_path, n=24, bump=0.2)
    report = tmp_path / "r.json"
    proc = run_convert(src, tmp_path / "e.glb", "--simplify-error", "0.01", "--report", report)
    assert proc.returncode == 0, proc.stderr
    (entry,) = json.loads(report.read_text())["files"]
    simplified = entry["simplified"]
    assert simplified["source_triangles"] == 2 * 24 * 24
    assert 0.0 < simplified["error"] <= 0.01
    assert simplified["triangles"] == entry["counts"]["triangles"] < 2 * 24 * 24
    # A tighter bound keeps more.
    tight = convert(src, tmp_path / "t.glb", simplify_error=0.001)
    assert simplified["triangles"] < tight.triangles and tight.simplified["error"] <= 0.001
    # A ratio and an error: whichever stops first.
    both = convert(src, tmp_path / "b.glb", simplify=0.02, simplify_error=0.001)
    assert both.triangles == tight.triangles


# ---- untrusted files --------------------------------------------------------------------------

@pytest.mark.parametrize("suffix, options", [(".glb", {"compress": True, "simplify": 0.5}),
                                             (".usda", {"simplify": 0.5})])
def test_bad_input_through_every_step_fails_cleanly_or_converts(suffix, options, tmp_path):
    """Every fuzz file through welding, tangents, simplification and the codecs."""
    from conftest import FUZZ_DIR

    from brennolex.convert import ConvertError

    files = sorted(p for p in FUZZ_DIR.glob("*") if p.suffix.lower() in (".fbx", ".obj")) if FUZZ_DIR.is_dir() else []
    if not files:
        pytest.skip("shared fixtures not present")
    if suffix != ".glb":
        pytest.importorskip("pxr")
    for path in files:
        out = tmp_path / (path.name + suffix)
        try:
            result = convert(path, out, **options)
        except ConvertError as exc:
            assert str(exc) and "\n" not in str(exc), path.name
            assert not out.exists()
            continue
        assert result.simplified is not None and result.triangles <= result.simplified["source_triangles"], path.name
        if suffix == ".glb":
            assert np.isfinite(DecodedGlb(out).world_triangles()).all(), path.name
