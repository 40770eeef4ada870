"""Pictures of a checked file for the HTML report.

They are drawn in the worker that checked the file, while its scene is still
loaded, and travel back with the file's result as PNG bytes. They are never
part of the JSON report.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Sequence

__all__ = ["THUMBNAIL_SIZE", "UV_LAYOUT_SIZE", "FilePictures", "file_pictures"]

THUMBNAIL_SIZE = 128
UV_LAYOUT_SIZE = 320


@dataclass
class FilePictures:
    """PNG bytes: a thumbnail of the scene (None when it has no mesh to draw)
    and one UV layout per UV set that has UV findings, as ``(UV set name, png)``."""

    thumbnail: bytes | None = None
    uv_layouts: list[tuple[str, bytes]] = field(default_factory=list)

    def to_data(self) -> dict[str, Any]:
        return {"thumbnail": self.thumbnail, "uv_layouts": [[name, png] for name, png in self.uv_layouts]}

    @classmethod
    def from_data(cls, data: dict[str, Any] | None) -> "FilePictures | None":
        if data is None:
            return None
        return cls(thumbnail=data.get("thumbnail"),
                   uv_layouts=[(str(name), bytes(png)) for name, png in data.get("uv_layouts", [])])


def file_pictures(scene: Any, findings: Sequence[Any]) -> FilePictures:
    """The pictures of one loaded, checked scene.

    The UV layouts show, for each UV set named by a UV finding, the meshes of
    the nodes with UV findings in that set, coloured by the same masks the
    ``uv-overlap`` and ``uv-flipped`` rules report. A picture that cannot be
    drawn is left out; it never costs the file its result.
    """
    from ..render import NoMeshError, encode_png, render_scene
    from ..uv_layout import NoUVLayoutError, draw_uv_meshes, uv_meshes

    pictures = FilePictures()
    try:
        pictures.thumbnail = encode_png(render_scene(scene, size=THUMBNAIL_SIZE))
    except (NoMeshError, ValueError, IndexError):
        pass
    nodes_per_set: dict[str, set[int]] = {}
    for f in findings:
        if f.uv_set is not None and f.node_id is not None:
            nodes_per_set.setdefault(f.uv_set, set()).add(f.node_id)
    for name, node_ids in nodes_per_set.items():
        try:
            meshes = [m for m in uv_meshes(scene, uv_set=name) if m.node.element_id in node_ids]
            if meshes:
                pictures.uv_layouts.append((name, encode_png(draw_uv_meshes(meshes, size=UV_LAYOUT_SIZE))))
        except (NoUVLayoutError, ValueError, IndexError):
            pass
    return pictures
