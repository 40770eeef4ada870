"""Pictures of a checked file for the HTML report.

They are drawn in the worker that checked the file, while its scene is still
loaded, and travel back with the file's result as PNG bytes. They are never
part of the JSON report.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Sequence

__all__ = ["THUMBNAIL_SIZE", "UV_LAYOUT_SIZE", "MARKED_RULES", "FilePictures", "file_pictures"]

THUMBNAIL_SIZE = 128
UV_LAYOUT_SIZE = 320
#: The rules whose elements a thumbnail draws in red, and how: edges as lines, faces filled.
MARKED_RULES = {"non-manifold-edge": "edges", "open-boundary": "edges", "inconsistent-winding": "edges",
                "degenerate-face": "faces"}


@dataclass
class FilePictures:
    """PNG bytes: a thumbnail of the scene with its faulty elements in red
    (None when it has no mesh to draw), and one UV layout per mesh node and UV
    set with UV findings, as ``(node name, UV set name, png)``."""

    thumbnail: bytes | None = None
    uv_layouts: list[tuple[str, str, bytes]] = field(default_factory=list)

    def to_data(self) -> dict[str, Any]:
        return {"thumbnail": self.thumbnail, "uv_layouts": [list(item) for item in self.uv_layouts]}

    @classmethod
    def from_data(cls, data: dict[str, Any] | None) -> "FilePictures | None":
        if data is None:
            return None
        layouts = data.get("uv_layouts", [])
        return cls(thumbnail=data.get("thumbnail"),
                   uv_layouts=[(str(node), str(name), bytes(png)) for node, name, png in layouts])


def _full_elements(rule_id: str, node_facts: Any, config: Any) -> Any:
    """Every element the rule finds on the node (the findings carry only the first ones)."""
    import numpy as np

    from .rules import RULES

    with np.errstate(all="ignore"):
        hits = RULES[rule_id].check(node_facts, config)
    found = [np.asarray(h.elements) for h in hits if h.elements is not None]
    return np.concatenate(found) if found else None


def file_pictures(scene: Any, findings: Sequence[Any], config: Any = None) -> FilePictures:
    """The pictures of one loaded, checked scene.

    The thumbnail shows in red the elements of the :data:`MARKED_RULES`
    findings. The UV layouts show, for each mesh node and UV set named by a
    UV finding, its faces coloured by the findings of the UV rules
    (:func:`brennolex.check.uv_layout.uv_face_masks`). The elements are the rules'
    own, run again under ``config`` on the nodes that have such findings, not
    the report's cut of them. A picture that cannot be drawn is left out; it
    never costs the file its result.
    """
    import numpy as np

    from ..render import NoMeshError, SceneMarks, UVLayout, draw_uv_layout, encode_png, render_scene, with_uv_legend
    from ..scene_walk import walk_nodes
    from .uv_layout import uv_face_masks
    from .config import CheckConfig
    from .facts import NodeFacts
    from .rules import RULES

    config = CheckConfig() if config is None else config
    marked: dict[int, set[str]] = {}
    uv_found: dict[tuple[int, str], None] = {}
    for f in findings:
        if f.node_id is None:
            continue
        if f.rule in MARKED_RULES and f.rule in RULES:
            marked.setdefault(f.node_id, set()).add(f.rule)
        if f.uv_set is not None:
            uv_found[(f.node_id, f.uv_set)] = None
    nodes = {n.element_id: n for n in walk_nodes(scene.root)} if marked or uv_found else {}
    facts: dict[int, NodeFacts] = {}

    def node_facts(node_id: int) -> NodeFacts:
        if node_id not in facts:
            facts[node_id] = NodeFacts(nodes[node_id])
        return facts[node_id]

    pictures = FilePictures()
    marks = {}
    try:
        for node_id, rule_ids in marked.items():
            if node_id not in nodes or nodes[node_id].mesh is None:
                continue
            kinds: dict[str, list] = {"edges": [], "faces": []}
            for rule_id in sorted(rule_ids):
                found = _full_elements(rule_id, node_facts(node_id), config)
                if found is not None:
                    kinds[MARKED_RULES[rule_id]].append(found)
            marks[node_id] = SceneMarks(**{kind: (np.concatenate(parts) if parts else None)
                                           for kind, parts in kinds.items()})
    except (ValueError, IndexError):
        marks = {}     # the thumbnail still shows the scene
    try:
        pictures.thumbnail = encode_png(render_scene(scene, size=THUMBNAIL_SIZE, marks=marks))
    except (NoMeshError, ValueError, IndexError):
        pass
    for node_id, set_name in uv_found:
        node = nodes.get(node_id)
        if node is None or node.mesh is None:
            continue
        try:
            names = list(node.mesh.uv_channel_names)
            if set_name not in names:
                continue
            nf = node_facts(node_id)
            index = names.index(set_name)
            layout = UVLayout(nf.mesh.uv(index), nf.mesh.face_offsets, **uv_face_masks(nf, index, config))
            png = encode_png(with_uv_legend(draw_uv_layout([layout], size=UV_LAYOUT_SIZE)))
            pictures.uv_layouts.append((node.name, set_name, png))
        except (ValueError, IndexError):
            pass
    return pictures
