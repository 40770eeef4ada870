"""Where a scene's texture files are, and what is in their headers.

A texture name comes from an untrusted file, so one rule decides which files
a scene may make us read (:class:`FilePolicy`): only those whose resolved path
lies under the source file's folder or under a folder given as a texture path
(``--texture-path``). URLs and UNC paths are never opened.

A texture is looked for in this order (:func:`locate_texture`): its content
embedded in the file, the relative name next to the source file, the absolute
name, then the bare file name next to the source file and in every texture
path. ``convert`` reads the first permitted file found; ``check`` reads its
header (:func:`image_header`) and reports what it found and where it looked.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["SceneTextures", "TextureUse", "pillow_available", "decode_image", "FilePolicy", "TextureLookup", "locate_texture", "stored_path_concerns", "image_header",
           "ImageHeader", "MAX_TEXTURE_BYTES"]

# The largest texture file read: an image larger than this is refused with a
# warning, so that a scene cannot make the converter read a device or a huge file.
MAX_TEXTURE_BYTES = 1 << 30

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_DRIVE = re.compile(r"^[A-Za-z]:")


class FilePolicy:
    """Which files a scene may make us read: those under the permitted folders."""

    def __init__(self, source: str, texture_paths: Iterable[str | os.PathLike] = ()) -> None:
        self.source_dir = os.path.dirname(os.path.abspath(source))
        roots = [self.source_dir, *(os.fspath(p) for p in texture_paths)]
        self.roots = [os.path.realpath(r) for r in roots]
        self.search_dirs = [os.path.abspath(os.fspath(p)) for p in texture_paths]

    def resolve(self, path: str) -> str:
        """A path a scene names, relative ones taken from the source file's
        folder (never from the current one)."""
        return path if os.path.isabs(path) else os.path.join(self.source_dir, path)

    @staticmethod
    def is_remote(name: str) -> bool:
        """A URL or a UNC path: never opened, wherever it would resolve."""
        return bool(_URL.match(name)) or name.startswith(("\\\\", "//"))

    def permitted(self, path: str) -> bool:
        if not path or "\0" in path or self.is_remote(path):
            return False
        real = os.path.realpath(self.resolve(path))
        for root in self.roots:
            try:
                if os.path.commonpath([root, real]) == root:
                    return True
            except ValueError:   # different drives
                continue
        return False


def bare_name(name: str) -> str:
    """The last component of a stored name, whichever separator it uses."""
    return re.split(r"[\\/]", name)[-1]


class TextureLookup:
    """Where one texture was looked for.

    ``tried`` lists every candidate path in search order; ``found`` the
    permitted regular files among them (the first is the texture);
    ``refused`` the names that were not opened because they are remote or
    lie outside the permitted folders.
    """

    __slots__ = ("shown", "tried", "found", "refused", "path")

    def __init__(self, shown: str) -> None:
        self.shown = shown
        self.tried: list[str] = []
        self.found: list[str] = []
        self.refused: list[str] = []
        # The resolved path of the texture file, or None when none was found.
        self.path: str | None = None


def locate_texture(relative: str, absolute: str, policy: FilePolicy, name: str = "") -> TextureLookup:
    """Look for a texture stored with the names ``relative`` and ``absolute``
    (either may be empty): the relative name next to the source file, the
    absolute name, then the bare name next to the source file and in every
    texture path. Only regular files that the policy permits are found."""
    look = TextureLookup(relative or absolute or name)
    candidates: list[str] = []
    if relative and not FilePolicy.is_remote(relative):
        candidates.append(os.path.join(policy.source_dir, relative.replace("\\", os.sep)))
    if absolute and not FilePolicy.is_remote(absolute):
        candidates.append(policy.resolve(absolute.replace("\\", os.sep)))
    bare = bare_name(relative or absolute)
    if bare and bare not in (".", ".."):
        candidates += [os.path.join(d, bare) for d in (policy.source_dir, *policy.search_dirs)]
    if FilePolicy.is_remote(relative) or FilePolicy.is_remote(absolute):
        look.refused.append(relative if FilePolicy.is_remote(relative) else absolute)
    for path in dict.fromkeys(candidates):
        if "\0" in path:
            continue
        look.tried.append(path)
        try:
            if not os.path.isfile(path):
                continue
        except (OSError, ValueError):
            continue
        if not policy.permitted(path):
            look.refused.append(path)
            continue
        look.found.append(path)
    if look.found:
        look.path = os.path.realpath(look.found[0])
    return look


def stored_path_concerns(relative: str, absolute: str, policy: FilePolicy) -> list[str]:
    """Why the way a texture is stored will not travel with the file: an
    absolute path, a drive letter or UNC path, a URL, or a relative path
    that leads outside the permitted folders. Empty when it is fine."""
    out: list[str] = []
    if relative:
        name = relative
    else:
        name = absolute
    if not name:
        return out
    if FilePolicy.is_remote(name):
        out.append("a URL" if _URL.match(name) else "a UNC network path")
    elif _DRIVE.match(name):
        out.append("a Windows drive-letter path")
    elif name.startswith(("/", "\\")):
        out.append("an absolute path")
    else:
        inside = os.path.normpath(os.path.join(policy.source_dir, name.replace("\\", os.sep)))
        if not any(_under(inside, root) for root in (policy.source_dir, *policy.search_dirs)):
            out.append("a relative path that leads outside the library")
    return out


def _under(path: str, root: str) -> bool:
    try:
        return os.path.commonpath([os.path.abspath(root), path]) == os.path.abspath(root)
    except ValueError:
        return False


class ImageHeader(tuple):
    """What an image's header says: its format name (Pillow's, e.g. "PNG"),
    width, height and channel count."""

    __slots__ = ()

    def __new__(cls, format: str, width: int, height: int, channels: int) -> "ImageHeader":
        return tuple.__new__(cls, (format, width, height, channels))

    format = property(lambda self: self[0])
    width = property(lambda self: self[1])
    height = property(lambda self: self[2])
    channels = property(lambda self: self[3])


def image_header(source: str | bytes) -> ImageHeader | None:
    """The header of an image file (a path) or of image bytes, read through
    Pillow without decoding its pixels; None for what Pillow cannot identify.
    Raises ImportError when Pillow is not installed."""
    import io

    from PIL import Image, UnidentifiedImageError

    try:
        fh = io.BytesIO(source) if isinstance(source, (bytes, bytearray)) else open(source, "rb")
    except OSError:
        return None
    with fh:
        try:
            with Image.open(fh) as image:
                return ImageHeader(str(image.format or "unknown"), int(image.width), int(image.height),
                                   len(image.getbands()))
        except (UnidentifiedImageError, OSError, ValueError, SyntaxError, Image.DecompressionBombError):
            return None


# The memory a file's geometry-free second load may take.
MATERIAL_READ_MEMORY = 512 << 20


def pillow_available() -> bool:
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return False
    return True


class TextureUse:
    """One texture that the file's materials use."""

    __slots__ = ("index", "shown", "relative", "absolute", "embedded", "content", "lookup", "header", "concerns",
                 "materials", "maps")

    def __init__(self, index: int, raw: dict, policy: FilePolicy) -> None:
        self.index = index
        self.relative: str = raw["relative_filename"]
        self.absolute: str = raw["absolute_filename"]
        self.shown: str = self.relative or self.absolute or raw["name"]
        self.embedded = raw["content"] is not None
        self.content: bytes | None = raw["content"]   # the embedded image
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


class SceneTextures:
    """The materials and textures of one scene file, read through the export
    reader's native side without the file's geometry.

    ``materials`` are the file's materials as the native reader gives them
    (``name``, ``maps``: map name -> texture number, ``uv_set`` of the base
    colour); ``node_materials`` the material numbers of every node, depth
    first in file order, as the checks walk them; ``textures`` maps a
    texture number to its :class:`TextureUse` (only the textures some
    material uses). ``error`` is why the file's materials could not be read
    (None when they were).
    """

    def __init__(self, path: str, texture_paths: Iterable[str | os.PathLike] = (), *, headers: bool = True) -> None:
        self.path = path
        self.policy = FilePolicy(path, texture_paths)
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

    def base_colour_images(self, scene: Any, max_side: int = 1024) -> dict[int, dict[int, tuple[Any, str]]]:
        """The base-colour images of a loaded scene's mesh nodes (this
        file's): node ``element_id`` -> material slot -> ((H, W, 3) uint8
        pixels at most ``max_side`` across, the texture's UV set name or "").
        Images are decoded once each; those that cannot be read are left out.
        Raises ImportError without Pillow."""
        from .scene_walk import walk_nodes

        decoded: dict[int, Any] = {}
        out: dict[int, dict[int, tuple[Any, str]]] = {}
        for walk_index, node in enumerate(walk_nodes(scene.root)):
            if node.mesh is None:
                continue
            slots = self.node_slots(walk_index, node.name)
            for slot, material in enumerate(slots or ()):
                use = self.base_texture(material)
                if use is None or not use.found:
                    continue
                if use.index not in decoded:
                    decoded[use.index] = decode_image(use.content if use.embedded else use.path, max_side)
                if decoded[use.index] is not None:
                    uv_set = self.materials[material]["uv_set"] or ""
                    out.setdefault(node.element_id, {})[slot] = (decoded[use.index], uv_set)
        return out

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


def decode_image(source: str | bytes, max_side: int = 1024):
    """The pixels of an image file (a path) or image bytes as a (H, W, 3)
    uint8 array, shrunk to at most ``max_side`` pixels across; None for what
    cannot be read. Raises ImportError without Pillow."""
    import io

    import numpy as np
    from PIL import Image

    try:
        fh = io.BytesIO(source) if isinstance(source, (bytes, bytearray)) else open(source, "rb")
    except OSError:
        return None
    with fh:
        try:
            with Image.open(fh) as image:
                image.draft("RGB", (max_side, max_side))   # JPEG: decoded at a smaller scale
                if max(image.size) > max_side:
                    image.thumbnail((max_side, max_side))
                return np.ascontiguousarray(np.asarray(image.convert("RGB"), dtype=np.uint8))
        except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
            return None
