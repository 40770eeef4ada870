"""Running checks over many files: worker processes, timeouts, crashes, executors, plain-data results."""

from __future__ import annotations

import concurrent.futures as cf
import json
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest

from brennolex.check import CheckConfig, FileResult, check_file, check_file_packed, check_paths, discover_files
from brennolex.check.cache import file_stamps
from brennolex.check.runner import CheckRun, NoSceneFilesError, discover_stamped_files
from brennolex.batch.pool import WorkerPool
from brennolex.batch.faults import FAULTS_ENV
from brennolex._sample import write_sample_library
from conftest import FUZZ_FILES, SCENES_DIR, SCENE_FILES
from helpers.check_cli import cli_env, run_check

SMALL_FIXTURES = [p for p in SCENE_FILES if p.stat().st_size < 30_000]


@pytest.fixture
def library(tmp_path):
    """The sample library, a few small real fixtures and a broken file, in nested folders."""
    lib = tmp_path / "lib"
    write_sample_library(lib / "sample")
    (lib / "real").mkdir()
    for p in SMALL_FIXTURES[:8]:
        shutil.copy(p, lib / "real" / p.name)
    (lib / "broken.FBX").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 64)
    (lib / "notes.txt").write_text("not a scene")
    return lib


def _without_seconds(doc):
    for f in doc["files"]:
        f.pop("seconds")
    return doc


def test_discovery_recurses_any_case_and_skips_other_files(library, tmp_path):
    files = discover_files([library])
    assert files == sorted(files)
    assert str(library / "broken.FBX") in files and str(library / "notes.txt") not in files
    assert str(library / "sample" / "rock.obj") in files
    with pytest.raises(NoSceneFilesError, match="notes.txt: not a scene file"):  # a named file must be one
        discover_files([library / "notes.txt"])
    with pytest.raises(FileNotFoundError, match="nope"):
        discover_files([library, tmp_path / "nope"])


def test_discovery_names_and_links(tmp_path):
    for rel in ["a.obj", "B.FBX", ".fbx", "..obj", "x..obj", "no.objx", "sub/c.Obj", "sub/deep/d.fbx",
                "dir.fbx/e.obj"]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("")
    (tmp_path / "linked.fbx").symlink_to(tmp_path / "sub")       # a linked folder is not followed
    (tmp_path / "alias.obj").symlink_to(tmp_path / "a.obj")      # a linked file counts
    (tmp_path / "gone.obj").symlink_to(tmp_path / "nowhere.obj")   # a dangling link: found, no stamp
    found = [os.path.relpath(f, tmp_path) for f in discover_files([tmp_path])]
    assert found == ["B.FBX", "a.obj", "alias.obj", "dir.fbx/e.obj", "gone.obj", "sub/c.Obj", "sub/deep/d.fbx",
                     "x..obj"]
    # the stamps taken on the walk are those of file_stamps
    paths = [tmp_path, tmp_path / "via-name.OBJ"]
    paths[1].write_text("")
    files, stamps = discover_stamped_files(paths)
    assert files == discover_files(paths) and stamps == file_stamps(files)
    assert stamps[files.index(str(tmp_path / "alias.obj"))].path == str((tmp_path / "a.obj").resolve())
    assert stamps[files.index(str(tmp_path / "gone.obj"))] is None


def test_walk_names_and_stamps_odd_files(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "plain.obj").write_text("")
    os.mkfifo(lib / "pipe.fbx")                                   # no regular file, still a name that counts
    undecodable = os.fsdecode(b"caf\xe9.obj")                     # a name that is no UTF-8
    (lib / undecodable).write_text("")
    timed = {"late.obj": 10**19 + 123,                           # past the year 2262: beyond 64-bit nanoseconds
             "early.obj": -1_500_000_000_123}                    # before 1970
    for name, ns in timed.items():
        (lib / name).write_text("")
        os.utime(lib / name, ns=(ns, ns))
    (tmp_path / "via").symlink_to(lib)                           # the folder named through a link, with a slash
    files, stamps = discover_stamped_files([str(tmp_path / "via") + "/"])
    names = [undecodable, "early.obj", "late.obj", "pipe.fbx", "plain.obj"]
    assert files == [f"{tmp_path}/via/{n}" for n in sorted(names)]
    assert stamps == file_stamps(files)
    assert [s.path for s in stamps] == [str(lib.resolve() / os.path.basename(f)) for f in files]
    assert {os.path.basename(f): s.mtime_ns for f, s in zip(files, stamps) if os.path.basename(f) in timed} == timed


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_walk_passes_over_a_folder_it_cannot_read(tmp_path):
    (tmp_path / "open").mkdir()
    (tmp_path / "open" / "a.obj").write_text("")
    (tmp_path / "shut").mkdir()
    (tmp_path / "shut" / "b.obj").write_text("")
    (tmp_path / "shut").chmod(0)
    try:
        assert discover_files([tmp_path]) == [str(tmp_path / "open" / "a.obj")]
    finally:
        (tmp_path / "shut").chmod(0o755)


def test_report_is_the_same_for_any_jobs(library):
    one = run_check(library, "--format", "json", "--jobs", "1")
    two = run_check(library, "--format", "json", "--jobs", "2")
    assert one.returncode == two.returncode == 1
    a, b = json.loads(one.stdout), json.loads(two.stdout)
    assert _without_seconds(a) == _without_seconds(b)
    statuses = {os.path.basename(f["path"]): f["status"] for f in a["files"]}
    assert statuses.pop("broken.FBX") == "load-error" and set(statuses.values()) == {"ok"}


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_hung_and_crashing_files_cost_only_their_own_result(library, jobs):
    for name in ("a.hang.obj", "b.crash.obj", "c.exit.obj"):
        shutil.copy(library / "sample" / "rock.obj", library / name)
    # The timeout is hundreds of times what a file takes, however busy the machine.
    proc = run_check(library, "--format", "json", "--jobs", jobs, "--timeout", "6",
                     env=cli_env(**{FAULTS_ENV: "1"}))
    assert proc.returncode == 1, proc.stderr
    doc = json.loads(proc.stdout)
    by_name = {os.path.basename(f["path"]): f for f in doc["files"]}
    hang, crash, exit_ = by_name["a.hang.obj"], by_name["b.crash.obj"], by_name["c.exit.obj"]
    assert hang["status"] == "timeout" and hang["seconds"] >= 6
    assert [(f["rule"], f["severity"], f["message"]) for f in hang["findings"]] == [
        ("crash", "error", "no result within the timeout of 6 s")]
    assert crash["status"] == "crash" and crash["findings"][0]["message"] == "worker process was killed by SIGSEGV"
    assert exit_["status"] == "crash" and exit_["findings"][0]["message"] == "worker process exited with status 3"
    # every other file was checked, exactly as without the bad ones
    clean = json.loads(run_check(library / "sample", "--format", "json").stdout)
    assert [f["findings"] for f in doc["files"] if "/sample/" in f["path"]] == [f["findings"] for f in clean["files"]]
    assert doc["summary"]["files"] == len(discover_files([library]))


def test_results_round_trip_through_json(library):
    run = check_paths([library], CheckConfig(), jobs=2)
    for r in run.files:
        again = FileResult.from_json(json.loads(json.dumps(r.to_json())))
        assert again == r and again.to_json() == r.to_json()
    assert run.to_json()["files"] == [r.to_json() for r in run.files]


def test_any_executor_gives_the_same_results(library):
    config = CheckConfig(max_elements=5)
    ours = check_paths([library], config, jobs=2)
    with cf.ThreadPoolExecutor(2) as ex:
        theirs = check_paths([library], config, executor=ex)
    strip = lambda run: [{**r.to_json(), "seconds": 0} for r in run.files]  # noqa: E731
    assert strip(ours) == strip(theirs)
    seen = []
    check_paths([library / "sample"], config, jobs=1, progress=lambda done, total, r: seen.append((done, total)))
    assert seen == [(i, 7) for i in range(1, 8)]


def test_a_dead_worker_of_a_generic_executor_is_a_crash(tmp_path, monkeypatch):
    monkeypatch.setenv(FAULTS_ENV, "1")
    write_sample_library(tmp_path)
    shutil.copy(tmp_path / "rock.obj", tmp_path / "x.crash.obj")
    with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as ex:
        run = check_paths([tmp_path / "x.crash.obj"], CheckConfig(), executor=ex)
    r, = run.files
    assert r.status == "crash" and r.findings[0].rule == "crash" and run.exit_code == 1


_held = threading.Event()
_canned: dict[str, tuple] = {}


def _held_task(task, path):
    """A task of the generic executor: the file named ``.slow.`` is held until
    the test lets it go; every other returns its result at once."""
    if ".slow." in path:
        _held.wait()
    return _canned[path]


def test_timeout_of_a_generic_executor_counts_from_the_start_of_the_task(tmp_path):
    # One thread: the held file times out, and only then is it let go; the
    # files queued behind it have waited longer than the timeout by then,
    # and take no time once they start. Counted from when they were queued,
    # they would all time out.
    write_sample_library(tmp_path)
    names = ["a.slow.obj"] + [f"b{k}.obj" for k in range(6)]
    for name in names:
        shutil.copy(tmp_path / "rock.obj", tmp_path / name)
    _canned.clear()
    _canned.update({os.path.abspath(tmp_path / n): check_file_packed(str(tmp_path / n), CheckConfig())
                    for n in names})
    _held.clear()

    def progress(done, total, result):
        if result.status == "timeout":
            _held.set()

    with cf.ThreadPoolExecutor(1) as ex:
        submit = ex.submit
        ex.submit = lambda fn, task, item: submit(_held_task, task, item)
        try:
            run = check_paths([tmp_path / n for n in names], CheckConfig(), executor=ex, timeout=2.0,
                              progress=progress)
        finally:
            _held.set()
    statuses = {os.path.basename(r.path): r.status for r in run.files}
    assert statuses == {n: "timeout" if "slow" in n else "ok" for n in names}
    [late] = [r for r in run.files if r.status == "timeout"]
    assert late.seconds >= 2.0 and late.findings[0].message == "no result within the timeout of 2 s"


def _pid(_item):
    return os.getpid()


def test_pool_retires_workers_and_keeps_every_result():
    got = {}
    with WorkerPool(_pid, 2, max_tasks=2) as pool:
        pool.run(list(range(9)), on_result=got.__setitem__, on_failure=lambda *a: pytest.fail(str(a)))
        assert sorted(got) == list(range(9))
        assert max(Counter(got.values()).values()) <= 2  # no worker did more than two items
        got.clear()
        pool.run(list(range(5)), on_result=got.__setitem__, on_failure=lambda *a: pytest.fail(str(a)))
    assert sorted(got) == list(range(5))


def _fragile(item):
    """A pool task: ``(what, n)`` returns ``n``, after ``what`` happened."""
    what, n = item
    if what == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif what == "exit":
        os._exit(3)
    elif what == "hang":
        time.sleep(3600)
    elif what == "slow":
        time.sleep(n)
    elif what == "big":
        return "r" * n
    return n


def _run_pool(items, jobs, **kw):
    """Every call of the pool's callbacks, in order: ("result", i, value) or ("failure", i, kind, message)."""
    calls, seconds = [], {}

    def failed(i, kind, message, secs):
        calls.append(("failure", i, kind, message))
        seconds[i] = secs

    with WorkerPool(_fragile, jobs, **kw) as pool:
        pool.run(items, on_result=lambda i, v: calls.append(("result", i, v)), on_failure=failed)
    return calls, seconds


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_dying_worker_costs_only_its_item_even_in_the_middle_of_a_batch(jobs):
    # Quick items make deep batches: the deaths come with items queued behind them.
    items = [("ok", i) for i in range(120)]
    items[30], items[31], items[90] = ("kill", 0), ("exit", 0), ("exit", 0)
    calls, _ = _run_pool(items, jobs)
    assert Counter(c[1] for c in calls) == Counter(range(120))  # each item exactly once
    assert sorted(c for c in calls if c[0] == "failure") == [
        ("failure", 30, "crash", "worker process was killed by SIGKILL (out of memory?)"),
        ("failure", 31, "crash", "worker process exited with status 3"),
        ("failure", 90, "crash", "worker process exited with status 3")]
    assert all(c[2] == c[1] for c in calls if c[0] == "result")


@pytest.mark.parametrize("jobs, earliest", [(1, 5.5), (2, 5.0)])
def test_a_hanging_item_times_out_alone_and_the_clock_starts_when_its_worker_does(jobs, earliest):
    # With one worker the hanging item waits 0.5 s behind a slow one: its
    # timeout of 5 s counts from when it starts, so it cannot come before
    # 5.5 s (a clock started when it was queued would end it at 5 s). Every
    # bound here is a least time: a busy machine only makes it later, and the
    # slow item has 4.5 s of room before its own timeout.
    items = [("slow", 0.5), ("hang", 0)] + [("ok", i) for i in range(2, 40)]
    calls, seconds, when = [], {}, {}
    t0 = time.monotonic()

    def failed(i, kind, message, secs):
        calls.append(("failure", i, kind, message))
        seconds[i], when[i] = secs, time.monotonic() - t0

    with WorkerPool(_fragile, jobs, timeout=5.0) as pool:
        pool.run(items, on_result=lambda i, v: calls.append(("result", i, v)), on_failure=failed)
    assert [c for c in calls if c[0] == "failure"] == [("failure", 1, "timeout", "no result within the timeout of 5 s")]
    assert seconds[1] >= 5.0 and when[1] >= earliest
    assert sorted(c[1] for c in calls if c[0] == "result") == [0] + list(range(2, 40))


@pytest.mark.parametrize("item_size, result_size", [(1 << 20, 10), (10, 3 << 20)])
def test_items_and_results_larger_than_a_pipe_get_through(item_size, result_size):
    items = [("big", result_size) if k % 2 else ("ok", "i" * item_size) for k in range(12)]
    calls, _ = _run_pool(items, 2)
    assert sorted((c[1], len(c[2])) for c in calls) == [
        (k, result_size if k % 2 else item_size) for k in range(12)]


_ORPHANING = """
import os, signal, sys, time
from brennolex.batch.pool import WorkerPool

def work(item):
    time.sleep(0.05)
    return item

def got(index, value):
    if index == 4:  # the parent dies with the workers in the middle of their batches
        print(*(w.proc.pid for w in pool._workers), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

pool = WorkerPool(work, 2)
pool.run(list(range(1000)), on_result=got, on_failure=print)
"""


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")
def test_workers_end_when_their_parent_is_killed(tmp_path):
    out = tmp_path / "pids"
    with open(out, "w") as f:  # not a pipe: a worker left behind would hold it open
        proc = subprocess.run([sys.executable, "-c", _ORPHANING], stdout=f, stderr=subprocess.DEVNULL,
                              timeout=20, env=cli_env())
    pids = [int(p) for p in out.read_text().split()]
    try:
        assert proc.returncode == -signal.SIGKILL and len(pids) == 2
        deadline = time.monotonic() + 10
        while not all(_gone(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(_gone(p) for p in pids)
    finally:
        for p in pids:
            if not _gone(p):
                os.kill(p, signal.SIGKILL)


def test_pool_works_and_copes_with_deaths_while_this_process_runs_threads():
    # With a second thread, workers are not forked from this process but
    # started afresh: ``len`` and ``os._exit`` are tasks they can import.
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    try:
        got, failed = {}, []
        with WorkerPool(len, 2, max_tasks=3) as pool:
            pool.run(["x" * k for k in range(10)], on_result=got.__setitem__, on_failure=lambda *a: pytest.fail(str(a)))
        with WorkerPool(os._exit, 2) as pool:
            pool.run([3, 4], on_result=lambda *a: pytest.fail(str(a)), on_failure=lambda *a: failed.append(a[:3]))
    finally:
        stop.set()
        thread.join()
    assert got == {k: k for k in range(10)}
    assert sorted(failed) == [(0, "crash", "worker process exited with status 3"),
                              (1, "crash", "worker process exited with status 4")]


def _die_at_once(*_args):
    os._exit(5)


def test_a_worker_that_cannot_start_is_an_error(monkeypatch):
    from brennolex.batch import pool as pool_module

    monkeypatch.setattr(pool_module, "_worker_main", _die_at_once)
    with pytest.raises(RuntimeError, match="could not start: worker process exited with status 5"):
        _run_pool([("ok", 1)] * 4, 2)


@pytest.mark.skipif(not SCENE_FILES, reason="shared fixtures not present")
def test_real_fixtures_check_without_crashing():
    run = check_paths([SCENES_DIR / p.name for p in SMALL_FIXTURES], CheckConfig(), jobs=2)
    assert [r.status for r in run.files] == ["ok"] * len(SMALL_FIXTURES)
    nonmanifold = [r for r in run.files if r.path.endswith("nonmanifold_subsurf_7400_binary.fbx")]
    assert [(f.rule, f.elements) for f in nonmanifold[0].findings if f.rule == "non-manifold-edge"] == [
        ("non-manifold-edge", {"edges": [[4, 5]]})]


# The start of a failed internal check of ufbx's ("ufbxi_refill: !uc->eof"), or
# of the generic words that named none ("Failed to load").
SOURCE_CHECK = re.compile(r"^(ufbx|Failed to load|[A-Z][a-z]+ [a-z]+: ufbxi_)|^[^(]*[!=<>&|]")


@pytest.mark.skipif(not FUZZ_FILES, reason="shared fixtures not present")
def test_corrupted_files_load_error_or_check_cleanly():
    statuses = {}
    for path in FUZZ_FILES:
        r = check_file(path, CheckConfig())
        statuses[path.name] = r.status
        assert r.status in ("ok", "load-error"), (path.name, r.findings)
        if r.status == "load-error":
            assert [f.rule for f in r.findings] == ["load-error"]
    errors = sum(s == "load-error" for s in statuses.values())
    assert "ok" in statuses.values() and errors


@pytest.mark.skipif(not FUZZ_FILES, reason="shared fixtures not present")
@pytest.mark.parametrize("path", FUZZ_FILES, ids=lambda p: p.name)
def test_a_load_error_leads_with_plain_words_and_reads_alike_in_check_and_convert(path):
    from _brennolex_kernels import load_error_reason

    from brennolex.export.reader import SceneReadError, read_export_scene

    reason = load_error_reason(str(path), 512 << 20)
    try:
        read_export_scene(path)
        failure = None
    except SceneReadError as exc:
        failure = str(exc)
    assert failure == reason
    if reason is not None:
        assert SOURCE_CHECK.search(reason) is None, reason
        assert reason[0].islower() and "\n" not in reason, reason


def _fbx_binary(version: int, body: bytes) -> bytes:
    return b"Kaydara FBX Binary  \x00\x1a\x00" + version.to_bytes(4, "little") + body


@pytest.mark.parametrize("content, reason", [
    (b"", "the file is empty"),
    (_fbx_binary(7400, b"\x40\x00\x00\x00\x00"), "the file ends too early (truncated)"),
    (_fbx_binary(8000, b"\xff" * 64), "unsupported FBX version 8000"),
    (b"\x89PNG\r\n\x1a\n" + bytes(64), "not an FBX or OBJ file (expected a 'Name:' token)"),
    (b"FBXHeaderExtension: {\n  @@ \n}\n", "not an FBX or OBJ file (expected a 'Name:' token)"),
])
def test_a_load_error_says_why(tmp_path, content, reason):
    from brennolex.export.reader import SceneReadError, read_export_scene

    path = tmp_path / "broken.fbx"
    path.write_bytes(content)
    r = check_file(path, CheckConfig())
    assert r.status == "load-error" and [f.message for f in r.findings] == [reason]
    with pytest.raises(SceneReadError) as failed:
        read_export_scene(path)
    assert str(failed.value) == reason


def test_a_truncated_copy_of_a_real_file_says_so(tmp_path):
    whole = (SCENES_DIR / "maya_cube_7400_binary.fbx").read_bytes()
    path = tmp_path / "cut.fbx"
    path.write_bytes(whole[: len(whole) // 2])
    r = check_file(path, CheckConfig())
    assert [f.message for f in r.findings] == ["the file ends too early (truncated)"]


@pytest.mark.parametrize("description, frames, info, reason", [
    # ufbx aborts on an index out of range only when told to; its words for one in a face's corners
    ("Bad index", [("ufbxi_fix_index", "UFBX_INDEX_ERROR_HANDLING_ABORT_LOADING"),
                   ("ufbxi_read_mesh", "ufbxi_fix_index(uc, &vertex_indices[ix], vx, mesh->num_vertices)")],
     "912 (max 799)", "a face refers to vertex 912 of 800"),
    ("Bad index", [("ufbxi_fix_index", "UFBX_INDEX_ERROR_HANDLING_ABORT_LOADING")], "7 (max 2)",
     "the file refers to item 7 of 3"),
    ("Unsupported version", [("ufbxi_refill", "!uc->eof")], "0", "the file ends too early (truncated)"),
    ("Failed to load", [("ufbxi_binary_parse_node", "offset <= values_end_offset")], "",
     "the file is damaged: a record's size does not match what it holds "
     "(ufbx ufbxi_binary_parse_node: offset <= values_end_offset)"),
    ("Failed to load", [("ufbxi_read_properties", "Bad value type")], "", "the file is damaged (bad value type)"),
    ("Failed to load", [], "", "the file is damaged or holds data that cannot be read"),
    ("File not found", [], "a\nb.fbx", "the file cannot be opened (a b.fbx)"),
])
def test_load_error_sentences(description, frames, info, reason):
    from _brennolex_kernels import describe_load_error

    assert describe_load_error(description, frames, info) == reason


def test_a_load_error_reason_is_none_for_a_file_that_loads_or_needs_more_memory(tmp_path):
    from _brennolex_kernels import load_error_reason

    path = write_sample_library(tmp_path)[0]
    assert load_error_reason(str(path), 1 << 30) is None
    assert load_error_reason(str(path), 1024) is None  # the limit, not the file, stops this load
    with pytest.raises(ValueError):
        load_error_reason(str(path), 0)


def test_a_file_name_that_is_not_utf8_is_a_load_error(tmp_path):
    src = tmp_path / "lib"
    write_sample_library(src)
    bad = os.fsencode(src) + b"/bad\xff.obj"
    with open(bad, "wb") as out:
        out.write((src / "rock.obj").read_bytes())
    proc = run_check(src, "--format", "json", "--jobs", "1")
    assert "Traceback" not in proc.stderr
    doc = json.loads(proc.stdout)
    (entry,) = [f for f in doc["files"] if f["path"].endswith(os.fsdecode(b"bad\xff.obj"))]
    assert entry["status"] == "load-error"
    assert [(f["rule"], f["message"]) for f in entry["findings"]] == [
        ("load-error", "the file name is not valid UTF-8")]


def test_without_the_supervised_pool_the_executor_pool_gives_the_same_report(library, monkeypatch):
    # The pool of systems without fork or poll, forced here.
    from brennolex.batch import pool as pool_module
    from brennolex.check.report import render

    config = CheckConfig()
    supervised = check_paths([library], config, jobs=2)
    monkeypatch.setattr(pool_module, "supervised_pool_available", lambda: False)
    fallback = check_paths([library], config, jobs=2)
    strip = lambda run: [{**r.to_json(), "seconds": 0} for r in run.files]  # noqa: E731
    assert strip(fallback) == strip(supervised)
    assert render("text", fallback.files, config) == render("text", supervised.files, config)

    # Its limits: a crash says only that the worker died; a hung file is a timeout.
    monkeypatch.setenv(FAULTS_ENV, "1")
    for name in ("a.hang.obj", "b.crash.obj", "c.exit.obj"):
        shutil.copy(library / "sample" / "rock.obj", library / name)
    run = check_paths([library], config, jobs=2, timeout=6)
    by_name = {os.path.basename(r.path): r for r in run.files}
    assert by_name["a.hang.obj"].status == "timeout" and by_name["a.hang.obj"].seconds >= 6
    assert by_name["a.hang.obj"].findings[0].message == "no result within the timeout of 6 s"
    for name in ("b.crash.obj", "c.exit.obj"):
        assert by_name[name].status == "crash"
        assert by_name[name].findings[0].message.startswith("worker process died")
    faulty = {"a.hang.obj", "b.crash.obj", "c.exit.obj"}
    assert strip(CheckRun(config, [r for r in run.files if os.path.basename(r.path) not in faulty])) == \
        strip(supervised)
