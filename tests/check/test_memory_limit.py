"""The memory cap of the check workers: sizes, the default, memory bombs made
from a real fixture (a deflated run of zeros claiming a hundred million
vertices), the worker replaced after one, and the run going on."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from brennolex.check import CheckConfig, ConfigError, check_paths, load_config
from brennolex.batch import pool as pool_module
from brennolex.batch.pool import ExecutorPool, WorkerPool
from brennolex.batch.limits import GIB, default_max_memory, format_size, machine_memory, parse_size
from conftest import SANITIZED, SCENES_DIR
from helpers.check_cli import cli_env, run_check
from helpers.fbx_bomb import deflated_zeros, write_bomb

import zlib

# AddressSanitizer reserves terabytes of shadow memory at start, and that
# counts against any data or address-space limit: these tests need one.
needs_a_cap = pytest.mark.skipif(SANITIZED, reason="a memory cap cannot be set under AddressSanitizer "
                                                   "(its shadow memory counts against the limit)")

SOURCE = SCENES_DIR / "blender_279_default_7400_binary.fbx"   # a cube: 8 vertices, 6 faces
BOMB_VERTICES = 100_000_000   # 2.4 GB of coordinates from a 2.4 MB file


@pytest.mark.parametrize("text,size", [
    ("512M", 512 << 20), ("4G", 4 * GIB), ("4g", 4 * GIB), ("1.5GiB", 3 * GIB // 2), (" 2 GB ", 2 * GIB),
    ("300000000", 300_000_000), ("1T", 1 << 40), (1 << 30, 1 << 30), ("none", None), ("None", None),
])
def test_sizes_as_users_write_them(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("text,reason", [
    ("lots", "expected a size such as 512M or 4G, or none, got 'lots'"), ("4X", "expected a size"),
    ("", "expected a size"), ("-1G", "expected a size"), ("100M", "must be at least 256M, got '100M'"),
    (True, "expected a size"), (2.5, "expected a size"),
])
def test_bad_sizes(text, reason):
    with pytest.raises(ValueError, match=reason):
        parse_size(text)


@pytest.mark.parametrize("total, workers, cap", [
    (16 * GIB, 1, 8 * GIB),          # half the machine, within 8 GiB
    (64 * GIB, 1, 8 * GIB),          # never more than 8 GiB a worker
    (8 * GIB, 1, 4 * GIB),
    (16 * GIB, 4, 2 * GIB),          # the workers share the half: 4 x 2 GiB
    (16 * GIB, 6, 1431655765),       # 8 GiB // 6, to the byte
    (2 * GIB, 16, 256 << 20),        # never less than a worker needs to start
])
def test_default_cap_shares_half_the_machine_among_the_workers(total, workers, cap):
    assert default_max_memory(workers, total=total) == cap


def test_default_cap_of_this_machine_and_of_the_configuration(monkeypatch):
    from brennolex.batch import limits

    total = machine_memory()
    assert total == os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    assert CheckConfig().memory_cap(3) == default_max_memory(3, total=total)
    assert CheckConfig(max_memory="none").memory_cap() is None
    assert CheckConfig(max_memory="2G").memory_cap(8) == 2 * GIB
    assert format_size(4 * GIB) == "4.0 GiB" and format_size(512 << 20) == "512 MiB"
    monkeypatch.setattr(limits, "machine_memory", lambda: None)   # a system that does not tell
    assert default_max_memory(4) == 8 * GIB


def test_max_memory_in_configuration_and_on_the_command_line(tmp_path):
    (tmp_path / "brennolex.toml").write_text('[check]\nmax_memory = "2G"\n')
    config = load_config(tmp_path / "brennolex.toml")
    assert config.memory_cap() == 2 * GIB and config.to_json()["max_memory"] == 2 * GIB
    assert CheckConfig.from_json(config.to_json()).memory_cap() == 2 * GIB
    assert config.replace(max_memory="none").memory_cap() is None
    # The cap never changes a finding: results stored under one cap serve another.
    assert config.fingerprint() == CheckConfig().fingerprint()
    (tmp_path / "brennolex.toml").write_text("[check]\nmax_memory = [1]\n")
    with pytest.raises(ConfigError, match=r"brennolex.toml: max_memory: expected a size"):
        load_config(tmp_path / "brennolex.toml")
    proc = run_check(SOURCE, "--max-memory", "lots")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == ("brennolex check: error: command line: --max-memory: expected a size such as 512M "
                           "or 4G, or none, got 'lots'\n")


def test_bomb_inflates_to_the_zeros_it_claims(tmp_path):
    for n in (0, 5, (1 << 20) - 1, 3 << 20, (7 << 20) + 12345):
        assert zlib.decompress(deflated_zeros(n)) == bytes(n)
    bomb = write_bomb(SOURCE, tmp_path / "bomb.fbx", 1000)
    import _brennolex_native as native

    mesh, = [n.mesh for n in native.load(str(bomb)).root.children if n.mesh is not None]
    assert (mesh.num_vertices, mesh.num_faces) == (1000, 6)
    assert os.path.getsize(write_bomb(SOURCE, tmp_path / "big.fbx", BOMB_VERTICES)) < 3_000_000


@pytest.fixture
def bomb_library(tmp_path):
    """Two clean cubes around a bomb: sorted by path, the bomb is checked second."""
    lib = tmp_path / "lib"
    lib.mkdir()
    shutil.copy(SOURCE, lib / "a_cube.fbx")
    write_bomb(SOURCE, lib / "b_bomb.fbx", BOMB_VERTICES)
    shutil.copy(SOURCE, lib / "c_cube.fbx")
    return lib


@needs_a_cap
@pytest.mark.parametrize("jobs,supervised", [(1, True), (2, True), (2, False)])
def test_a_bomb_gets_memory_limit_and_the_run_goes_on(bomb_library, jobs, supervised, monkeypatch):
    if not supervised:   # the pool of systems without fork or poll, forced
        monkeypatch.setattr(pool_module, "supervised_pool_available", lambda: False)
    run = check_paths([bomb_library], CheckConfig(max_memory="1G"), jobs=jobs)
    by_name = {os.path.basename(r.path): r for r in run.files}
    assert [by_name[n].status for n in ("a_cube.fbx", "b_bomb.fbx", "c_cube.fbx")] == ["ok", "memory-limit", "ok"]
    finding, = by_name["b_bomb.fbx"].findings
    assert (finding.rule, finding.severity, finding.node, finding.count) == ("resource-limit", "error", None, 1)
    assert finding.message == "needs more than 1.0 GiB to check (limit --max-memory)"
    assert by_name["c_cube.fbx"].findings == by_name["a_cube.fbx"].findings
    assert run.exit_code == 1


@needs_a_cap
def test_bomb_through_the_command_line(bomb_library):
    proc = run_check(bomb_library, "--max-memory", "1G", "--format", "json", "--jobs", "1")
    assert proc.returncode == 1 and proc.stderr == ""
    files = {os.path.basename(f["path"]): f for f in json.loads(proc.stdout)["files"]}
    assert files["b_bomb.fbx"]["status"] == "memory-limit"
    assert files["b_bomb.fbx"]["findings"][0]["message"] == "needs more than 1.0 GiB to check (limit --max-memory)"
    assert files["c_cube.fbx"]["status"] == "ok"
    proc = run_check(bomb_library / "b_bomb.fbx", "--max-memory", "1G")
    assert proc.stdout.splitlines()[0] == (f"{bomb_library / 'b_bomb.fbx'}: error resource-limit: "
                                           "needs more than 1.0 GiB to check (limit --max-memory)")


def test_without_a_cap_a_bomb_is_decided_by_its_faces(tmp_path):
    """The vertices no face uses are counted and listed, and no other rule
    looks at them: the duplicates are among the cube's eight used corners."""
    bomb = write_bomb(SOURCE, tmp_path / "bomb.fbx", 10_000_000)
    plain = check_paths([SOURCE], CheckConfig(max_memory="none"), jobs=1).files[0]
    result, = check_paths([bomb], CheckConfig(max_memory="none", max_elements=3), jobs=1).files
    assert result.status == "ok"
    loose = next(f for f in result.findings if f.rule == "loose-geometry")
    assert loose.count == 10_000_000 - 8 and loose.elements == {"vertices": [8, 9, 10]}
    assert loose.message == "9999992 vertices used by no face"
    # Every vertex the faces use is a zero too: the faces collapse, and the seven used ones
    # after the first are duplicates; nothing else of the file's zeros is named.
    dup = next(f for f in result.findings if f.rule == "duplicate-vertices")
    assert dup.count == 7 and dup.elements == {"vertices": [1, 2, 3]}
    assert {f.rule for f in plain.findings} | {"loose-geometry", "duplicate-vertices", "degenerate-face"} \
        == {f.rule for f in result.findings}


def _pids_and_items(item):
    return os.getpid(), item


def _retire_after_two(value):
    return value[1] == 2


@pytest.mark.parametrize("pool_class", [WorkerPool, ExecutorPool])
def test_pool_replaces_a_worker_that_retires_and_loses_nothing(pool_class):
    got, failed = {}, []
    with pool_class(_pids_and_items, 1, retire=_retire_after_two) as pool:
        pool.run([1, 2, 3, 4], on_result=lambda i, v: got.__setitem__(i, v),
                 on_failure=lambda *a: failed.append(a))
    assert failed == [] and sorted(got) == [0, 1, 2, 3]
    pids = [got[i][0] for i in range(4)]
    assert pids[0] == pids[1] != pids[2] == pids[3]   # items 3 and 4 waited for the retired worker's successor


@pytest.mark.skipif(sys.platform == "win32", reason="simulates a system without resource limits")
def test_a_system_without_limits_is_told_once(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    for name in ("a.fbx", "b.fbx", "c.fbx"):
        shutil.copy(SOURCE, lib / name)
    code = ("import sys; sys.modules['resource'] = None; from brennolex.cli import main; "
            f"sys.exit(main(['check', {str(lib)!r}, '--jobs', '2']))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=cli_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ("brennolex check: note: this system cannot cap the memory of a worker process; "
                           "--max-memory has no effect\n")
    assert proc.stdout.splitlines()[-1].startswith("3 files checked")
