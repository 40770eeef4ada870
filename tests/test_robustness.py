"""API abuse: the native module must survive whatever a caller passes.

Every public callable and property is called with arguments drawn from a pool
of hostile values (wrong types, huge and non-finite numbers, odd numpy arrays,
raising generators and dunders, misbehaving mesh objects). Any Python
exception is an acceptable answer; a crash, a sanitizer report, a hang or a
broken invariant (a cached proxy of the wrong element, a proxy of another
mesh) is not.

The random runs and the targeted cases that could crash run in child
processes: each child logs the call it is about to make, so a child that dies
names the call that killed it. Runs are seeded and bounded.
"""

from __future__ import annotations

import gc
import math
import os
import random
import signal
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest

from conftest import FUZZ_FILES, REPO_ROOT, SANITIZED, SCENE_FILES

TESTS_DIR = Path(__file__).resolve().parent
SAMPLE_FBX = REPO_ROOT / "src" / "brennolex" / "data" / "sample" / "sample.fbx"
CHILD_TIMEOUT = 300 if SANITIZED else 90
FUZZ_STEPS = 600 if SANITIZED else 1500


# ---------------------------------------------------------------------------
# running code in a child process
# ---------------------------------------------------------------------------

def run_child(body: str, tmp_path: Path, timeout: float = CHILD_TIMEOUT) -> str:
    """Run `body` in a fresh interpreter with `LOG` (an open, line-buffered
    log file) and `log(text)` defined; fail with the last logged call when the
    child crashes, hangs or reports a sanitizer error."""
    log_path = tmp_path / "calls.log"
    prelude = textwrap.dedent(
        f"""
        import sys, warnings
        sys.path.insert(0, {str(TESTS_DIR)!r})
        warnings.simplefilter("ignore")
        LOG = open({str(log_path)!r}, "w", buffering=1)
        def log(text):
            LOG.write(text.replace("\\n", " ")[:400] + "\\n")
            LOG.flush()
        """
    )
    code = prelude + textwrap.dedent(body) + "\nLOG.write('DONE\\n'); LOG.flush()\n"
    env = dict(os.environ)
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout, env=env, stdin=subprocess.DEVNULL, cwd=str(tmp_path))
    except subprocess.TimeoutExpired as exc:
        tail = _log_tail(log_path)
        raise AssertionError(f"child hung (>{timeout}s); last calls:\n{tail}") from exc
    tail = _log_tail(log_path)
    stderr = proc.stderr or ""
    bad = proc.returncode != 0 or "ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr
    if bad or not tail.endswith("DONE"):
        sig = ""
        if proc.returncode < 0:
            sig = f" (signal {signal.Signals(-proc.returncode).name})"
        raise AssertionError(
            f"child failed with exit code {proc.returncode}{sig}; last calls:\n{tail}\n"
            f"--- stderr (tail) ---\n{stderr[-6000:]}")
    return proc.stdout


def _log_tail(path: Path, n: int = 6) -> str:
    try:
        lines = path.read_text(errors="replace").splitlines()
    except OSError:
        return "<no log>"
    return "\n".join(lines[-n:])


# ---------------------------------------------------------------------------
# hostile values (used by the children)
# ---------------------------------------------------------------------------

class Boom(Exception):
    """Raised by the hostile objects below."""


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")

    def __int__(self):
        raise Boom("__int__")


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class WeirdFloat(float):
    def __float__(self):
        raise Boom("float subclass __float__")


class WeirdInt(int):
    def __index__(self):
        raise Boom("int subclass __index__")


class RaisingIter:
    def __iter__(self):
        raise Boom("__iter__")


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        raise Boom("__getitem__")


class LyingSequence:
    """Claims a huge length and fails on the third item."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 2:
            raise Boom("__getitem__")
        return 0.0


class BadList(list):
    def __len__(self):
        raise Boom("list subclass __len__")

    def __iter__(self):
        raise Boom("list subclass __iter__")


class BadRepr:
    def __repr__(self):
        raise Boom("__repr__")


class NotAString:
    def __str__(self):
        raise Boom("__str__")

    def __fspath__(self):
        raise Boom("__fspath__")


class BadDlpack:
    def __dlpack__(self, *args, **kwargs):
        raise Boom("__dlpack__")

    def __dlpack_device__(self):
        return (1, 0)


class WrongDlpack:
    def __dlpack__(self, *args, **kwargs):
        return "not a capsule"

    def __dlpack_device__(self):
        return (1, 0)


def raising_generator(items, fail_at):
    for i, item in enumerate(items):
        if i == fail_at:
            raise Boom("generator")
        yield item


def gc_generator(items):
    """Collects garbage between items."""
    for item in items:
        gc.collect()
        yield item


def readonly(arr):
    arr = np.array(arr)
    arr.setflags(write=False)
    return arr


def hostile_value(rng: random.Random, native, pool=()):
    """One argument for an abusive call."""
    V3, V2 = native.Vec3, native.Vec2
    pick = rng.randrange(60)
    n = rng.choice([0, 1, 2, 3, 4, 5, 17])
    if pick == 0:
        return None
    if pick == 1:
        return rng.choice([True, False])
    if pick == 2:
        return rng.choice([0, 1, -1, 2, 3, 4, 16, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1,
                           2**32, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**30, -10**30])
    if pick == 3:
        return rng.choice([0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 5e-324, math.nan, -math.nan,
                           math.inf, -math.inf, 1e-320, 2.0**1021])
    if pick == 4:
        return rng.choice(["", "x", "raw", "z_up_right_handed", "a\x00b", "\udcff", "é" * 50,
                           str(SAMPLE_FBX), "/dev/null", "/dev/zero", "/", "/nonexistent.fbx",
                           b"bytes", bytearray(b"\x00" * 24)])
    if pick == 5:
        return rng.choice([[], (), {}, set(), range(0), range(5), frozenset()])
    if pick == 6:
        return [V3(rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-5, 5)) for _ in range(n)]
    if pick == 7:
        return [V2(rng.uniform(-5, 5), rng.uniform(-5, 5)) for _ in range(n)]
    if pick == 8:  # a large but bounded sequence
        size = rng.choice([300, 2000])
        if rng.random() < 0.5:
            return [V2(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(size)]
        return [V3(rng.uniform(-1, 1), rng.uniform(-1, 1), 0.0) for _ in range(size)]
    if pick == 9:
        return [V3(math.nan, math.inf, -math.inf), V3(1e308, -1e308, 0), V3(0, 0, 0)] * n
    if pick == 10:
        return [V2(math.nan, 0), V2(math.inf, 1), V2(0, -math.inf), V2(1e308, 1e308)] * n
    if pick == 11:
        return raising_generator([V3(1, 2, 3)] * 5, rng.randrange(5))
    if pick == 12:
        return raising_generator([V2(1, 2)] * 5, rng.randrange(5))
    if pick == 13:
        return gc_generator([V3(i, i * i, 1) for i in range(n)])
    if pick == 14:
        return rng.choice([RaisingIndex(), RaisingFloat(), WeirdFloat(1.5), WeirdInt(2),
                           RaisingIter(), RaisingLen(), LyingSequence(), BadList([1, 2, 3]),
                           BadRepr(), NotAString(), BadDlpack(), WrongDlpack(), object()])
    if pick == 15:
        return [rng.choice([1, 1.0, None, "x", V3(), V2(), RaisingFloat()]) for _ in range(n)]
    if pick == 16:
        return [float(i) for i in range(rng.choice([15, 16, 17, 0]))]
    if pick in (17, 18, 19, 20, 21):
        return random_array(rng)
    if pick == 22:
        return rng.choice([np.int64(2**62), np.int32(-1), np.uint64(2**64 - 1), np.float64(math.nan),
                           np.bool_(True), np.int8(5), np.float32(1.5), np.intc(3)])
    if pick == 23:
        return memoryview(bytearray(8 * 3 * n)).cast("d", (n, 3)) if n else memoryview(b"")
    if pick == 24:
        return memoryview(bytearray(4 * n)).cast("i")
    if pick == 25:
        return V3(rng.choice([0.0, 1.0, math.nan, math.inf, -1e308]), rng.uniform(-2, 2), rng.uniform(-2, 2))
    if pick == 26:
        return V2(rng.choice([0.0, 1.0, math.nan, -math.inf]), rng.uniform(-2, 2))
    if pick == 27:
        return native.Quat(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1))
    if pick == 28:
        return native.Mat4([rng.choice([0.0, 1.0, -2.0, math.nan, 1e308, rng.uniform(-3, 3)])
                            for _ in range(16)])
    if pick == 29:
        return rng.choice([native.Axis, native.NodeType, native.Vec3, native.MeshCore, type, int])
    if pick == 30:
        return rng.choice([lambda *a: None, print, gc.collect])
    if pick == 31:  # point sets at awkward scales: subnormal, huge, repeated, mixed
        scale = rng.choice([5e-324, 1e-320, 2.0**-1000, 1e-300, 1.0, 2.0**1020, 1e308])
        size = rng.choice([1, 11, 40, 200])
        return [V3(rng.randrange(-3, 4) * scale, rng.randrange(-3, 4) * scale,
                   rng.choice([0.0, scale, rng.uniform(-1, 1)])) for _ in range(size)]
    if pick < 45 and pool:
        return rng.choice(pool)
    return rng.choice([0, 1, 2, -1, 3, 0.25, V3(1, 0, 0), V2(0.5, 0.5), None, 1e-5])


def random_array(rng: random.Random):
    dtype = rng.choice([np.int32, np.int32, np.float64, np.float64, np.int64, np.uint32,
                        np.float32, np.int8, np.bool_, np.complex128, object])
    shape = rng.choice([(0,), (0, 3), (0, 2), (1,), (3,), (4, 3), (5, 2), (2, 3, 1), (7,), (3, 3),
                        (), (6, 3), (2, 2)])
    if dtype is object:
        arr = np.empty(shape, dtype=object)
        arr.fill(rng.choice([None, 1, "x"]))
    else:
        values = rng.choice([0, 1, -1, 2**31 - 1, -2**31, 2**32 + 1, 3, 5, 1.5, 1e300, math.nan, math.inf])
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            try:
                arr = np.full(shape, values).astype(dtype)
            except (OverflowError, ValueError, TypeError):
                arr = np.zeros(shape, dtype=dtype)
            if arr.size and dtype in (np.int32, np.int64) and rng.random() < 0.5:
                arr.flat[:] = [rng.randrange(-3, 9) for _ in range(arr.size)]
    layout = rng.randrange(5)
    if layout == 1 and arr.ndim >= 1 and arr.shape[0] > 1:
        arr = np.repeat(arr, 2, axis=0)[::2]  # non-contiguous
    elif layout == 2 and arr.ndim == 2:
        arr = np.asfortranarray(arr)
    elif layout == 3:
        arr = arr.copy()
        arr.setflags(write=False)
    elif layout == 4 and arr.ndim >= 1:
        arr = arr[::-1]
    return arr


# ---------------------------------------------------------------------------
# mesh objects that break the protocol (used by the children)
# ---------------------------------------------------------------------------

QUAD_GRID_POS = np.array([[x, y, 0.0] for y in range(3) for x in range(3)], dtype=np.float64)
QUAD_GRID_FACES = [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]

CORE_MODES = ("same", "same", "same", "new", "other", "raise", "none", "vec3", "reenter", "gc")
TOPO_MODES = ("ok", "ok", "raise", "noattach", "lengths", "garbage", "reenter", "other_core",
              "twice", "gc", "new_core")
NAME_MODES = ("plain", "raise", "badrepr", "none", "huge")

_all_meshes: list = []


class HostileMesh:
    """A mesh object whose `_ensure_core`, `topology` and `name` misbehave in
    a way chosen per instance (and re-chosen now and then by the fuzzer)."""

    def __init__(self, rng: random.Random, native, helpers):
        self.rng = rng
        self.native = native
        self.helpers = helpers
        self.positions = QUAD_GRID_POS.copy()
        self.vertex_indices, self.face_offsets = helpers._flatten(QUAD_GRID_FACES)
        self.core_mode = rng.choice(CORE_MODES)
        self.topo_mode = rng.choice(TOPO_MODES)
        self.name_mode = rng.choice(NAME_MODES)
        self._core = None
        self._depth = 0
        self.arrays = [self.positions, self.vertex_indices, self.face_offsets]
        _all_meshes.append(self)
        del _all_meshes[:-8]

    def _new_core(self):
        return self.native.MeshCore(self.positions, self.vertex_indices, self.face_offsets,
                                    owner_key=self.rng.choice([1, 7, -1, 2**63 - 1, -2**63]))

    def _ensure_core(self):
        mode = self.core_mode
        if mode == "raise":
            raise Boom("_ensure_core")
        if mode == "none":
            return None
        if mode == "vec3":
            return self.native.Vec3()
        if mode == "new" or self._core is None:
            self._core = self._new_core()
            return self._core
        if mode == "other":
            other = self.rng.choice(_all_meshes)
            return other._core if other._core is not None else self._core
        if mode == "reenter" and self._depth < 3:
            self._depth += 1
            try:
                self.native.FaceCollection(self)
                self.native.EdgeCollection(self)
            except Exception:
                pass
            finally:
                self._depth -= 1
        if mode == "gc":
            gc.collect()
        return self._core

    def _topology_arrays(self):
        return self.helpers.reference_topology(self.vertex_indices, self.face_offsets,
                                               len(self.positions))

    @property
    def topology(self):
        mode = self.topo_mode
        core = self._core if self._core is not None else self._new_core()
        if self._core is None:
            self._core = core
        keys = self.helpers.TOPOLOGY_KEYS
        if mode == "raise":
            raise Boom("topology")
        if mode == "noattach":
            return None
        if mode in ("ok", "twice", "gc"):
            topo = self._topology_arrays()
            arrays = [topo[k] for k in keys]
            self.arrays.extend(arrays)
            core.attach_topology(*arrays)
            if mode == "twice":
                core.attach_topology(*arrays)
            if mode == "gc":
                gc.collect()
            return topo
        if mode == "lengths":  # adjacency arrays of other lengths, random values
            rng = self.rng
            arrays = [np.array([[rng.randrange(-2, 12), rng.randrange(-2, 12)]
                                for _ in range(rng.randrange(0, 30))], dtype=np.int32).reshape(-1, 2)]
            for _ in range(7):
                arrays.append(np.array([rng.randrange(-3, 40) for _ in range(rng.randrange(0, 25))],
                                       dtype=np.int32))
            self.arrays.extend(arrays)
            core.attach_topology(*arrays)
            return None
        if mode == "garbage":
            try:
                core.attach_topology(*[hostile_value(self.rng, self.native) for _ in range(8)])
            except Exception:
                pass
            return None
        if mode == "reenter" and self._depth < 3:
            self._depth += 1
            try:
                for e in self.native.EdgeCollection(self):
                    e.link_faces
                other = self.rng.choice(_all_meshes)
                other.topology
            except Exception:
                pass
            finally:
                self._depth -= 1
            return None
        if mode == "other_core":
            other = self.rng.choice(_all_meshes)
            target = other._core if other._core is not None else self._new_core()
            topo = self._topology_arrays()
            target.attach_topology(*[topo[k] for k in keys])
            return topo
        if mode == "new_core":
            self._core = self._new_core()
            topo = self._topology_arrays()
            self._core.attach_topology(*[topo[k] for k in keys])
            return topo
        return None

    @property
    def name(self):
        mode = self.name_mode
        if mode == "raise":
            raise Boom("name")
        if mode == "badrepr":
            return BadRepr()
        if mode == "none":
            return None
        if mode == "huge":
            return "m" * 100000
        return "hostile"


# ---------------------------------------------------------------------------
# the random abuse run (executed in a child)
# ---------------------------------------------------------------------------

ALLOWED_DUNDERS = ("__getitem__", "__len__", "__iter__", "__next__", "__eq__", "__hash__",
                   "__repr__", "__bool__", "__add__", "__sub__", "__mul__", "__rmul__",
                   "__truediv__", "__neg__", "__matmul__", "__init__", "__int__", "__index__",
                   "__contains__")


def _describe(obj) -> str:
    try:
        text = object.__repr__(obj)
    except Exception:
        text = "?"
    return f"{type(obj).__name__}:{text[-14:]}"


def _member_names(obj):
    names = []
    for name in dir(type(obj)):
        if name.startswith("__") and name not in ALLOWED_DUNDERS:
            continue
        names.append(name)
    return names


def _is_native(obj, native) -> bool:
    return type(obj).__module__ == native.__name__ or isinstance(obj, np.ndarray)


def _initial_pool(rng, native, helpers):
    ref_mesh = helpers.ReferenceMesh(QUAD_GRID_POS, QUAD_GRID_FACES, name="grid",
                                     corner_normals=np.ones((16, 3)),
                                     face_material=np.array([0, 1, 2, 3], dtype=np.int32))
    pool = [native.Vec3(1, 2, 3), native.Vec2(0.5, -1), native.Quat(), native.Mat4.identity(),
            native.Mat4([2.0, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1]).decompose(),
            native.KDTree([native.Vec3(i % 3, i // 3, 0) for i in range(40)]), native.KDTree([]),
            ref_mesh, ref_mesh.core, ref_mesh.faces, ref_mesh.edges, ref_mesh.verts, ref_mesh.corners,
            native.FaceCollection(ref_mesh, [3, 0, 3]), native.CornerCollection(ref_mesh, np.arange(16)[::-2]),
            native.UVChannel(ref_mesh, 0, "uv", np.zeros((16, 2))), native.UVChannel(ref_mesh, 1, "short", np.zeros((3, 2))),
            native]
    scene = native.load(str(SAMPLE_FBX))
    pool += [scene, scene.root, scene.settings]
    stack = [scene.root]
    while stack:
        node = stack.pop()
        pool.append(node)
        stack.extend(node.children)
        if node.mesh is not None:
            pool.append(node.mesh)
            aabb = node.mesh.local_aabb()
            if aabb is not None:
                pool.append(aabb)
        pool.extend(node.materials)
    for _ in range(4):
        mesh = HostileMesh(rng, native, helpers)
        pool.append(mesh)
    for cls in (native.Vec3, native.FaceCollection, native.Face, native.Scene, native.Node, native._EdgeIter,
                native.MeshCore, native.KDTree, native.UVChannel, native.AABB, native.Transform):
        pool.append(cls.__new__(cls))  # never initialized
    return pool


def _check_collection_invariants(col, rng, native, trusted):
    """An integer key gives the proxy of the element at that position, the
    same object each time (identity cache), on the collection's mesh."""
    n = len(col)
    if n == 0:
        return
    i = rng.randrange(-n, n)
    proxy = col[i]
    pos = i % n
    indices = col._indices
    expected = pos if indices is None else int(np.asarray(indices)[pos])
    assert proxy.index == expected, f"collection position {i} gave element {proxy.index}, not {expected}"
    if trusted:  # a hostile mesh may hand out a core that another mesh built
        assert proxy.mesh is col.mesh, "proxy of another mesh"
    if trusted or not isinstance(col, native.EdgeCollection):
        again = col[i]
        assert again is proxy, "identity cache returned a different proxy"
        assert hash(again) == hash(proxy) and again == proxy


def fuzz_chunk(seed: int, steps: int) -> None:
    """One seeded run of `steps` abusive actions; logs each call first."""
    import _brennolex_native as native

    import helpers.reference_mesh as helpers

    log = sys.modules["__main__"].log
    rng = random.Random(seed)
    pool = _initial_pool(rng, native, helpers)
    functions = [getattr(native, name) for name in dir(native)
                 if not name.startswith("__") and callable(getattr(native, name))]
    iterators = []

    for step in range(steps):
        action = rng.randrange(100)
        try:
            if action < 45:  # member of a pool object (native ones only: numpy's own
                # methods would write files such as ndarray.dump(path))
                obj = rng.choice(pool)
                if isinstance(obj, np.ndarray) or not (_is_native(obj, native) or obj is native):
                    continue
                names = _member_names(obj)
                if not names:
                    continue
                name = rng.choice(names)
                try:
                    member = getattr(type(obj), name)
                except AttributeError:
                    continue
                if isinstance(member, property) or type(member).__name__ in (
                        "nb_property", "property", "getset_descriptor", "member_descriptor"):
                    log(f"{step}: {_describe(obj)}.{name}")
                    result = getattr(obj, name)
                else:
                    args = [hostile_value(rng, native, pool) for _ in range(rng.choice([0, 0, 1, 1, 2, 3]))]
                    log(f"{step}: {_describe(obj)}.{name}({', '.join(_describe(a) for a in args)})")
                    result = getattr(obj, name)(*args)
            elif action < 65:  # module function or class
                fn = rng.choice(functions)
                args = [hostile_value(rng, native, pool) for _ in range(rng.choice([0, 1, 2, 3, 4, 6, 8]))]
                kwargs = {}
                if rng.random() < 0.15:
                    kwargs[rng.choice(["owner_key", "indices", "mesh", "endpoint_bias", "points",
                                       "target_axes", "target_unit_meters", "values"])] = hostile_value(rng, native, pool)
                log(f"{step}: {getattr(fn, '__name__', fn)}({', '.join(_describe(a) for a in args)}, {list(kwargs)})")
                result = fn(*args, **kwargs)
            elif action < 72:  # a collection or UV channel over a hostile mesh
                mesh = rng.choice([m for m in pool if isinstance(m, (HostileMesh, helpers.ReferenceMesh))])
                if isinstance(mesh, HostileMesh) and rng.random() < 0.3:
                    mesh.core_mode = rng.choice(CORE_MODES)
                    mesh.topo_mode = rng.choice(TOPO_MODES)
                    mesh.name_mode = rng.choice(NAME_MODES)
                cls = rng.choice([native.FaceCollection, native.EdgeCollection, native.VertexCollection,
                                  native.CornerCollection, native.UVChannel])
                log(f"{step}: {cls.__name__}({_describe(mesh)}) modes={getattr(mesh, 'core_mode', '')},"
                    f"{getattr(mesh, 'topo_mode', '')},{getattr(mesh, 'name_mode', '')}")
                if cls is native.UVChannel:
                    result = cls(mesh, rng.choice([0, -1, 2**31 - 1]), "uv", random_array(rng))
                else:
                    result = cls(mesh, None if rng.random() < 0.5 else hostile_value(rng, native, pool))
            elif action < 80:  # mutate an array read in place
                holders = [m for m in pool if isinstance(m, (HostileMesh, helpers.ReferenceMesh))]
                mesh = rng.choice(holders)
                arrays = list(getattr(mesh, "arrays", [mesh.positions, mesh.vertex_indices, mesh.face_offsets]))
                if isinstance(mesh, helpers.ReferenceMesh) and mesh._topology is not None:
                    arrays.extend(mesh._topology.values())
                arrays = [a for a in arrays if isinstance(a, np.ndarray) and a.size and a.flags.writeable]
                if not arrays:
                    continue
                arr = rng.choice(arrays)
                k = rng.randrange(arr.size)
                value = rng.choice([-1, 0, 1, 2, 5, 9, 15, 16, 2**31 - 1, -2**31])
                if arr.dtype.kind == "f":
                    value = rng.choice([math.nan, math.inf, -1e308, 0.5, float(value)])
                log(f"{step}: mutate {_describe(mesh)} array {arr.dtype}{arr.shape}[{k}] = {value}")
                arr.flat[k] = value
                continue
            elif action < 86:  # iterate, keep iterators around
                if iterators and rng.random() < 0.5:
                    it = rng.choice(iterators)
                    log(f"{step}: next({_describe(it)})")
                    result = next(it)
                else:
                    obj = rng.choice(pool)
                    log(f"{step}: iter({_describe(obj)})")
                    it = iter(obj)
                    iterators.append(it)
                    del iterators[:-10]
                    result = next(it)
            elif action < 93:  # drop things in odd orders, collect garbage
                log(f"{step}: drop")
                for _ in range(rng.randrange(1, 4)):
                    if len(pool) > 20:
                        pool.pop(rng.randrange(len(pool)))
                if rng.random() < 0.3:
                    iterators.clear()
                if rng.random() < 0.5:
                    gc.collect()
                continue
            else:  # invariants of the identity cache
                cols = [c for c in pool if isinstance(c, (native.FaceCollection, native.EdgeCollection,
                                                          native.VertexCollection, native.CornerCollection))]
                if not cols:
                    continue
                col = rng.choice(cols)
                trusted = isinstance(col.mesh, helpers.ReferenceMesh)
                log(f"{step}: invariants of {_describe(col)} trusted={trusted}")
                try:
                    _check_collection_invariants(col, rng, native, trusted)
                except AssertionError:
                    raise
                except Exception:
                    pass
                continue
        except AssertionError:
            raise
        except BaseException as exc:  # any Python exception is an acceptable answer
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            continue
        if _is_native(result, native) or isinstance(result, (list, tuple)):
            items = list(result)[:4] if isinstance(result, (list, tuple)) else [result]
            for item in items:
                if _is_native(item, native) and not isinstance(item, np.ndarray) or isinstance(item, np.ndarray) and rng.random() < 0.2:
                    if len(pool) < 120:
                        pool.append(item)
                    else:
                        pool[rng.randrange(len(pool))] = item
    log("teardown")
    del pool, iterators
    gc.collect()


@pytest.mark.parametrize("seed", range(6))
def test_random_api_abuse(seed, tmp_path):
    run_child(f"""
        import test_robustness
        test_robustness.fuzz_chunk({seed}, {FUZZ_STEPS})
        """, tmp_path)


# ---------------------------------------------------------------------------
# targeted cases
# ---------------------------------------------------------------------------

CHILD_SETUP = """
import gc, math
import numpy as np
import _brennolex_native as native
from helpers.reference_mesh import ReferenceMesh, reference_topology, TOPOLOGY_KEYS, _flatten
from test_robustness import QUAD_GRID_POS, QUAD_GRID_FACES, Boom, SAMPLE_FBX

def grid(**kw):
    return ReferenceMesh(QUAD_GRID_POS, QUAD_GRID_FACES, name="grid", **kw)

def attempt(what, fn, *args):
    log(what)
    try:
        return fn(*args)
    except Exception:
        return None

def touch(obj, label):
    # every public member without arguments, and a few with
    for name in dir(type(obj)):
        if name.startswith("_") and name not in ("__repr__", "__len__", "__hash__", "_indices"):
            continue
        log(f"{label}.{name}")
        try:
            value = getattr(obj, name)
            if callable(value) and name not in ("other_vert",):
                value = value()
            if isinstance(value, (native.FaceCollection, native.EdgeCollection,
                                  native.VertexCollection, native.CornerCollection)):
                log(f"{label}.{name} iterate")
                for item in value:
                    item.index
                value.indices
        except Exception:
            pass

def touch_mesh(mesh, label):
    for kind in ("faces", "edges", "verts", "corners"):
        col = attempt(f"{label}.{kind}", getattr, mesh, kind)
        if col is None:
            continue
        touch(col, f"{label}.{kind}")
        for i in range(len(QUAD_GRID_POS) * 2):
            proxy = attempt(f"{label}.{kind}[{i}]", col.__getitem__, i)
            if proxy is not None:
                touch(proxy, f"{label}.{kind}[{i}]")
"""


def _child(body: str, tmp_path: Path) -> str:
    return run_child(CHILD_SETUP + textwrap.dedent(body), tmp_path)


# A nested __init__ on the object being built, run from Python code that the
# outer constructor calls. The outer call must refuse; the object keeps what
# the nested call built, and it stays consistent (its iterator length).
REENTRANT_INIT_CASES = {
    "collection": """
        mesh = grid()
        col = native.FaceCollection.__new__(native.FaceCollection)
        saved = {}
        class Evil:
            name = "evil"
            def _ensure_core(self):
                if not saved:
                    col.__init__(mesh, np.zeros(500, np.int32))
                    saved["it"] = iter(col)
                return mesh._ensure_core()
        try:
            native.FaceCollection.__init__(col, Evil(), np.zeros(1, np.int32))
            raise AssertionError("nested initialization was not refused")
        except TypeError:
            pass
        assert len(col) == 500
        assert sum(1 for _ in saved["it"]) == 500
    """,
    "uv_channel": """
        mesh = grid()
        uv = native.UVChannel.__new__(native.UVChannel)
        class Evil:
            name = "evil"
            def _ensure_core(self):
                if not hasattr(self, "done"):
                    self.done = True
                    uv.__init__(mesh, 0, "inner", np.full((16, 2), 0.25))
                return mesh._ensure_core()
        try:
            native.UVChannel.__init__(uv, Evil(), 1, "outer", np.zeros((1, 2)))
            raise AssertionError("nested initialization was not refused")
        except TypeError:
            pass
        assert uv.name == "inner" and uv.corner_uvs.shape == (16, 2)
        assert uv[mesh.corners[15]] == native.Vec2(0.25, 0.25)
    """,
    "mesh_core": """
        core = native.MeshCore.__new__(native.MeshCore)
        pos = np.zeros((4, 3)); vi = np.zeros(4, np.int32); fo = np.array([0, 4], np.int32)
        class Key:
            def __index__(self):
                core.__init__(pos, vi, fo, owner_key=5)
                return 6
        try:
            native.MeshCore.__init__(core, np.zeros((1, 3)), np.zeros(0, np.int32),
                                     np.zeros(1, np.int32), owner_key=Key())
        except TypeError:
            pass
        class M:
            name = "m"
            def _ensure_core(self):
                return core
        assert len(native.CornerCollection(M())) == 4
    """,
    "kdtree": """
        tree = native.KDTree.__new__(native.KDTree)
        def points():
            yield native.Vec3(0, 0, 0)
            tree.__init__([native.Vec3(i, 0, 0) for i in range(50)])
            found = tree.find_n(native.Vec3(0, 0, 0), 50)
            assert len(found) == 50
            yield native.Vec3(1, 1, 1)
        try:
            native.KDTree.__init__(tree, points())
            raise AssertionError("nested initialization was not refused")
        except TypeError:
            pass
        assert len(tree) == 50
        assert tree.find(native.Vec3(49, 0, 0)) == (49, 0.0)
    """,
}


@pytest.mark.parametrize("case", sorted(REENTRANT_INIT_CASES))
def test_nested_init_is_refused(case, tmp_path):
    _child(REENTRANT_INIT_CASES[case], tmp_path)


def test_arrays_written_in_place_after_construction(tmp_path):
    """Every array the core or a collection reads in place is overwritten
    with hostile values; every member of every element keeps raising or
    answering, never reading outside an array."""
    _child("""
        values = [-1, 0, 1, 3, 8, 9, 15, 16, 17, 2**31 - 1, -2**31]
        given = np.array([0, 3, 1], dtype=np.int32)
        for target in ("vertex_indices", "face_offsets", "positions") + TOPOLOGY_KEYS + ("given",):
            for value in values:
                for where in (0, -1, 2):
                    mesh = grid(corner_normals=np.ones((16, 3)), face_material=np.arange(4, dtype=np.int32))
                    mesh.topology
                    cols = [native.FaceCollection(mesh, given), native.VertexCollection(mesh, given),
                            native.EdgeCollection(mesh, given), native.CornerCollection(mesh, given)]
                    views = [mesh.faces[1].vertex_indices, mesh.edges[0].verts, mesh.verts[4].link_faces]
                    if target == "given":
                        arr = given
                    elif target in TOPOLOGY_KEYS:
                        arr = mesh._topology[target]
                    else:
                        arr = getattr(mesh, target)
                    flat = arr.reshape(-1)
                    if flat.size == 0:
                        continue
                    log(f"write {target}[{where}] = {value}")
                    flat[where % flat.size] = value if arr.dtype.kind == "i" else float(value)
                    touch_mesh(mesh, target)
                    for col in cols:
                        for p in range(len(col)):
                            proxy = attempt(f"given {type(col).__name__}[{p}]", col.__getitem__, p)
                            if proxy is not None:
                                touch(proxy, "given")
                        list(attempt("iterate", lambda: [x for x in col]) or [])
                    for view in views:
                        attempt("view", lambda: list(view.indices) if hasattr(view, "indices") else list(view))
                    given[:] = [0, 3, 1]
    """, tmp_path)


def test_objects_deleted_in_odd_orders(tmp_path):
    """Proxies, collections, iterators, views and value parts outlive the
    mesh, its core, the scene and their parents, and stay correct."""
    _child("""
        mesh = grid()
        mesh.topology
        faces, edges = mesh.faces, mesh.edges
        it = iter(mesh.corners)
        next(it)
        face = faces[2]
        verts_view = face.vertex_indices
        expected_view = verts_view.copy()
        edge_verts = edges[3].verts
        expected_edge = edge_verts.indices.copy()
        link = mesh.verts[4].link_edges
        core = mesh._core
        del mesh, faces, edges
        gc.collect()
        del core
        gc.collect()
        assert list(verts_view) == list(expected_view)
        assert list(edge_verts.indices) == list(expected_edge)
        assert [c.index for c in it] == list(range(1, 16))
        assert face.index == 2 and face.corners.indices.tolist() == [8, 9, 10, 11]
        assert sorted(e.index for e in link) == sorted(link.indices.tolist())

        # the scene model: handles and zero-copy arrays outlive the scene
        scene = native.load(str(SAMPLE_FBX))
        root = scene.root
        settings = scene.settings
        nodes = []
        stack = [root]
        while stack:
            node = stack.pop()
            nodes.append(node)
            stack.extend(node.children)
        meshes = [n.mesh for n in nodes if n.mesh is not None]
        arrays = [(m.positions(), m.vertex_indices(), m.face_offsets()) for m in meshes]
        copies = [tuple(a.copy() for a in t) for t in arrays]
        del scene, root, nodes
        gc.collect()
        settings.unit_meters
        for m in meshes:
            m.local_aabb()
        del meshes
        gc.collect()
        for t, c in zip(arrays, copies):
            for a, b in zip(t, c):
                assert np.array_equal(a, b)

        # views into value types keep their parent
        box_min = native.Mat4([2.0, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1]).decompose().translation
        gc.collect()
        assert box_min == native.Vec3(1, 2, 3)
        box_min.x = 7.0
    """, tmp_path)


def test_reentrant_topology_and_attach_from_another_core(tmp_path):
    """`topology` attaches to another core, re-enters edge iteration, or
    attaches arrays of other lengths while an edge iteration runs."""
    _child("""
        a, b = grid(), grid()
        b.topology
        class Reenter(ReferenceMesh):
            calls = 0
            @property
            def topology(self):
                Reenter.calls += 1
                if Reenter.calls > 3:
                    raise Boom("too deep")
                # attach b's arrays to b's core and ours, from inside
                topo = reference_topology(self.vertex_indices, self.face_offsets, self.num_vertices)
                arrays = [topo[k] for k in TOPOLOGY_KEYS]
                b._core.attach_topology(*arrays)
                for e in native.EdgeCollection(self):
                    e.link_faces
                self._ensure_core().attach_topology(*arrays)
                return topo
        m = Reenter(QUAD_GRID_POS, QUAD_GRID_FACES)
        try:
            edges = [e.index for e in m.edges]
        except Exception:
            edges = None
        log("after reentrant topology")
        touch_mesh(m, "reenter")
        touch_mesh(b, "b")

        # the edge universe shrinks while an iterator over it runs
        c = grid()
        c.topology
        it = iter(c.edges)
        first = [next(it).index for _ in range(3)]
        assert first == [0, 1, 2]
        small = reference_topology(np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), 9)
        c._core.attach_topology(*[small[k] for k in TOPOLOGY_KEYS])
        try:
            rest = [e.index for e in it]
        except IndexError:
            rest = None
        log("after shrink")
        touch_mesh(c, "shrunk")
    """, tmp_path)


def test_identity_cache_after_proxies_die_and_topology_is_replaced(tmp_path):
    """Proxies that die, are collected mid-iteration, or belong to replaced
    topology never leave a cache slot pointing at the wrong element."""
    _child("""
        mesh = grid()
        mesh.topology
        faces, corners, edges = mesh.faces, mesh.corners, mesh.edges
        for round_ in range(3):
            seen = []
            for c in corners:
                gc.collect()
                assert c.index == len(seen)
                assert corners[c.index] is c
                seen.append(c.index)
            assert seen == list(range(16))
        old = edges[5]
        topo = mesh._topology
        mesh._core.attach_topology(*[topo[k] for k in TOPOLOGY_KEYS])
        new = edges[5]
        assert new is not old and new.index == 5 and old.index == 5
        del old
        gc.collect()
        assert edges[5] is new
        for i in range(len(edges)):
            assert edges[i].index == i and edges[i] is edges[i]
        # a proxy held in a cycle through its mesh
        mesh.keep = [faces[0], edges[1], corners[2], mesh.verts[3], faces]
        mesh.keep.append(mesh.keep)
        del mesh, faces, corners, edges, new
        gc.collect()
    """, tmp_path)


def test_getitem_general_and_subclasses(tmp_path):
    """Non-integer keys go to `_getitem_general`, which may raise or be
    missing; subclasses of the collections keep every native member safe."""
    _child("""
        mesh = grid()
        class Raising(native.FaceCollection):
            def _getitem_general(self, key):
                raise Boom("general")
        class Weird(native.VertexCollection):
            def _getitem_general(self, key):
                return self[0]
            def __len__(self):
                raise Boom("len")
        for col in (Raising(mesh), Weird(mesh), native.EdgeCollection(mesh), Weird(mesh, [8, 0])):
            for key in ("x", 1.5, slice(None), None, [0, 1], np.array([1]), np.int64(1), np.uint64(2**64 - 1),
                        2**63, -2**63 - 1, True, object()):
                attempt(f"{type(col).__name__}[{key!r}]", col.__getitem__, key)
            attempt("iter", lambda: [x.index for x in col])
            attempt("repr", repr, col)
    """, tmp_path)


def test_scene_arrays_written_then_read(tmp_path):
    """The zero-copy scene arrays are writable; garbage written into them is
    never followed outside the scene's own value lists (every real and
    corrupted fixture file, plus the bundled sample)."""
    targets = [str(SAMPLE_FBX)] + [str(p) for p in SCENE_FILES + FUZZ_FILES]
    _child(f"""
      for target in {targets!r}:
        log(target)
        try:
            scene = native.load(target)
        except Exception:
            scene = None
        if scene is not None:
            stack = [scene.root]
            while stack:
                node = stack.pop()
                stack.extend(node.children)
                for fn in ("matrix_local", "matrix_world", "matrix_world_canonical",
                           "matrix_world_geometry_canonical"):
                    attempt(fn, getattr(node, fn))
                m = node.mesh
                if m is None:
                    continue
                for arr in (m.vertex_indices(), m.face_material(), m.raw_edges(), m.positions()):
                    if arr is not None and arr.size and arr.flags.writeable:
                        log(f"scribble {{arr.dtype}}{{arr.shape}}")
                        with np.errstate(all="ignore"):
                            arr.reshape(-1)[::2] = (np.uint32(0xFFFFFFFF) if arr.dtype.kind == "u"
                                                    else np.nan)
                for i in range(len(m.uv_channel_names) + 2):
                    attempt(f"corner_uvs({{i}})", m.corner_uvs, i)
                attempt("corner_normals", m.corner_normals)
                attempt("face_offsets", m.face_offsets)
                attempt("local_aabb", m.local_aabb)
                attempt("corner_uvs(-1)", m.corner_uvs, -1)
                attempt("corner_uvs(2**64)", m.corner_uvs, 2**64)
    """, tmp_path)


# Points whose coordinates differ by a few subnormal steps once sent the k-d
# tree build into endless recursion (stack overflow). Answers must match a
# brute-force scan.
KDTREE_TINY_CASES = {
    "subnormal_x": [(k * 5e-324, 0.0, 0.0) for k in range(1, 40)],
    "subnormal_all": [(k * 5e-324, (k % 7) * 5e-324, (k % 3) * 5e-324) for k in range(60)],
    "subnormal_and_normal": [(k * 5e-324, 0.0, 0.0) for k in range(30)] + [(k, k, k) for k in range(30)],
    "around_2**-1000": [(2.0**-1000 + k * 2.0**-1052, 0.0, 1.0) for k in range(40)]
    + [(2.0**-1000 - k * 2.0**-1053, 0.0, 1.0) for k in range(40)],
    "tiny_negative": [(-(k * 1e-320), 1.0, -(k * 5e-324)) for k in range(50)],
}


@pytest.mark.parametrize("case", sorted(KDTREE_TINY_CASES))
def test_kdtree_over_subnormal_spans(case, tmp_path):
    points = KDTREE_TINY_CASES[case]
    _child(f"""
        pts = {points!r}
        log("build")
        tree = native.KDTree([native.Vec3(*p) for p in pts])
        assert len(tree) == len(pts)
        for q in [pts[0], pts[-1], pts[len(pts) // 2], (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)]:
            log(f"query {{q}}")
            d2 = [((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1])) + (p[2] - q[2]) * (p[2] - q[2])
                  for p in pts]
            d = [math.sqrt(x) for x in d2]
            best = tree.find(native.Vec3(*q))
            assert best[1] == min(d), (best, min(d))
            assert sorted(x[1] for x in tree.find_n(native.Vec3(*q), len(pts))) == sorted(d)
            for r in (1e-300, 0.5, 2.0, math.inf):
                got = sorted(i for i, _ in tree.find_range(native.Vec3(*q), r))
                assert got == [i for i, x in enumerate(d2) if x < r * r]
    """, tmp_path)


def test_unbounded_recursion_through_the_mesh_protocol(tmp_path):
    """`name` whose repr needs the repr of a proxy of the same mesh, and
    `topology` that needs an edge proxy, recurse without end: the answer is
    RecursionError, also with a recursion limit far above the default."""
    _child("""
        import sys
        class SelfNamed(ReferenceMesh):
            @property
            def name(self):
                return self.faces[0]
            @name.setter
            def name(self, value):
                pass
        class SelfTopology(ReferenceMesh):
            @property
            def topology(self):
                return list(self.edges)
        for limit in (1000, 100000):
            sys.setrecursionlimit(limit)
            a = SelfNamed(QUAD_GRID_POS, QUAD_GRID_FACES)
            b = SelfTopology(QUAD_GRID_POS, QUAD_GRID_FACES)
            for what, fn in (("repr face", lambda: repr(a.faces[0])), ("repr faces", lambda: repr(a.faces)),
                             ("repr corner", lambda: repr(a.corners[1])), ("edge", lambda: b.edges[0]),
                             ("corner edge", lambda: b.corners[0].edge)):
                log(f"{what} limit={limit}")
                try:
                    fn()
                    raise AssertionError(f"{what}: no RecursionError")
                except RecursionError:
                    pass
    """, tmp_path)


def test_copy_and_pickle_of_every_type(tmp_path):
    """copy, deepcopy and pickle go through __reduce_ex__, which builds
    uninitialized instances; every member of such a copy refuses cleanly."""
    _child("""
        import copy, pickle
        mesh = grid()
        mesh.topology
        scene = native.load(str(SAMPLE_FBX))
        objects = [mesh.core, mesh.faces, mesh.faces[0], mesh.edges[0], mesh.verts[1], mesh.corners[2],
                   iter(mesh.faces), native.UVChannel(mesh, 0, "a", np.zeros((16, 2))), native.Vec3(1, 2, 3),
                   native.Vec2(1, 2), native.Quat(), native.Mat4.identity(), native.Mat4.identity().decompose(),
                   native.KDTree([native.Vec3()]), scene, scene.root, scene.settings, native.Axis.PositiveX, mesh]
        for obj in objects:
            for how in (copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))):
                log(f"copy {type(obj).__name__}")
                dup = attempt("copy", how, obj)
                if dup is None:
                    continue
                touch(dup, f"copy of {type(obj).__name__}")
                for fn in (repr, len, list, hash):
                    attempt(f"{fn.__name__} of copy", fn, dup)
        del objects
        gc.collect()
    """, tmp_path)


# Index arrays of another element type are read through an int32 copy; a value
# that the copy cannot hold must not silently select another element.
WRAPPING_INDICES = [
    pytest.param(np.array([2**32 + 1]), id="int64-2**32+1"),
    pytest.param(np.array([2**31]), id="int64-2**31"),
    pytest.param(np.array([2**32 - 1], dtype=np.uint32), id="uint32-max"),
    pytest.param(np.array([2**64 - 1], dtype=np.uint64), id="uint64-max"),
    pytest.param(np.array([1.9]), id="float-fraction"),
    pytest.param(np.array([math.nan]), id="float-nan"),
    pytest.param([1.5], id="list-fraction"),
]


@pytest.mark.parametrize("indices", WRAPPING_INDICES)
def test_index_values_outside_int32_are_refused(indices):
    import _brennolex_native as native
    from helpers.reference_mesh import TOPOLOGY_KEYS, ReferenceMesh, reference_topology

    mesh = ReferenceMesh(QUAD_GRID_POS, QUAD_GRID_FACES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy: invalid value in cast
        for cls in (native.FaceCollection, native.VertexCollection, native.CornerCollection):
            with pytest.raises(ValueError, match="^collection indices holds values that are not int32 integers$"):
                cls(mesh, indices)
        bad = np.asarray(indices)
        vi = np.concatenate([np.zeros(3), bad]) if bad.dtype.kind == "f" else \
            np.concatenate([np.zeros(3, dtype=bad.dtype), bad])
        with pytest.raises(ValueError, match="^vertex_indices holds values that are not int32 integers$"):
            native.MeshCore(np.zeros((4, 3)), vi, np.array([0, 4], dtype=np.int64), owner_key=1)
        topo = reference_topology(mesh.vertex_indices, mesh.face_offsets, len(QUAD_GRID_POS))
        arrays = [topo[k] for k in TOPOLOGY_KEYS]
        arrays[1] = np.concatenate([arrays[1][:-1].astype(bad.dtype), bad])
        with pytest.raises(ValueError, match="^corner_edge holds values that are not int32 integers$"):
            mesh.core.attach_topology(*arrays)


def test_index_arrays_of_other_types_that_fit_are_accepted():
    import _brennolex_native as native
    from helpers.reference_mesh import ReferenceMesh

    mesh = ReferenceMesh(QUAD_GRID_POS, QUAD_GRID_FACES)
    for indices in (np.array([8, 0, 3]), np.array([8, 0, 3], dtype=np.uint32), np.array([8.0, 0.0, 3.0]),
                    [8, 0, 3], np.array([8, 0, 3], dtype=">i4")):
        assert [v.index for v in native.VertexCollection(mesh, indices)] == [8, 0, 3]
    core = native.MeshCore(QUAD_GRID_POS, mesh.vertex_indices.astype(np.uint32),
                           mesh.face_offsets.astype(np.int64), owner_key=1)
    assert core is not None
