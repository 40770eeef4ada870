"""brennolex: scene loading (FBX/OBJ through ufbx), mesh topology and geometry utilities.

The compiled core is the top-level extension module ``_brennolex_native``;
this package holds the Python side: the mesh object that feeds the topology
layer and the ``brennolex`` command-line tool.
"""

from __future__ import annotations

import _brennolex_native as native

from .mesh import CornerSeq, EdgeSeq, FaceSeq, Mesh, VertSeq, as_seq, topology_stats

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
]
__version__ = "0.1.0"
