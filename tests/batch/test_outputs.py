"""Output files written whole or not at all: sets renamed side files first and
the main file last, flushed files and folders, and no temporary file left."""

from __future__ import annotations

import os
import sys

import pytest

from brennolex.batch import outputs
from brennolex.batch.outputs import TEMP_PREFIX, OutputSet, sweep, write_atomic


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _write_set(folder, texts: dict[str, bytes], main: str) -> None:
    with OutputSet(folder / main) as out:
        for name, data in texts.items():
            with out.open(folder / name) as fh:
                fh.write(data)


def test_a_set_appears_whole_with_the_main_file_renamed_last(tmp_path, monkeypatch):
    renamed, flushed = [], []
    replace, fsync_folder = os.replace, outputs.fsync_folder
    monkeypatch.setattr(outputs.os, "replace", lambda a, b: (renamed.append(os.path.basename(b)), replace(a, b)))
    monkeypatch.setattr(outputs, "fsync_folder", lambda f: (flushed.append((f, list(renamed))), fsync_folder(f))[1])
    _write_set(tmp_path, {"m_0.png": b"png", "m.bin": b"bin", "m.gltf": b"{}"}, "m.gltf")
    assert renamed == ["m_0.png", "m.bin", "m.gltf"]
    # The folder is flushed after the side files and again after the main file.
    assert flushed == [(str(tmp_path), ["m_0.png", "m.bin"]), (str(tmp_path), ["m_0.png", "m.bin", "m.gltf"])]
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {"m_0.png": b"png", "m.bin": b"bin",
                                                                   "m.gltf": b"{}"}
    assert (tmp_path / "m.gltf").stat().st_mode & 0o777 == 0o666 & ~_umask()


def test_a_failure_between_two_renames_leaves_no_main_file(tmp_path, monkeypatch):
    # An older complete set is there; the new one fails after its first side file.
    _write_set(tmp_path, {"m.bin": b"old bin", "m.gltf": b"old"}, "m.gltf")
    replace, calls = os.replace, []

    def failing(a, b):
        calls.append(b)
        if len(calls) == 2:
            raise OSError(28, "No space left on device")
        replace(a, b)

    monkeypatch.setattr(outputs.os, "replace", failing)
    with pytest.raises(OSError, match="No space left"):
        _write_set(tmp_path, {"m_0.png": b"png", "m.bin": b"new bin", "m.gltf": b"new"}, "m.gltf")
    # The old main file named the old side files: it went before the first was replaced.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.bin", "m_0.png"]
    assert (tmp_path / "m.bin").read_bytes() == b"old bin"


@pytest.mark.parametrize("where", ["writing", "library"])
def test_an_exception_leaves_the_folder_as_it_was(tmp_path, where):
    (tmp_path / "keep.glb").write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with OutputSet(tmp_path / "keep.glb") as out:
            with out.open(tmp_path / "side.bin") as fh:
                fh.write(b"x")
            if where == "library":
                with open(out.reserve(tmp_path / "keep.glb", ".tmp.glb"), "wb") as fh:
                    fh.write(b"half")
                os.mkdir(os.path.join(out.staging(), "inner"))
            raise RuntimeError("broken")
    assert [(p.name, p.read_bytes()) for p in tmp_path.iterdir()] == [("keep.glb", b"old")]


def test_a_file_a_library_replaced_gets_the_mode_of_a_new_file(tmp_path):
    with OutputSet(tmp_path / "a.usdc") as out:
        tmp = out.reserve(tmp_path / "a.usdc", ".tmp.usdc")
        os.unlink(tmp)                     # a library that writes its own file in its place
        with open(tmp, "wb") as fh:
            fh.write(b"usd")
        os.chmod(tmp, 0o600)
        assert os.path.basename(tmp).startswith(TEMP_PREFIX) and tmp.endswith(".usdc")
    assert (tmp_path / "a.usdc").read_bytes() == b"usd"
    assert (tmp_path / "a.usdc").stat().st_mode & 0o777 == 0o666 & ~_umask()


def test_folders_that_cannot_be_flushed_are_passed_over(tmp_path, monkeypatch):
    # Windows opens no folder as a file, and some file systems refuse to flush one.
    real_open = os.open

    def no_folders(path, flags, *args):
        if os.path.isdir(path):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args)

    monkeypatch.setattr(outputs.os, "open", no_folders)
    assert outputs.fsync_folder(str(tmp_path)) is False
    _write_set(tmp_path, {"a.bin": b"1", "a.gltf": b"2"}, "a.gltf")
    write_atomic(tmp_path / "report.json", "{}")
    monkeypatch.setattr(outputs.os, "open", real_open)
    monkeypatch.setattr(outputs.os, "fsync", lambda fd: (_ for _ in ()).throw(OSError(22, "Invalid argument")))
    assert outputs.fsync_folder(str(tmp_path)) is False
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin", "a.gltf", "report.json"]


def test_sweep_removes_temporary_files_and_staging_folders_only(tmp_path):
    (tmp_path / f"{TEMP_PREFIX}1234-m.glb.tmp").write_bytes(b"half")
    (tmp_path / f"{TEMP_PREFIX}5678-staging").mkdir()
    (tmp_path / f"{TEMP_PREFIX}5678-staging" / "m.usdc").write_bytes(b"x")
    (tmp_path / ".m.glb.tmp").write_bytes(b"someone else's")
    (tmp_path / "m.glb").write_bytes(b"done")
    assert sweep([tmp_path, tmp_path / "missing"]) == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == [".m.glb.tmp", "m.glb"]


@pytest.mark.skipif(sys.platform == "win32", reason="symbolic links and named pipes")
def test_report_file_replaced_whole_through_links_and_never_a_special_file(tmp_path):
    import threading

    real = tmp_path / "real.json"
    real.write_text("old")
    os.chmod(real, 0o640)
    link = tmp_path / "link.json"
    link.symlink_to(real)
    write_atomic(link, "new")
    assert link.is_symlink() and real.read_text() == "new" and (real.stat().st_mode & 0o777) == 0o640
    fresh = tmp_path / "fresh.json"
    write_atomic(fresh, ["x", "", "yz"])        # a report in pieces
    assert fresh.read_text() == "xyz" and (fresh.stat().st_mode & 0o777) == 0o666 & ~_umask()
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
    reader.start()
    write_atomic(fifo, ["through ", "the pipe"])
    reader.join(timeout=30)
    assert got == ["through the pipe"] and fifo.is_fifo()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh.json", "link.json", "pipe", "real.json"]


def test_a_report_that_fails_to_write_leaves_the_old_one(tmp_path):
    (tmp_path / "r.json").write_text("old")

    def pieces():
        yield "new "
        raise ValueError("a piece that cannot be made")

    with pytest.raises(ValueError):
        write_atomic(tmp_path / "r.json", pieces())
    assert [(p.name, p.read_text()) for p in tmp_path.iterdir()] == [("r.json", "old")]
