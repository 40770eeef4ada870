"""The incremental result cache: what is reused, what is re-checked, and damage."""

from __future__ import annotations

import os
import sqlite3
from pathlib import Path

import pytest

from brennolex.check.cache import (APPLICATION_ID, SCHEMA_VERSION, CacheError, FileStamp,
                                   ResultCache, run_context)

CONTEXT = run_context("fingerprint-a", "0.1.0", "0.21.2")


def _result(path: Path, status: str = "ok") -> dict:
    return {"path": str(path), "status": status, "seconds": 0.25,
            "findings": [{"rule": "ngon", "severity": "info", "node": "Mesh", "node_id": 3,
                          "message": "1 face has more than 4 sides", "count": 1,
                          "elements": {"faces": [0]}}]}


@pytest.fixture
def scene_file(tmp_path):
    path = tmp_path / "a.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    return path


def _open(db: Path, context: str = CONTEXT, warnings: list | None = None) -> ResultCache:
    cache = ResultCache.open(db, context, warn=(warnings.append if warnings is not None else _no_warning))
    assert cache is not None
    return cache


def _no_warning(message: str) -> None:
    raise AssertionError(f"unexpected warning: {message}")


def test_stored_result_is_reused_for_the_same_file_and_context(tmp_path, scene_file):
    db = tmp_path / "sub" / "dir" / "cache.db"          # folders are created
    stamp = FileStamp.of(scene_file)
    with _open(db) as cache:
        assert cache.lookup(stamp) is None
        assert cache.store(stamp, dict(_result(scene_file), cached=False))
    with _open(db) as cache:
        assert cache.lookup(FileStamp.of(scene_file)) == _result(scene_file)
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert conn.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID
        assert conn.execute("PRAGMA user_version").fetchone()[0] == SCHEMA_VERSION


@pytest.mark.parametrize("change", ["content-size", "mtime-only", "other-context", "other-versions"])
def test_any_change_of_the_key_misses(tmp_path, scene_file, change):
    db = tmp_path / "cache.db"
    with _open(db) as cache:
        cache.store(FileStamp.of(scene_file), _result(scene_file))
    context = CONTEXT
    if change == "content-size":
        scene_file.write_text(scene_file.read_text() + "v 1 1 0\n")
    elif change == "mtime-only":
        st = scene_file.stat()
        os.utime(scene_file, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    elif change == "other-context":
        context = run_context("fingerprint-b", "0.1.0", "0.21.2")
    else:
        context = run_context("fingerprint-a", "0.1.0", "0.23.0")
    with _open(db, context) as cache:
        assert cache.lookup(FileStamp.of(scene_file)) is None


@pytest.mark.parametrize("status, stored", [("ok", True), ("load-error", True),
                                            ("crash", False), ("timeout", False)])
def test_only_results_that_follow_from_the_file_are_stored(tmp_path, scene_file, status, stored):
    with _open(tmp_path / "cache.db") as cache:
        stamp = FileStamp.of(scene_file)
        assert cache.store(stamp, _result(scene_file, status)) is stored
        assert (cache.lookup(stamp) is not None) is stored


def test_file_changed_while_being_checked_is_not_stored(tmp_path, scene_file):
    with _open(tmp_path / "cache.db") as cache:
        before = FileStamp.of(scene_file)
        scene_file.write_text("v 0 0 0\n")
        assert not cache.store(before, _result(scene_file))
        assert cache.lookup(before) is None and cache.lookup(FileStamp.of(scene_file)) is None


def _garbage(db: Path) -> None:
    db.write_bytes(b"this is not a database at all\n" * 200)


def _foreign(db: Path) -> None:
    with sqlite3.connect(db) as conn:
        conn.execute("CREATE TABLE notes (text TEXT)")


def _newer_schema(db: Path) -> None:
    ResultCache.open(db, CONTEXT, warn=_no_warning).close()
    with sqlite3.connect(db) as conn:
        conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 1}")


def _garbage_with_stale_wal(db: Path) -> None:
    # A WAL left by some other database must not be replayed into the new one.
    other = db.with_name("other.db")
    conn = sqlite3.connect(other)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA wal_autocheckpoint = 0")
    conn.execute("CREATE TABLE results (x)")
    conn.commit()
    os.link(other.with_name("other.db-wal"), db.with_name(db.name + "-wal"))
    conn.close()
    _garbage(db)


@pytest.mark.parametrize("damage, reason", [
    (_garbage, "file is not a database"),
    (_foreign, "not a brennolex result cache"),
    (_newer_schema, f"unknown cache schema version {SCHEMA_VERSION + 1} (this brennolex writes {SCHEMA_VERSION})"),
    # SQLite reads the stale WAL's pages over the garbage: it looks like someone else's database
    (_garbage_with_stale_wal, "not a brennolex result cache"),
])
def test_damaged_cache_is_set_aside_when_opened(tmp_path, scene_file, damage, reason):
    db = tmp_path / "cache.db"
    damage(db)
    warnings: list[str] = []
    with _open(db, warnings=warnings) as cache:
        assert len(warnings) == 1 and f"cache {db}: {reason}; moved it to cache.db.corrupt-" in warnings[0]
        stamp = FileStamp.of(scene_file)
        assert cache.lookup(stamp) is None
        assert cache.store(stamp, _result(scene_file))
        assert cache.lookup(stamp) == _result(scene_file)
    aside = sorted(p.name for p in tmp_path.glob("cache.db.corrupt-*"))
    assert aside and not aside[0].endswith(("-wal", "-shm"))
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert [r[0] for r in conn.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")] == ["results"]


def test_pages_damaged_after_opening_give_no_result(tmp_path, scene_file):
    db = tmp_path / "cache.db"
    with _open(db) as cache:
        stamp = FileStamp.of(scene_file)
        cache.store(stamp, _result(scene_file))
    conn = sqlite3.connect(db)   # spread the table over many pages
    with conn:
        conn.executemany("INSERT INTO results VALUES (?, ?, 1, 1, ?, 0)",
                         [(f"/x/{i}", CONTEXT, "x" * 200) for i in range(300)])
    conn.close()
    page = 4096
    data = bytearray(db.read_bytes())
    assert len(data) > 4 * page
    data[page:] = bytes([0xA5]) * (len(data) - page)    # everything but the header page
    db.write_bytes(bytes(data))
    warnings: list[str] = []
    cache = ResultCache.open(db, CONTEXT, warn=warnings.append)
    assert cache is not None
    with cache:
        assert cache.lookup(stamp) is None
        assert len(warnings) == 1 and "malformed" in warnings[0] and "moved it to" in warnings[0]
        assert cache.store(stamp, _result(scene_file))
        assert cache.lookup(stamp) == _result(scene_file)


def test_empty_file_is_a_new_cache(tmp_path, scene_file):
    db = tmp_path / "cache.db"
    db.write_bytes(b"")
    with _open(db) as cache:
        assert cache.store(FileStamp.of(scene_file), _result(scene_file))


def test_location_that_cannot_hold_a_database(tmp_path):
    not_a_folder = tmp_path / "file.txt"
    not_a_folder.write_text("x")
    warnings: list[str] = []
    assert ResultCache.open(not_a_folder / "cache.db", CONTEXT, warn=warnings.append) is None
    assert len(warnings) == 1 and "cannot create its folder" in warnings[0]
    assert "checking without a cache" in warnings[0]
    with pytest.raises(CacheError, match="is a directory"):
        ResultCache.open(tmp_path, CONTEXT, warn=warnings.append)
