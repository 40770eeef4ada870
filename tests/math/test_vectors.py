"""Vec3 and Vec2: arithmetic to the bit, equality, hashing, text, indexing and argument rules."""

from __future__ import annotations

import math
import random
import struct

import numpy as np
import pytest

import _brennolex_native as m
from fnv import fnv1a_double, vec2_hash, vec3_hash

Vec3, Vec2 = m.Vec3, m.Vec2
INF, NAN = math.inf, math.nan


def bits(d: float) -> bytes:
    return struct.pack("<d", d)


def same(a: float, b: float) -> bool:
    """Bitwise equal, or both NaN."""
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


def comps(v) -> tuple:
    return (v.x, v.y) if isinstance(v, Vec2) else (v.x, v.y, v.z)


def assert_vec(v, expected) -> None:
    got = comps(v)
    assert len(got) == len(expected)
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


# --- construction and components --------------------------------------------------------

def test_constructors_and_properties():
    assert_vec(Vec3(), (0.0, 0.0, 0.0))
    assert Vec3() == Vec3(0, 0, 0)
    assert_vec(Vec3(z=3, x=1, y=2), (1.0, 2.0, 3.0))
    assert_vec(Vec2(), (0.0, 0.0))
    assert_vec(Vec2(y=2, x=1), (1.0, 2.0))
    v = Vec3(1, 2, 3)
    v.x, v.y, v.z = 4, np.float32(5.5), True
    assert_vec(v, (4.0, 5.5, 1.0))
    w = Vec2(1, 2)
    w.y = -7.25
    assert_vec(w, (1.0, -7.25))
    # Non-finite values are stored unchanged.
    assert_vec(Vec3(INF, -INF, -0.0), (INF, -INF, -0.0))


@pytest.mark.parametrize("call", [
    lambda: Vec3(1.0, 2.0),
    lambda: Vec3(1.0, 2.0, 3.0, 4.0),
    lambda: Vec3("1", 2, 3),
    lambda: Vec2(1.0),
    lambda: Vec2(1.0, 2.0, 3.0),
    lambda: Vec3(x=1, y=2),
])
def test_constructor_mismatch_is_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_length_properties_are_read_only():
    v = Vec3(3, 4, 0)
    with pytest.raises(AttributeError):
        v.length = 1.0
    with pytest.raises(AttributeError):
        v.length_squared = 1.0


# --- arithmetic ------------------------------------------------------------------------

def test_operations_to_the_bit_against_the_written_formulas():
    rng = random.Random(1234)
    for _ in range(300):
        a = [rng.uniform(-1e3, 1e3) * 10 ** rng.randint(-5, 5) for _ in range(3)]
        b = [rng.uniform(-1e3, 1e3) * 10 ** rng.randint(-5, 5) for _ in range(3)]
        s = rng.uniform(-10, 10)
        va, vb = Vec3(*a), Vec3(*b)
        ax, ay, az = a
        bx, by, bz = b
        assert same(va.length_squared, (ax * ax + ay * ay) + az * az)
        assert same(va.length, math.sqrt((ax * ax + ay * ay) + az * az))
        assert same(va.dot(vb), (ax * bx + ay * by) + az * bz)
        assert_vec(va.cross(vb), (ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx))
        l = math.sqrt((ax * ax + ay * ay) + az * az)
        assert_vec(va.normalized(), (ax / l, ay / l, az / l))
        assert_vec(va + vb, (ax + bx, ay + by, az + bz))
        assert_vec(va - vb, (ax - bx, ay - by, az - bz))
        assert_vec(va * s, (ax * s, ay * s, az * s))
        assert_vec(s * va, (ax * s, ay * s, az * s))
        assert_vec(va / s, (ax / s, ay / s, az / s))
        c = (ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx)
        assert same(va.angle(vb), math.atan2(math.sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]),
                                             (ax * bx + ay * by) + az * bz))
        p, q = Vec2(ax, ay), Vec2(bx, by)
        assert same(p.length_squared, ax * ax + ay * ay)
        assert same(p.dot(q), ax * bx + ay * by)
        assert same(p.cross(q), ax * by - ay * bx)
        assert_vec(p + q, (ax + bx, ay + by))
        assert_vec(p - q, (ax - bx, ay - by))
        assert_vec(2 * p, (ax * 2, ay * 2))
        assert_vec(p / s, (ax / s, ay / s))
        l2 = math.sqrt(ax * ax + ay * ay)
        assert_vec(p.normalized(), (ax / l2, ay / l2))


@pytest.mark.parametrize("v, expected", [
    (Vec3(0, 0, 0), (0.0, 0.0, 0.0)),
    (Vec3(NAN, 1, 2), (0.0, 0.0, 0.0)),
    (Vec3(1e-200, 0, 0), (0.0, 0.0, 0.0)),      # squared length underflows to 0
    (Vec3(1e200, 0, 0), (0.0, 0.0, 0.0)),       # length inf: 1e200 / inf == 0
    (Vec3(0, 3, 4), (0.0, 0.6, 0.8)),
    (Vec2(0, 0), (0.0, 0.0)),
    (Vec2(NAN, 0), (0.0, 0.0)),
    (Vec2(3, 4), (0.6, 0.8)),
], ids=["zero", "nan", "underflow", "overflow", "345", "v2-zero", "v2-nan", "v2-34"])
def test_normalized_edge_cases(v, expected):
    assert_vec(v.normalized(), expected)


def test_length_overflows_to_inf():
    assert Vec3(1e200, 0, 0).length == INF


@pytest.mark.parametrize("a, b, expected", [
    (Vec3(1, 0, 0), Vec3(-1, 0, 0), math.pi),
    (Vec3(1, 0, 0), Vec3(2, 0, 0), 0.0),
    (Vec3(1, 0, 0), Vec3(0, 5, 0), math.pi / 2),
    (Vec3(1, 1, 0), Vec3(1, 0, 0), math.atan2(1.0, 1.0)),
])
def test_angle(a, b, expected):
    assert same(a.angle(b), expected)


@pytest.mark.parametrize("a, b", [
    (Vec3(), Vec3(1, 0, 0)),
    (Vec3(1, 0, 0), Vec3()),
    (Vec3(1e-200, 0, 0), Vec3(1, 0, 0)),
    (Vec3(-0.0, 0, 0), Vec3(0, 1, 0)),
])
def test_angle_with_zero_vector_raises(a, b):
    with pytest.raises(ValueError, match=r"^Vec3\.angle: zero-length vector$"):
        a.angle(b)


def test_angle_with_nan_passes():
    assert math.isnan(Vec3(NAN, 0, 0).angle(Vec3(1, 0, 0)))


def test_vec2_cross_is_signed_scalar():
    assert Vec2(1, 0).cross(Vec2(0, 1)) == 1.0
    assert Vec2(0, 1).cross(Vec2(1, 0)) == -1.0
    assert type(Vec2(1, 0).cross(Vec2(0, 1))) is float


@pytest.mark.parametrize("v, s, expected", [
    (Vec3(1, 2, 3), 0.0, (INF, INF, INF)),
    (Vec3(-1, 2, 3), -0.0, (INF, -INF, -INF)),
    (Vec3(0, 0, 0), 0.0, (NAN, NAN, NAN)),
    (Vec2(1, -1), 0.0, (INF, -INF)),
    (Vec2(0, 0), 0.0, (NAN, NAN)),
])
def test_division_by_zero_follows_ieee(v, s, expected):
    assert_vec(v / s, expected)


def test_negation_flips_sign_bits():
    n = -Vec3()
    assert_vec(n, (-0.0, -0.0, -0.0))
    assert n == Vec3()
    assert_vec(-Vec2(0, 1), (-0.0, -1.0))
    assert_vec(-Vec3(NAN, INF, 1), (NAN, -INF, -1.0))


def test_scalar_multiplication_accepts_numbers():
    v = Vec3(1, 2, 3)
    for s in (2, 2.0, True):
        assert v * s == s * v
    for s in (np.float64(2.0), np.int32(2)):
        assert v * s == Vec3(2, 4, 6)
    assert_vec(Vec3(1, 2, 3) * True, (1.0, 2.0, 3.0))


@pytest.mark.parametrize("expr", [
    "v + 1", "v * v", "v + (1, 2, 3)", "v == None", "v == 5", "v != 'a'", "v - [1, 2, 3]",
    "v / v", "v + w2", "v == w2", "v.dot((1, 2, 3))", "v.cross(np.zeros(3))", "v.angle(None)",
    "w2 + v", "w2 * w2", "w2 == None", "w2.cross(v)", "1 + v", "v * 'a'", "1 / v",
])
def test_wrong_operand_is_type_error(expr):
    v, w2 = Vec3(1, 2, 3), Vec2(1, 2)
    with pytest.raises(TypeError):
        eval(expr, {"v": v, "w2": w2, "np": np})


def mismatch(name: str, params: str, result: str, invoked: str) -> str:
    """The binding layer's TypeError text for a call that matches no signature."""
    return (f"{name}(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. {name}({params}) -> {result}\n\nInvoked with types: {invoked}")


V3, V2 = "_brennolex_native.Vec3", "_brennolex_native.Vec2"


@pytest.mark.parametrize("expr, text", [
    ("v + 1", mismatch("__add__", f"self, arg: {V3}, /", V3, f"{V3}, int")),
    ("v - [1, 2, 3]", mismatch("__sub__", f"self, arg: {V3}, /", V3, f"{V3}, list")),
    ("v * 'a'", mismatch("__mul__", "self, arg: float, /", V3, f"{V3}, str")),
    ("v * 2 ** 2000", mismatch("__mul__", "self, arg: float, /", V3, f"{V3}, int")),
    ("'a' * v", mismatch("__rmul__", "self, arg: float, /", V3, f"{V3}, str")),
    ("None * v", mismatch("__rmul__", "self, arg: float, /", V3, f"{V3}, NoneType")),
    ("v / v", mismatch("__truediv__", "self, arg: float, /", V3, f"{V3}, {V3}")),
    ("v == None", mismatch("__eq__", f"self, arg: {V3}, /", "bool", f"{V3}, NoneType")),
    ("None == v", mismatch("__eq__", f"self, arg: {V3}, /", "bool", f"{V3}, NoneType")),
    ("v != 'a'", mismatch("__eq__", f"self, arg: {V3}, /", "bool", f"{V3}, str")),
    ("v == w2", mismatch("__eq__", f"self, arg: {V3}, /", "bool", f"{V3}, {V2}")),
    ("w2 + v", mismatch("__add__", f"self, arg: {V2}, /", V2, f"{V2}, {V3}")),
    ("v.dot((1, 2, 3))", mismatch("dot", f"self, other: {V3}", "float", f"{V3}, tuple")),
    ("w2.dot(v)", mismatch("dot", f"self, other: {V2}", "float", f"{V2}, {V3}")),
    ("v.dot()", mismatch("dot", f"self, other: {V3}", "float", V3)),
    ("v.__add__(v, v)", mismatch("__add__", f"self, arg: {V3}, /", V3, f"{V3}, {V3}, {V3}")),
    ("v.__hash__(1)", mismatch("__hash__", "self", "int", f"{V3}, int")),
    ("u + v", mismatch("__add__", f"self, arg: {V3}, /", V3, f"{V3}, {V3}")),
    ("v + u", mismatch("__add__", f"self, arg: {V3}, /", V3, f"{V3}, {V3}")),
    ("u == v", mismatch("__eq__", f"self, arg: {V3}, /", "bool", f"{V3}, {V3}")),
    ("u * 2.0", mismatch("__mul__", "self, arg: float, /", V3, f"{V3}, float")),
    ("2.0 * u", mismatch("__rmul__", "self, arg: float, /", V3, f"{V3}, float")),
    ("-u", mismatch("__neg__", "self", V3, V3)),
    ("hash(u)", mismatch("__hash__", "self", "int", V3)),
    ("u.dot(v)", mismatch("dot", f"self, other: {V3}", "float", f"{V3}, {V3}")),
    ("u.x", mismatch("", "self", "float", V3)),
    ("1 + v", f"unsupported operand type(s) for +: 'int' and '{V3}'"),
    ("np.float64(2.0) + v", f"unsupported operand type(s) for +: 'numpy.float64' and '{V3}'"),
    ("1 / v", f"unsupported operand type(s) for /: 'int' and '{V3}'"),
    ("v @ v", f"unsupported operand type(s) for @: '{V3}' and '{V3}'"),
    ("v < v", f"'<' not supported between instances of '{V3}' and '{V3}'"),
])
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
def test_wrong_operand_error_texts(expr, text):
    """u is an instance that was never initialised."""
    env = {"v": Vec3(1, 2, 3), "w2": Vec2(1, 2), "u": Vec3.__new__(Vec3), "np": np}
    with pytest.raises(TypeError) as info:
        eval(expr, env)
    assert str(info.value) == text


@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
def test_component_assignment_converts_like_a_float_parameter():
    v = Vec3(1, 2, 3)
    v.x, v.y, v.z = 5, np.float32(0.5), True
    assert_vec(v, (5.0, 0.5, 1.0))
    with pytest.raises(TypeError) as info:
        v.y = "a"
    assert str(info.value) == mismatch("", "self, arg: float, /", "None", f"{V3}, str")
    with pytest.raises(TypeError):
        Vec3.__new__(Vec3).z = 1.0
    with pytest.raises(AttributeError):
        del v.x
    assert_vec(v, (5.0, 0.5, 1.0))


def test_dunder_signatures_and_keywords():
    assert Vec3.__add__.__doc__ == f"__add__(self, arg: {V3}, /) -> {V3}"
    assert Vec2.__rmul__.__doc__ == f"__rmul__(self, arg: float, /) -> {V2}"
    assert Vec3.__hash__.__doc__ == "__hash__(self) -> int"
    assert Vec3.dot.__doc__ == f"dot(self, other: {V3}) -> float"
    assert Vec3(1, 2, 3).dot(other=Vec3(1, 1, 1)) == 6.0
    assert Vec2(1, 2).dot(other=Vec2(3, 4)) == 11.0


@pytest.mark.parametrize("scalar", [np.float64(2.0), np.float32(2.0), np.int64(2), np.int8(2), np.bool_(True)])
@pytest.mark.parametrize("vec", [Vec3(1.5, -2, 3), Vec2(1.5, -2)])
def test_numpy_scalar_on_the_left_defers_to_the_vector(scalar, vec):
    got = scalar * vec
    assert type(got) is type(vec)
    assert got == vec * float(scalar) == float(scalar) * vec
    for expr in ("scalar + vec", "scalar - vec", "scalar / vec"):
        with pytest.raises(TypeError, match="unsupported operand"):
            eval(expr, {"scalar": scalar, "vec": vec})


def test_numpy_arrays_do_not_absorb_vectors():
    v = Vec3(1, 2, 3)
    with pytest.raises(TypeError):
        np.array([1.0, 2.0, 3.0]) * v
    assert np.asarray(v).tolist() == [1.0, 2.0, 3.0]  # explicit conversion still reads the components


def test_operators_never_return_not_implemented():
    v = Vec3(1, 2, 3)
    with pytest.raises(TypeError):
        v.__add__(1)
    with pytest.raises(TypeError):
        v.__eq__(None)


# --- equality and hashing --------------------------------------------------------------

@pytest.mark.parametrize("a, b, equal", [
    (Vec3(0.0, 1, 2), Vec3(-0.0, 1, 2), True),
    (Vec3(1, 2, 3), Vec3(1, 2, 3), True),
    (Vec3(1, 2, 3), Vec3(1, 2, 3.0000000000000004), False),
    (Vec3(NAN, 0, 0), Vec3(NAN, 0, 0), False),
    (Vec3(INF, 0, 0), Vec3(INF, 0, 0), True),
    (Vec2(-0.0, -0.0), Vec2(0.0, 0.0), True),
    (Vec2(NAN, 0), Vec2(NAN, 0), False),
])
def test_equality_is_exact_ieee(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_nan_vector_unequal_to_itself():
    v = Vec3(NAN, 1, 2)
    assert not (v == v)
    assert v != v


def test_hash_of_zero_is_folded():
    assert fnv1a_double(0.0) == fnv1a_double(-0.0) == 0xA8C7F832281A39C5
    assert Vec2(0.0, 0.0).__hash__() == Vec2(-0.0, -0.0).__hash__() == \
        ((0xA8C7F832281A39C5 << 1) & ((1 << 64) - 1)) ^ 0xA8C7F832281A39C5


def _random_component(rng: random.Random) -> float:
    return rng.choice([0.0, -0.0, 1.0, -1.0, INF, -INF, 1e-308, 5e-324, 1e308,
                       rng.uniform(-1e6, 1e6), rng.random()])


def python_fold(h: int) -> int:
    """What hash() makes of an int returned by __hash__: kept if it fits, else hashed."""
    if h < 2 ** 63:
        return -2 if h == -1 else h
    return hash(h)


def test_hash_matches_independent_fnv1a():
    rng = random.Random(99)
    for _ in range(500):
        x, y, z = (_random_component(rng) for _ in range(3))
        h3 = Vec3(x, y, z).__hash__()
        h2 = Vec2(x, y).__hash__()
        assert h3 == vec3_hash(x, y, z)
        assert h2 == vec2_hash(x, y)
        assert 0 <= h3 < 2 ** 64 and 0 <= h2 < 2 ** 64
        assert hash(Vec3(x, y, z)) == python_fold(h3)
        assert hash(Vec2(x, y)) == python_fold(h2)


def test_equal_vectors_hash_equally():
    rng = random.Random(7)
    for _ in range(300):
        c = [_random_component(rng) for _ in range(3)]
        signs = [rng.choice([1.0, -1.0]) if v == 0.0 else 1.0 for v in c]
        d = [v * s for v, s in zip(c, signs)]  # flips the sign of zeros only
        a, b = Vec3(*c), Vec3(*d)
        assert a == b
        assert hash(a) == hash(b) and a.__hash__() == b.__hash__()
        p, q = Vec2(c[0], c[1]), Vec2(d[0], d[1])
        assert p == q and hash(p) == hash(q)


def test_vectors_work_as_dict_keys():
    table = {Vec3(0.0, 1, 2): "a", Vec2(-0.0, 5): "b"}
    assert table[Vec3(-0.0, 1, 2)] == "a"
    assert table[Vec2(0.0, 5)] == "b"


# --- text --------------------------------------------------------------------------------

@pytest.mark.parametrize("v, text", [
    (Vec3(), "Vec3(0.000000, 0.000000, 0.000000)"),
    (Vec3(1, -2.5, 1e20), "Vec3(1.000000, -2.500000, 100000000000000000000.000000)"),
    (Vec3(1e-7, -1e-7, 0.0000007), "Vec3(0.000000, -0.000000, 0.000001)"),
    (Vec3(-0.0, 0.1, 2 / 3), "Vec3(-0.000000, 0.100000, 0.666667)"),
    (Vec3(INF, -INF, 1), "Vec3(inf, -inf, 1.000000)"),
    (Vec2(), "Vec2(0.000000, 0.000000)"),
    (Vec2(1.5, -3), "Vec2(1.500000, -3.000000)"),
])
def test_repr(v, text):
    assert repr(v) == text


def test_repr_of_huge_and_nan_values():
    assert repr(Vec2(1e308, 0)) == "Vec2(" + "%f" % 1e308 + ", 0.000000)"
    assert "nan" in repr(Vec3(NAN, 0, 0))


# --- sequence protocol -------------------------------------------------------------------

@pytest.mark.parametrize("v, values", [
    (Vec3(1, 2, 3), [1.0, 2.0, 3.0]),
    (Vec2(4, 5), [4.0, 5.0]),
])
def test_len_items_and_iteration(v, values):
    assert len(v) == len(values)
    assert [v[i] for i in range(len(values))] == values
    assert list(v) == values
    assert all(type(c) is float for c in v)
    x, *_ = v
    assert x == values[0]
    assert v[np.int64(1)] == values[1]
    assert v[True] == values[1]


def test_iteration_takes_a_snapshot():
    v = Vec3(1, 2, 3)
    it = iter(v)
    v.x = 10
    assert list(it) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("v, index, exc", [
    (Vec3(1, 2, 3), 3, IndexError),
    (Vec3(1, 2, 3), 2 ** 40, IndexError),
    (Vec3(1, 2, 3), -1, TypeError),
    (Vec3(1, 2, 3), 1.0, TypeError),
    (Vec3(1, 2, 3), slice(0, 2), TypeError),
    (Vec3(1, 2, 3), "0", TypeError),
    (Vec2(1, 2), 2, IndexError),
    (Vec2(1, 2), -2, TypeError),
])
def test_bad_index(v, index, exc):
    with pytest.raises(exc) as info:
        v[index]
    if exc is IndexError:
        assert str(info.value) == ""


# --- AABB --------------------------------------------------------------------------------

def test_aabb_has_no_constructor():
    with pytest.raises(TypeError, match="no constructor defined"):
        m.AABB()


def _box_from_scene(tmp_path, positions):
    """AABB objects come only from a loaded mesh."""
    if not hasattr(m, "load") or not hasattr(m, "Mesh") or not hasattr(m.Mesh, "local_aabb"):
        pytest.skip("scene loading is not available in this build")
    from brennolex.scenewriter import write_obj
    path = write_obj(tmp_path / "box.obj", positions, [[0, 1, 2]] if len(positions) >= 3 else [])
    scene = m.load(str(path))

    def meshes(node):
        if node.mesh is not None:
            yield node.mesh
        for child in node.children:
            yield from meshes(child)

    return next(meshes(scene.root)).local_aabb()


def test_aabb_views_write_through_and_keep_the_box_alive(tmp_path):
    box = _box_from_scene(tmp_path, [(1, 2, 3), (-1, 5, 0), (0, 0, 9)])
    assert box.min == Vec3(-1, 0, 0) and box.max == Vec3(1, 5, 9)
    lo = box.min
    box.min.x = 7.0
    assert box.min.x == 7.0 and lo.x == 7.0          # two views of the same storage
    lo.z = -4.0
    assert box.min == Vec3(7, 0, -4)
    hi = box.max
    del box
    assert hi == Vec3(1, 5, 9)                        # the view keeps the box alive
    with pytest.raises(AttributeError):
        _box_from_scene(tmp_path, [(0, 0, 0)] * 3).min = Vec3()


def test_python_subclass_instances_are_accepted():
    class Point(Vec3):
        pass

    p = Point(1, 2, 3)
    assert Vec3(1, 1, 1) + p == Vec3(2, 3, 4)
    assert p.dot(Vec3(1, 0, 0)) == 1.0
    assert p == Vec3(1, 2, 3) and hash(p) == hash(Vec3(1, 2, 3))
    assert type(p + p) is Vec3
