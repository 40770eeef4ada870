"""`brennolex convert` over many files: outputs planned before any work,
typed outcomes, and outputs that are complete or absent after a worker dies."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from helpers.check_cli import cli_env

from brennolex.batch.outputs import TEMP_PREFIX
from brennolex.scenewriter import write_obj

TRI = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def run_convert(*args, env=None, cwd=None, timeout=180) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "brennolex", "convert", *map(str, args)], capture_output=True,
                          text=True, env=env or cli_env(), cwd=cwd, timeout=timeout)


def _scenes(root, names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        write_obj(path, TRI, [[0, 1, 2]])
    return root


def _files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def _temporaries(*folders):
    return [p for f in folders if f.exists() for p in f.rglob(f"{TEMP_PREFIX}*")]


@pytest.mark.parametrize("names, given, made", [
    (["pl/a/m.obj", "pl/b/m.obj"], ["pl/a/m.obj", "pl/b/m.obj"], ["a/m.glb", "b/m.glb"]),
    (["pl/a/m.obj", "pl/b/m.obj"], ["pl"], ["a/m.glb", "b/m.glb"]),
    (["pl/Stühle und Tische/Stuhl 1.obj", "pl/東京/塔.obj"],
     ["pl/Stühle und Tische/Stuhl 1.obj", "pl/東京/塔.obj"], ["Stühle und Tische/Stuhl 1.glb", "東京/塔.glb"]),
])
def test_outputs_mirror_the_sources(tmp_path, names, given, made):
    _scenes(tmp_path, names)
    proc = run_convert(*given, "--out-dir", "out", "--to", "glb", "--jobs", "2", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert _files(tmp_path / "out") == [os.path.normpath(m) for m in made]


def test_two_sources_for_one_output_exit_2_before_any_work(tmp_path):
    _scenes(tmp_path, ["pl/a/m.obj", "pl/b/m.obj"])
    proc = run_convert("pl/a", "pl/b", "--out-dir", "out", "--to", "glb", cwd=tmp_path)
    assert proc.returncode == 2 and proc.stdout == ""
    a, b = os.path.join("pl", "a", "m.obj"), os.path.join("pl", "b", "m.obj")
    assert proc.stderr == (f"brennolex convert: error: {a} and {b} would both be written to "
                           f"{os.path.join('out', 'm.glb')}; convert them in separate runs or give their "
                           "common folder\n")
    assert not (tmp_path / "out").exists()


def test_a_worker_killed_while_writing_leaves_no_main_file_and_no_temporary_file(tmp_path):
    lib = _scenes(tmp_path / "lib", ["a.obj", "m.die-writing.obj", "z.obj"])
    out = tmp_path / "out"
    report = tmp_path / "report.json"
    proc = run_convert(lib, "--out-dir", out, "--to", "gltf", "--jobs", "2", "--report", report,
                       env=cli_env(BRENNOLEX_CHECK_TEST_FAULTS="1"))
    assert proc.returncode == 1
    assert _files(out) == ["a.bin", "a.gltf", "z.bin", "z.gltf"]
    statuses = {os.path.basename(f["path"]): f["status"] for f in json.loads(report.read_text())["files"]}
    assert statuses == {"a.obj": "converted", "m.die-writing.obj": "crashed", "z.obj": "converted"}
    assert _temporaries(out, tmp_path) == []


def test_the_next_run_sweeps_what_a_killed_writer_left(tmp_path):
    lib = _scenes(tmp_path / "lib", ["m.die-writing.obj", "n.obj"])
    out = tmp_path / "out"
    out.mkdir()
    # A conversion whose process dies between writing its files and renaming them.
    code = ("import sys; from brennolex.convert import convert; "
            "convert(sys.argv[1], sys.argv[2])")
    died = subprocess.run([sys.executable, "-c", code, str(lib / "m.die-writing.obj"),
                           str(out / "m.die-writing.gltf")], env=cli_env(BRENNOLEX_CHECK_TEST_FAULTS="1"),
                          capture_output=True, timeout=120)
    assert died.returncode != 0
    left = sorted(p.name for p in _temporaries(out))
    assert len(left) == 2 and all(n.endswith((".gltf.tmp", ".bin.tmp")) for n in left)
    proc = run_convert(lib / "n.obj", "--out-dir", out, "--to", "gltf")
    assert proc.returncode == 0, proc.stderr
    assert _files(out) == ["n.bin", "n.gltf"]


_BROKEN_WRITER = """
import json, os, sys
from brennolex.convert import gltf
from brennolex.convert.batch import convert_paths, plan_outputs

write = gltf.write_gltf

def broken(scene, dst, **options):
    if os.path.basename(dst).startswith("a"):
        raise LookupError("a fault of ours\\nwith a second line")
    return write(scene, dst, **options)

gltf.write_gltf = broken   # the forked workers inherit it
run = convert_paths(plan_outputs([sys.argv[1]], sys.argv[2], ".glb"), jobs=1)
print(json.dumps([[os.path.basename(r.source), r.status, r.error] for r in run.files]))
print(run.summary_line())
"""


def test_any_other_exception_in_a_worker_is_one_line_and_the_run_goes_on(tmp_path):
    # A process of its own: one thread, so its workers are forked with the broken writer in place.
    lib = _scenes(tmp_path / "lib", ["a.obj", "b.obj"])
    proc = subprocess.run([sys.executable, "-c", _BROKEN_WRITER, str(lib), str(tmp_path / "out")],
                          capture_output=True, text=True, env=cli_env(), timeout=180)
    assert proc.returncode == 0, proc.stderr
    files, summary = proc.stdout.splitlines()
    assert json.loads(files) == [["a.obj", "failed", "LookupError: a fault of ours"], ["b.obj", "converted", None]]
    assert summary.startswith("1 converted (0 with warnings), 1 failed, 1 triangles")
