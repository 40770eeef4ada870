"""Quat, Transform and Mat4: construction, exact products, inverse, decompose and views."""

from __future__ import annotations

import math
import random
import struct

import numpy as np
import pytest

import _brennolex_native as m

Vec3, Quat, Mat4, Transform = m.Vec3, m.Quat, m.Mat4, m.Transform
INF, NAN = math.inf, math.nan


def same(a: float, b: float) -> bool:
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


def same_all(got, expected) -> bool:
    got, expected = list(got), list(expected)
    return len(got) == len(expected) and all(same(g, e) for g, e in zip(got, expected))


def v3(v) -> tuple:
    return (v.x, v.y, v.z)


def q4(q) -> tuple:
    return (q.x, q.y, q.z, q.w)


def diag(a, b, c, t=(0.0, 0.0, 0.0)) -> Mat4:
    return Mat4([a, 0, 0, t[0], 0, b, 0, t[1], 0, 0, c, t[2], 0, 0, 0, 1])


def from_np(a: np.ndarray) -> Mat4:
    return Mat4(a.reshape(16).tolist())


def to_np(mat: Mat4) -> np.ndarray:
    return np.array(mat.as_list()).reshape(4, 4)


# --- reference formulas, written out in the documented order ------------------------------

def ref_matmul(a, b):
    r = [0.0] * 16
    for row in range(4):
        for col in range(4):
            s = 0.0
            for k in range(4):
                s = s + a[4 * row + k] * b[4 * k + col]
            r[4 * row + col] = s
    return r


def ref_point(mm, p):
    x, y, z = p
    return (((mm[0] * x + mm[1] * y) + mm[2] * z) + mm[3],
            ((mm[4] * x + mm[5] * y) + mm[6] * z) + mm[7],
            ((mm[8] * x + mm[9] * y) + mm[10] * z) + mm[11])


def ref_direction(mm, v):
    x, y, z = v
    return ((mm[0] * x + mm[1] * y) + mm[2] * z,
            (mm[4] * x + mm[5] * y) + mm[6] * z,
            (mm[8] * x + mm[9] * y) + mm[10] * z)


def ref_inverse(mm):
    det = ((mm[5] * mm[10] - mm[9] * mm[6]) * mm[0] - (mm[10] * mm[4] - mm[8] * mm[6]) * mm[1]) \
        + (mm[9] * mm[4] - mm[8] * mm[5]) * mm[2]
    r = [0.0] * 16
    r[0] = (mm[5] * mm[10] - mm[9] * mm[6]) / det
    r[1] = (mm[9] * mm[2] - mm[10] * mm[1]) / det
    r[2] = (mm[6] * mm[1] - mm[5] * mm[2]) / det
    r[4] = (mm[8] * mm[6] - mm[10] * mm[4]) / det
    r[5] = (mm[10] * mm[0] - mm[8] * mm[2]) / det
    r[6] = (mm[4] * mm[2] - mm[6] * mm[0]) / det
    r[8] = (mm[9] * mm[4] - mm[8] * mm[5]) / det
    r[9] = (mm[8] * mm[1] - mm[9] * mm[0]) / det
    r[10] = (mm[5] * mm[0] - mm[4] * mm[1]) / det
    r[3] = -((r[0] * mm[3] + r[1] * mm[7]) + r[2] * mm[11])
    r[7] = -((r[4] * mm[3] + r[5] * mm[7]) + r[6] * mm[11])
    r[11] = -((r[8] * mm[3] + r[9] * mm[7]) + r[10] * mm[11])
    r[15] = 1.0
    return r


def ref_normal(mm, n):
    i = ref_inverse(mm)
    x, y, z = n
    t = ((i[0] * x + i[4] * y) + i[8] * z, (i[1] * x + i[5] * y) + i[9] * z,
         (i[2] * x + i[6] * y) + i[10] * z)
    l = math.sqrt((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2])
    return tuple(c / l for c in t) if l > 0 else (0.0, 0.0, 0.0)


def _len(c):
    return math.sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2])


def ref_decompose(mm):
    """Returns (translation, rotation xyzw, scale, shear) by the documented steps."""
    tr = (mm[3], mm[7], mm[11])
    c0, c1, c2 = [mm[0], mm[4], mm[8]], [mm[1], mm[5], mm[9]], [mm[2], mm[6], mm[10]]
    sx, sy, sz = _len(c0), _len(c1), _len(c2)
    if sx == 0.0 or sy == 0.0 or sz == 0.0:
        return tr, (0.0, 0.0, 0.0, 1.0), (sx, sy, sz), (0.0, 0.0, 0.0)
    u0 = [c / sx for c in c0]
    k01 = (c1[0] * u0[0] + c1[1] * u0[1]) + c1[2] * u0[2]
    c1 = [c1[i] - u0[i] * k01 for i in range(3)]
    sy = _len(c1)
    k01 = k01 / sy
    u1 = [c / sy for c in c1]
    k02 = (c2[0] * u0[0] + c2[1] * u0[1]) + c2[2] * u0[2]
    c2 = [c2[i] - u0[i] * k02 for i in range(3)]
    k12 = (u1[0] * c2[0] + u1[1] * c2[1]) + u1[2] * c2[2]
    c2 = [c2[i] - u1[i] * k12 for i in range(3)]
    sz = _len(c2)
    k12 = k12 / sz
    k02 = k02 / sz
    u2 = [c / sz for c in c2]
    t = (u0[1] * u1[2] - u1[1] * u0[2]) * u2[0] + (u1[0] * u0[2] - u0[0] * u1[2]) * u2[1] \
        + (u0[0] * u1[1] - u1[0] * u0[1]) * u2[2]
    if t < 0:
        sx = -sx
        u0 = [-c for c in u0]
    R = [[u0[i], u1[i], u2[i]] for i in range(3)]
    T = (R[0][0] + R[1][1]) + R[2][2]
    if T > 0:
        r = math.sqrt(T + 1.0); s = r + r
        q = ((R[2][1] - R[1][2]) / s, (R[0][2] - R[2][0]) / s, (R[1][0] - R[0][1]) / s, 0.25 * s)
    elif R[0][0] > R[1][1] and R[0][0] > R[2][2]:
        r = math.sqrt(((R[0][0] + 1.0) - R[1][1]) - R[2][2]); s = r + r
        q = (0.25 * s, (R[1][0] + R[0][1]) / s, (R[2][0] + R[0][2]) / s, (R[2][1] - R[1][2]) / s)
    elif R[1][1] > R[2][2]:
        r = math.sqrt(((R[1][1] + 1.0) - R[0][0]) - R[2][2]); s = r + r
        q = ((R[0][1] + R[1][0]) / s, 0.25 * s, (R[1][2] + R[2][1]) / s, (R[0][2] - R[2][0]) / s)
    else:
        r = math.sqrt(((R[2][2] + 1.0) - R[0][0]) - R[1][1]); s = r + r
        q = ((R[0][2] + R[2][0]) / s, (R[1][2] + R[2][1]) / s, 0.25 * s, (R[1][0] - R[0][1]) / s)
    return tr, q, (sx, sy, sz), (k01, k02, k12)


def quat_matrix(q) -> np.ndarray:
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def recompose(t: Transform, negate_xy_shear: bool = False) -> np.ndarray:
    """T * R * H * S from the stored parts, as a 4x4 numpy matrix."""
    sh = v3(t.shear)
    hx, hy = (-sh[0], -sh[1]) if negate_xy_shear else (sh[0], sh[1])
    H = np.array([[1, hx, hy], [0, 1, sh[2]], [0, 0, 1]])
    S = np.diag(v3(t.scale))
    out = np.eye(4)
    out[:3, :3] = quat_matrix(q4(t.rotation)) @ H @ S
    out[:3, 3] = v3(t.translation)
    return out


def random_matrix(rng: np.random.Generator, sign: float = 1.0) -> np.ndarray:
    """A well-conditioned affine matrix whose 3x3 block has the sign of determinant asked for."""
    while True:
        a = rng.uniform(-1, 1, (3, 3)) * rng.uniform(0.2, 5.0)
        if np.linalg.det(a) * sign <= 0 or np.linalg.cond(a) > 50:
            continue
        out = np.eye(4)
        out[:3, :3] = a
        out[:3, 3] = rng.uniform(-100, 100, 3)
        return out


# --- Quat ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    ({}, (0.0, 0.0, 0.0, 1.0)),
    ({"w": 0.5}, (0.0, 0.0, 0.0, 0.5)),
    ({"x": 1, "y": 2, "z": 3, "w": 4}, (1.0, 2.0, 3.0, 4.0)),
    ({"y": -0.0}, (0.0, -0.0, 0.0, 1.0)),
])
def test_quat_construction(kwargs, expected):
    assert same_all(q4(Quat(**kwargs)), expected)


def test_quat_positional_order_and_repr():
    q = Quat(1, 2, 3, 4)
    assert q4(q) == (1.0, 2.0, 3.0, 4.0)
    assert repr(Quat()) == "Quat(0.000000, 0.000000, 0.000000, 1.000000)"
    assert repr(Quat(0.5, -1, 2.25, 1e20)) == \
        "Quat(0.500000, -1.000000, 2.250000, 100000000000000000000.000000)"


def test_quat_is_read_only_and_compares_by_identity():
    q = Quat()
    for name in "xyzw":
        with pytest.raises(AttributeError):
            setattr(q, name, 1.0)
    assert q == q and Quat() != Quat()
    hash(q)
    with pytest.raises(TypeError):
        Quat("a")


# --- Mat4 construction ----------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    list(range(16)), tuple(float(i) for i in range(16)), np.arange(16, dtype=np.float64),
    np.arange(16, dtype=np.int32), range(16),
], ids=["list", "tuple", "ndarray-f64", "ndarray-i32", "range"])
def test_mat4_accepts_sequences(values):
    mat = Mat4(values)
    assert mat.as_list() == [float(i) for i in range(16)]
    assert all(type(v) is float for v in mat.as_list())


def test_mat4_round_trips_through_as_list():
    vals = [NAN, -0.0, INF, 1e-310] + [random.Random(3).uniform(-9, 9) for _ in range(12)]
    assert same_all(Mat4(Mat4(vals).as_list()).as_list(), vals)


@pytest.mark.parametrize("values", [list(range(15)), list(range(17)), [], np.zeros(15)],
                         ids=["15", "17", "empty", "ndarray-15"])
def test_mat4_needs_16_values(values):
    with pytest.raises(RuntimeError, match=r"^Mat4 needs 16 values$"):
        Mat4(values)


@pytest.mark.parametrize("args", [
    (), ("a" * 16,), (b"a" * 16,), (["1"] + [0.0] * 15,), ([None] * 16,), (5,), (iter(range(16)),),
    ({i: i for i in range(16)},),
], ids=["none", "str", "bytes", "str-item", "none-items", "int", "iterator", "dict"])
def test_mat4_bad_arguments_are_type_errors(args):
    with pytest.raises(TypeError):
        Mat4(*args)


def test_mat4_has_no_extras():
    mat = Mat4.identity()
    assert mat != Mat4.identity()  # identity-based equality
    with pytest.raises(TypeError):
        mat[0]
    assert "Mat4 object at" in repr(mat)


def test_identity():
    assert Mat4.identity().as_list() == [1.0 if i in (0, 5, 10, 15) else 0.0 for i in range(16)]


# --- products ---------------------------------------------------------------------------------

def _random_values(rng: random.Random) -> list:
    return [rng.uniform(-10, 10) * 10 ** rng.randint(-3, 3) for _ in range(16)]


def test_products_and_inverse_are_exact_to_the_bit():
    rng = random.Random(2024)
    for _ in range(200):
        a, b = _random_values(rng), _random_values(rng)
        p = tuple(rng.uniform(-100, 100) for _ in range(3))
        ma, mb = Mat4(a), Mat4(b)
        assert same_all((ma @ mb).as_list(), ref_matmul(a, b))
        assert same_all(v3(ma @ Vec3(*p)), ref_point(a, p))
        assert same_all(v3(ma.transform_direction(Vec3(*p))), ref_direction(a, p))
        assert same_all(ma.inverse().as_list(), ref_inverse(a))
        assert same_all(v3(ma.transform_normal(Vec3(*p))), ref_normal(a, p))
        tr, q, sc, sh = ref_decompose(a)
        t = ma.decompose()
        assert same_all(v3(t.translation), tr) and same_all(q4(t.rotation), q)
        assert same_all(v3(t.scale), sc) and same_all(v3(t.shear), sh)


def test_matrix_product_starts_from_positive_zero():
    a = Mat4([-0.0] * 16)
    b = Mat4([1.0] * 16)
    assert all(same(v, 0.0) for v in (a @ b).as_list())


def test_point_product_ignores_bottom_row_and_matrix_product_keeps_it():
    base = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    affine, odd = Mat4(base + [0, 0, 0, 1]), Mat4(base + [0, 0, 1, 0])
    p = Vec3(0.5, -2, 3)
    assert odd @ p == affine @ p == Vec3(*ref_point(base, (0.5, -2, 3)))
    assert (odd @ Mat4.identity()).as_list()[12:] == [0.0, 0.0, 1.0, 0.0]
    assert (Mat4.identity() @ odd).as_list()[12:] == [0.0, 0.0, 1.0, 0.0]


def test_matmul_overloads_in_order():
    doc = Mat4.__matmul__.__doc__.splitlines()
    assert "Vec3" in doc[0] and doc[1].count("Mat4") == 2
    assert isinstance(Mat4.identity() @ Vec3(1, 2, 3), Vec3)
    assert isinstance(Mat4.identity() @ Mat4.identity(), Mat4)


@pytest.mark.parametrize("expr", [
    "M @ 1", "M @ (1, 2, 3)", "M @ None", "M @ [0.0] * 16", "M @ np.eye(4)", "Vec3() @ M",
    "M.transform_direction((1, 2, 3))", "M.transform_normal(None)", "M.inverse(1)",
])
def test_wrong_operands_are_type_errors(expr):
    with pytest.raises(TypeError):
        eval(expr, {"M": Mat4.identity(), "Vec3": Vec3, "np": np})


M4, V3 = "_brennolex_native.Mat4", "_brennolex_native.Vec3"
MATMUL_MISMATCH = (
    "__matmul__(): incompatible function arguments. The following argument types are supported:\n"
    f"    1. __matmul__(self, arg: {V3}, /) -> {V3}\n"
    f"    2. __matmul__(self, arg: {M4}, /) -> {M4}\n\nInvoked with types: "
)


@pytest.mark.parametrize("expr, text", [
    ("M @ 1", MATMUL_MISMATCH + f"{M4}, int"),
    ("M @ np.eye(4)", MATMUL_MISMATCH + f"{M4}, ndarray"),
    ("M.__matmul__(None)", MATMUL_MISMATCH + f"{M4}, NoneType"),
    ("M @ Vec3.__new__(Vec3)", MATMUL_MISMATCH + f"{M4}, {V3}"),
    ("Mat4.__new__(Mat4) @ Vec3()", MATMUL_MISMATCH + f"{M4}, {V3}"),
    ("Vec3() @ M", f"unsupported operand type(s) for @: '{V3}' and '{M4}'"),
    ("1 @ M", f"unsupported operand type(s) for @: 'int' and '{M4}'"),
])
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
def test_matmul_error_texts(expr, text):
    with pytest.raises(TypeError) as info:
        eval(expr, {"M": Mat4.identity(), "Mat4": Mat4, "Vec3": Vec3, "np": np})
    assert str(info.value) == text


def test_matmul_reads_views_and_subclasses():
    class Point(Vec3):
        pass

    t = Mat4([2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1]).decompose()
    mat = Mat4([1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1])
    assert mat @ t.translation == Vec3(11, 22, 33)  # a view into the Transform
    assert type(mat @ Point(1, 1, 1)) is Vec3 and mat @ Point(1, 1, 1) == Vec3(2, 3, 4)


def test_direction_ignores_translation():
    mat = Mat4([2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1])
    assert mat.transform_direction(Vec3(1, 1, 1)) == Vec3(2, 3, 4)
    assert mat @ Vec3(1, 1, 1) == Vec3(12, 23, 34)


@pytest.mark.parametrize("mat, n, expected", [
    (diag(2, 1, 1), Vec3(1, 1, 0), Vec3(0.5, 1, 0).normalized()),
    (diag(2, 2, 2, (5, 6, 7)), Vec3(0, 0, 3), Vec3(0, 0, 1)),
    (Mat4.identity(), Vec3(0, 0, 0), Vec3(0, 0, 0)),
    (Mat4.identity(), Vec3(NAN, 0, 0), Vec3(0, 0, 0)),
])
def test_transform_normal(mat, n, expected):
    assert mat.transform_normal(n) == expected


def test_docstrings():
    assert Mat4.transform_direction.__doc__.splitlines()[-1] == (
        "Carry a direction into this matrix's space: rotation, scale and shear apply, "
        "translation does not.")
    assert Mat4.transform_normal.__doc__.splitlines()[-1] == (
        "Carry a normal into this matrix's space and return it unit length. Normals transform by "
        "the inverse-transpose, so transform_direction is wrong for them wherever the matrix "
        "carries non-uniform scale or shear. Raises if the matrix is singular.")


# --- inverse ------------------------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    [0.0] * 16,
    [1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1],          # dependent rows
    [1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 0, 5, 1, 2, 3, 4],          # singular block, odd bottom row
    [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
], ids=["zero", "rank2", "bottom-row", "flat"])
def test_singular_matrices_raise(values):
    mat = Mat4(values)
    with pytest.raises(RuntimeError, match=r"^matrix is not invertible$"):
        mat.inverse()
    with pytest.raises(RuntimeError, match=r"^matrix is not invertible$"):
        mat.transform_normal(Vec3(0, 0, 1))


def test_nearly_singular_and_nan_matrices_are_inverted():
    inv = diag(1e-100, 1e-100, 1e-100).inverse()      # determinant 1e-300
    assert inv.as_list()[0] == 1e100
    assert all(math.isnan(v) for v in diag(NAN, 1, 1).inverse().as_list()[:3])


def test_inverse_sets_bottom_row():
    mat = Mat4([2, 0, 0, 1, 0, 2, 0, 1, 0, 0, 2, 1, 7, 7, 7, 7])
    assert mat.inverse().as_list() == [0.5, 0, 0, -0.5, 0, 0.5, 0, -0.5, 0, 0, 0.5, -0.5, 0, 0, 0, 1]


def test_inverse_times_matrix_is_identity():
    rng = np.random.default_rng(11)
    for _ in range(300):
        a = random_matrix(rng, sign=rng.choice([1.0, -1.0]))
        mat = from_np(a)
        assert np.allclose(to_np(mat.inverse() @ mat), np.eye(4), rtol=0, atol=1e-12)
        assert np.allclose(to_np(mat @ mat.inverse()), np.eye(4), rtol=0, atol=1e-12)


# --- decompose ------------------------------------------------------------------------------------

def _half_turn_x():
    return Mat4([1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1])


@pytest.mark.parametrize("mat, translation, rotation, scale, shear", [
    (Mat4.identity(), (0, 0, 0), (0, 0, 0, 1), (1, 1, 1), (0, 0, 0)),
    (Mat4([0.0] * 16), (0, 0, 0), (0, 0, 0, 1), (0, 0, 0), (0, 0, 0)),
    (diag(0, 2, 3, (1, 2, 3)), (1, 2, 3), (0, 0, 0, 1), (0, 2, 3), (0, 0, 0)),
    (diag(2, 3, 0), (0, 0, 0), (0, 0, 0, 1), (2, 3, 0), (0, 0, 0)),
    (diag(-1, 1, 1), (0, 0, 0), (0, 0, -0.0, 1), (-1, 1, 1), (0, 0, 0)),
    (diag(1, -1, 1), (0, 0, 0), (0, 0, 1, -0.0), (-1, 1, 1), (0, 0, 0)),
    (_half_turn_x(), (0, 0, 0), (1, 0, 0, 0), (1, 1, 1), (0, 0, 0)),
    # Half turns about Y and Z take the R11 and the last branch.
    (Mat4([-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]), (0, 0, 0), (0, 1, 0, 0), (1, 1, 1),
     (0, 0, 0)),
    (Mat4([-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]), (0, 0, 0), (0, 0, 1, 0), (1, 1, 1),
     (0, 0, 0)),
    (diag(2, 3, 4, (7, -8, 9)), (7, -8, 9), (0, 0, 0, 1), (2, 3, 4), (0, 0, 0)),
    # Shear: column Y leans on X by 1, so k01 = 1 / |c1 orth| = 1.
    (Mat4([1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]), (0, 0, 0), (0, 0, 0, 1), (1, 1, 1),
     (1, 0, 0)),
], ids=["identity", "zero", "zero-x", "zero-z", "mirror-x", "mirror-y", "half-x", "half-y",
        "half-z", "scaled", "shear"])
def test_decompose_cases(mat, translation, rotation, scale, shear):
    t = mat.decompose()
    assert same_all(v3(t.translation), translation)
    assert same_all(q4(t.rotation), rotation)
    assert same_all(v3(t.scale), scale)
    assert same_all(v3(t.shear), shear)


def test_decompose_degenerate_columns_give_non_finite_values():
    t = Mat4([1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]).decompose()  # c1 parallel to c0
    assert v3(t.scale)[1] == 0.0
    assert not all(math.isfinite(v) for v in v3(t.shear) + q4(t.rotation))


def test_decompose_recompose_positive_determinant():
    rng = np.random.default_rng(5)
    for _ in range(300):
        a = random_matrix(rng, sign=1.0)
        t = from_np(a).decompose()
        assert np.allclose(recompose(t), a, rtol=0, atol=1e-12), a
        qn = math.sqrt(sum(c * c for c in q4(t.rotation)))
        assert abs(qn - 1.0) < 1e-12


def test_decompose_recompose_negative_determinant_with_x_shear_negated():
    rng = np.random.default_rng(6)
    for _ in range(200):
        a = random_matrix(rng, sign=-1.0)
        t = from_np(a).decompose()
        assert t.scale.x < 0
        assert np.allclose(recompose(t, negate_xy_shear=True), a, rtol=0, atol=1e-12), a


def test_decompose_of_a_built_transform():
    # Rotation of 90 degrees about Z, shear, scale and translation put together as T*R*H*S.
    R = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]])
    H = np.array([[1, 0.25, -0.5], [0, 1, 0.75], [0, 0, 1]])
    S = np.diag([2.0, 3.0, 0.5])
    a = np.eye(4)
    a[:3, :3] = R @ H @ S
    a[:3, 3] = [1, -2, 3]
    t = from_np(a).decompose()
    assert np.allclose(v3(t.shear), [0.25, -0.5, 0.75], atol=1e-14)
    assert np.allclose(v3(t.scale), [2, 3, 0.5], atol=1e-14)
    assert np.allclose(q4(t.rotation), [0, 0, math.sqrt(0.5), math.sqrt(0.5)], atol=1e-14)
    assert t.has_shear() and t.has_shear(0.7) and not t.has_shear(0.75)


# --- Transform -----------------------------------------------------------------------------------

def test_transform_has_no_constructor():
    with pytest.raises(TypeError, match="no constructor defined"):
        Transform()


@pytest.mark.parametrize("shear, tolerance, expected", [
    ((0, 0, 0), None, False),
    ((1e-05, -1e-05, 1e-05), None, False),       # strict comparison at the default
    ((0, 0, -1.00001e-05), None, True),
    ((0.5, 0, 0), 0.5, False),
    ((0.5, 0, 0), 0.4999, True),
    ((0, 0, NAN), None, False),
    ((0, INF, 0), 1e300, True),
])
def test_has_shear(shear, tolerance, expected):
    t = Mat4.identity().decompose()
    t.shear.x, t.shear.y, t.shear.z = shear
    assert (t.has_shear() if tolerance is None else t.has_shear(tolerance=tolerance)) is expected


def test_transform_views_write_through_and_keep_it_alive():
    t = diag(2, 3, 4, (1, 2, 3)).decompose()
    tr = t.translation
    t.translation.x = 5.0
    assert t.translation.x == 5.0 and tr.x == 5.0
    t.scale.z = -1.0
    assert v3(t.scale) == (2.0, 3.0, -1.0)
    rot, shear = t.rotation, t.shear
    del t
    assert v3(tr) == (5.0, 2.0, 3.0)
    assert q4(rot) == (0.0, 0.0, 0.0, 1.0) and v3(shear) == (0.0, 0.0, 0.0)
    with pytest.raises(AttributeError):
        rot.w = 2.0


@pytest.mark.parametrize("name", ["translation", "rotation", "scale", "shear"])
def test_transform_properties_are_read_only(name):
    t = Mat4.identity().decompose()
    with pytest.raises(AttributeError):
        setattr(t, name, getattr(t, name))


def test_decompose_returns_a_fresh_copy():
    mat = diag(2, 3, 4)
    a, b = mat.decompose(), mat.decompose()
    a.scale.x = 9.0
    assert b.scale.x == 2.0 and mat.as_list()[0] == 2.0


def test_non_finite_values_propagate_without_raising():
    mat = Mat4([NAN] * 16)
    assert all(math.isnan(c) for c in v3(mat @ Vec3(1, 2, 3)))
    assert all(math.isnan(c) for c in (mat @ mat).as_list())
    mat.decompose()
    big = diag(1e300, 1e300, 1e300)
    assert (big @ big).as_list()[0] == INF
