#!/usr/bin/env python3
"""Fetch the pinned third-party sources (ufbx, meshoptimizer, earcut, nanoflann) and their license texts.

Two kinds of pins are listed in third_party.json:

- a release (ufbx, meshoptimizer): files of the top folder of an upstream release archive,
  pinned one by one by sha256. They are taken from the local mirror folder if
  one is in use (BRENNOLEX_THIRD_PARTY_MIRROR, else ../shared/third_party beside
  the checkout when it exists), otherwise from the download cache, otherwise
  from a download of the release archive into the cache. A mirror in use is
  the only source tried: a missing or altered file there stops the build.
- a source distribution (earcut, nanoflann): the archive, pinned by sha256, is
  taken from the download cache or downloaded once with pip into the cache.

A source distribution of brennolex carries every pinned file, laid out as in
DEST, in its third_party/ folder (--vendored): a package whose files are all
there and intact is taken from there, and nothing is downloaded for it.

Every file is checked against its own sha256 before it is written into DEST,
whichever way it came. Any failure stops with one message that names the
package, its version and the expected hashes (for a release also the archive
URL and where to put the files for an offline build).

Usage: fetch_third_party.py DEST [--vendored DIR] [--cache DIR] [--mirror DIR] [--pins FILE]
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
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_MIRROR = HERE.parent.parent / "shared" / "third_party"
DOWNLOAD_TIMEOUT = 60


def default_cache() -> Path:
    env = os.environ.get("BRENNOLEX_THIRD_PARTY_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "brennolex" / "third_party"


def default_mirror() -> Path | None:
    env = os.environ.get("BRENNOLEX_THIRD_PARTY_MIRROR")
    if env:
        return Path(env)
    return DEFAULT_MIRROR if DEFAULT_MIRROR.is_dir() else None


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


def select(entry: dict, data: bytes) -> bytes:
    """The part of a file an entry stands for: all of it, or lines [first, last] (1-based)."""
    if "lines" not in entry:
        return data
    first, last = entry["lines"]
    return b"".join(data.splitlines(keepends=True)[first - 1:last])


def write_file(out: Path, data: bytes) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".part")
    tmp.write_bytes(data)
    os.replace(tmp, out)


def install_files(pkg: dict, read, dest: Path) -> None:
    """Check every pinned file given by read(member) -> bytes and write it into dest."""
    name, version = pkg["name"], pkg["version"]
    for entry in pkg["files"]:
        out = dest / entry["dest"]
        if out.exists() and sha256_file(out) == entry["sha256"]:
            continue
        data = select(entry, read(entry["member"]))
        got = sha256_bytes(data)
        if got != entry["sha256"]:
            raise FetchError(f"{name} {version}: {entry['member']} has sha256 {got}, expected {entry['sha256']}")
        write_file(out, data)


# ---- files shipped in the source distribution ------------------------------------------------

def fetch_vendored(pkg: dict, vendored: Path | None, dest: Path) -> bool:
    """Take the package's files from ``vendored`` (laid out as in dest) when
    every one of them is there with its pinned sha256; False otherwise."""
    if vendored is None:
        return False
    for entry in pkg["files"]:
        path = vendored / entry["dest"]
        if not path.is_file() or sha256_file(path) != entry["sha256"]:
            return False
    if vendored.resolve() != dest.resolve():
        for entry in pkg["files"]:
            write_file(dest / entry["dest"], (vendored / entry["dest"]).read_bytes())
    print(f"third_party: {pkg['name']} {pkg['version']} from {vendored}", file=sys.stderr)
    return True


# ---- releases: mirror, cache, download -------------------------------------------------------

def check_folder(pkg: dict, root: Path) -> list[str]:
    """What is wrong with the release files under root (empty when all are there and intact)."""
    problems = []
    for entry in pkg["files"]:
        path = root / entry["member"]
        if not path.is_file():
            problems.append(f"{path} is missing")
        else:
            got = sha256_bytes(select(entry, path.read_bytes()))
            if got != entry["sha256"]:
                problems.append(f"{path} has sha256 {got}")
    folder = root / pkg["folder"]
    if len(problems) == len(pkg["files"]) and not folder.is_dir():
        return [f"{folder}/ does not exist"]
    return problems


def download_release(pkg: dict, cache: Path) -> None:
    """Download the release archive and put its pinned files, checked, into the cache."""
    url = pkg["url"]
    wanted = {entry["member"] for entry in pkg["files"]}
    with tempfile.TemporaryFile() as tmp:
        try:
            with urllib.request.urlopen(url, timeout=DOWNLOAD_TIMEOUT) as response:
                shutil.copyfileobj(response, tmp)
        except (OSError, ValueError) as exc:
            raise FetchError(f"download of {url} failed: {getattr(exc, 'reason', exc)}") from None
        tmp.seek(0)
        found = {}
        try:
            with tarfile.open(fileobj=tmp, mode="r:*") as tar:
                for member in tar:
                    if member.name in wanted and member.isfile():
                        found[member.name] = tar.extractfile(member).read()
        except (tarfile.TarError, OSError, EOFError) as exc:
            raise FetchError(f"{url} is not a readable tar archive: {exc}") from None
    missing = sorted(wanted - found.keys())
    if missing:
        raise FetchError(f"{url} lacks {', '.join(missing)}")
    for entry in pkg["files"]:
        got = sha256_bytes(select(entry, found[entry["member"]]))
        if got != entry["sha256"]:
            raise FetchError(f"{entry['member']} in {url} has sha256 {got}")
    for member, data in found.items():
        write_file(cache / member, data)
    print(f"third_party: downloaded {pkg['name']} {pkg['version']} into {cache}", file=sys.stderr)


def release_failure(pkg: dict, reasons: list[str], cache: Path) -> FetchError:
    name, version, folder = pkg["name"], pkg["version"], pkg["folder"]
    files = [entry["member"] for entry in pkg["files"]]
    width = max(len(m) for m in files)
    lines = [f"{name} {version} could not be obtained:"]
    lines += [f"  {reason}" for reason in reasons]
    lines.append("Its files are pinned by sha256:")
    lines += [f"  {entry['member']:<{width}}  {entry['sha256']}" for entry in pkg["files"]]
    names = ", ".join(m.split("/", 1)[1] for m in files)
    lines += [
        f"They are the top folder {folder}/ of the release archive {pkg['url']}.",
        f"For an offline build, put {names} of that folder into MIRROR/{folder}/ and set",
        f"BRENNOLEX_THIRD_PARTY_MIRROR=MIRROR (without it, {DEFAULT_MIRROR} is the mirror when it exists),",
        f"or put them into the download cache, {cache / folder}/ (set by BRENNOLEX_THIRD_PARTY_CACHE).",
    ]
    return FetchError("\n".join(lines))


def fetch_release(pkg: dict, cache: Path, mirror: Path | None, dest: Path) -> None:
    name, version = pkg["name"], pkg["version"]
    if mirror is not None:
        # A mirror in use is the one source: what it holds must be right, nothing else is tried.
        problems = check_folder(pkg, mirror)
        if problems:
            raise release_failure(pkg, [f"mirror: {p}" for p in problems], cache)
        source = mirror
        print(f"third_party: {name} {version} from the mirror {mirror}", file=sys.stderr)
    else:
        problems = check_folder(pkg, cache)
        if problems:
            try:
                download_release(pkg, cache)
            except FetchError as exc:
                reasons = [f"no mirror in use (BRENNOLEX_THIRD_PARTY_MIRROR is not set, {DEFAULT_MIRROR} does not exist)"]
                reasons += [f"cache: {p}" for p in problems] + [str(exc)]
                raise release_failure(pkg, reasons, cache) from None
        source = cache
    try:
        install_files(pkg, lambda member: (source / member).read_bytes(), dest)
    except (FetchError, OSError) as exc:  # changed while being read
        raise release_failure(pkg, [str(exc)], cache) from None


# ---- source distributions: cache, pip download ----------------------------------------------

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


def download_sdist(pkg: dict, cache: Path) -> Path:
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


def obtain_sdist(pkg: dict, cache: Path) -> Path:
    name, version, want = pkg["name"], pkg["version"], pkg["sha256"]
    path = cache / pkg["archive"]
    if path.exists() and sha256_file(path) == want:
        return path
    part = download_sdist(pkg, cache)
    got = sha256_file(part)
    if got != want:
        part.unlink(missing_ok=True)
        raise FetchError(f"{name} {version}: archive {pkg['archive']} has sha256 {got}, expected {want}")
    os.replace(part, path)
    print(f"third_party: downloaded {name} {version}", file=sys.stderr)
    return path


def fetch_sdist(pkg: dict, cache: Path, dest: Path) -> None:
    name, version = pkg["name"], pkg["version"]
    archive = obtain_sdist(pkg, cache)
    with tarfile.open(archive, "r:gz") as tar:
        def read(member: str) -> bytes:
            try:
                return tar.extractfile(member).read()
            except (KeyError, AttributeError):
                raise FetchError(f"{name} {version}: {member} is missing from {archive.name}") from None

        install_files(pkg, read, dest)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dest", type=Path, help="directory that receives the sources and license texts")
    ap.add_argument("--vendored", type=Path, default=None,
                    help="the third_party/ folder of a source distribution: used when it holds a package whole")
    ap.add_argument("--cache", type=Path, default=None, help="download cache (default: %s)" % default_cache())
    ap.add_argument("--mirror", type=Path, default=None,
                    help="local mirror folder of releases (default: $BRENNOLEX_THIRD_PARTY_MIRROR, "
                         "else %s when it exists)" % DEFAULT_MIRROR)
    ap.add_argument("--pins", type=Path, default=HERE / "third_party.json")
    args = ap.parse_args(argv)
    cache = args.cache or default_cache()
    mirror = args.mirror or default_mirror()
    pins = json.loads(args.pins.read_text())
    try:
        for pkg in pins["packages"]:
            if fetch_vendored(pkg, args.vendored, args.dest):
                continue
            if "url" in pkg:
                fetch_release(pkg, cache, mirror, args.dest)
            else:
                fetch_sdist(pkg, cache, args.dest)
    except FetchError as exc:
        print(f"third_party: error: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
