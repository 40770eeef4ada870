"""`brennolex convert` as a user runs it: one file, many files into a folder,
failures, reports, exit statuses, the worker pool and a Dask cluster."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys

import pytest
from conftest import SANITIZED, SCENES_DIR
from helpers.check_cli import cli_env
from helpers.gltf_files import load_glb

from brennolex._sample import sample_library_path
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

TRI = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def run_convert(*args, env=None, timeout=120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "brennolex", "convert", *map(str, args)], capture_output=True,
                          text=True, env=env or cli_env(), timeout=timeout)


def _library(root):
    """Two folders of scenes and a broken file."""
    (root / "props" / "small").mkdir(parents=True)
    write_fbx_ascii(root / "props" / "tri.fbx", SceneSpec(nodes=[NodeSpec("T", mesh=MeshSpec("T", TRI, [[0, 1, 2]]))]))
    write_obj(root / "props" / "small" / "tri.obj", TRI, [[0, 1, 2]])
    (root / "props" / "broken.fbx").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 40)
    return root


def test_one_file(tmp_path):
    proc = run_convert(sample_library_path() / "sample.fbx", tmp_path / "sample.glb")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert proc.stderr.strip().splitlines()[-1].startswith("1 converted (0 with warnings), 0 failed, 15 triangles")
    gltf, _ = load_glb(tmp_path / "sample.glb")
    assert {n.name for n in gltf.nodes} == {"Sample", "Cube", "QuadTri"}


def test_out_dir_mirrors_folders_and_reports(tmp_path):
    lib = _library(tmp_path / "lib")
    out = tmp_path / "out"
    report = tmp_path / "report.json"
    proc = run_convert(lib, "--out-dir", out, "--to", "gltf", "--jobs", "2", "--report", report)
    assert proc.returncode == 1
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 2
    assert lines[0] == f"{lib / 'props' / 'broken.fbx'}: unsupported FBX version 4294967295"
    assert lines[1].startswith("2 converted (0 with warnings), 1 failed, 2 triangles")
    made = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert made == ["props/small/tri.bin", "props/small/tri.gltf", "props/tri.bin", "props/tri.gltf"]
    doc = json.loads(report.read_text())
    assert doc["summary"]["files"] == 3 and doc["summary"]["failed"] == 1 and doc["summary"]["triangles"] == 2
    by_name = {f["path"].rsplit("/", 1)[1]: f for f in doc["files"]}
    assert by_name["broken.fbx"]["status"] == "failed" and "error" in by_name["broken.fbx"]
    assert by_name["tri.obj"]["counts"] == {"nodes": 1, "meshes": 1, "primitives": 1, "triangles": 1,
                                             "materials": 0, "textures": 0}
    assert all(isinstance(f["seconds"], float) for f in doc["files"])


def test_same_stem_sources_keep_their_suffix(tmp_path):
    write_obj(tmp_path / "a.obj", TRI, [[0, 1, 2]])
    write_fbx_ascii(tmp_path / "a.fbx", SceneSpec(nodes=[NodeSpec("T", mesh=MeshSpec("T", TRI, [[0, 1, 2]]))]))
    proc = run_convert(tmp_path / "a.obj", tmp_path / "a.fbx", "--out-dir", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.fbx.glb", "a.obj.glb"]


@pytest.mark.parametrize("args, message", [
    (["only-one.fbx"], "give SRC DST"),
    (["{scene}", "out.usdx"], "cannot write '.usdx' files"),
    (["missing.fbx", "out.glb"], "missing.fbx: no such file"),
    (["{scene}", "no/such/folder/out.glb"], "the folder for the output does not exist"),
    (["{scene}", "--out-dir", "o", "--to", "obj"], "invalid choice"),
    (["{scene}", "out.glb", "--max-memory", "lots"], "expected a size such as 512M or 4G"),
    (["{scene}", "out.glb", "--max-memory", "64K"], "must be at least 256M"),
    (["{scene}", "out.glb", "--jobs", "0"], "must be > 0"),
    (["{scene}", "out.glb", "--texture-path", "no/such/dir"], "no such folder"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    scene = sample_library_path() / "crate.fbx"
    proc = subprocess.run([sys.executable, "-m", "brennolex", "convert",
                           *[a.format(scene=scene) for a in args]], capture_output=True, text=True,
                          env=cli_env(), cwd=tmp_path, timeout=60)
    assert proc.returncode == 2
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr
    assert not (tmp_path / "out.glb").exists()


def test_reader_memory_limit_fails_in_one_line(tmp_path):
    from brennolex.convert import ConvertError, convert

    src = SCENES_DIR / "maya_slime_7500_binary.fbx"
    if not src.exists():
        pytest.skip("shared fixtures not present")
    with pytest.raises(ConvertError, match="^memory limit of 65536 bytes exceeded while reading the file$"):
        convert(src, tmp_path / "out.glb", max_memory=65536)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(SANITIZED, reason="a memory cap cannot be set under AddressSanitizer "
                                      "(its shadow memory counts against the limit)")
def test_memory_bomb_fails_its_file_and_the_run_goes_on(tmp_path):
    from helpers.fbx_bomb import write_bomb

    cube = SCENES_DIR / "blender_279_default_7400_binary.fbx"
    if not cube.exists():
        pytest.skip("shared fixtures not present")
    lib = tmp_path / "lib"
    lib.mkdir()
    shutil.copy(cube, lib / "a_cube.fbx")
    write_bomb(cube, lib / "b_bomb.fbx", 100_000_000)   # 2.4 GB of coordinates from a 2.4 MB file
    shutil.copy(cube, lib / "c_cube.fbx")
    out = tmp_path / "out"
    report = tmp_path / "report.json"
    proc = run_convert(lib, "--out-dir", out, "--max-memory", "1G", "--jobs", "1", "--report", report)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[0] == \
        f"{lib / 'b_bomb.fbx'}: needs more than 1.0 GiB to convert (limit --max-memory)"
    assert proc.stderr.splitlines()[1].startswith("2 converted (2 with warnings), 0 failed, 1 memory-limit, 24 triangles")
    assert sorted(p.name for p in out.iterdir()) == ["a_cube.glb", "c_cube.glb"]
    doc = json.loads(report.read_text())
    assert [f["status"] for f in doc["files"]] == ["converted", "memory-limit", "converted"]
    assert doc["summary"]["memory-limit"] == 1 and doc["summary"]["failed"] == 0


def test_crash_and_timeout_cost_only_their_file(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    for name in ("good.obj", "bad.crash.obj", "slow.hang.obj"):
        write_obj(lib / name, TRI, [[0, 1, 2]])
    out = tmp_path / "out"
    report = tmp_path / "report.json"
    proc = run_convert(lib, "--out-dir", out, "--jobs", "2", "--timeout", "5", "--report", report,
                       env=cli_env(BRENNOLEX_CHECK_TEST_FAULTS="1"))
    assert proc.returncode == 1
    failed = sorted(line.split(": ", 1)[0].rsplit("/", 1)[1] for line in proc.stderr.splitlines()[:-1])
    assert failed == ["bad.crash.obj", "slow.hang.obj"]
    assert sorted(p.name for p in out.iterdir()) == ["good.glb"]
    doc = json.loads(report.read_text())
    assert {f["path"].rsplit("/", 1)[1]: (f["status"], f["error"]) for f in doc["files"] if f["status"] != "converted"} \
        == {"bad.crash.obj": ("crashed", "worker process was killed by SIGSEGV"),
            "slow.hang.obj": ("timeout", "no result within the timeout of 5 s")}
    assert {k: doc["summary"][k] for k in ("converted", "failed", "memory-limit", "timeout", "crashed")} == \
        {"converted": 1, "failed": 0, "memory-limit": 0, "timeout": 1, "crashed": 1}


def test_dask_cluster_gives_the_same_outputs(tmp_path):
    distributed = pytest.importorskip("distributed")
    lib = _library(tmp_path / "lib")
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        proc = run_convert(lib, "--out-dir", tmp_path / "remote", "--dask", cluster.scheduler_address,
                           "--report", tmp_path / "remote.json")
    local = run_convert(lib, "--out-dir", tmp_path / "local", "--jobs", "1")
    assert proc.returncode == local.returncode == 1
    remote_files = sorted(p.relative_to(tmp_path / "remote") for p in (tmp_path / "remote").rglob("*.glb"))
    local_files = sorted(p.relative_to(tmp_path / "local") for p in (tmp_path / "local").rglob("*.glb"))
    assert remote_files == local_files and len(local_files) == 2
    for rel in local_files:
        assert (tmp_path / "remote" / rel).read_bytes() == (tmp_path / "local" / rel).read_bytes()


def test_readme_example_converts_every_sample(tmp_path):
    if shutil.which("gltfpack") is None:
        pytest.skip("gltfpack is not installed")
    proc = run_convert(sample_library_path(), "--out-dir", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "crate.glb", "fin.glb", "floor.glb", "mask.glb", "painted_box.glb", "rock.glb", "sample.glb"]
