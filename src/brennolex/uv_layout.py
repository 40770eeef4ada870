"""UV layout pictures of a loaded scene, coloured by the check rules.

``render_uv_layout`` picks the meshes and the UV set, asks each mesh's
:class:`~brennolex.check.facts.MeshFacts` for the faces that the ``uv-overlap``
and ``uv-flipped`` rules flag (the very masks those rules report), and draws
them with :func:`brennolex.render.draw_uv_layout`: overlapping faces pure
red, flipped faces blue, the others a light fill.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from .render import UVLayout, _check_size, draw_uv_layout
from .scene_walk import mesh_nodes, walk_nodes

__all__ = ["NoUVLayoutError", "UVMesh", "uv_meshes", "draw_uv_meshes", "render_uv_layout"]


class NoUVLayoutError(ValueError):
    """Nothing to draw: no mesh node (of that name) with a UV set (of that name)."""


@dataclass
class UVMesh:
    """One mesh node's chosen UV set and the facts the rules read about it."""

    node: Any
    set_index: int
    set_name: str
    facts: Any   # brennolex.check.facts.MeshFacts


def _label(name: str) -> str:
    return "the unnamed UV set" if name == "" else f"UV set {name!r}"


def uv_meshes(scene, *, node: str | None = None, uv_set: str | None = None) -> list[UVMesh]:
    """The meshes a UV layout picture of ``scene`` draws, in file order.

    ``node``: only the mesh nodes of that name (default: every mesh node).
    ``uv_set``: the set of that name in each mesh that has one (default: each
    mesh's first set). Meshes without such a set are left out.

    Raises :class:`NoUVLayoutError` naming what is missing when nothing is left.
    """
    from .check.facts import MeshFacts

    nodes = list(mesh_nodes(scene.root))
    if node is not None:
        named = [n for n in nodes if n.name == node]
        if not named:
            if any(n.name == node for n in walk_nodes(scene.root)):
                raise NoUVLayoutError(f"node {node!r} has no mesh")
            raise NoUVLayoutError(f"no node named {node!r}")
        nodes = named
    out: list[UVMesh] = []
    seen_sets: list[str] = []
    for n in nodes:
        names = list(n.mesh.uv_channel_names)
        seen_sets += [s for s in names if s not in seen_sets]
        if not names:
            continue
        index = 0 if uv_set is None else (names.index(uv_set) if uv_set in names else -1)
        if index < 0:
            continue
        out.append(UVMesh(n, index, names[index], MeshFacts.from_scene_mesh(n.mesh)))
    if not out:
        subject = "no mesh has a" if node is None else f"node {node!r} has no"
        if uv_set is None or not seen_sets:
            raise NoUVLayoutError(f"{subject} UV set")
        known = ", ".join(repr(s) for s in seen_sets)
        raise NoUVLayoutError(f"{subject} UV set named {uv_set!r} (UV sets: {known})")
    return out


def render_uv_layout(scene, *, size: int = 512, node: str | None = None,
                     uv_set: str | None = None) -> np.ndarray:
    """Draw the UV layout of ``scene`` over the unit square (v up) as a
    ``(size, size, 3)`` uint8 array.

    Every mesh node (or the ones named ``node``) is drawn with its first UV
    set (or the set named ``uv_set``). Faces the ``uv-overlap`` rule flags are
    pure red, faces the ``uv-flipped`` rule flags blue, the others a light
    fill; a light grid every 0.1 and dark face outlines lie under and over them.

    Raises :class:`NoUVLayoutError` when there is no such mesh or UV set,
    ``ValueError`` for a bad size.
    """
    size = _check_size(size)
    return draw_uv_meshes(uv_meshes(scene, node=node, uv_set=uv_set), size=size)


def draw_uv_meshes(meshes: list[UVMesh], *, size: int = 512) -> np.ndarray:
    """Draw the chosen UV sets of ``meshes`` (from :func:`uv_meshes`), each
    face filled as the ``uv-overlap`` and ``uv-flipped`` rules judge it."""
    layouts = [UVLayout(m.facts.uv(m.set_index), m.facts.face_offsets,
                        overlap=m.facts.uv_overlap_faces(m.set_index),
                        flipped=m.facts.uv_flipped_faces(m.set_index))
               for m in meshes]
    return draw_uv_layout(layouts, size=size)
