"""Running checks over many files: worker processes, timeouts, crashes, executors, plain-data results."""

from __future__ import annotations

import concurrent.futures as cf
import json
import multiprocessing
import os
import shutil

import pytest

from brennolex.check import CheckConfig, FileResult, check_file, check_paths, discover_files
from brennolex.check.cache import file_stamps
from brennolex.check.runner import discover_stamped_files
from brennolex.check.pool import WorkerPool
from brennolex.check.runner import FAULTS_ENV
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
    assert discover_files([library / "notes.txt"]) == [str(library / "notes.txt")]  # named files always count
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
    paths = [tmp_path, tmp_path / "via-name.txt"]
    paths[1].write_text("")
    files, stamps = discover_stamped_files(paths)
    assert files == discover_files(paths) and stamps == file_stamps(files)
    assert stamps[files.index(str(tmp_path / "alias.obj"))].path == str((tmp_path / "a.obj").resolve())
    assert stamps[files.index(str(tmp_path / "gone.obj"))] is None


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
    proc = run_check(library, "--format", "json", "--jobs", jobs, "--timeout", "1.5",
                     env=cli_env(**{FAULTS_ENV: "1"}))
    assert proc.returncode == 1, proc.stderr
    doc = json.loads(proc.stdout)
    by_name = {os.path.basename(f["path"]): f for f in doc["files"]}
    hang, crash, exit_ = by_name["a.hang.obj"], by_name["b.crash.obj"], by_name["c.exit.obj"]
    assert hang["status"] == "timeout" and hang["seconds"] >= 1.5
    assert [(f["rule"], f["severity"], f["message"]) for f in hang["findings"]] == [
        ("crash", "error", "no result within the timeout of 1.5 s")]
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
    assert seen == [(i, 5) for i in range(1, 6)]


def test_a_dead_worker_of_a_generic_executor_is_a_crash(tmp_path, monkeypatch):
    monkeypatch.setenv(FAULTS_ENV, "1")
    write_sample_library(tmp_path)
    shutil.copy(tmp_path / "rock.obj", tmp_path / "x.crash.obj")
    with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as ex:
        run = check_paths([tmp_path / "x.crash.obj"], CheckConfig(), executor=ex)
    r, = run.files
    assert r.status == "crash" and r.findings[0].rule == "crash" and run.exit_code == 1


def _pid(_item):
    return os.getpid()


def test_pool_retires_workers_and_keeps_every_result():
    got = {}
    with WorkerPool(_pid, 2, max_tasks=2) as pool:
        pool.run(list(range(9)), on_result=got.__setitem__, on_failure=lambda *a: pytest.fail(str(a)))
    assert sorted(got) == list(range(9))
    assert len(set(got.values())) >= 5  # no worker did more than two items


@pytest.mark.skipif(not SCENE_FILES, reason="shared fixtures not present")
def test_real_fixtures_check_without_crashing():
    run = check_paths([SCENES_DIR / p.name for p in SMALL_FIXTURES], CheckConfig(), jobs=2)
    assert [r.status for r in run.files] == ["ok"] * len(SMALL_FIXTURES)
    nonmanifold = [r for r in run.files if r.path.endswith("nonmanifold_subsurf_7400_binary.fbx")]
    assert [(f.rule, f.elements) for f in nonmanifold[0].findings if f.rule == "non-manifold-edge"] == [
        ("non-manifold-edge", {"edges": [[4, 5]]})]


@pytest.mark.skipif(not FUZZ_FILES, reason="shared fixtures not present")
def test_corrupted_files_load_error_or_check_cleanly():
    statuses = {}
    for path in FUZZ_FILES:
        r = check_file(path, CheckConfig())
        statuses[path.name] = r.status
        assert r.status in ("ok", "load-error"), (path.name, r.findings)
        if r.status == "load-error":
            assert [f.rule for f in r.findings] == ["load-error"]
    assert "ok" in statuses.values() and "load-error" in statuses.values()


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
