"""brennolex: scene loading (FBX/OBJ through ufbx), mesh topology and geometry utilities.

The compiled core is the top-level extension module ``_brennolex_native``;
this package holds the Python side: the mesh object that feeds the topology
layer, the pictures (``render_scene``, ``render_uv_layout``, ``draw_uv_layout``) and the
``brennolex`` command-line tool.
"""

from __future__ import annotations


# The names below load their module (numpy, the extension) on first use, so that
# a command that needs none of them (a fully cached `brennolex check`) starts fast.
_LAZY = {
    "Mesh": "mesh", "FaceSeq": "mesh", "EdgeSeq": "mesh", "VertSeq": "mesh", "CornerSeq": "mesh",
    "as_seq": "mesh", "topology_stats": "mesh",
    "UVLayout": "render", "draw_uv_layout": "render", "encode_png": "render", "render_scene": "render",
    "write_png": "render", "draw_uv_panels": "render", "SceneMarks": "render",
    "render_uv_layout": "check.uv_layout",
}

__all__ = [
    "native",
    "__version__",
    "Mesh",
    "FaceSeq",
    "EdgeSeq",
    "VertSeq",
    "CornerSeq",
    "topology_stats",
    "as_seq",
    "render_scene",
    "draw_uv_layout",
    "render_uv_layout",
    "draw_uv_panels",
    "SceneMarks",
    "UVLayout",
    "encode_png",
    "write_png",
]
__version__ = "0.1.0"


def __getattr__(name: str):
    module = _LAZY.get(name)
    if module is None and name != "native":
        # also how `from . import submodule` asks first: no import for it
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib   # here, not at the top: a fully cached check needs none of these names

    if name == "native":
        value = globals()[name] = importlib.import_module("_brennolex_native")
        return value
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY) | {"native"})
