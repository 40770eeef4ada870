"""The incremental result cache: what is reused, what is re-checked, and damage."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from brennolex.check import FileResult, Finding
from brennolex.check.report import file_pieces
from brennolex.check.cache import (APPLICATION_ID, SCHEMA_VERSION, CacheError, FileStamp,
                                   ResultCache, file_stamps, run_context)

from helpers.check_library import (cached_flags, grid_obj, json_report, run_check, without_run_details,
                                   write_library)

CONTEXT = run_context("fingerprint-a", "0.1.0", "0.21.2")


def _result(path: Path, status: str = "ok") -> FileResult:
    """A result with its report parts, as a worker sends it."""
    result = FileResult(str(path), status, 0.25, [
        Finding("ngon", "info", "1 face has more than 4 sides", node="Mesh", node_id=3, count=1,
                elements={"faces": [0]}),
        Finding("degenerate-face", "warning", "1 face has no area", node="Mesh", node_id=3, count=2,
                elements={"faces": [1, 2]})])
    result.rendered = file_pieces(result)
    return result


def _stored(cache: ResultCache, path: Path) -> FileResult | None:
    """The result stored for ``path`` as it is now, or None."""
    packed = cache.lookup(FileStamp.of(path))
    return None if packed is None else FileResult.unpack(str(path), packed)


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
        assert cache.store(stamp, _result(scene_file))
    with _open(db) as cache:
        again = _stored(cache, scene_file)
        assert again == _result(scene_file)
        assert again.counts == (0, 1, 1) and again.failed("warning") and not again.failed("error")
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


@pytest.mark.parametrize("change", [
    "UPDATE results SET findings = replace(findings, 'ngon', 'ngom')",   # text that fails its CRC
    "UPDATE results SET report_json = replace(report_json, 'ngon', 'ngom')",
    "UPDATE results SET report_lines = replace(report_lines, 'ngon', 'ngom')",
    "UPDATE results SET crc = crc + 1",
    "UPDATE results SET status = 'crash'",
    "UPDATE results SET errors = -1",
    "UPDATE results SET seconds = 'soon'",
    "UPDATE results SET findings = 42",
])
def test_stored_row_that_does_not_hold_up_is_a_miss(tmp_path, scene_file, change):
    db = tmp_path / "cache.db"
    with _open(db) as cache:
        assert cache.store(FileStamp.of(scene_file), _result(scene_file))
    with sqlite3.connect(db) as conn:
        conn.execute(change)
    with _open(db) as cache:
        assert cache.lookup_many([FileStamp.of(scene_file)]) == [None]
        assert cache.lookup(FileStamp.of(scene_file)) is None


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
        assert _stored(cache, scene_file) == _result(scene_file)
    aside = sorted(p.name for p in tmp_path.glob("cache.db.corrupt-*"))
    assert aside and not aside[0].endswith(("-wal", "-shm"))
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert [r[0] for r in conn.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")] == ["results"]


@pytest.mark.parametrize("first", ["lookup", "lookup_many"])
def test_pages_damaged_after_opening_give_no_result(tmp_path, scene_file, first):
    db = tmp_path / "cache.db"
    with _open(db) as cache:
        stamp = FileStamp.of(scene_file)
        cache.store(stamp, _result(scene_file))
    conn = sqlite3.connect(db)   # spread the table over many pages
    with conn:
        conn.executemany("INSERT INTO results VALUES (?, ?, 1, 1, 'ok', 0.5, 0, 0, 0, ?, 0, '', '', 0, 0, '', '[]')",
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
        assert (cache.lookup(stamp) is None) if first == "lookup" else (cache.lookup_many([stamp]) == [None])
        assert len(warnings) == 1 and "malformed" in warnings[0] and "moved it to" in warnings[0]
        assert cache.store(stamp, _result(scene_file))
        assert _stored(cache, scene_file) == _result(scene_file)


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
    with pytest.raises(CacheError, match="cannot hold a null character"):
        ResultCache.open(tmp_path / "a\0b.db", CONTEXT, warn=warnings.append)


# ---------------------------------------------------------------------------
# brennolex check --cache, end to end


@pytest.fixture
def library(tmp_path):
    write_library(tmp_path / "lib")
    return tmp_path / "lib"


def test_warm_report_equals_the_cold_one(tmp_path, library):
    db = tmp_path / "cache.db"
    cold, proc = json_report(str(library), "--cache", str(db))
    warm, proc2 = json_report(str(library), "--cache", str(db))
    assert proc.stderr == proc2.stderr == ""
    assert proc.returncode == proc2.returncode == 1            # the load error
    assert set(cached_flags(cold).values()) == {False}
    assert set(cached_flags(warm).values()) == {True}
    assert without_run_details(warm) == without_run_details(cold)
    assert [f["seconds"] for f in warm["files"]] == [f["seconds"] for f in cold["files"]]
    assert any(f["status"] == "load-error" for f in warm["files"])
    uncached, _ = json_report(str(library))
    assert set(cached_flags(uncached).values()) == {False}
    assert without_run_details(uncached) == without_run_details(cold)


@pytest.mark.parametrize("fmt", ["text", "json", "junit"])
def test_warm_run_loads_neither_the_extensions_nor_numpy_nor_the_converter(tmp_path, library, fmt):
    db = tmp_path / "cache.db"
    json_report(str(library), "--cache", str(db))
    code = ("import sys; from brennolex.cli import main; "
            f"code = main(['check', {str(library)!r}, '--cache', {str(db)!r}, '--format', {fmt!r}, "
            "'--no-progress']); "
            "print(code, sorted(m for m in ('_brennolex_native', '_brennolex_kernels', 'numpy', 'PIL', "
            "'brennolex.convert') "
            "if m in sys.modules), file=sys.stderr)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.stderr == "1 []\n"
    assert proc.stdout.count(str(library)) >= 5


def test_a_file_name_that_is_not_utf8_is_checked_every_time(tmp_path, library):
    db = tmp_path / "cache.db"
    bad = os.fsencode(library) + b"/bad\xff.obj"
    with open(bad, "wb") as out:
        out.write((library / "mesh_002.obj").read_bytes())
    cold, proc = json_report(str(library), "--cache", str(db))
    warm, proc2 = json_report(str(library), "--cache", str(db))
    assert proc.stderr == proc2.stderr == "" and proc.returncode == proc2.returncode == 1
    bad_name = os.fsdecode(b"bad\xff.obj")
    assert [name for name, cached in cached_flags(warm).items() if not cached] == [bad_name]
    assert without_run_details(warm) == without_run_details(cold)
    stamp = FileStamp.of(os.fsdecode(bad))
    with _open(db) as cache:
        assert cache.lookup(stamp) is None and cache.lookup_many([stamp]) == [None]
        assert not cache.store(stamp, _result(Path(os.fsdecode(bad))))


def test_changed_file_is_checked_again_and_only_that_one(tmp_path, library):
    db = tmp_path / "cache.db"
    json_report(str(library), "--cache", str(db))
    changed = library / "mesh_002.obj"
    changed.write_text(grid_obj(3, ngon=True))      # now with an n-gon
    warm, _ = json_report(str(library), "--cache", str(db))
    flags = cached_flags(warm)
    assert [name for name, cached in flags.items() if not cached] == ["mesh_002.obj"]
    fresh, _ = json_report(str(library))
    assert without_run_details(warm) == without_run_details(fresh)
    assert "ngon" in [f["rule"] for f in warm["files"][list(flags).index("mesh_002.obj")]["findings"]]


@pytest.mark.parametrize("extra, rechecked", [
    (("--max-elements", "3"), True),
    (("--ignore", "ngon"), True),
    (("--select", "open-boundary,ngon"), True),
    (("--config", "{config}"), True),       # max_sides = 5 in a configuration file
    (("--fail-on", "warning"), False),      # decides the exit status, not the findings
    (("--jobs", "1"), False),
])
def test_changed_configuration_checks_everything_again(tmp_path, library, extra, rechecked):
    db = tmp_path / "cache.db"
    config = tmp_path / "elsewhere" / "brennolex.toml"    # not found by discovery from the library
    config.parent.mkdir()
    config.write_text("[check]\nmax_sides = 5\n")
    json_report(str(library), "--cache", str(db))
    extra = tuple(a.format(config=config) for a in extra)
    warm, _ = json_report(str(library), "--cache", str(db), *extra)
    assert set(cached_flags(warm).values()) == {not rechecked}
    fresh, _ = json_report(str(library), *extra)
    assert without_run_details(warm) == without_run_details(fresh)


def test_cache_key_in_a_configuration_file_counts_from_its_folder(tmp_path, library):
    (library / "brennolex.toml").write_text('[check]\ncache = "../state/results.db"\n')
    cold, _ = json_report(str(library))
    assert (tmp_path / "state" / "results.db").is_file()
    warm, _ = json_report(str(library))
    assert set(cached_flags(warm).values()) == {True}
    again, _ = json_report(str(library), "--no-cache")
    assert set(cached_flags(again).values()) == {False}
    assert without_run_details(again) == without_run_details(cold)


def test_progress_counts_cached_and_checked_files_alike(tmp_path, library):
    from brennolex.check import CheckConfig, check_paths

    db = tmp_path / "cache.db"
    check_paths([library], CheckConfig(jobs=1), cache=db)
    (library / "mesh_004.obj").write_text(grid_obj(2))
    seen = []
    run = check_paths([library], CheckConfig(jobs=1), cache=db,
                      progress=lambda done, total, r: seen.append((done, total, r.cached)))
    total = len(run.files)
    assert [(d, t) for d, t, _ in seen] == [(k, total) for k in range(1, total + 1)]
    assert sorted(c for _, _, c in seen) == [False] + [True] * (total - 1)


def test_corrupt_cache_is_survived_and_rebuilt(tmp_path, library):
    db = tmp_path / "cache.db"
    cold, _ = json_report(str(library), "--cache", str(db))
    db.write_bytes(b"\x00garbage" * 1000)
    survived, proc = json_report(str(library), "--cache", str(db))
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"brennolex: warning: cache {db}: file is not a database; "
                                                   "moved it to cache.db.corrupt-")
    assert set(cached_flags(survived).values()) == {False}
    assert without_run_details(survived) == without_run_details(cold)
    assert len(list(tmp_path.glob("cache.db.corrupt-*"))) == 1
    warm, proc = json_report(str(library), "--cache", str(db))
    assert proc.stderr == "" and set(cached_flags(warm).values()) == {True}


@pytest.mark.parametrize("where, code, message", [
    ("folder", 2, "is a directory, not a database file"),
    ("under-a-file", 1, "cannot create its folder"),
])
def test_unusable_cache_location(tmp_path, library, where, code, message):
    target = tmp_path
    if where == "under-a-file":
        (tmp_path / "plain.txt").write_text("x")
        target = tmp_path / "plain.txt" / "cache.db"
    proc = run_check(str(library), "--cache", str(target), "--format", "json")
    assert proc.returncode == code
    assert len(proc.stderr.splitlines()) == 1 and message in proc.stderr and str(target) in proc.stderr
    if code == 1:   # checked all the same, without a cache
        assert len(json.loads(proc.stdout)["files"]) == len(list(library.iterdir()))


def test_two_runs_at_once_share_one_cache(tmp_path):
    lib = tmp_path / "lib"
    write_library(lib, count=80)
    db = tmp_path / "cache.db"
    args = [sys.executable, "-m", "brennolex", "check", str(lib), "--cache", str(db), "--format", "json",
            "--jobs", "1", "--no-progress"]
    procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outs = [p.communicate(timeout=300) for p in procs]
    assert [p.returncode for p in procs] == [1, 1], [err for _, err in outs]
    assert [err for _, err in outs] == ["", ""]
    reports = [json.loads(out) for out, _ in outs]
    assert without_run_details(reports[0]) == without_run_details(reports[1])
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert conn.execute("SELECT count(*) FROM results").fetchone()[0] == len(reports[0]["files"])
    warm, _ = json_report(str(lib), "--cache", str(db))
    assert set(cached_flags(warm).values()) == {True}
    assert without_run_details(warm) == without_run_details(reports[0])


@pytest.mark.parametrize("failures, warned", [(0, False), (3, False), (None, True)])
def test_a_cache_another_run_is_creating_is_waited_for(tmp_path, monkeypatch, failures, warned):
    # Switching a database that another run is creating to WAL fails at once
    # with "database is locked"; the open waits and tries again. Any other
    # error is not retried.
    from brennolex.check import cache as cache_module

    calls = []
    prepare = cache_module._validate_and_prepare

    def contended(conn):
        calls.append(1)
        if failures is None:
            raise sqlite3.OperationalError("unable to open database file")
        if len(calls) <= failures:
            exc = sqlite3.OperationalError("database is locked")
            exc.sqlite_errorcode = sqlite3.SQLITE_BUSY
            raise exc
        return prepare(conn)

    monkeypatch.setattr(cache_module, "_validate_and_prepare", contended)
    warnings: list[str] = []
    cache = ResultCache.open(tmp_path / "cache.db", CONTEXT, warn=warnings.append)
    if cache is not None:
        cache.close()
    assert (cache is None) == warned and bool(warnings) == warned
    assert len(calls) == (1 if failures is None else failures + 1)


def _proc_stat(pid: int) -> list[str] | None:
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def _children(pid: int) -> list[int]:
    if not sys.platform.startswith("linux"):
        return []
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and (_proc_stat(int(p)) or [0, 0])[1] == str(pid)]


def _alive(pid: int) -> bool:
    fields = _proc_stat(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def test_killed_run_keeps_the_results_it_finished(tmp_path, library):
    # The last file hangs its worker: the run is killed while it waits, after
    # every other file has been stored.
    (library / "zz.hang.obj").write_text(grid_obj(2))
    db = tmp_path / "cache.db"
    expected = len(list(library.iterdir())) - 1
    env = dict(os.environ, BRENNOLEX_CHECK_TEST_FAULTS="1")
    proc = subprocess.Popen([sys.executable, "-m", "brennolex", "check", str(library), "--cache", str(db),
                             "--jobs", "1", "--no-progress"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        stored = 0
        while stored < expected and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
            try:
                with sqlite3.connect(db) as conn:
                    stored = conn.execute("SELECT count(*) FROM results").fetchone()[0]
            except sqlite3.Error:
                pass
        assert stored == expected
        workers = _children(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    if sys.platform.startswith("linux"):
        # the worker stuck in the hung file ends with the run
        assert workers
        deadline = time.monotonic() + 10
        while any(map(_alive, workers)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(map(_alive, workers))
    warm, _ = json_report(str(library), "--cache", str(db), "--timeout", "5", env=env)
    flags = cached_flags(warm)
    assert [name for name, cached in flags.items() if not cached] == ["zz.hang.obj"]
    assert warm["files"][list(flags).index("zz.hang.obj")]["status"] == "timeout"


def _result_of_length(path: Path, k: int) -> FileResult:
    """A result whose texts grow with k, with characters of two to four bytes in UTF-8."""
    return FileResult(str(path), "ok" if k % 5 else "load-error", k / 8, [
        Finding("naming", "warning", "é" * (k % 11) + "—" * (k % 3) + "🙂" * (k % 2), node="Mesh",
                node_id=k, count=k % 7)])


def test_many_lookups_at_once_match_single_lookups(tmp_path):
    files = []
    for k in range(1203):    # more than two query chunks
        path = tmp_path / "lib" / f"sub{k % 3}" / f"f{k}.obj"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"v {k} 0 0\n")
        files.append(path)
    (tmp_path / "link.obj").symlink_to(files[6])
    files.append(tmp_path / "link.obj")
    files.append(tmp_path / "missing.obj")
    stamps = file_stamps(files)
    assert stamps[-2] == stamps[6] and stamps[-1] is None
    assert stamps[7] == FileStamp(str(files[7].resolve()), files[7].stat().st_size, files[7].stat().st_mtime_ns)
    with _open(tmp_path / "cache.db") as cache:
        for k in range(0, 1203, 2):
            cache.store(stamps[k], _result_of_length(files[k], k))
        files[4].write_text("changed\n")
        now = file_stamps(files)
        many = cache.lookup_many(now)
        assert many == [None if s is None else cache.lookup(s) for s in now]
        assert [k for k, r in enumerate(many) if r is not None] == [k for k in range(0, 1203, 2) if k != 4] + [1203]
        assert FileResult.unpack(str(files[8]), many[8]) == _result_of_length(files[8], 8)
    with _open(tmp_path / "cache.db") as reopened:
        assert reopened.lookup_many(now) == many


def test_stamps_name_the_resolved_file_however_it_is_spelled(tmp_path, monkeypatch):
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    target = real / "sub" / "a.obj"
    target.write_text("v 0 0 0\n")
    (tmp_path / "via").symlink_to(real)               # a linked folder on the way
    monkeypatch.chdir(real / "sub")
    spellings = ["a.obj", "./a.obj", "../sub/a.obj", str(target), str(tmp_path / "via" / "sub" / "a.obj"),
                 str(tmp_path / "via" / "sub" / ".." / "sub" / "a.obj"), f"{real}//sub/a.obj"]
    expected = FileStamp(os.path.realpath(target), target.stat().st_size, target.stat().st_mtime_ns)
    assert file_stamps(spellings) == [expected] * len(spellings)


def test_new_cache_has_large_pages(tmp_path):
    from brennolex.check.cache import PAGE_SIZE

    with _open(tmp_path / "cache.db"):
        pass
    with sqlite3.connect(tmp_path / "cache.db") as conn:
        assert conn.execute("PRAGMA page_size").fetchone()[0] == PAGE_SIZE


def test_report_parts_are_spliced_only_in_the_layout_they_were_written_in(tmp_path, scene_file, monkeypatch):
    import zlib

    from brennolex.check import CheckConfig, report

    db = tmp_path / "cache.db"
    stamp = FileStamp.of(scene_file)
    fresh = _result(scene_file)
    with _open(db) as cache:
        assert cache.store(stamp, fresh)
        assert FileResult.unpack(str(scene_file), cache.lookup(stamp)).rendered == fresh.rendered
    with sqlite3.connect(db) as conn:   # parts that differ from what this layout writes, with a CRC that holds
        [data] = conn.execute("SELECT findings FROM results").fetchone()
        crc = zlib.crc32(data.encode() + b'"old json"' + b"old lines" + b"[]")   # no depends; no measures
        conn.execute("UPDATE results SET report_json = ?, report_lines = ?, crc = ?",
                     ('"old json"', "old lines", crc))
    expected = _result(scene_file)
    expected.cached, expected.rendered = True, None
    config = CheckConfig()
    with _open(db) as cache:
        [packed] = cache.lookup_many([stamp])
    stored = FileResult.unpack(str(scene_file), packed, cached=True)
    assert '"old json"' in report.render("json", [stored], config)        # the same layout: spliced as stored
    monkeypatch.setattr(report.pieces, "LAYOUT", report.pieces.LAYOUT + 1)  # a report of a later layout
    for fmt in ("text", "json", "junit"):
        assert report.render(fmt, [stored], config) == report.render(fmt, [expected], config)
    assert stored.findings == expected.findings                             # the data holds either way
