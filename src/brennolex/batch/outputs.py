"""Output files that appear whole, or not at all.

Every file is written to a temporary name in its destination folder,
flushed to the disk (``fsync``), and renamed into place; then the folder is
flushed, so that the rename itself survives a power loss. Where a folder
cannot be flushed (Windows opens no folder as a file; some file systems
refuse), the rename is still atomic, only its durability is left to the
system.

A conversion may write a set of files: a ``.gltf`` with its ``.bin`` and
images, a USD layer with its textures. :class:`OutputSet` renames the side
files first and the main file last, and removes an older main file before
the first side file is replaced. So the main file's presence means that the
set it names is complete: either the previous one, untouched, or the new
one. A side file can be new while the main file is missing (the run failed
between two renames); it never is while a main file is present that does not
belong to it.

Temporary names start with :data:`TEMP_PREFIX`. A writer removes its own in
a ``finally``; a process killed while writing leaves them behind, and
:func:`sweep` (run by the batch over each output folder before it starts and
after it ends) removes every name with that prefix. Two runs writing into the
same folder at the same time are therefore not supported.

File permissions are those of a file created with mode ``0o666`` under the
process's umask (the system applies it when the temporary file is created);
the umask is never changed. A report written over an existing file keeps
that file's permissions.
"""

from __future__ import annotations

import os
import secrets
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, Iterable, Sequence

__all__ = ["TEMP_PREFIX", "OutputSet", "fsync_folder", "sweep", "write_atomic", "write_pieces"]

#: The start of every temporary name this package writes: the sweep removes them.
TEMP_PREFIX = ".brennolex-tmp-"
_O_BINARY = getattr(os, "O_BINARY", 0)


def _temporary_name(target: str, suffix: str = ".tmp") -> str:
    folder, name = os.path.split(target)
    return os.path.join(folder, f"{TEMP_PREFIX}{secrets.token_hex(4)}-{name}{suffix}")


def _create(path: str) -> int:
    """A new file for writing (never an existing one), mode 0o666 under the umask."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_BINARY, 0o666)


def fsync_folder(folder: str) -> bool:
    """Flush a folder's entries (a rename in it) to the disk. False where the
    system cannot open or flush a folder (Windows, some file systems): the
    rename stands, its durability is the system's."""
    try:
        fd = os.open(folder or ".", os.O_RDONLY)
    except OSError:
        return False
    try:
        os.fsync(fd)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _fsync_path(path: str) -> None:
    """Flush a file that a library wrote by name."""
    fd = os.open(path, os.O_RDWR | _O_BINARY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            import shutil

            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except OSError:
        pass


def sweep(folders: Iterable[str | os.PathLike]) -> int:
    """Remove every temporary file and staging folder (:data:`TEMP_PREFIX`)
    in each of ``folders`` (not below them). Returns how many were removed;
    a folder that cannot be read is passed over."""
    removed = 0
    for folder in dict.fromkeys(os.fspath(f) for f in folders):
        try:
            with os.scandir(folder or ".") as it:
                names = [e.path for e in it if e.name.startswith(TEMP_PREFIX)]
        except OSError:
            continue
        for path in names:
            _remove(path)
            removed += 1
    return removed


class OutputSet:
    """Files written together: ``main`` last, its side files before it::

        with OutputSet(dst) as out:
            with out.open(image_path) as fh: ...
            with out.open(dst) as fh: ...

    The files appear when the block ends without an exception; otherwise
    none of the new ones is renamed (the temporary files are removed).
    :meth:`reserve` gives a temporary path for a library that writes a file
    by name, :meth:`staging` a temporary folder in the destination folder.
    """

    def __init__(self, main: str | os.PathLike) -> None:
        self.main = os.path.realpath(os.fspath(main))
        self._pending: list[tuple[str, str]] = []   # (temporary, final), in the order opened
        self._staging: list[str] = []
        self._mode: int | None = None

    def open(self, path: str | os.PathLike) -> BinaryIO:
        """A new file that becomes ``path``; it is flushed to the disk when closed."""
        tmp = self._add(os.fspath(path), ".tmp")
        return _SyncedFile(os.fdopen(_create(tmp), "wb"))

    def reserve(self, path: str | os.PathLike, suffix: str = ".tmp") -> str:
        """The temporary path that becomes ``path``, created empty, for a library
        that writes the file itself (``suffix`` keeps an extension it picks a
        format by)."""
        tmp = self._add(os.fspath(path), suffix)
        fd = _create(tmp)
        if self._mode is None:
            self._mode = stat.S_IMODE(os.fstat(fd).st_mode)   # 0o666 under the umask
        os.close(fd)
        return tmp

    def staging(self) -> str:
        """A new empty folder beside the main file, removed when the set is done."""
        folder = os.path.dirname(self.main)
        path = os.path.join(folder, f"{TEMP_PREFIX}{secrets.token_hex(4)}-staging")
        os.mkdir(path)
        self._staging.append(path)
        return path

    def _add(self, path: str, suffix: str) -> str:
        target = os.path.realpath(path)
        tmp = _temporary_name(target, suffix)
        self._pending.append((tmp, target))
        return tmp

    def __enter__(self) -> "OutputSet":
        return self

    def __exit__(self, kind, value, tb) -> None:
        try:
            if kind is None:
                self._commit()
        finally:
            self._discard()

    def _commit(self) -> None:
        from . import faults

        for tmp, _ in self._pending:
            if self._mode is not None:
                # A library may have replaced the reserved file with one of its own mode.
                if stat.S_IMODE(os.stat(tmp).st_mode) != self._mode:
                    os.chmod(tmp, self._mode)
                _fsync_path(tmp)
        sides = [(t, f) for t, f in self._pending if f != self.main]
        mains = [(t, f) for t, f in self._pending if f == self.main]
        faults.before_rename(self.main)
        if sides:
            # An older main file would name side files that are about to change.
            if mains and os.path.lexists(self.main):
                os.unlink(self.main)
            for tmp, final in sides:
                os.replace(tmp, final)
            for folder in dict.fromkeys(os.path.dirname(f) for _, f in sides):
                fsync_folder(folder)
        for tmp, final in mains:
            os.replace(tmp, final)
        if mains:
            fsync_folder(os.path.dirname(self.main))
        self._pending.clear()

    def _discard(self) -> None:
        for tmp, _ in self._pending:
            _remove(tmp)
        self._pending.clear()
        for folder in self._staging:
            _remove(folder)
        self._staging.clear()


class _SyncedFile:
    """A binary file that is flushed to the disk when it is closed."""

    __slots__ = ("_fh",)

    def __init__(self, fh: BinaryIO) -> None:
        self._fh = fh

    def __getattr__(self, name: str):
        return getattr(self._fh, name)

    def write(self, data) -> int:
        return self._fh.write(data)

    def close(self) -> None:
        fh = self._fh
        if not fh.closed:
            try:
                fh.flush()
                os.fsync(fh.fileno())
            finally:
                fh.close()

    def __enter__(self) -> "_SyncedFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def write_atomic(path: str | os.PathLike, text: str | Sequence[str]) -> None:
    """Write ``text`` (a str, or pieces of one) to the file ``path`` through a
    temporary file in the same folder, flushed, and a rename, so the file is
    either the old one or the whole new one. A symbolic link is followed (the
    file it names is replaced, keeping its permissions); a path that is no
    regular file (``/dev/null``, a pipe) is written to directly, never
    replaced."""
    path = os.fspath(path)
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "w", encoding="utf-8", newline="\n") as fh:
            write_pieces(fh, text)
        return
    target = os.path.realpath(path)
    try:
        mode: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = None   # a new file: 0o666 under the umask, as created
    tmp = _temporary_name(target)
    try:
        with os.fdopen(_create(tmp), "w", encoding="utf-8", newline="\n") as fh:
            write_pieces(fh, text)
            fh.flush()
            os.fsync(fh.fileno())
        if mode is not None:
            os.chmod(tmp, mode)
        os.replace(tmp, target)
        fsync_folder(os.path.dirname(target))
    finally:
        if os.path.lexists(tmp):
            _remove(tmp)


def write_pieces(out, text: str | Sequence[str]) -> None:
    """Write ``text`` (a str, or pieces of one) to the text stream ``out``.
    The stream's buffer gathers the pieces into writes of a few kilobytes."""
    if isinstance(text, str):
        out.write(text)
    else:
        out.writelines(text)
