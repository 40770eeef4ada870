"""The pinned third-party fetch: mirror, cache and download, hash checks, the messages that stop a
build, and the license texts that ship with the package."""

from __future__ import annotations

import hashlib
import importlib.metadata
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

from brennolex._versions import UFBX_VERSION
from conftest import REPO_ROOT

FETCH = REPO_ROOT / "cmake" / "fetch_third_party.py"
PINS = json.loads((REPO_ROOT / "cmake" / "third_party.json").read_text())

UFBX_URL = "https://github.com/ufbx/ufbx/archive/refs/tags/v0.23.0.tar.gz"
UFBX_SHA256 = {
    "ufbx.c": "7d8d6ae4373f71692f295ff49ee0826466306ebcaa80b0e587c13ed047b98cea",
    "ufbx.h": "942481725372d2ac4da5e77a062b47c20054a3440e7ee09a6043f99fe1f130ed",
    "LICENSE": "0dd48ebadf52273c736256325c8f078c03c8bb4facee22a4122de0ad3f615391",
}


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


def _write_tree(root: Path, files: dict[str, bytes]) -> None:
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)


def _run_fetch(tmp_path: Path, pins: dict, cache: Path, mirror: Path | None = None):
    """Run the fetch script from a checkout at tmp_path/checkout, so that ../shared beside it is
    tmp_path/shared (absent unless a test makes it)."""
    script = tmp_path / "checkout" / "cmake" / FETCH.name
    script.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(FETCH, script)
    pins_file = tmp_path / "pins.json"
    pins_file.write_text(json.dumps(pins))
    env = {"PATH": "/usr/bin:/bin", "BRENNOLEX_PIP": "false", "HOME": str(tmp_path)}
    if mirror is not None:
        env["BRENNOLEX_THIRD_PARTY_MIRROR"] = str(mirror)
    return subprocess.run([sys.executable, str(script), str(tmp_path / "out"), "--cache", str(cache),
                           "--pins", str(pins_file)], capture_output=True, text=True, env=env)


# ---- source distributions ---------------------------------------------------------------------

SDIST_CONTENT = b"/* Copyright: the demo authors */\nint answer(void) { return 42; }\n"


@pytest.fixture
def sdist(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    archive = _make_archive(cache / "demo-1.2.3.tar.gz", {"demo-1.2.3/src/demo.c": SDIST_CONTENT})

    def run(archive_sha=None, file_sha=None):
        pins = {"packages": [{
            "name": "demo", "version": "1.2.3", "archive": "demo-1.2.3.tar.gz",
            "sha256": archive_sha or _sha(archive),
            "files": [
                {"member": "demo-1.2.3/src/demo.c", "dest": "demo/demo.c", "sha256": file_sha or _sha(SDIST_CONTENT)},
                {"member": "demo-1.2.3/src/demo.c", "lines": [1, 1], "dest": "licenses/demo/LICENSE",
                 "sha256": _sha(SDIST_CONTENT.splitlines(keepends=True)[0])},
            ],
        }]}
        return _run_fetch(tmp_path, pins, cache)

    return run, tmp_path


def test_cached_sdist_is_used_without_download(sdist):
    run, tmp_path = sdist
    proc = run()
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out" / "demo" / "demo.c").read_bytes() == SDIST_CONTENT
    assert (tmp_path / "out" / "licenses" / "demo" / "LICENSE").read_bytes() == b"/* Copyright: the demo authors */\n"
    assert "downloaded" not in proc.stderr


def test_wrong_sdist_hash_stops_with_package_version_and_hash(sdist):
    run, _ = sdist
    wrong = "0" * 64
    proc = run(archive_sha=wrong)
    assert proc.returncode != 0
    assert "demo" in proc.stderr and "1.2.3" in proc.stderr and wrong in proc.stderr


def test_wrong_file_hash_stops(sdist):
    run, tmp_path = sdist
    wrong = "f" * 64
    proc = run(file_sha=wrong)
    assert proc.returncode != 0
    assert "demo 1.2.3" in proc.stderr and wrong in proc.stderr
    assert not (tmp_path / "out" / "demo" / "demo.c").exists()


# ---- releases: mirror, cache, download ---------------------------------------------------------

RELEASE_FILES = {"demo-2.0.0/demo.c": b"int demo(void) { return 2; }\n", "demo-2.0.0/LICENSE": b"MIT, the demo authors\n"}
TAMPERED = b"int demo(void) { return 3; }\n"


@pytest.fixture
def release(tmp_path):
    """A pinned release "demo 2.0.0" whose archive is served from a local file URL."""
    archive = tmp_path / "release.tar.gz"
    _make_archive(archive, {**RELEASE_FILES, "demo-2.0.0/README": b"not pinned\n"})
    pins = {"packages": [{
        "name": "demo", "version": "2.0.0", "url": archive.as_uri(), "folder": "demo-2.0.0",
        "files": [
            {"member": "demo-2.0.0/demo.c", "dest": "demo/demo.c", "sha256": _sha(RELEASE_FILES["demo-2.0.0/demo.c"])},
            {"member": "demo-2.0.0/LICENSE", "dest": "licenses/demo/LICENSE",
             "sha256": _sha(RELEASE_FILES["demo-2.0.0/LICENSE"])},
        ],
    }]}
    cache, mirror = tmp_path / "cache", tmp_path / "mirror"
    cache.mkdir()
    mirror.mkdir()
    return pins, archive, cache, mirror


def _out_files(tmp_path: Path) -> dict[str, bytes]:
    out = tmp_path / "out"
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}


EXPECTED_OUT = {"demo/demo.c": RELEASE_FILES["demo-2.0.0/demo.c"],
                "licenses/demo/LICENSE": RELEASE_FILES["demo-2.0.0/LICENSE"]}


def test_release_from_mirror_is_used_first(tmp_path, release):
    pins, archive, cache, mirror = release
    _write_tree(mirror, RELEASE_FILES)
    archive.unlink()  # nothing to download
    proc = _run_fetch(tmp_path, pins, cache, mirror)
    assert proc.returncode == 0, proc.stderr
    assert _out_files(tmp_path) == EXPECTED_OUT
    assert f"from the mirror {mirror}" in proc.stderr
    assert list(cache.iterdir()) == []


def test_release_from_cache_without_download(tmp_path, release):
    pins, archive, cache, _ = release
    _write_tree(cache, RELEASE_FILES)
    archive.unlink()
    proc = _run_fetch(tmp_path, pins, cache)
    assert proc.returncode == 0, proc.stderr
    assert _out_files(tmp_path) == EXPECTED_OUT


def test_release_download_fills_the_cache(tmp_path, release):
    pins, _, cache, _ = release
    proc = _run_fetch(tmp_path, pins, cache)
    assert proc.returncode == 0, proc.stderr
    assert "downloaded demo 2.0.0" in proc.stderr
    assert _out_files(tmp_path) == EXPECTED_OUT
    assert sorted(p.relative_to(cache).as_posix() for p in cache.rglob("*") if p.is_file()) == sorted(RELEASE_FILES)


def test_default_mirror_is_shared_third_party_beside_the_checkout(tmp_path, release):
    pins, archive, cache, _ = release
    _write_tree(tmp_path / "shared" / "third_party", RELEASE_FILES)
    archive.unlink()
    proc = _run_fetch(tmp_path, pins, cache)
    assert proc.returncode == 0, proc.stderr
    assert f"from the mirror {tmp_path / 'shared' / 'third_party'}" in proc.stderr
    assert _out_files(tmp_path) == EXPECTED_OUT


@pytest.mark.parametrize("damage", ["tampered", "missing"])
def test_bad_mirror_stops_without_falling_back(tmp_path, release, damage):
    pins, archive, cache, mirror = release
    # Both other sources would deliver the right files: they must not be tried.
    _write_tree(cache, RELEASE_FILES)
    files = dict(RELEASE_FILES)
    if damage == "tampered":
        files["demo-2.0.0/demo.c"] = TAMPERED
    else:
        del files["demo-2.0.0/demo.c"]
    _write_tree(mirror, files)
    proc = _run_fetch(tmp_path, pins, cache, mirror)
    assert proc.returncode == 1
    problem = f"has sha256 {_sha(TAMPERED)}" if damage == "tampered" else "is missing"
    assert f"mirror: {mirror / 'demo-2.0.0' / 'demo.c'} {problem}" in proc.stderr
    assert proc.stderr.count("error") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("cache_state", ["empty", "corrupt"])
def test_release_unobtainable_stops_with_one_message(tmp_path, release, cache_state):
    pins, archive, cache, _ = release
    archive.unlink()
    if cache_state == "corrupt":
        _write_tree(cache, {**RELEASE_FILES, "demo-2.0.0/demo.c": TAMPERED})
    proc = _run_fetch(tmp_path, pins, cache)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert lines[0] == "third_party: error: demo 2.0.0 could not be obtained:"
    assert lines[1] == (f"  no mirror in use (BRENNOLEX_THIRD_PARTY_MIRROR is not set, "
                        f"{tmp_path / 'shared' / 'third_party'} does not exist)")
    assert any(line.startswith(f"  download of {archive.as_uri()} failed") for line in lines)
    if cache_state == "corrupt":
        assert f"cache: {cache / 'demo-2.0.0' / 'demo.c'} has sha256 {_sha(TAMPERED)}" in proc.stderr
    assert not (tmp_path / "out").exists()


def test_release_download_with_wrong_file_is_refused(tmp_path, release):
    pins, archive, cache, _ = release
    _make_archive(archive, {**RELEASE_FILES, "demo-2.0.0/demo.c": TAMPERED})
    proc = _run_fetch(tmp_path, pins, cache)
    assert proc.returncode == 1
    assert f"demo-2.0.0/demo.c in {archive.as_uri()} has sha256 {_sha(TAMPERED)}" in proc.stderr
    assert list(cache.iterdir()) == [] and not (tmp_path / "out").exists()


# ---- the real pins ----------------------------------------------------------------------------

def _ufbx_pin() -> dict:
    return next(p for p in PINS["packages"] if p["name"] == "ufbx")


def test_ufbx_is_pinned_to_its_release():
    pin = _ufbx_pin()
    assert (pin["version"], pin["url"], pin["folder"]) == ("0.23.0", UFBX_URL, "ufbx-0.23.0")
    assert {e["member"]: e["sha256"] for e in pin["files"]} == {f"ufbx-0.23.0/{k}": v for k, v in UFBX_SHA256.items()}
    assert {p["name"] for p in PINS["packages"]} == {"ufbx", "meshoptimizer", "mapbox-earcut", "pynanoflann"}
    for p in PINS["packages"]:
        assert "url" in p or len(p["sha256"]) == 64
        assert all(len(f["sha256"]) == 64 for f in p["files"])
        assert any(f["dest"].startswith("licenses/") for f in p["files"]), p["name"]


def test_module_links_the_pinned_ufbx(tmp_path):
    import _brennolex_native as native

    assert native.ufbx_version() == _ufbx_pin()["version"] == "0.23.0"
    # the version the package names without loading the extension
    assert UFBX_VERSION == native.ufbx_version()
    with pytest.raises(RuntimeError, match=r"^ufbx_load_file failed: ufbx v0\.23\.0 error: File not found"):
        native.load(str(tmp_path / "absent.fbx"))


MESHOPT_URL = "https://github.com/zeux/meshoptimizer/archive/refs/tags/v1.2.tar.gz"


def _mirror_table(name: str) -> dict[str, str]:
    """The sha256 table of a release in the mirror's README, file -> hash."""
    import re

    readme = (REPO_ROOT.parent / "shared" / "third_party" / "README.md").read_text()
    section = readme[readme.index(f"`{name}/` holds"):]
    end = section.find("\n\n", section.index("|"))
    section = section if end < 0 else section[:end]
    return dict(re.findall(r"^\| (\S+) \| ([0-9a-f]{64}) \|$", section, re.M))


def test_meshoptimizer_is_pinned_to_its_release():
    pin = next(p for p in PINS["packages"] if p["name"] == "meshoptimizer")
    assert (pin["version"], pin["url"], pin["folder"]) == ("1.2", MESHOPT_URL, "meshoptimizer-1.2")
    pinned = {e["member"]: e["sha256"] for e in pin["files"]}
    if (REPO_ROOT.parent / "shared" / "third_party" / "README.md").exists():
        assert pinned == {f"meshoptimizer-1.2/{k}": v for k, v in _mirror_table("meshoptimizer-1.2").items()}
    assert pinned["meshoptimizer-1.2/LICENSE.md"] == "f03037ca7bad1e3eb7f4a63fa6084a8baabd5ba30d3c239a9a7f35705d873e26"
    assert len(pinned) == 22


def test_meshoptimizer_is_in_the_kernels_module_only():
    import _brennolex_kernels as kernels
    import _brennolex_native as native

    assert kernels.meshoptimizer_version == "1.2"
    assert b"meshopt" not in Path(native.__file__).read_bytes()


def test_tampered_meshoptimizer_mirror_names_the_file_to_replace(tmp_path):
    pin = next(p for p in PINS["packages"] if p["name"] == "meshoptimizer")
    mirror = tmp_path / "mirror"
    _write_tree(mirror, {e["member"]: b"" for e in pin["files"]})
    _write_tree(mirror, {"meshoptimizer-1.2/src/simplifier.cpp": TAMPERED})
    proc = _run_fetch(tmp_path, {"packages": [pin]}, tmp_path / "cache", mirror)
    assert proc.returncode == 1
    assert "meshoptimizer 1.2 could not be obtained" in proc.stderr
    assert f"{mirror / 'meshoptimizer-1.2' / 'src' / 'simplifier.cpp'} has sha256 {_sha(TAMPERED)}" in proc.stderr
    assert "put src/allocator.cpp, src/clusterizer.cpp," in proc.stderr and "LICENSE.md of that folder" in proc.stderr
    assert MESHOPT_URL in proc.stderr and not (tmp_path / "out").exists()


def _tampered_ufbx_mirror(tmp_path: Path) -> Path:
    mirror = tmp_path / "mirror"
    _write_tree(mirror, {"ufbx-0.23.0/ufbx.c": TAMPERED, "ufbx-0.23.0/ufbx.h": b"", "ufbx-0.23.0/LICENSE": b""})
    return mirror


def _check_ufbx_message(text: str, mirror: Path, cache: Path) -> None:
    assert "ufbx 0.23.0 could not be obtained" in text
    assert f"{mirror / 'ufbx-0.23.0' / 'ufbx.c'} has sha256 {_sha(TAMPERED)}" in text
    for name, sha in UFBX_SHA256.items():
        assert f"ufbx-0.23.0/{name}" in text and sha in text
    assert UFBX_URL in text
    assert "For an offline build, put ufbx.c, ufbx.h, LICENSE of that folder into MIRROR/ufbx-0.23.0/" in text
    assert "BRENNOLEX_THIRD_PARTY_MIRROR=MIRROR" in text
    assert f"{cache / 'ufbx-0.23.0'}/" in text


def test_tampered_ufbx_mirror_stops_the_fetch(tmp_path):
    cache = tmp_path / "cache"
    mirror = _tampered_ufbx_mirror(tmp_path)
    proc = _run_fetch(tmp_path, {"packages": [_ufbx_pin()]}, cache, mirror)
    assert proc.returncode == 1
    _check_ufbx_message(proc.stderr, mirror, cache)
    assert not (tmp_path / "out").exists() and not cache.exists()


def test_tampered_ufbx_mirror_stops_cmake_configure(tmp_path):
    """The configure step ends with the fetch's message as its one error."""
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake not installed")
    cache = tmp_path / "cache"
    mirror = _tampered_ufbx_mirror(tmp_path)
    env = dict(os.environ, BRENNOLEX_THIRD_PARTY_MIRROR=str(mirror), BRENNOLEX_THIRD_PARTY_CACHE=str(cache))
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run([cmake, "-S", str(REPO_ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
                           f"-DPython_EXECUTABLE={sys.executable}"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode != 0
    assert proc.stderr.count("CMake Error") == 1, proc.stderr
    # Preformatted: every line of the message arrives as written, indented.
    _check_ufbx_message(proc.stderr.replace("\n  ", "\n"), mirror, cache)
    assert not (tmp_path / "build" / "third_party" / "ufbx").exists()


# ---- license texts in the package --------------------------------------------------------------

LICENSE_TEXTS = {
    "ufbx/LICENSE": ["ALTERNATIVE A - MIT License", "Copyright (c) 2020 Samuli Raivio"],
    "earcut.hpp/LICENSE": ["ISC License", "Copyright (c) 2015, Mapbox"],
    "meshoptimizer/LICENSE.md": ["MIT License", "Copyright (c) 2016-2026 Arseny Kapoulkine"],
    "nanoflann/LICENSE": ["Software License Agreement (BSD License)", "Jose Luis Blanco",
                          "THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."],
}


def test_wheel_carries_the_third_party_licenses():
    """The installed package came from a wheel; its dist-info holds every third-party license text."""
    dist = importlib.metadata.distribution("brennolex")
    prefix = f"{dist.metadata['Name']}-{dist.version}.dist-info/licenses/third_party/"
    recorded = {str(f)[len(prefix):]: f for f in dist.files or [] if str(f).startswith(prefix)}
    assert sorted(recorded) == sorted(LICENSE_TEXTS)
    for name, phrases in LICENSE_TEXTS.items():
        text = recorded[name].locate().read_text()
        assert all(phrase in text for phrase in phrases), name
