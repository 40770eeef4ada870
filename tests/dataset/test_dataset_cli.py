"""`brennolex dataset` on the command line: exit codes, messages, workers that
die or hang, and a Dask cluster giving the same shards."""

from __future__ import annotations

import subprocess
import sys

import pytest
from helpers.check_cli import cli_env

from brennolex._sample import sample_library_path
from brennolex.scenewriter import write_obj

pytest.importorskip("pyarrow")
TRI = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]


def run_dataset(*args, env=None, timeout=300) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "brennolex", "dataset", *map(str, args)], capture_output=True,
                          text=True, env=env or cli_env(), timeout=timeout)


def test_sample_library_exports_every_file(tmp_path):
    proc = run_dataset(sample_library_path(), "--out", tmp_path / "ds", "--points", "256", "--views", "2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert proc.stderr.startswith("7 assets ok, 0 failed (7 made, 0 reused), 1 shards written")
    assert sorted(p.name for p in (tmp_path / "ds").iterdir()) == ["metadata.parquet", "shards", "store"]
    again = run_dataset(sample_library_path(), "--out", tmp_path / "ds", "--points", "256", "--views", "2")
    assert again.returncode == 0 and again.stderr.startswith("7 assets ok, 0 failed (0 made, 7 reused), 0 shards")


@pytest.mark.parametrize("sources, args, message", [
    (["{src}"], ["--points", "0"], "--points: must be at least 1"),
    (["{src}"], ["--size", "8", "--views", "1"], "--size: must lie between 16 and 8192 pixels"),
    (["{src}"], ["--jobs", "0"], "--jobs: must be > 0"),
    (["{src}", "{missing}"], [], "no such file or folder"),
    (["{src}", "{src}"], ["--out", "{src}"], "not a folder"),
], ids=["points", "size", "jobs", "missing-source", "out-is-file"])
def test_usage_errors_exit_2_with_one_line(tmp_path, sources, args, message):
    src = write_obj(tmp_path / "t.obj", TRI, [[0, 1, 2]])
    fill = {"src": src, "missing": tmp_path / "nope"}
    args = [a.format(**fill) for a in args]
    out = [] if "--out" in args else ["--out", tmp_path / "out"]
    proc = run_dataset(*(s.format(**fill) for s in sources), *out, *args)
    assert proc.returncode == 2
    last = proc.stderr.splitlines()[-1]     # after argparse's usage, if any: one line
    assert last.startswith("brennolex dataset: error: ") and message in last, proc.stderr
    assert "Traceback" not in proc.stderr


def test_missing_out_is_a_usage_error(tmp_path):
    proc = run_dataset(tmp_path)
    assert proc.returncode == 2 and "--out" in proc.stderr


def test_dead_and_hanging_workers_cost_only_their_file(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    for name in ("good.obj", "bad.crash.obj", "slow.hang.obj"):
        write_obj(lib / name, TRI, [[0, 1, 2]])
    (lib / "broken.fbx").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 40)
    proc = run_dataset(lib, "--out", tmp_path / "out", "--points", "16", "--jobs", "2", "--timeout", "20",
                       env=cli_env(BRENNOLEX_CHECK_TEST_FAULTS="1"))
    assert proc.returncode == 1, proc.stderr
    lines = proc.stderr.splitlines()
    failed = sorted(line.split(": ")[:2][0] + " " + line.split(": ")[1] for line in lines[:-1])
    assert failed == ["bad.crash.obj crash", "broken.fbx load-error", "slow.hang.obj timeout"], proc.stderr
    assert lines[-1].startswith("1 assets ok, 3 failed")
    import pyarrow.parquet as pq
    rows = {r["path"]: r for r in pq.read_table(tmp_path / "out" / "metadata.parquet").to_pylist()}
    assert rows["bad.crash.obj"]["reason"].startswith("worker process was killed by SIGSEGV")
    assert rows["slow.hang.obj"]["reason"] == "no result within the timeout of 20 s"
    # The crash and the timeout are not kept (the load error is): a re-run tries those two again, and only those.
    again = run_dataset(lib, "--out", tmp_path / "out", "--points", "16", "--jobs", "2", "--timeout", "20")
    assert "3 assets ok, 1 failed (2 made, 2 reused)" in again.stderr, again.stderr


def test_dask_cluster_gives_the_same_shards(tmp_path):
    distributed = pytest.importorskip("distributed")
    lib = tmp_path / "lib"
    (lib / "sub").mkdir(parents=True)
    write_obj(lib / "a.obj", TRI, [[0, 1, 2]])
    write_obj(lib / "sub" / "b.obj", [(0, 0, 0), (2, 0, 0), (0, 3, 1)], [[0, 1, 2]])
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        remote = run_dataset(lib, "--out", tmp_path / "remote", "--points", "64", "--views", "1", "--size", "32",
                             "--dask", cluster.scheduler_address)
    local = run_dataset(lib, "--out", tmp_path / "local", "--points", "64", "--views", "1", "--size", "32",
                        "--jobs", "1")
    assert remote.returncode == local.returncode == 0, remote.stderr + local.stderr
    assert ((tmp_path / "remote" / "shards" / "00000.tar").read_bytes()
            == (tmp_path / "local" / "shards" / "00000.tar").read_bytes())
