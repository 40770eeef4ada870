#!/usr/bin/env python3
"""Fetch the pinned third-party sources (ufbx, earcut, nanoflann).

Each source distribution named in third_party.json is taken from the download
cache if a copy with the right sha256 is there, otherwise downloaded once with
pip into the cache. The wanted files are extracted into DEST and checked
against their own sha256. Any mismatch or failure stops with a message that
names the package, its version and the expected hash.

Usage: fetch_third_party.py DEST [--cache DIR] [--pins FILE]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def default_cache() -> Path:
    env = os.environ.get("BRENNOLEX_THIRD_PARTY_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "brennolex" / "third_party"


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class FetchError(RuntimeError):
    pass


def pip_commands() -> list[list[str]]:
    """Ways to run pip, best first (a build environment may hide pip from sys.executable)."""
    cmds = []
    override = os.environ.get("BRENNOLEX_PIP")
    if override:
        cmds.append(override.split())
    cmds.append([sys.executable, "-m", "pip"])
    for name in ("pip3", "pip"):
        exe = shutil.which(name)
        if exe:
            cmds.append([exe])
    return cmds


def download(pkg: dict, cache: Path) -> Path:
    name, version = pkg["name"], pkg["version"]
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ)
        # A build front-end's isolation settings must not leak into pip itself.
        for var in ("PYTHONPATH", "PYTHONNOUSERSITE", "PIP_NO_INDEX"):
            env.pop(var, None)
        errors = []
        for cmd in pip_commands():
            args = cmd + ["download", "--no-deps", "--no-binary", name, "--dest", tmp,
                          "--disable-pip-version-check", "--quiet", f"{name}=={version}"]
            try:
                proc = subprocess.run(args, env=env, capture_output=True, text=True)
            except OSError as exc:
                errors.append(f"{cmd[0]}: {exc}")
                continue
            got = Path(tmp) / pkg["archive"]
            if proc.returncode == 0 and got.exists():
                cache.mkdir(parents=True, exist_ok=True)
                part = cache / (pkg["archive"] + ".part")
                shutil.copyfile(got, part)
                return part
            errors.append(f"{' '.join(cmd)}: exit {proc.returncode}: {proc.stderr.strip()[-400:]}")
        raise FetchError(
            f"cannot download {name} {version} (expected sha256 {pkg['sha256']}):\n  " + "\n  ".join(errors)
        )


def obtain_archive(pkg: dict, cache: Path) -> Path:
    name, version, want = pkg["name"], pkg["version"], pkg["sha256"]
    path = cache / pkg["archive"]
    if path.exists() and sha256_file(path) == want:
        return path
    part = download(pkg, cache)
    got = sha256_file(part)
    if got != want:
        part.unlink(missing_ok=True)
        raise FetchError(
            f"{name} {version}: archive {pkg['archive']} has sha256 {got}, expected {want}"
        )
    os.replace(part, path)
    print(f"-- third_party: downloaded {name} {version}", file=sys.stderr)
    return path


def extract(pkg: dict, archive: Path, dest: Path) -> None:
    name, version = pkg["name"], pkg["version"]
    with tarfile.open(archive, "r:gz") as tar:
        for member, entry in pkg["files"].items():
            out = dest / entry["dest"]
            if out.exists() and sha256_file(out) == entry["sha256"]:
                continue
            try:
                data = tar.extractfile(member).read()
            except (KeyError, AttributeError):
                raise FetchError(f"{name} {version}: {member} is missing from {archive.name}") from None
            got = sha256_bytes(data)
            if got != entry["sha256"]:
                raise FetchError(
                    f"{name} {version}: {member} has sha256 {got}, expected {entry['sha256']}"
                )
            out.parent.mkdir(parents=True, exist_ok=True)
            tmp = out.with_suffix(out.suffix + ".part")
            tmp.write_bytes(data)
            os.replace(tmp, out)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dest", type=Path, help="directory that receives the extracted sources")
    ap.add_argument("--cache", type=Path, default=None, help="download cache (default: %s)" % default_cache())
    ap.add_argument("--pins", type=Path, default=HERE / "third_party.json")
    args = ap.parse_args(argv)
    cache = args.cache or default_cache()
    pins = json.loads(args.pins.read_text())
    try:
        for pkg in pins["packages"]:
            extract(pkg, obtain_archive(pkg, cache), args.dest)
    except FetchError as exc:
        print(f"third_party: error: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
