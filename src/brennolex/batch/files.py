"""Finding the scene files of a batch, and planning where their outputs go.

:func:`find_files` walks the paths a user gave (files and folders) and
returns every scene file once, with the folder it was found under.
:func:`plan_outputs` maps each source to one output path before any work
starts, and refuses (:class:`OutputClash`) when two sources would write the
same output: a batch never overwrites one result with another.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Iterable, Sequence

__all__ = ["SCENE_SUFFIXES", "NoSceneFilesError", "OutputClash", "find_files", "discover_files", "plan_outputs"]

SCENE_SUFFIXES = (".fbx", ".obj")


class NoSceneFilesError(FileNotFoundError):
    """The paths hold no scene file, or name a file that is not one."""


class OutputClash(ValueError):
    """Two sources would be written to the same output; ``sources`` names both."""

    def __init__(self, output: str, first: str, second: str) -> None:
        super().__init__(f"{first} and {second} would both be written to {output}")
        self.output = output
        self.sources = (first, second)


def _is_scene_file(path: str) -> bool:
    return path.lower().endswith(SCENE_SUFFIXES)


def find_files(paths: Iterable[str | os.PathLike], *,
               stamp_named: Callable[[str], Any] | None = None,
               stamp_found: Callable[[str, str, os.stat_result, str], Any] | None = None,
               ) -> dict[str, tuple[str | None, Any]]:
    """Every scene file of ``paths``: each file named, and every ``.fbx`` or
    ``.obj`` file (any letter case) below each folder named, as
    ``{path: (folder it was found under or None for a named file, stamp)}``.

    Files below a folder are named as ``os.walk`` names them (the folder as
    given, a separator, the rest); folders are followed unless they are
    symbolic links, and a folder that cannot be read is passed over.
    ``stamp_named(path)`` and ``stamp_found(path, name, lstat, real_folder)``
    make the stamp of a named and of a found file (the latter from the walk's
    own ``lstat``; ``real_folder`` is the resolved folder it lies in); without
    them, or when they raise OSError or ValueError, the stamp is None.

    Raises FileNotFoundError naming the first path that does not exist, and
    :class:`NoSceneFilesError` for a named file that is not a scene file.
    """
    out: dict[str, tuple[str | None, Any]] = {}
    for p in paths:
        path = os.fspath(p)
        if os.path.isdir(path):
            folder = os.fsdecode(path)
            _scene_files_below(folder, out, stamp_found)
        elif os.path.exists(path):
            if not _is_scene_file(os.fsdecode(path)):
                raise NoSceneFilesError(f"{p}: not a scene file ({', '.join(SCENE_SUFFIXES)})")
            stamp = None
            if stamp_named is not None:
                try:
                    stamp = stamp_named(str(p))
                except (OSError, ValueError):
                    stamp = None
            out.setdefault(str(p), (None, stamp))
        else:
            raise FileNotFoundError(f"{p}: no such file or folder")
    return out


def discover_files(paths: Iterable[str | os.PathLike]) -> list[str]:
    """The scene files of ``paths`` (:func:`find_files`), sorted by path."""
    return sorted(find_files(paths))


def _scene_files_below(folder: str, out: dict[str, tuple[str | None, Any]],
                       stamp_found: Callable[[str, str, os.stat_result, str], Any] | None) -> None:
    suffixes = SCENE_SUFFIXES
    below = [folder]
    while below:
        top = below.pop()
        real_top = None
        try:
            with os.scandir(top) as it:
                entries = list(it)
        except OSError:
            continue
        for entry in entries:
            name = entry.name
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                try:
                    if not entry.is_symlink():
                        below.append(entry.path)
                except OSError:
                    pass
                continue
            # The extension as os.path.splitext gives it: leading dots belong to the stem.
            if name[-4:].lower() not in suffixes or not name[:-4].lstrip("."):
                continue
            path = entry.path
            if path in out:
                continue
            if stamp_found is None:
                out[path] = (folder, None)
                continue
            try:
                if real_top is None:
                    real_top = os.path.realpath(top)
                out[path] = (folder, stamp_found(path, name, entry.stat(follow_symlinks=False), real_top))
            except (OSError, ValueError):
                out[path] = (folder, None)


def _common_folder(files: Sequence[str]) -> str:
    folders = [os.path.dirname(os.path.abspath(f)) for f in files]
    try:
        return os.path.commonpath(folders)
    except ValueError:   # different drives: each keeps only its name
        return ""


def plan_outputs(paths: Sequence[str | os.PathLike], out_dir: str | os.PathLike, suffix: str) -> list[tuple[str, str]]:
    """(source, output) pairs for every scene file of ``paths``, sorted by
    source, each file once.

    Each output mirrors its source's path relative to the folder it was
    found under; files named one by one mirror their path relative to the
    common parent of the named files (one file named alone goes to the top of
    ``out_dir``). The output takes ``suffix`` in place of the source's own,
    except where two sources in one folder differ only by theirs
    (``a.fbx`` and ``a.obj``): they keep it (``a.fbx.glb``, ``a.obj.glb``).

    Raises :class:`OutputClash` naming both sources when two would still
    share an output (the same name below two folders given), and what
    :func:`find_files` raises.
    """
    out_dir = os.fspath(out_dir)
    found = find_files(paths)
    named = [f for f, (root, _) in found.items() if root is None]
    common = _common_folder(named) if named else ""
    pairs: list[tuple[str, str]] = []
    seen: set[str] = set()
    for src, (root, _) in sorted(found.items()):
        key = os.path.normcase(os.path.abspath(src))
        if key in seen:   # a file given twice, or also inside a given folder
            continue
        seen.add(key)
        if root is None:
            rel = os.path.relpath(os.path.abspath(src), common) if common else os.path.basename(src)
        else:
            top = os.path.join(root, "")
            rel = src[len(top):] if src.startswith(top) else os.path.relpath(src, root)
        pairs.append((src, rel))
    stems: dict[str, set[str]] = {}   # the relative paths of each stem, told apart by their suffix
    for _, rel in pairs:
        stems.setdefault(os.path.normcase(os.path.splitext(rel)[0]), set()).add(os.path.normcase(rel))
    planned: list[tuple[str, str]] = []
    owner: dict[str, str] = {}
    for src, rel in pairs:
        stem = os.path.splitext(rel)[0]
        name = stem + suffix if len(stems[os.path.normcase(stem)]) == 1 else rel + suffix
        dst = os.path.join(out_dir, name)
        key = os.path.normcase(os.path.abspath(dst))
        if key in owner:
            raise OutputClash(dst, owner[key], src)
        owner[key] = src
        planned.append((src, dst))
    return planned
