"""UV layout pictures of a loaded scene, coloured by the check rules.

``render_uv_layout`` picks the meshes and the UV set and draws one panel per
mesh (:func:`brennolex.render.draw_uv_panels`). Each face is coloured by the
findings of the check rules themselves, run on the mesh's
:class:`~.facts.MeshFacts` with the given configuration: the
faces of ``uv-overlap`` pure red, of ``uv-flipped`` blue, of
``uv-stacked-shells`` hatched green, the others a light fill.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ..render import UVLayout, _check_size, draw_uv_panels
from ..scene_walk import mesh_nodes, walk_nodes

__all__ = ["NoUVLayoutError", "UVMesh", "UV_PICTURE_RULES", "uv_meshes", "uv_face_masks", "uv_mesh_layout",
           "render_uv_layout"]

#: The rules whose faces a UV picture shows, as the :class:`UVLayout` mask each fills.
UV_PICTURE_RULES = {"uv-overlap": "overlap", "uv-flipped": "flipped", "uv-stacked-shells": "stacked"}


class NoUVLayoutError(ValueError):
    """Nothing to draw: no mesh node (of that name) with a UV set (of that name)."""


@dataclass
class UVMesh:
    """One mesh node's chosen UV set and the facts the rules read about it."""

    node: Any
    set_index: int
    set_name: str
    facts: Any   # brennolex.check.facts.NodeFacts

    @property
    def label(self) -> str:
        """The panel's caption: the node's name, and the UV set's when it is not the mesh's first."""
        return self.node.name if self.set_index == 0 else f"{self.node.name} ({self.set_name or 'unnamed'})"


def uv_meshes(scene, *, node: str | None = None, uv_set: str | None = None) -> list[UVMesh]:
    """The meshes a UV layout picture of ``scene`` draws, in file order.

    ``node``: only the mesh nodes of that name (default: every mesh node).
    ``uv_set``: the set of that name in each mesh that has one (default: each
    mesh's first set). Meshes without such a set are left out.

    Raises :class:`NoUVLayoutError` naming what is missing when nothing is left.
    """
    from .facts import NodeFacts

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
        out.append(UVMesh(n, index, names[index], NodeFacts(n)))
    if not out:
        subject = "no mesh has a" if node is None else f"node {node!r} has no"
        if uv_set is None or not seen_sets:
            raise NoUVLayoutError(f"{subject} UV set")
        known = ", ".join(repr(s) for s in seen_sets)
        raise NoUVLayoutError(f"{subject} UV set named {uv_set!r} (UV sets: {known})")
    return out


def uv_face_masks(node_facts: Any, set_index: int, config: Any = None) -> dict[str, np.ndarray]:
    """(F,) bool masks of the faces that the picture rules (:data:`UV_PICTURE_RULES`)
    name in their findings on UV set ``set_index`` of a node, keyed by mask name.
    Every finding's whole element list counts, not the report's cut of it."""
    from .config import CheckConfig
    from .rules import RULES

    config = CheckConfig() if config is None else config
    mesh = node_facts.mesh
    masks = {}
    for rule_id, mask_name in UV_PICTURE_RULES.items():
        mask = np.zeros(mesh.num_faces, dtype=bool)
        registered = RULES.get(rule_id)
        if registered is not None and mesh.num_faces:
            with np.errstate(all="ignore"):
                for hit in registered.check(node_facts, set_index, config):
                    if hit.elements is not None:
                        mask[np.asarray(hit.elements, dtype=np.int64)] = True
        masks[mask_name] = mask
    return masks


def uv_mesh_layout(m: UVMesh, config: Any = None) -> UVLayout:
    """The :class:`UVLayout` of one chosen mesh, its faces marked as the rules find them."""
    facts = m.facts.mesh
    return UVLayout(facts.uv(m.set_index), facts.face_offsets, **uv_face_masks(m.facts, m.set_index, config))


def render_uv_layout(scene, *, size: int = 512, node: str | None = None,
                     uv_set: str | None = None, config: Any = None) -> np.ndarray:
    """Draw the UV layouts of ``scene``: one panel per mesh node (or per node
    named ``node``) with its first UV set (or the set named ``uv_set``), each
    labelled with the node's name, in a grid (:func:`~brennolex.render.draw_uv_panels`,
    ``size`` is a panel's side). Each panel covers its UVs' bounds and the
    unit square (outlined); faces are coloured by the findings of the
    ``uv-overlap`` (red), ``uv-flipped`` (blue) and ``uv-stacked-shells``
    (hatched green) rules under ``config`` (default: the default configuration).
    A legend below the panels says what each colour means.

    Needs Pillow (for the labels). Raises :class:`NoUVLayoutError` when there
    is no such mesh or UV set, ``ValueError`` for a bad size.
    """
    size = _check_size(size)
    meshes = uv_meshes(scene, node=node, uv_set=uv_set)
    return draw_uv_panels([(m.label, [uv_mesh_layout(m, config)]) for m in meshes], size=size)
