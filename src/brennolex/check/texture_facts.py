"""What the texture rules read about one file: its materials, the textures
they use, where each texture was found and what its header says
(:class:`brennolex.textures.SceneTextures`, the reader ``render`` uses too).

The scene loader tells only the materials' names, so the materials and their
textures are read with a second, geometry-free load, and only for a file whose
nodes have materials at all: a library without materials pays nothing.
"""

from __future__ import annotations

from ..textures import SceneTextures, TextureUse, pillow_available

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .config import CheckConfig

__all__ = ["FileTextures", "TextureUse", "pillow_available", "PILLOW_NOTE", "file_has_materials"]

PILLOW_NOTE = ("Pillow is not installed (pip install 'brennolex[render]'): texture formats and sizes are not "
               "checked, and uv-padding uses uv_padding_size for every texture")


def FileTextures(path: str, config: CheckConfig, *, headers: bool = True) -> SceneTextures:
    """The materials and textures of the file ``path``, looked for in the
    configuration's texture paths too."""
    return SceneTextures(path, config.texture_paths, headers=headers)


def file_has_materials(scene: Any) -> bool:
    """Whether any node of a loaded scene has a material (cheap: handles only)."""
    from ..scene_walk import walk_nodes

    return any(len(node.materials) for node in walk_nodes(scene.root))
