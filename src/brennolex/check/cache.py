"""The incremental result cache: one SQLite database of finished file results.

A file's stored result is reused only while everything that decided it is
unchanged: the file's resolved path, size and modification time (ns), the
same of every other file its findings depend on (its textures, and every
place a texture was looked for and not found, so that a texture added there
counts as a change), and the run context -- a digest of the effective configuration's fingerprint and the
brennolex and ufbx versions. Rows of other contexts stay in the database, so
switching between two configurations keeps both warm.

Sharing and safety:

- WAL journal and a busy timeout: several runs may use one database at once.
- Every result is written in its own transaction as soon as it is known, so a
  run that is killed keeps what it finished.
- ``PRAGMA application_id`` marks the file as ours and ``PRAGMA user_version``
  holds the schema version. A database that is not ours, of another schema
  version, corrupt or unreadable is never read from: the run warns with one
  line on stderr, moves it aside (``<name>.corrupt-<timestamp>``, with its
  ``-wal`` and ``-shm``) and starts a new one.
- A file whose size or modification time changed while it was being checked is
  not stored: its result may belong to either version.
- ``crash`` and ``timeout`` results are not stored: they say more about the
  machine and the run than about the file, so the next run tries again.
- A location where no database can be created or written (read-only folder,
  permissions) does not stop the check: the run warns and goes on uncached.
- A file whose name the file system gives in bytes that are no UTF-8 (Python
  holds them as lone surrogates) has no key SQLite can hold: it is checked
  every time, never stored.

A run reads every stored result it needs in one read transaction, so that
it sees one state of the database, however many runs write to it meanwhile.
"""

from __future__ import annotations

import os
import stat
import sys
import time
import zlib
from hashlib import sha256

TYPE_CHECKING = False
if TYPE_CHECKING:
    import sqlite3
    from pathlib import Path
    from typing import Any, Callable, Iterable, Sequence

    from .results import FileResult

# "BrnX": the value of PRAGMA application_id in every cache this code writes.
APPLICATION_ID = 0x42726E58
SCHEMA_VERSION = 5
BUSY_TIMEOUT_MS = 30_000
PAGE_SIZE = 16384
_LOOKUP_CHUNK = 500   # paths per query, well below SQLite's limit of bound parameters

# Statuses whose results are kept: those that follow from the file's bytes and
# the configuration alone.
CACHEABLE_STATUSES = frozenset({"ok", "load-error"})
_CACHEABLE_STATUS_NAMES = tuple(sorted(CACHEABLE_STATUSES))

# A result is kept in the compact form of ``FileResult.pack()``: its status,
# seconds, counts by severity, its findings and its measures as JSON data, and the file's part
# of the JSON and the text report with the number of the layout they were
# written in (a report splices them in only when that is its own layout),
# with a CRC-32 of the texts, checked before they are used. Rows of a
# kilobyte and more read about twice as fast from a rowid table as from one
# without rowid.
_SCHEMA = """
CREATE TABLE results (
    path      TEXT    NOT NULL,
    context   TEXT    NOT NULL,
    size      INTEGER NOT NULL,
    mtime_ns  INTEGER NOT NULL,
    status    TEXT    NOT NULL,
    seconds   REAL    NOT NULL,
    errors    INTEGER NOT NULL,
    warnings  INTEGER NOT NULL,
    infos     INTEGER NOT NULL,
    findings  TEXT    NOT NULL,
    layout    INTEGER NOT NULL,
    report_json  TEXT NOT NULL,
    report_lines TEXT NOT NULL,
    crc       INTEGER NOT NULL,
    stored_at REAL    NOT NULL,
    depends   TEXT    NOT NULL,
    measures  TEXT    NOT NULL,
    UNIQUE (path, context)
)
"""
_COLUMNS = "status, seconds, errors, warnings, infos, findings, layout, report_json, report_lines, crc, depends, measures"


class CacheError(Exception):
    """A cache location that cannot be used at all (for example a folder)."""


class FileStamp(tuple):
    """What identifies one version of a file on disk: its resolved, absolute
    path, its size and its modification time in nanoseconds. A tuple of the
    three, as a named tuple would be (written out: a warm run has no other use
    for the collections module)."""

    __slots__ = ()
    _fields = ("path", "size", "mtime_ns")

    def __new__(cls, path: str, size: int, mtime_ns: int) -> "FileStamp":
        return tuple.__new__(cls, (path, size, mtime_ns))

    def __getnewargs__(self) -> tuple:
        return tuple(self)

    def __repr__(self) -> str:
        return f"FileStamp(path={self[0]!r}, size={self[1]!r}, mtime_ns={self[2]!r})"

    path = property(lambda self: self[0], doc="the resolved, absolute path")
    size = property(lambda self: self[1], doc="the size in bytes")
    mtime_ns = property(lambda self: self[2], doc="the modification time in nanoseconds")

    @classmethod
    def of(cls, path: str | os.PathLike) -> "FileStamp | None":
        """The stamp of ``path`` now, or None when it cannot be stat'ed."""
        return file_stamps([path])[0]


def file_stamps(paths: Iterable[str | os.PathLike]) -> list[FileStamp | None]:
    """The stamps of many files (None for one that cannot be stat'ed).

    Each folder is resolved once: a library's files share few folders, and
    resolving every path component of every file costs more than the rest
    of a warm run.
    """
    folders: dict[str, str] = {}
    out: list[FileStamp | None] = []
    sep = os.sep
    for path in paths:
        path = os.fspath(path)
        name = path.rpartition(sep)[2]
        folder = path[:len(path) - len(name)]   # with its trailing separator, or ""
        try:
            real = folders.get(folder)
            if real is None:
                real = folders[folder] = os.path.realpath(folder or ".")
            out.append(stamp_in_folder(path, name, os.lstat(path), real))
        except (OSError, ValueError):
            out.append(None)
    return out


def stamp_in_folder(path: str, name: str, st: os.stat_result, real_folder: str) -> FileStamp:
    """The stamp of the file ``path``, named ``name`` in the folder whose
    resolved path is ``real_folder``, from its ``lstat`` result ``st``. A
    symbolic link is resolved and stamped as the file it names. Raises
    OSError when that file cannot be stat'ed."""
    if stat.S_ISLNK(st.st_mode) or name in ("", ".", ".."):
        return stamp_resolved(path)
    if real_folder.endswith(os.sep):
        resolved = real_folder + name
    else:
        resolved = real_folder + os.sep + name
    return _new_stamp(FileStamp, (resolved, st.st_size, st.st_mtime_ns))


_new_stamp = tuple.__new__   # a FileStamp made by tuple's own constructor: one per file of a walk


def stamp_resolved(path: str) -> FileStamp:
    """The stamp of the file ``path`` resolves to (a symbolic link is
    stamped as the file it names). Raises OSError when it cannot be stat'ed."""
    resolved = os.path.realpath(path)
    st = os.stat(resolved)
    return FileStamp(resolved, st.st_size, st.st_mtime_ns)


def run_context(config_fingerprint: str, brennolex_version: str | None = None,
                ufbx_version: str | None = None) -> str:
    """The digest that, with a file's stamp, keys a stored result."""
    if brennolex_version is None or ufbx_version is None:
        from .. import __version__
        from .._versions import UFBX_VERSION
        brennolex_version = __version__ if brennolex_version is None else brennolex_version
        ufbx_version = UFBX_VERSION if ufbx_version is None else ufbx_version
    text = repr((config_fingerprint, brennolex_version, ufbx_version))
    return sha256(text.encode()).hexdigest()


def _warn_stderr(message: str) -> None:
    try:
        print(f"brennolex: warning: {message}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _reason(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text.rstrip(".")


class ResultCache:
    """Stored file results in one SQLite database (see the module docstring).

    ``ResultCache.open(path, context)`` returns a ready cache, or None after a
    warning when the location cannot hold a database. It raises
    :class:`CacheError` only for a path that can never be a database file.
    """

    def __init__(self, path: str, context: str, conn: sqlite3.Connection | None,
                 warn: Callable[[str], None]):
        self.path = path
        self.context = context
        self._conn: sqlite3.Connection | None = conn
        self._warn = warn
        self.hits = 0
        self.stores = 0

    # ---------------------------------------------------------------- opening
    @classmethod
    def open(cls, path: str | os.PathLike, context: str, *,
             warn: Callable[[str], None] = _warn_stderr) -> "ResultCache | None":
        path = os.path.expanduser(os.fsdecode(path))
        if "\0" in path:
            raise CacheError(f"cache {path!r}: a file path cannot hold a null character")
        if os.path.isdir(path):
            raise CacheError(f"cache {path}: is a directory, not a database file")
        try:
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        except OSError as exc:
            warn(f"cache {path}: cannot create its folder ({_reason(exc)}); checking without a cache")
            return None
        conn = cls._connect_or_replace(path, warn)
        if conn is None:
            return None
        return cls(path, context, conn, warn)

    @classmethod
    def _connect_or_replace(cls, path: str, warn) -> sqlite3.Connection | None:
        import sqlite3

        try:
            return _connect(path)
        except _Damaged as exc:
            moved = _set_aside(path, warn)
            if moved is None:
                return None
            warn(f"cache {path}: {exc.reason}; moved it to {moved.name} and started a new one")
        except sqlite3.Error as exc:
            warn(f"cache {path}: cannot be used ({_reason(exc)}); checking without a cache")
            return None
        try:
            return _connect(path)
        except (_Damaged, sqlite3.Error) as exc:
            reason = exc.reason if isinstance(exc, _Damaged) else _reason(exc)
            warn(f"cache {path}: cannot be used ({reason}); checking without a cache")
            return None

    def close(self) -> None:
        if self._conn is not None:
            import sqlite3

            try:
                self._conn.close()
            except sqlite3.Error:
                pass
            self._conn = None

    def __enter__(self) -> "ResultCache":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---------------------------------------------------------------- use
    def lookup(self, stamp: FileStamp) -> tuple | None:
        """The stored result for this version of the file, in the form of
        ``FileResult.pack()`` (``FileResult.unpack(path, stored)``), or None."""
        conn = self._conn
        if conn is None or not _has_key(stamp):
            return None
        import sqlite3

        try:
            row = conn.execute(
                f"SELECT path, size, mtime_ns, {_COLUMNS} FROM results "
                "WHERE path = ? AND context = ? AND size = ? AND mtime_ns = ?",
                (stamp.path, self.context, stamp.size, stamp.mtime_ns)).fetchone()
        except sqlite3.DatabaseError as exc:
            self._damaged_in_use(exc)
            return None
        result = None if row is None else _decode(row)
        if result is not None:
            self.hits += 1
        return result

    def lookup_many(self, stamps: Sequence[FileStamp | None]) -> list[tuple | None]:
        """:meth:`lookup` for many files at once, a few hundred per query,
        all in one read transaction."""
        out: list[tuple | None] = [None] * len(stamps)
        conn = self._conn
        if conn is None:
            return out
        import sqlite3

        wanted = [(k, s) for k, s in enumerate(stamps) if s is not None and (s[0].isascii() or _has_key(s))]
        query = f"SELECT path, size, mtime_ns, {_COLUMNS} FROM results WHERE context = ? AND path IN "
        try:
            conn.execute("BEGIN")
            try:
                for start in range(0, len(wanted), _LOOKUP_CHUNK):
                    chunk = wanted[start:start + _LOOKUP_CHUNK]
                    rows = conn.execute(query + "(" + ",".join("?" * len(chunk)) + ")",
                                        [self.context, *[s[0] for _, s in chunk]]).fetchall()
                    stored = {row[0]: row for row in rows}
                    for k, s in chunk:
                        row = stored.get(s[0])
                        if row is not None and row[1] == s[1] and row[2] == s[2]:
                            out[k] = _decode(row)
            finally:
                conn.execute("COMMIT")
        except sqlite3.DatabaseError as exc:
            self._damaged_in_use(exc)
            return [None] * len(stamps)
        self.hits += sum(r is not None for r in out)
        return out

    def store(self, stamp: FileStamp, result: "FileResult") -> bool:
        """Store one finished result in its own transaction; False when not stored.

        ``stamp`` is the file's stamp taken before it was checked. A result is
        stored only when its status is cacheable and the file still has that
        stamp now.
        """
        if result.status not in CACHEABLE_STATUSES or not _has_key(stamp) or self._conn is None:
            return False
        try:
            st = os.stat(stamp.path)
        except OSError:
            return False
        if (st.st_size, st.st_mtime_ns) != (stamp.size, stamp.mtime_ns):
            return False
        try:
            status, seconds, counts, data, rendered, measures = result.pack()
        except ValueError:   # findings or measures that are no JSON data
            return False
        layout, report_json, report_lines = (0, "", "") if rendered is None else rendered
        depends = _depends_text(result.depends)
        if depends and not _has_key(FileStamp(depends, 0, 0)):
            return False   # a texture path SQLite cannot hold: checked every time
        crc = _crc(data, report_json, report_lines + depends + measures)
        import sqlite3

        try:
            with self._conn:   # one transaction per result
                self._conn.execute(
                    f"INSERT OR REPLACE INTO results (path, context, size, mtime_ns, {_COLUMNS}, stored_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (stamp.path, self.context, stamp.size, stamp.mtime_ns, status, float(seconds), *counts,
                     data, layout, report_json, report_lines, crc, depends, measures, time.time()))
        except sqlite3.OperationalError as exc:
            # Locked past the busy timeout, disk full, read-only: the check goes on.
            self._give_up(f"cannot store results ({_reason(exc)}); going on without storing")
            return False
        except sqlite3.DatabaseError as exc:
            self._damaged_in_use(exc)
            return False
        self.stores += 1
        return True

    # ---------------------------------------------------------------- damage
    def _give_up(self, message: str) -> None:
        self._warn(f"cache {self.path}: {message}")
        self.close()

    def _damaged_in_use(self, exc: sqlite3.DatabaseError) -> None:
        """The database went bad under us: set it aside and go on with a fresh one."""
        import sqlite3

        self.close()
        moved = _set_aside(self.path, self._warn)
        if moved is None:
            return
        self._warn(f"cache {self.path}: {_reason(exc)}; moved it to {moved.name} and started a new one")
        try:
            self._conn = _connect(self.path)
        except (_Damaged, sqlite3.Error) as again:
            reason = again.reason if isinstance(again, _Damaged) else _reason(again)
            self._warn(f"cache {self.path}: cannot be used ({reason}); checking without a cache")
            self._conn = None


class _Damaged(Exception):
    def __init__(self, reason: str):
        super().__init__(reason)
        self.reason = reason


def _has_key(stamp: FileStamp) -> bool:
    """Whether the stamp's path can key a row: text SQLite can hold (UTF-8)."""
    path = stamp.path
    if path.isascii():
        return True
    try:
        path.encode()
    except UnicodeEncodeError:
        return False
    return True


def _depends_text(depends) -> str:
    """The files a result depends on, ``(path, size, mtime_ns)`` each, as
    stored: "" for none (most files), else one line per file."""
    return "".join(f"{size}\t{mtime}\t{path}\n" for path, size, mtime in depends)


def _depends_unchanged(text: str) -> bool:
    """Whether every file of a stored ``depends`` text is as it was then
    (a path stored as missing must still be missing)."""
    try:
        for line in text.splitlines():
            size, mtime, path = line.split("\t", 2)
            try:
                st = os.stat(path)
            except (OSError, ValueError):
                if int(size) != -1:
                    return False
                continue
            if int(size) == -1 or not stat.S_ISREG(st.st_mode) or (st.st_size, st.st_mtime_ns) != (int(size), int(mtime)):
                return False
    except (ValueError, AttributeError):   # text we did not write
        return False
    return True


def _crc(data: str, report_json: str, report_lines: str) -> int:
    """The CRC-32 of the three texts one after the other, in UTF-8."""
    return zlib.crc32((data + report_json + report_lines).encode())


def _decode(row: Sequence[Any]) -> tuple | None:
    """A stored row (path, size, mtime_ns and ``_COLUMNS``) as ``FileResult.pack()``
    gave it, or None for one that does not hold up (wrong types, or text that
    fails its CRC)."""
    (_, _, _, status, seconds, errors, warnings, infos, data, layout, report_json, report_lines, crc, depends,
     measures) = row
    try:
        if (status in CACHEABLE_STATUSES and seconds.__class__ is float
                and errors.__class__ is warnings.__class__ is infos.__class__ is layout.__class__ is int
                and errors >= 0 and warnings >= 0 and infos >= 0
                and _crc(data, report_json, report_lines + depends + measures) == crc):
            if depends and not _depends_unchanged(depends):
                return None
            rendered = (layout, report_json, report_lines) if layout else None
            return (status, seconds, (errors, warnings, infos), data, rendered, measures)
    except (AttributeError, TypeError, UnicodeError):   # text that is no str, or not one we wrote
        pass
    return None


def _connect(path: str) -> sqlite3.Connection:
    """Open (creating when missing) and validate the cache database.

    Raises _Damaged for a file that must be set aside and sqlite3.Error for a
    location that cannot be used.
    """
    import sqlite3

    try:
        conn = sqlite3.connect(str(path), timeout=BUSY_TIMEOUT_MS / 1000,
                               isolation_level=None, check_same_thread=False)
    except sqlite3.DatabaseError as exc:
        if isinstance(exc, sqlite3.OperationalError):
            raise
        raise _Damaged(_reason(exc)) from exc
    try:
        conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")
        deadline = time.monotonic() + BUSY_TIMEOUT_MS / 1000
        while True:
            try:
                _validate_and_prepare(conn)
                break
            except sqlite3.OperationalError as exc:
                # Switching a database that another run is creating at this
                # very moment to WAL fails at once, without the busy timeout
                # (SQLite will not wait where waiting could deadlock): wait here.
                if not _is_busy(exc) or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
    except BaseException:
        conn.close()
        raise
    return conn


def _is_busy(exc: sqlite3.OperationalError) -> bool:
    """Whether ``exc`` is SQLite's "database is locked" (SQLITE_BUSY)."""
    import sqlite3

    return getattr(exc, "sqlite_errorcode", 0) & 0xFF == sqlite3.SQLITE_BUSY


def _validate_and_prepare(conn: sqlite3.Connection) -> None:
    import sqlite3

    try:
        # A new database gets larger pages: a stored result is a kilobyte or
        # more, and a warm run reads them all (an existing one keeps its own).
        conn.execute(f"PRAGMA page_size = {PAGE_SIZE}")
        mode = conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if str(mode).lower() != "wal":
            raise sqlite3.OperationalError(f"cannot switch to WAL journal (journal mode is {mode})")
        conn.execute("PRAGMA synchronous = NORMAL")
        conn.execute("BEGIN IMMEDIATE")
        try:
            app_id = conn.execute("PRAGMA application_id").fetchone()[0]
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")]
            if app_id == 0 and version == 0 and not tables:
                conn.execute(_SCHEMA)
                conn.execute(f"PRAGMA application_id = {APPLICATION_ID}")
                conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            elif app_id != APPLICATION_ID:
                raise _Damaged("not a brennolex result cache")
            elif version != SCHEMA_VERSION:
                raise _Damaged(f"unknown cache schema version {version} (this brennolex writes {SCHEMA_VERSION})")
            elif "results" not in tables:
                raise _Damaged("results table missing")
            conn.execute("COMMIT")
        except BaseException:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
    except sqlite3.OperationalError:
        raise
    except sqlite3.DatabaseError as exc:
        # "file is not a database", "database disk image is malformed", ...
        raise _Damaged(_reason(exc)) from exc


def _set_aside(path: str | Path, warn) -> Path | None:
    """Rename the database and its -wal/-shm to <name>.corrupt-<timestamp>; None if impossible."""
    from pathlib import Path

    path = Path(path)
    stamp = time.strftime("%Y%m%dT%H%M%S")
    target = path.with_name(f"{path.name}.corrupt-{stamp}")
    n = 1
    while target.exists():
        n += 1
        target = path.with_name(f"{path.name}.corrupt-{stamp}-{n}")
    try:
        os.replace(path, target)
    except FileNotFoundError:
        # A concurrent run moved it first; the -wal/-shm now beside the path
        # may already belong to that run's new database.
        return target
    except OSError as exc:
        warn(f"cache {path}: is damaged and cannot be moved aside ({_reason(exc)}); checking without a cache")
        return None
    for suffix in ("-wal", "-shm"):
        side = path.with_name(path.name + suffix)
        try:
            os.replace(side, target.with_name(target.name + suffix))
        except FileNotFoundError:
            pass
        except OSError as exc:
            # A stale WAL left beside a new database would be replayed into it.
            warn(f"cache {path}: cannot move {side.name} aside ({_reason(exc)}); checking without a cache")
            return None
    return target
