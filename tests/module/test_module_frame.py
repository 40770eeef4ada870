"""Module entry: docstring, ufbx_version, enumerations, registration order, packaging."""

from __future__ import annotations

import ast
import enum
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _brennolex_native as m
from conftest import REPO_ROOT, SANITIZED

# The complete registration order of the module's names.
REGISTRATION_ORDER = [
    "ufbx_version", "Axis", "NodeType", "Vec3", "Vec2", "AABB", "KDTree", "MeshCore",
    "Face", "Edge", "Vertex", "Corner",
    "_FaceIter", "FaceCollection", "_EdgeIter", "EdgeCollection",
    "_VertexIter", "VertexCollection", "_CornerIter", "CornerCollection",
    "UVChannel", "Quat", "Transform", "Mat4", "Material", "Mesh", "Node", "SceneSettings",
    "Scene", "load", "polygon_normal", "polygon_area", "intersect_tri_tri_2d",
    "intersect_point_line_segment", "intersect_point_tri_2d", "intersect_seg_seg_2d",
    "overlap_tri_tri_uv_test", "triangulate_polygon_2d",
]

STANDARD_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_docstring():
    assert m.__doc__ == "Thin nanobind shim over ufbx (parity subset)."


def _linked_header_version() -> tuple[int, int, int]:
    header = next((REPO_ROOT / "build").glob("**/third_party/ufbx/ufbx.h"))
    text = header.read_text(encoding="utf-8", errors="replace")
    found = re.search(r"#define UFBX_HEADER_VERSION ufbx_pack_version\((\d+),\s*(\d+),\s*(\d+)\)", text)
    return tuple(int(g) for g in found.groups())


def test_ufbx_version_matches_linked_header():
    text = m.ufbx_version()
    assert re.fullmatch(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)", text), text
    assert tuple(int(p) for p in text.split(".")) == _linked_header_version()


def test_ufbx_version_takes_no_arguments():
    with pytest.raises(TypeError):
        m.ufbx_version(1)
    assert m.ufbx_version.__doc__ in (None, "") or "ufbx_version()" in m.ufbx_version.__doc__


AXIS = [("PositiveX", 0), ("NegativeX", 1), ("PositiveY", 2), ("NegativeY", 3),
        ("PositiveZ", 4), ("NegativeZ", 5), ("Unknown", 6)]
NODE_TYPE = [("Mesh", 0), ("Group", 1), ("Bone", 2), ("Camera", 3), ("Light", 4), ("Other", 5)]


@pytest.mark.parametrize("enum_type, members", [(m.Axis, AXIS), (m.NodeType, NODE_TYPE)],
                         ids=["Axis", "NodeType"])
def test_enum_members_in_order(enum_type, members):
    assert issubclass(enum_type, enum.Enum)
    assert not issubclass(enum_type, (int, enum.Flag))
    assert [(e.name, e.value) for e in enum_type] == members
    for name, value in members:
        member = enum_type(value)
        assert member is getattr(enum_type, name)
        assert member != value
    assert enum_type.__doc__ is None


def test_enum_edge_cases():
    assert m.Axis(6) is m.Axis.Unknown
    assert m.Axis.PositiveZ.value == 4
    assert m.NodeType.Other.value == 5
    assert (m.Axis.PositiveX == 0) is False
    with pytest.raises(ValueError):
        m.Axis(7)


def test_registration_order():
    names = [n for n in vars(m) if n not in STANDARD_NAMES]
    # Every registered name appears in the table, and in the table's relative order.
    assert all(n in REGISTRATION_ORDER for n in names), set(names) - set(REGISTRATION_ORDER)
    positions = [REGISTRATION_ORDER.index(n) for n in names]
    assert positions == sorted(positions)
    assert list(vars(m))[:2] == ["__name__", "__doc__"]


def test_registration_is_complete():
    names = [n for n in vars(m) if n not in STANDARD_NAMES]
    assert names == REGISTRATION_ORDER


def test_not_supported_in_subinterpreters():
    code = (
        "import _interpreters as I\n"
        "i = I.create()\n"
        "try:\n"
        "    r = I.run_string(i, 'import _brennolex_native')\n"
        "    print('RESULT', r)\n"
        "except Exception as e:\n"
        "    print('RESULT', type(e).__name__, e)\n"
    ) if sys.version_info >= (3, 13) else (
        "import _xxsubinterpreters as I\n"
        "i = I.create()\n"
        "try:\n"
        "    I.run_string(i, 'import _brennolex_native')\n"
        "    print('RESULT None')\n"
        "except Exception as e:\n"
        "    print('RESULT', type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "RESULT" in out.stdout, out.stderr
    assert "does not support loading in subinterpreters" in out.stdout or "ImportError" in out.stdout, out.stdout


def test_module_is_stable_abi_build():
    assert Path(m.__file__).name.endswith(".abi3.so")


@pytest.mark.skipif(SANITIZED, reason="stubs are generated only by the regular build")
def test_type_stubs_installed():
    purelib = Path(sysconfig.get_paths()["purelib"])
    stub = purelib / "_brennolex_native.pyi"
    assert stub.is_file()
    text = stub.read_text()
    ast.parse(text)  # the stub is valid Python
    assert "def ufbx_version() -> str" in text
    assert "class Axis(enum.Enum)" in text
    import brennolex

    assert (Path(brennolex.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("cls, members", [
    (m.Vec3, ["x", "y", "z", "length", "length_squared", "dot", "cross", "normalized", "angle"]),
    (m.Vec2, ["x", "y", "length", "length_squared", "dot", "cross", "normalized"]),
], ids=["Vec3", "Vec2"])
def test_vector_members_in_interface_order(cls, members):
    assert [n for n in vars(cls) if not n.startswith("_")] == members
    n = len(cls())
    a, b = cls(*range(1, n + 1)), cls(*range(2, n + 2))
    assert a.dot(b) == (20.0 if n == 3 else 8.0) and a.normalized().length == pytest.approx(1.0)
