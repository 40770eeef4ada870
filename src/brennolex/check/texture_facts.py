"""What the texture rules read about one file: its materials, the textures
they use, where each texture was found and what its header says.

The scene loader tells only the materials' names, so the materials and their
textures are read with a second, geometry-free load through the export
reader's native side (``_brennolex_kernels.read_material_textures``), and only
for a file whose nodes have materials at all: a library without materials pays
nothing. Textures are found by :mod:`brennolex.textures`, the code ``convert``
finds them with, and only their headers are read (through Pillow, when it is
installed).
"""

from __future__ import annotations

import os

from ..textures import FilePolicy, ImageHeader, TextureLookup, image_header, locate_texture, stored_path_concerns

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .config import CheckConfig

__all__ = ["FileTextures", "TextureUse", "pillow_available", "PILLOW_NOTE"]

# The memory a file's geometry-free second load may take.
MATERIAL_READ_MEMORY = 512 << 20

PILLOW_NOTE = ("Pillow is not installed (pip install 'brennolex[render]'): texture formats and sizes are not "
               "checked, and uv-padding uses uv_padding_size for every texture")


def pillow_available() -> bool:
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return False
    return True


class TextureUse:
    """One texture that the file's materials use."""

    __slots__ = ("index", "shown", "relative", "absolute", "embedded", "lookup", "header", "concerns",
                 "materials", "maps")

    def __init__(self, index: int, raw: dict, policy: FilePolicy) -> None:
        self.index = index
        self.relative: str = raw["relative_filename"]
        self.absolute: str = raw["absolute_filename"]
        self.shown: str = self.relative or self.absolute or raw["name"]
        self.embedded = raw["content"] is not None
        self.lookup: TextureLookup | None = None
        self.header: ImageHeader | None = None
        self.materials: list[str] = []
        self.maps: list[str] = []
        # A texture embedded in the file travels with it, whatever name it keeps.
        self.concerns = [] if self.embedded else stored_path_concerns(self.relative, self.absolute, policy)
        if not self.embedded:
            self.lookup = locate_texture(self.relative, self.absolute, policy, raw["name"])

    @property
    def found(self) -> bool:
        return self.embedded or (self.lookup is not None and self.lookup.path is not None)

    @property
    def path(self) -> str | None:
        return None if self.lookup is None else self.lookup.path


class FileTextures:
    """The materials and textures of one file.

    ``materials`` are the file's materials as the native reader gives them
    (``name``, ``maps``: map name -> texture number, ``uv_set`` of the base
    colour); ``node_materials`` the material numbers of every node, depth
    first in file order, as the checks walk them; ``textures`` maps a
    texture number to its :class:`TextureUse` (only the textures some
    material uses). ``error`` is why the file's materials could not be read
    (None when they were).
    """

    def __init__(self, path: str, config: CheckConfig, *, headers: bool = True) -> None:
        self.path = path
        self.policy = FilePolicy(path, config.texture_paths)
        self.materials: list[dict[str, Any]] = []
        self.node_materials: list[tuple[str, list[int]]] = []
        self.textures: dict[int, TextureUse] = {}
        self.error: str | None = None
        self.headers_read = False
        try:
            import _brennolex_kernels as kernels

            raw = kernels.read_material_textures(os.fsencode(path), self.policy.permitted, MATERIAL_READ_MEMORY)
        except (RuntimeError, ValueError, MemoryError) as exc:
            self.error = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            return
        self.materials = list(raw["materials"])
        self.node_materials = [(name, list(slots)) for name, slots in raw["nodes"]]
        for material in self.materials:
            for map_name, index in material["maps"].items():
                use = self.textures.get(index)
                if use is None:
                    use = self.textures[index] = TextureUse(index, raw["textures"][index], self.policy)
                    if use.embedded:
                        use.header = _header(raw["textures"][index]["content"]) if headers else None
                if material["name"] not in use.materials:
                    use.materials.append(material["name"])
                if map_name not in use.maps:
                    use.maps.append(map_name)
        if headers and pillow_available():
            self.headers_read = True
            for use in self.textures.values():
                if use.header is None and use.path is not None:
                    use.header = _header(use.path)

    def node_slots(self, walk_index: int, name: str) -> list[int] | None:
        """The material numbers of the node ``walk_index``-th in the walk
        (None when the two loads disagree about it)."""
        if 0 <= walk_index < len(self.node_materials):
            got_name, slots = self.node_materials[walk_index]
            if got_name == name:
                return slots
        return None

    def base_texture(self, material: int) -> TextureUse | None:
        """The base-colour texture of material number ``material``, if any."""
        if not 0 <= material < len(self.materials):
            return None
        index = self.materials[material]["maps"].get("base_color")
        return None if index is None else self.textures.get(index)

    def depends(self) -> list[tuple[str, int, int]]:
        """Every file whose presence or content decides the texture findings:
        each candidate path of each texture up to the one found, as (path,
        size, mtime_ns), size -1 for one that is missing."""
        out: dict[str, tuple[str, int, int]] = {}
        for use in self.textures.values():
            if use.lookup is None:
                continue
            for path in use.lookup.tried:
                full = os.path.abspath(path)
                try:
                    st = os.stat(full)
                    out[full] = (full, int(st.st_size), int(st.st_mtime_ns))
                except (OSError, ValueError):
                    out[full] = (full, -1, 0)
                if use.lookup.found and path == use.lookup.found[0]:
                    break
        return sorted(out.values())


def _header(source: str | bytes) -> ImageHeader | None:
    try:
        return image_header(source)
    except ImportError:
        return None


def file_has_materials(scene: Any) -> bool:
    """Whether any node of a loaded scene has a material (cheap: handles only)."""
    from ..scene_walk import walk_nodes

    return any(len(node.materials) for node in walk_nodes(scene.root))
