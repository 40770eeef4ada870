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

__all__ = ["FilePolicy", "TextureLookup", "locate_texture", "stored_path_concerns", "image_header",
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

    @staticmethod
    def is_remote(name: str) -> bool:
        """A URL or a UNC path: never opened, wherever it would resolve."""
        return bool(_URL.match(name)) or name.startswith(("\\\\", "//"))

    def permitted(self, path: str) -> bool:
        if not path or "\0" in path or self.is_remote(path):
            return False
        real = os.path.realpath(path)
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

    __slots__ = ("shown", "tried", "found", "refused")

    def __init__(self, shown: str) -> None:
        self.shown = shown
        self.tried: list[str] = []
        self.found: list[str] = []
        self.refused: list[str] = []

    @property
    def path(self) -> str | None:
        """The resolved path of the texture file, or None when none was found."""
        return os.path.realpath(self.found[0]) if self.found else None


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
        candidates.append(absolute)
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
