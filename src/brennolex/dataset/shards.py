"""Shards: tar files in the WebDataset layout, one key per asset.

A shard holds, for each of its assets, the members ``<key>.points.npy``,
``<key>.normals.npy``, ``<key>.colors.npy``, ``<key>.uvs.npy``,
``<key>.view_<k>.png`` and ``<key>.meta.json``, the keys in sorted order and
each asset's members together. The tar headers carry no time, owner or
permissions of this machine, so the same members give the same bytes.
"""

from __future__ import annotations

import io
import os
import tarfile
from collections.abc import Iterable, Iterator

__all__ = ["shard_name", "write_shard", "read_shard"]

MEMBER_ORDER = ("points.npy", "normals.npy", "colors.npy", "uvs.npy")


def shard_name(number: int) -> str:
    return f"{number:05d}"


def _member_sort(name: str) -> tuple:
    if name in MEMBER_ORDER:
        return (0, MEMBER_ORDER.index(name), 0)
    if name.startswith("view_") and name.endswith(".png"):
        return (1, 0, int(name[5:-4]) if name[5:-4].isdigit() else 0)
    return (2, 0, name)


def write_shard(path: str | os.PathLike, assets: Iterable[tuple[str, dict[str, bytes]]]) -> None:
    """Write ``(key, {member name: bytes})`` pairs to the tar file ``path``, atomically."""
    from .outputs import atomic_path

    with atomic_path(path) as tmp:
        with open(tmp, "wb") as fh, tarfile.open(fileobj=fh, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for key, members in sorted(assets, key=lambda a: a[0]):
                for name in sorted(members, key=_member_sort):
                    data = members[name]
                    info = tarfile.TarInfo(f"{key}.{name}")
                    info.size = len(data)
                    info.mode = 0o644
                    info.mtime = 0
                    tar.addfile(info, io.BytesIO(data))


def read_shard(path: str | os.PathLike) -> Iterator[tuple[str, dict[str, bytes]]]:
    """The (key, members) of a shard, in its order; tarfile alone."""
    key = None
    members: dict[str, bytes] = {}
    with tarfile.open(path, mode="r:") as tar:
        for info in tar:
            if not info.isfile():
                continue
            base = info.name.rsplit("/", 1)[-1]
            k, _, name = base.partition(".")
            if k != key:
                if key is not None:
                    yield key, members
                key, members = k, {}
            fh = tar.extractfile(info)
            members[name] = fh.read() if fh is not None else b""
    if key is not None:
        yield key, members
