"""The packages a user installs: a wheel that a package index takes as it is (manylinux,
nothing to bundle) and a source distribution that builds without a download."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

from conftest import REPO_ROOT, SANITIZED

# The sanitizer pass checks memory, not packaging: its build links the sanitizer runtimes.
pytestmark = pytest.mark.skipif(SANITIZED, reason="packaging is checked on the regular build")

PINS = json.loads((REPO_ROOT / "cmake" / "third_party.json").read_text())
OLDEST_GLIBC_MINOR = 34     # manylinux_2_34 or older


def _tool(name: str) -> str:
    found = shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)
    if found is None:
        pytest.fail(f"{name} is not installed (requirements-dev.txt)")
    return found


def _build_env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def test_wheel_is_manylinux_with_no_library_to_bundle(tmp_path):
    # The build reuses the build folder of the installed package: only the packing is new.
    proc = subprocess.run([sys.executable, "-m", "pip", "wheel", "--disable-pip-version-check", "-q",
                           "--no-build-isolation", "--no-deps", "-w", str(tmp_path), str(REPO_ROOT)],
                          capture_output=True, text=True, env=_build_env(), timeout=1800)
    assert proc.returncode == 0, proc.stderr
    [wheel] = tmp_path.glob("brennolex-*.whl")
    assert "-cp312-abi3-" in wheel.name
    shown = subprocess.run([_tool("auditwheel"), "show", str(wheel)], capture_output=True, text=True,
                           timeout=300)
    assert shown.returncode == 0, shown.stderr
    text = " ".join(shown.stdout.split())
    tag = re.search(r'is consistent with the following platform tag: "manylinux_2_(\d+)_x86_64"', text)
    assert tag is not None and int(tag.group(1)) <= OLDEST_GLIBC_MINOR, text
    # A library outside the manylinux set would be listed here for `auditwheel repair` to bundle.
    assert "external shared libraries are required" not in text, text


def _pinned_files() -> dict[str, str]:
    return {entry["dest"]: entry["sha256"] for pkg in PINS["packages"] for entry in pkg["files"]}


def test_sdist_carries_the_pinned_sources_and_configures_without_a_download(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                           str(tmp_path / "dist"), str(REPO_ROOT)],
                          capture_output=True, text=True, env=_build_env(), timeout=1800)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    [sdist] = (tmp_path / "dist").glob("brennolex-*.tar.gz")
    top = sdist.name[:-len(".tar.gz")]
    with tarfile.open(sdist) as tar:
        names = set(tar.getnames())
        shipped = {name[len(f"{top}/third_party/"):]: hashlib.sha256(tar.extractfile(name).read()).hexdigest()
                   for name in names if name.startswith(f"{top}/third_party/") and tar.getmember(name).isfile()}
        tar.extractall(tmp_path / "src", filter="data")
    assert shipped == _pinned_files()          # every pinned file, license texts included, and nothing else
    assert f"{top}/PKG-INFO" in names and not any("/build/" in n or "/.venv/" in n for n in names)

    # No mirror, an empty download cache and no network: only what the sdist carries can serve.
    dead = "http://127.0.0.1:9"
    env = dict(_build_env(), BRENNOLEX_THIRD_PARTY_MIRROR=str(tmp_path / "no-mirror"),
               BRENNOLEX_THIRD_PARTY_CACHE=str(tmp_path / "empty-cache"), BRENNOLEX_PIP="false",
               http_proxy=dead, https_proxy=dead, HTTP_PROXY=dead, HTTPS_PROXY=dead)
    configure = subprocess.run([_tool("cmake"), "-S", str(tmp_path / "src" / top), "-B", str(tmp_path / "build"),
                                "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}", "-DBRENNOLEX_STUBS=OFF"],
                               capture_output=True, text=True, env=env, timeout=600)
    assert configure.returncode == 0, configure.stdout[-3000:] + configure.stderr[-3000:]
    built = tmp_path / "build" / "third_party"
    assert {dest: hashlib.sha256((built / dest).read_bytes()).hexdigest() for dest in _pinned_files()} == \
        _pinned_files()
    assert not (tmp_path / "empty-cache").exists()
