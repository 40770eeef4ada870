"""UVChannel: construction, lookups by corner, errors."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import _brennolex_native as m
from topo_meshes import fan, single_quad

needs_vec = pytest.mark.skipif(not hasattr(m, "Vec2"), reason="Vec3/Vec2 not in this build")


def uvs(n):
    return np.arange(2.0 * n).reshape(n, 2) / 8.0


def test_members_and_signature():
    assert [n for n in vars(m.UVChannel) if not n.startswith("__") or n in
            ("__init__", "__getitem__")] == ["__init__", "mesh", "index", "name", "corner_uvs",
                                             "__getitem__"]
    assert m.UVChannel.__init__.__doc__ == \
        "__init__(self, mesh: object, index: int, name: str, corner_uvs: object) -> None"


@needs_vec
def test_lookup_every_corner():
    mesh = fan()
    arr = uvs(16)
    ch = m.UVChannel(mesh, 0, "UVMap", arr)
    assert ch.mesh is mesh and ch.index == 0 and ch.name == "UVMap"
    assert ch.corner_uvs is arr
    for c in mesh.corners:
        uv = ch[c]
        assert type(uv) is m.Vec2
        assert (uv.x, uv.y) == tuple(arr[c.index])


@needs_vec
def test_reads_array_in_place():
    mesh = single_quad()
    arr = uvs(4)
    ch = m.UVChannel(mesh=mesh, index=1, name="a", corner_uvs=arr)
    arr[2] = (9.5, -1.0)
    uv = ch[mesh.corners[2]]
    assert (uv.x, uv.y) == (9.5, -1.0)


@needs_vec
def test_float32_is_converted_and_kept_alive():
    mesh = single_quad()
    arr = uvs(4).astype(np.float32)
    ch = m.UVChannel(mesh, 0, "f32", arr)
    del arr
    gc.collect()
    junk = [np.full((4, 2), 7.0) for _ in range(50)]
    uv = ch[mesh.corners[3]]
    assert (uv.x, uv.y) == (6 / 8, 7 / 8)
    del junk


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(np.zeros((4, 3)), id="three-columns"),
        pytest.param(np.zeros(8), id="1d"),
        pytest.param([[0.0, 0.0]] * 4, id="list"),
        pytest.param(np.zeros((4, 2, 1)), id="3d"),
    ],
)
def test_rejected_uv_arrays(bad):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.UVChannel(single_quad(), 0, "x", bad)


def test_argument_errors():
    mesh = single_quad()
    with pytest.raises(TypeError):
        m.UVChannel(mesh, 2**31, "x", uvs(4))
    with pytest.raises(TypeError):
        m.UVChannel(mesh, 0, b"x", uvs(4))
    with pytest.raises(TypeError):
        m.UVChannel(mesh, 0, "x", None)
    with pytest.raises(TypeError):
        m.UVChannel(None, 0, "x", uvs(4))
    ch = m.UVChannel(mesh, 0, "x", uvs(4))
    with pytest.raises(TypeError):
        ch[0]
    with pytest.raises(TypeError):
        ch[mesh.faces[0]]


def test_ensure_core_errors():
    class M:
        def __init__(self, r):
            self.r = r

        def _ensure_core(self):
            if isinstance(self.r, Exception):
                raise self.r
            return self.r

    with pytest.raises(KeyError):
        m.UVChannel(M(KeyError("k")), 0, "x", uvs(4))
    with pytest.raises(RuntimeError, match="^bad cast$"):
        m.UVChannel(M(42), 0, "x", uvs(4))


@pytest.mark.parametrize("name", ["", "UVMap", "ｕｖ", "карта", "🙂 set"])
def test_name_round_trip(name):
    assert m.UVChannel(single_quad(), -3, name, uvs(0)).name == name


@needs_vec
def test_short_uv_array_refused_at_lookup():
    mesh = fan()
    ch = m.UVChannel(mesh, 0, "short", uvs(3))
    with pytest.raises(IndexError, match="corner 3 has no row in corner_uvs"):
        ch[mesh.corners[3]]
    ch[mesh.corners[2]]  # within the array: fine


@needs_vec
def test_corner_of_other_mesh_uses_only_its_index():
    small, big = single_quad(), fan()
    ch = m.UVChannel(small, 0, "x", uvs(4))
    ch[big.corners[1]]
    with pytest.raises(IndexError):
        ch[big.corners[10]]


def test_properties_read_only():
    ch = m.UVChannel(single_quad(), 0, "x", uvs(4))
    for attr in ("mesh", "index", "name", "corner_uvs"):
        with pytest.raises(AttributeError):
            setattr(ch, attr, None)


def test_subclassable():
    class Named(m.UVChannel):
        pass

    ch = Named(single_quad(), 0, "x", uvs(4))
    assert isinstance(ch, m.UVChannel) and ch.name == "x"
