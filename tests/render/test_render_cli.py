"""`brennolex render`: the PNG it writes, its failures and exit codes."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from brennolex.cli import main
from conftest import FUZZ_FILES, REPO_ROOT
from render_scenes import write_box, write_cube, write_no_mesh

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None, prelude: str = ""):
    env = os.environ.copy()
    src = str(REPO_ROOT / "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), src) if p)
    code = f"{prelude}\nimport sys\nfrom brennolex.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, "render", *map(str, args)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=120)


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_default_output_is_stem_png_in_the_current_folder(tmp_path):
    scene = write_cube(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    proc = run(scene, cwd=work)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert sorted(p.name for p in work.iterdir()) == ["cube.png"]
    data = (work / "cube.png").read_bytes()
    assert png_size(data) == (512, 512)
    assert data[24:26] == bytes([8, 2])  # 8-bit RGB


def test_options_and_same_bytes_every_time(tmp_path):
    scene = write_box(tmp_path, materials=["Red"])
    outs = []
    for name in ("a.png", "b.png"):
        proc = run(scene, "-o", tmp_path / name, "--size", "96", "--view", "top", "--wireframe")
        assert proc.returncode == 0, proc.stderr
        outs.append((tmp_path / name).read_bytes())
    assert outs[0] == outs[1]
    assert png_size(outs[0]) == (96, 96)
    proc = run(scene, "-o", tmp_path / "c.png", "--size", "96", "--view", "top")
    assert proc.returncode == 0 and (tmp_path / "c.png").read_bytes() != outs[0]


def test_picture_matches_render_scene(tmp_path):
    import numpy as np
    from PIL import Image

    import _brennolex_native as native
    import brennolex

    scene = write_cube(tmp_path)
    assert run(scene, "-o", tmp_path / "c.png", "--size", "64", "--view", "left").returncode == 0
    with Image.open(tmp_path / "c.png") as im:
        pixels = np.asarray(im.convert("RGB"))
    expected = brennolex.render_scene(native.load(str(scene)), size=64, view="left")
    np.testing.assert_array_equal(pixels, expected)


def _corrupt(tmp_path):
    path = tmp_path / "broken.fbx"
    path.write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 40)
    return path


@pytest.mark.parametrize("make, reason", [
    (lambda tmp: tmp / "missing.fbx", "cannot load"),
    (lambda tmp: tmp / "bad\udcff.fbx", "cannot load"),  # a name of undecodable bytes
    (_corrupt, "cannot load"),
    (write_no_mesh, "no mesh"),
])
def test_failures_exit_1_with_one_line_and_no_file(tmp_path, make, reason):
    scene = make(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    proc = run(scene, cwd=work)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    shown = str(scene).encode("utf-8", "backslashreplace").decode()  # as stderr writes it
    assert len(lines) == 1 and lines[0].startswith(f"{shown}: {reason}"), proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""
    assert list(work.iterdir()) == []


def test_unwritable_output_exits_1_and_leaves_nothing(tmp_path):
    scene = write_cube(tmp_path)
    proc = run(scene, "-o", tmp_path / "no" / "such" / "dir.png")
    assert proc.returncode == 1
    assert proc.stderr.startswith(str(tmp_path / "no" / "such" / "dir.png") + ": cannot write")
    assert len(proc.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cube.fbx"]


@pytest.mark.parametrize("args", [
    [], ["--size", "0"], ["--size", "15"], ["--size", "8193"], ["--size", "abc"], ["--size", "1e3"],
    ["--view", "side"], ["--bogus"],
])
def test_usage_errors_exit_2(tmp_path, args):
    work = tmp_path / "work"
    work.mkdir()
    scene = write_cube(tmp_path)
    proc = run(*([scene] if args else []), *args, cwd=work)
    assert proc.returncode == 2
    assert "usage:" in proc.stderr and "Traceback" not in proc.stderr
    assert list(work.iterdir()) == []


def test_without_pillow_exits_2_naming_the_extra(tmp_path):
    scene = write_cube(tmp_path)
    proc = run(scene, "-o", tmp_path / "c.png", prelude="import sys; sys.modules['PIL'] = None")
    assert proc.returncode == 2
    assert "brennolex[render]" in proc.stderr and len(proc.stderr.splitlines()) == 1
    assert not (tmp_path / "c.png").exists()


@pytest.mark.skipif(not FUZZ_FILES, reason="shared fixtures not present")
def test_corrupted_files_fail_cleanly(tmp_path, capsys):
    """Every corrupted file either renders or fails with exit 1 and one line naming it."""
    for path in FUZZ_FILES:
        out = tmp_path / (path.stem + ".png")
        status = main(["render", str(path), "-o", str(out), "--size", "32"])
        err = capsys.readouterr().err
        assert status in (0, 1), (path.name, err)
        if status == 1:
            assert len(err.splitlines()) == 1 and err.startswith(f"{path}: ") and not out.exists(), path.name
        else:
            assert err == "" and out.read_bytes()[:8] == PNG_SIGNATURE
