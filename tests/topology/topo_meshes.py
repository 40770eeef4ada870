"""Small hand-made meshes for the topology tests."""

from __future__ import annotations

from helpers.reference_mesh import ReferenceMesh

# 3x3 grid of vertices, four quads around the centre vertex 4.
GRID_POSITIONS = [(float(x), float(y), 0.0) for y in range(3) for x in range(3)]
FAN_FACES = [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]


def fan(**kw):
    """Closed fan of four quads around vertex 4 (a 2x2 grid)."""
    kw.setdefault("name", "Fan")
    return ReferenceMesh(GRID_POSITIONS, FAN_FACES, **kw)


def single_quad(**kw):
    kw.setdefault("name", "Quad")
    return ReferenceMesh([(0, 0, 0), (2, 0, 0), (2, 3, 0), (0, 3, 0)], [[0, 1, 2, 3]], **kw)


SQUARE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]


def two_tris_opposite(**kw):
    """Two triangles sharing edge (0, 2), traversed in opposite directions."""
    kw.setdefault("name", "Opp")
    return ReferenceMesh(SQUARE, [[0, 1, 2], [0, 2, 3]], **kw)


def two_tris_same(**kw):
    """Two triangles sharing edge (0, 2), both traversing it 0 -> 2."""
    kw.setdefault("name", "Same")
    return ReferenceMesh(SQUARE, [[0, 1, 2], [2, 0, 3]], **kw)


def bowtie(**kw):
    """Two triangles that touch only at vertex 0."""
    kw.setdefault("name", "Bowtie")
    pos = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (-1, 0, 0), (-1, -1, 0)]
    return ReferenceMesh(pos, [[0, 1, 2], [0, 3, 4]], **kw)


def three_fins(**kw):
    """Three triangles on edge (0, 1): an edge with three faces."""
    kw.setdefault("name", "Fins")
    pos = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)]
    return ReferenceMesh(pos, [[0, 1, 2], [1, 0, 3], [0, 1, 4]], **kw)


def with_isolated_and_wire(**kw):
    """A triangle, an isolated vertex 3 and a wire edge (4, 5)."""
    kw.setdefault("name", "Loose")
    pos = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5), (2, 0, 0), (3, 0, 0)]
    return ReferenceMesh(pos, [[0, 1, 2]], loose_edges=[(4, 5)], **kw)


def tetra(**kw):
    """A closed tetrahedron."""
    kw.setdefault("name", "Tet")
    pos = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    return ReferenceMesh(pos, [[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]], **kw)
