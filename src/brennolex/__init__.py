"""brennolex: scene loading (FBX/OBJ through ufbx), mesh topology and geometry utilities.

The compiled core is the top-level extension module ``_brennolex_native``;
this package holds the Python side: the mesh object that feeds the topology
layer, the pictures (``render_scene``, ``draw_uv_layout``) and the
``brennolex`` command-line tool.
"""

from __future__ import annotations

import _brennolex_native as native

from .mesh import CornerSeq, EdgeSeq, FaceSeq, Mesh, VertSeq, as_seq, topology_stats
from .render import UVLayout, draw_uv_layout, encode_png, render_scene, write_png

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
    "UVLayout",
    "encode_png",
    "write_png",
]
__version__ = "0.1.0"
