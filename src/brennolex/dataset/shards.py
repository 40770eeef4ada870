"""Shards: tar files in the WebDataset layout, one key per asset.

A shard holds, for each of its assets, the members ``<key>.points.npy``,
``<key>.normals.npy``, ``<key>.colors.npy``, ``<key>.uvs.npy``,
``<key>.view_<k>.png`` and ``<key>.meta.json``, the keys in sorted order and
each asset's members together. The tar headers carry no time, owner or
permissions of this machine, so the same members give the same bytes.
"""

from __future__ import annotations

import os
import tarfile
from collections.abc import Iterable, Iterator

__all__ = ["shard_name", "asset_blob", "write_shard", "read_shard"]

MEMBER_ORDER = ("points.npy", "normals.npy", "colors.npy", "uvs.npy")


def shard_name(number: int) -> str:
    return f"{number:05d}"


def _member_sort(name: str) -> tuple:
    if name in MEMBER_ORDER:
        return (0, MEMBER_ORDER.index(name), 0)
    if name.startswith("view_") and name.endswith(".png"):
        return (1, 0, int(name[5:-4]) if name[5:-4].isdigit() else 0)
    return (2, 0, name)


def asset_blob(key: str, members: dict[str, bytes]) -> bytes:
    """An asset's members as tar members (header, data padded to 512 bytes) in
    shard order, without the archive's end: shards are such blobs one after
    another, then the end."""
    out = bytearray()
    for name in sorted(members, key=_member_sort):
        data = members[name]
        info = tarfile.TarInfo(f"{key}.{name}")
        info.size = len(data)
        info.mode = 0o644
        info.mtime = 0
        out += info.tobuf(format=tarfile.USTAR_FORMAT)
        out += data
        out += bytes(-len(data) % tarfile.BLOCKSIZE)
    return bytes(out)


def write_shard(path: str | os.PathLike, blobs: Iterable[bytes]) -> None:
    """Write the assets' blobs (:func:`asset_blob`, in key order) as the tar file ``path``, atomically."""
    from ..batch.outputs import OutputSet

    with OutputSet(path) as out, out.open(path) as fh:
        for blob in blobs:
            fh.write(blob)
        fh.write(bytes(2 * tarfile.BLOCKSIZE))   # the end of the archive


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
