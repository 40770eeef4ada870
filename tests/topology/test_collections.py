"""Element collections and their iterators: modes, keys, indices, reprs, errors."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import _brennolex_native as m
from topo_meshes import fan, single_quad

COLLECTIONS = [m.FaceCollection, m.EdgeCollection, m.VertexCollection, m.CornerCollection]
ITERATORS = [m._FaceIter, m._EdgeIter, m._VertexIter, m._CornerIter]
PROXIES = [m.Face, m.Edge, m.Vertex, m.Corner]
FAN_SIZES = [4, 12, 9, 16]

MEMBERS = ["__init__", "mesh", "_mesh", "_indices", "indices", "_universe_size", "__len__",
           "__bool__", "__getitem__", "__iter__", "_make_proxy", "__repr__"]


class Sub(m.FaceCollection):
    """A collection subclass handling every non-integer key."""

    def _getitem_general(self, key):
        return ("general", key)


class NoCore:
    name = "nocore"

    def __init__(self, result):
        self.result = result

    def _ensure_core(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class NoTopology:
    """A mesh object whose topology never attaches anything."""

    name = "NT"

    def __init__(self):
        self.core = fan()._ensure_core()

    def _ensure_core(self):
        return self.core

    @property
    def topology(self):
        return None


def test_registration_order():
    names = [n for n in vars(m) if n in {c.__name__ for c in COLLECTIONS + ITERATORS}]
    assert names == ["_FaceIter", "FaceCollection", "_EdgeIter", "EdgeCollection", "_VertexIter",
                     "VertexCollection", "_CornerIter", "CornerCollection"]


@pytest.mark.parametrize("cls", COLLECTIONS)
def test_member_order(cls):
    assert [n for n in vars(cls) if n in MEMBERS] == MEMBERS


@pytest.mark.parametrize("k", range(4))
def test_all_mode(k):
    mesh = fan(name="Cube")
    c = COLLECTIONS[k](mesh)
    n = FAN_SIZES[k]
    assert len(c) == n and bool(c) and c._universe_size() == n
    assert c.mesh is mesh and c._mesh is mesh
    assert c._indices is None
    a, b = c.indices, c.indices
    assert a is not b
    assert a.dtype == np.int32 and a.flags.writeable and a.flags.c_contiguous
    assert a.tolist() == b.tolist() == list(range(n))
    assert repr(c) == f"<{COLLECTIONS[k].__name__} all {n} on 'Cube'>"
    items = list(c)
    assert [type(x) for x in items] == [PROXIES[k]] * n
    assert [x.index for x in items] == list(range(n))


@pytest.mark.parametrize("k", range(4))
def test_empty_selection(k):
    mesh = fan(name="Cube")
    c = COLLECTIONS[k](mesh, [])
    assert len(c) == 0 and not c
    assert repr(c) == f"<{COLLECTIONS[k].__name__} 0/{FAN_SIZES[k]} on 'Cube'>"
    assert list(c) == []


def test_indexed_repr():
    assert repr(m.VertexCollection(fan(name="Cube"), [0, 1, 2, 3])) == \
        "<VertexCollection 4/9 on 'Cube'>"


@pytest.mark.parametrize("bad", [[[0, 1]], np.zeros((2, 2), np.int32), np.zeros((1, 1, 1))])
def test_indices_must_be_1d(bad):
    with pytest.raises(ValueError, match="^collection indices must be 1D$"):
        m.FaceCollection(fan(), bad)


def test_indices_numpy_errors_propagate():
    with pytest.raises((ValueError, TypeError)) as info:
        m.FaceCollection(fan(), ["a", "b"])
    assert "1D" not in str(info.value)


def test_bool_array_is_indices_not_mask():
    c = m.FaceCollection(fan(), np.array([True, False, True]))
    assert [f.index for f in c] == [1, 0, 1]


def test_int32_array_is_shared():
    idx = np.array([3, 1], dtype=np.int32)
    c = m.FaceCollection(fan(), idx)
    assert c.indices is idx and c._indices is idx
    idx[0] = 2
    assert c[0].index == 2


def test_int64_array_is_converted_copy():
    idx = np.array([3, 1], dtype=np.int64)
    c = m.FaceCollection(fan(), idx)
    assert c.indices is idx
    idx[0] = 2
    assert c[0].index == 3
    del idx
    gc.collect()
    assert [f.index for f in c] == [3, 1]


def test_list_indices_become_array():
    c = m.FaceCollection(fan(), (2, 2, 0))
    arr = c.indices
    assert isinstance(arr, np.ndarray) and arr.dtype == np.int32 and arr.tolist() == [2, 2, 0]
    assert c.indices is arr
    assert [f.index for f in c] == [2, 2, 0]


ALL_MSG = "index {k} out of range for {n} elements"
SEL_MSG = "index {k} is out of bounds for collection of size {n}"


@pytest.mark.parametrize(
    "make, n, msg",
    [
        pytest.param(lambda mesh: m.FaceCollection(mesh), 4, ALL_MSG, id="all"),
        pytest.param(lambda mesh: m.FaceCollection(mesh, [3, 2, 1]), 3, SEL_MSG, id="indexed"),
        pytest.param(lambda mesh: m.FaceCollection(mesh)[0].corners, 4, SEL_MSG, id="range"),
    ],
)
def test_integer_keys(make, n, msg):
    c = make(fan())
    universe = [x.index for x in c]
    assert c[-1].index == universe[-1]
    assert c[-n].index == universe[0]
    assert c[True].index == universe[1]
    assert c[False].index == universe[0]
    assert c[np.int64(2)].index == universe[2]
    assert c[np.uint8(1)].index == universe[1]
    assert c[np.int32(-1)].index == universe[-1]
    for k in (n, -n - 1, 10**12, -(10**12)):
        with pytest.raises(IndexError) as info:
            c[k]
        assert str(info.value) == msg.format(k=k, n=n)


@pytest.mark.parametrize("cls", COLLECTIONS)
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
def test_length_of_a_never_constructed_collection_is_a_type_error(cls):
    with pytest.raises(TypeError) as info:
        len(cls.__new__(cls))
    assert str(info.value) == (
        "__len__(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. __len__(self) -> int\n\nInvoked with types: _brennolex_native.{cls.__name__}")


def test_too_large_keys():
    c = m.FaceCollection(fan())
    with pytest.raises(OverflowError):
        c[2**70]
    with pytest.raises(RuntimeError, match="^bad cast$"):
        c[np.uint64(2**64 - 1)]


@pytest.mark.parametrize("key", [slice(1, 3), [0, 2], None, "x", 1.0, np.array([0, 1]),
                                 np.float64(1.0)])
def test_other_keys_go_to_getitem_general(key):
    c = Sub(fan())
    out = c[key]
    assert out[0] == "general" and out[1] is key


def test_getitem_key_is_positional_only():
    c = Sub(fan())
    assert m.FaceCollection.__getitem__.__doc__ == "__getitem__(self, key, /) -> object"
    with pytest.raises(TypeError):
        c.__getitem__(key=0)
    assert c.__getitem__(0) is c[0]


def test_without_getitem_general():
    with pytest.raises(AttributeError):
        m.FaceCollection(fan())[0:2]


def test_getitem_general_errors_propagate():
    class Strict(m.FaceCollection):
        def _getitem_general(self, key):
            raise KeyError(key)

    with pytest.raises(KeyError):
        Strict(fan())["nope"]


def test_subclass_keeps_registered_name_and_attributes():
    c = Sub(fan(name="Cube"), [1])
    c.extra = 5
    assert repr(c) == "<FaceCollection 1/4 on 'Cube'>"
    assert c[0].index == 1 and c.extra == 5


def test_make_proxy_ignores_selection():
    c = m.FaceCollection(fan(), [3, 1])
    assert c._make_proxy(0).index == 0
    assert c._make_proxy(0) is m.FaceCollection(c.mesh)[0]
    with pytest.raises(IndexError) as info:
        c._make_proxy(-1)
    assert str(info.value) == "index -1 out of range for 4 elements"
    with pytest.raises(IndexError) as info:
        c._make_proxy(4)
    assert str(info.value) == "index 4 out of range for 4 elements"
    with pytest.raises(TypeError):
        c._make_proxy(2**64)


def test_iterator_protocol():
    c = m.CornerCollection(fan(), [5, 6])
    it = iter(c)
    assert type(it) is m._CornerIter
    assert iter(it) is it
    assert [x.index for x in it] == [5, 6]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError):
        m._CornerIter()


def test_iterator_keeps_collection_alive():
    it = iter(m.VertexCollection(fan(), [8, 0]))
    gc.collect()
    assert [v.index for v in it] == [8, 0]


def test_iterator_end_fixed_at_creation():
    idx = np.array([0, 1, 2], np.int32)
    c = m.FaceCollection(fan(), idx)
    it = iter(c)
    idx[1] = 3
    assert [f.index for f in it] == [0, 3, 2]


def test_range_becomes_indexed_on_indices():
    mesh = fan()
    corners = mesh.faces[2].corners
    it = iter(corners)
    assert repr(corners) == "<CornerCollection 4/16 on 'Fan'>"
    arr = corners._indices
    assert arr.tolist() == [8, 9, 10, 11]
    assert arr.dtype == np.int32 and arr.flags.writeable
    assert corners.indices is arr
    assert [c.index for c in it] == [8, 9, 10, 11]
    arr[0] = 0
    assert corners[0].index == 0
    assert len(corners) == 4


def test_range_indices_read_first_through_indices():
    corners = fan().faces[1].corners
    arr = corners.indices
    assert corners._indices is arr


def test_native_view_indices_are_read_only_views():
    mesh = fan()
    verts = mesh.faces[1].verts
    arr = verts.indices
    assert arr.tolist() == [1, 2, 5, 4]
    assert not arr.flags.writeable
    assert verts._indices is arr
    mesh.vertex_indices[4] = 0  # corner 4 is the first corner of face 1
    assert arr.tolist() == [0, 2, 5, 4]
    assert verts[0].index == 0


def test_native_view_over_old_topology_survives_reattach():
    mesh = fan()
    edges = mesh.faces[0].edges
    arr = edges.indices
    before = arr.tolist()
    core = mesh._ensure_core()
    topo = {k: v.copy() for k, v in mesh.topology.items()}
    mesh._topology = None
    core.attach_topology(*topo.values())
    del topo
    gc.collect()
    junk = [np.full(64, -7, np.int32) for _ in range(100)]
    assert arr.tolist() == before
    assert [e.index for e in edges] == before
    del junk


@pytest.mark.parametrize(
    "op",
    [
        pytest.param(len, id="len"),
        pytest.param(bool, id="bool"),
        pytest.param(lambda c: list(c), id="iter"),
        pytest.param(lambda c: c.indices, id="indices"),
        pytest.param(repr, id="repr"),
        pytest.param(lambda c: c._universe_size(), id="universe"),
        pytest.param(lambda c: c[0], id="getitem"),
    ],
)
def test_edge_collection_without_topology(op):
    with pytest.raises(RuntimeError, match="^mesh.topology did not attach native topology$"):
        op(m.EdgeCollection(NoTopology()))


def test_edge_selection_repr_needs_topology():
    with pytest.raises(RuntimeError, match="did not attach"):
        repr(m.EdgeCollection(NoTopology(), [0]))
    assert len(m.EdgeCollection(NoTopology(), [0])) == 1


def test_construction_errors():
    with pytest.raises(TypeError):
        m.FaceCollection(None)
    with pytest.raises(ZeroDivisionError):
        m.FaceCollection(NoCore(ZeroDivisionError("x")))
    for bad in (None, 3, "core", fan()):
        with pytest.raises(RuntimeError, match="^bad cast$"):
            m.VertexCollection(NoCore(bad))
    with pytest.raises(AttributeError):
        m.FaceCollection(object())


def test_keyword_arguments():
    mesh = single_quad()
    c = m.CornerCollection(mesh=mesh, indices=[3])
    assert c[0].index == 3
    assert len(m.CornerCollection(mesh, indices=None)) == 4


def test_collections_are_read_only_and_identity_hashed():
    c = m.FaceCollection(fan())
    with pytest.raises(AttributeError):
        c.mesh = None
    with pytest.raises(AttributeError):
        c.indices = None
    d = m.FaceCollection(c.mesh)            # the same faces of the same mesh, another object
    assert c == c and not c != c
    assert c != d and not c == d
    assert hash(c) == object.__hash__(c) and hash(d) == object.__hash__(d)
    assert {c: 1}.get(d) is None and {c: 1}[c] == 1
