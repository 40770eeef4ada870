"""The pinned third-party fetch: cache hits, hash checks and the messages that stop a build."""

from __future__ import annotations

import hashlib
import io
import json
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

from conftest import REPO_ROOT

FETCH = REPO_ROOT / "cmake" / "fetch_third_party.py"


def _sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _make_archive(path: Path, files: dict[str, bytes]) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    path.write_bytes(buf.getvalue())
    return buf.getvalue()


@pytest.fixture
def setup(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    content = b"int answer(void) { return 42; }\n"
    archive = _make_archive(cache / "demo-1.2.3.tar.gz", {"demo-1.2.3/src/demo.c": content})

    def run(archive_sha=None, file_sha=None):
        pins = {"packages": [{
            "name": "demo", "version": "1.2.3", "archive": "demo-1.2.3.tar.gz",
            "sha256": archive_sha or _sha(archive),
            "files": {"demo-1.2.3/src/demo.c": {"dest": "demo/demo.c", "sha256": file_sha or _sha(content)}},
        }]}
        pins_file = tmp_path / "pins.json"
        pins_file.write_text(json.dumps(pins))
        env = {"PATH": "/usr/bin:/bin", "BRENNOLEX_PIP": "false", "HOME": str(tmp_path)}
        return subprocess.run([sys.executable, str(FETCH), str(tmp_path / "out"), "--cache", str(cache),
                               "--pins", str(pins_file)], capture_output=True, text=True, env=env)

    return run, tmp_path, content


def test_cached_archive_is_used_without_download(setup):
    run, tmp_path, content = setup
    proc = run()
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out" / "demo" / "demo.c").read_bytes() == content
    assert "downloaded" not in proc.stderr


def test_wrong_archive_hash_stops_with_package_version_and_hash(setup):
    run, _, _ = setup
    wrong = "0" * 64
    proc = run(archive_sha=wrong)
    assert proc.returncode != 0
    assert "demo" in proc.stderr and "1.2.3" in proc.stderr and wrong in proc.stderr


def test_wrong_file_hash_stops(setup):
    run, tmp_path, _ = setup
    wrong = "f" * 64
    proc = run(file_sha=wrong)
    assert proc.returncode != 0
    assert "demo 1.2.3" in proc.stderr and wrong in proc.stderr
    assert not (tmp_path / "out" / "demo" / "demo.c").exists()


def test_pins_name_exact_versions_and_hashes():
    pins = json.loads((REPO_ROOT / "cmake" / "third_party.json").read_text())
    names = {p["name"] for p in pins["packages"]}
    assert names == {"pyufbx", "mapbox-earcut", "pynanoflann"}
    for p in pins["packages"]:
        assert len(p["sha256"]) == 64
        assert all(len(f["sha256"]) == 64 for f in p["files"].values())
