"""Checks on a Dask cluster: a real LocalCluster of two worker processes."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys

import dask
import distributed
import pytest

from brennolex.check import CheckConfig, check_paths
from brennolex.batch.cluster import ClusterExecutor
from helpers.check_library import grid_obj, json_report, run_check, without_run_details, write_library

# The scheduler gives up on a task after its second worker death, so a file
# that kills workers is found in seconds. Each worker still holds up to two
# tasks at once (Dask's default worker saturation): the file queued behind a
# killer dies with it.
CLUSTER_CONFIG = {"distributed.scheduler.allowed-failures": 1}

# How long a test waits for the workers of a new cluster: a fresh worker
# process imports Dask and numpy, which on a loaded machine (or under the
# sanitizers) takes a good while.
WORKER_START_TIMEOUT = 600


def _new_cluster() -> distributed.LocalCluster:
    with dask.config.set(CLUSTER_CONFIG):
        return distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
            # the workers (and the ones that replace them) obey the test fault names
            env={"BRENNOLEX_CHECK_TEST_FAULTS": "1"})


def _full_strength(client) -> None:
    client.wait_for_workers(2, timeout=WORKER_START_TIMEOUT)
    assert len(client.scheduler_info()["workers"]) == 2


@pytest.fixture(scope="module")
def cluster():
    """A cluster shared by the tests that leave its workers alone."""
    cluster = _new_cluster()
    try:
        yield cluster
    finally:
        cluster.close()


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster, set_as_default=False) as client:
        _full_strength(client)   # no test before this one took a worker away
        yield client


@pytest.fixture
def own_cluster():
    """A cluster of its own for a test that kills workers: a nanny whose
    worker was killed may close for good, and a shared cluster would go on
    with fewer workers into the next test."""
    cluster = _new_cluster()
    try:
        yield cluster
    finally:
        cluster.close()


@pytest.fixture
def own_client(own_cluster):
    with distributed.Client(own_cluster, set_as_default=False) as client:
        _full_strength(client)
        yield client


def test_cluster_report_equals_local_report(cluster, tmp_path):
    lib = tmp_path / "lib"
    write_library(lib)
    local, proc = json_report(str(lib), "--jobs", "2")
    remote, proc2 = json_report(str(lib), "--dask", cluster.scheduler_address)
    assert proc2.returncode == proc.returncode == 1
    assert proc2.stderr == ""
    assert without_run_details(remote) == without_run_details(local)


def test_cached_files_never_reach_the_cluster(client, tmp_path):
    lib = tmp_path / "lib"
    write_library(lib)
    db = tmp_path / "cache.db"
    check_paths([lib], CheckConfig(jobs=1), cache=db)
    (lib / "mesh_005.obj").write_text(grid_obj(4))
    seen: list[bool] = []
    with distributed.get_task_stream(client) as stream:
        run = check_paths([lib], CheckConfig(), cache=db, executor=client.get_executor(),
                          progress=lambda done, total, r: seen.append(r.cached))
    assert [os.path.basename(r.path) for r in run.files if not r.cached] == ["mesh_005.obj"]
    assert len([t for t in stream.data if t["key"].startswith("guarded_call")]) == 1
    assert len(seen) == len(run.files) and seen.count(False) == 1


@pytest.mark.parametrize("executor", ["dask's own", "ClusterExecutor"])
def test_worker_killed_mid_run_loses_nothing(own_client, tmp_path, executor):
    client = own_client
    lib = tmp_path / "lib"
    lib.mkdir()
    for k in range(16):
        (lib / f"grid_{k:02d}.obj").write_text(grid_obj(14 + k % 4))
    pids = sorted(client.run(os.getpid).values())
    assert len(pids) == 2
    killed: list[int] = []

    def kill_one_worker(done, total, result):
        if not killed:
            os.kill(pids[0], signal.SIGKILL)
            killed.append(pids[0])

    # The executors of the Python API, passed as they are.
    ex = client.get_executor() if executor == "dask's own" else ClusterExecutor(client)
    run = check_paths([lib], CheckConfig(), executor=ex, progress=kill_one_worker)
    assert killed
    assert pids[0] not in client.run(os.getpid).values()
    local = check_paths([lib], CheckConfig(jobs=2))
    assert [r.status for r in run.files] == ["ok"] * 16
    assert without_run_details(run.to_json()) == without_run_details(local.to_json())


def test_file_that_kills_every_worker_ends_as_a_crash(own_cluster, tmp_path):
    cluster = own_cluster
    lib = tmp_path / "lib"
    lib.mkdir()
    names = ["a.obj", "b.crash.obj", "c.obj", "d.obj", "e.obj", "f.obj"]
    for name in names:
        (lib / name).write_text(grid_obj(3))
    proc = run_check(str(lib), "--dask", cluster.scheduler_address, "--format", "json", timeout=120)
    assert proc.returncode == 1, proc.stderr
    files = {os.path.basename(f["path"]): f for f in json.loads(proc.stdout)["files"]}
    assert {n: files[n]["status"] for n in names} == {n: "crash" if "crash" in n else "ok" for n in names}
    [finding] = files["b.crash.obj"]["findings"]
    assert finding["rule"] == "crash" and finding["severity"] == "error"
    assert finding["message"] == ("worker processes died on this file again and again "
                                  "(the Dask scheduler gave up on it)")


def test_timeout_stops_hung_tasks_and_spares_the_queued_ones(own_cluster, own_client, tmp_path):
    cluster, client = own_cluster, own_client
    # Two files hang, with files queued behind them: the hung tasks end as
    # timeouts and their worker processes are replaced, while the clock of a
    # queued file starts only when a worker starts on it.
    lib = tmp_path / "lib"
    lib.mkdir()
    names = ["a.hang.obj", "b.hang.obj"] + [f"c{k}.obj" for k in range(8)]
    for name in names:
        (lib / name).write_text(grid_obj(3))
    pids = set(client.run(os.getpid).values())
    proc = run_check(str(lib), "--dask", cluster.scheduler_address, "--timeout", "2", "--format", "json",
                     timeout=180)
    assert proc.returncode == 1, proc.stderr
    files = {os.path.basename(f["path"]): f for f in json.loads(proc.stdout)["files"]}
    assert {n: files[n]["status"] for n in names} == {n: "timeout" if "hang" in n else "ok" for n in names}
    for name in ("a.hang.obj", "b.hang.obj"):
        [finding] = files[name]["findings"]
        assert (finding["rule"], finding["message"]) == ("crash", "no result within the timeout of 2 s")
        assert 2.0 <= files[name]["seconds"] < 60.0
    client.wait_for_workers(2, timeout=WORKER_START_TIMEOUT)
    assert len(pids - set(client.run(os.getpid).values())) >= 1   # started again by its nanny
    assert not any(client.processing().values())


def test_cluster_executor_futures(client):
    import concurrent.futures as cf
    import time
    import uuid

    executor = ClusterExecutor(client)
    release = distributed.Event(f"release-{uuid.uuid4().hex}", client=client)
    try:
        assert executor.submit(pow, 2, 10).result(timeout=60) == 1024
        with pytest.raises(ZeroDivisionError):
            executor.submit(divmod, 1, 0).result(timeout=60)
        # One task per worker, each running until the test releases it.
        busy = [executor.submit(release.wait, WORKER_START_TIMEOUT) for _ in range(2)]
        deadline = time.monotonic() + WORKER_START_TIMEOUT
        while not all(f.running() for f in busy):                    # turned running by the tasks themselves
            assert time.monotonic() < deadline and not any(f.done() for f in busy)
            time.sleep(0.05)
        queued = executor.submit(pow, 3, 3)
        assert not queued.running() and queued.cancel() and queued.cancelled()
        done, _ = cf.wait([queued], timeout=30)
        assert done == {queued}
        release.set()
        assert [f.result(timeout=WORKER_START_TIMEOUT) for f in busy] == [True, True]
        last = executor.submit(time.sleep, 1)
    finally:
        release.set()
        executor.shutdown()                  # waits for what is still running
    assert last.done() and last.result() is None
    with pytest.raises(RuntimeError, match="after shutdown"):
        executor.submit(pow, 2, 2)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_address_without_scheduler_is_a_usage_error(tmp_path):
    address = f"tcp://127.0.0.1:{_free_port()}"
    proc = run_check(str(tmp_path), "--dask", address, "--dask-timeout", "1", timeout=60)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith(f"brennolex check: error: no Dask scheduler answered at {address} within 1 s")
    assert len(proc.stderr.splitlines()) == 1


@pytest.mark.parametrize("address, message", [
    ("nonsense://somewhere", "nonsense://somewhere: not a Dask scheduler address"),
])
def test_bad_address_is_a_usage_error(tmp_path, address, message):
    proc = run_check(str(tmp_path), "--dask", address, "--dask-timeout", "1", timeout=60)
    assert proc.returncode == 2 and proc.stderr.startswith(f"brennolex check: error: {message}")
    assert len(proc.stderr.splitlines()) == 1


def test_missing_distributed_says_what_to_install(tmp_path):
    # This interpreter, with `distributed` made unimportable.
    code = ("import sys; sys.modules['distributed'] = None; from brennolex.cli import main; "
            f"sys.exit(main(['check', {str(tmp_path)!r}, '--dask', 'tcp://127.0.0.1:1']))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == ("brennolex check: error: --dask needs the distributed package: "
                           "install it with pip install 'brennolex[dask]'\n")


def test_scheduler_without_workers_is_a_usage_error(tmp_path):
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=None) as empty:
        # Time enough for the scheduler to answer, on any machine, and then for no worker to come.
        proc = run_check(str(tmp_path), "--dask", empty.scheduler_address, "--dask-timeout", "8", timeout=120)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == (f"brennolex check: error: the Dask scheduler at {empty.scheduler_address} has no "
                           "workers (none joined within 8 s)\n")
