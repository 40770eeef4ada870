"""FBX and OBJ libraries as training data: surface samples, renders and a metadata table.

    from brennolex import dataset
    run = dataset.export(["assets/"], "out/", points=16384, views=12)
    for asset in dataset.read("out/"):
        asset["points"], asset["colors"], asset["views"], asset["row"]["path"]

``export`` writes into the output folder:

* ``metadata.parquet``: one row per source file, failures included (:mod:`.table`);
* ``shards/NNNNN.tar``: the samples and renders in the WebDataset layout (:mod:`.shards`);
* ``store.sqlite3``: every finished asset, so that a re-run with the same
  options makes only new and changed files again (:mod:`.store`).

Needs the ``dataset`` extra (pyarrow; fpsample for farthest-point sampling;
Pillow for the renders and textures): ``pip install 'brennolex[dataset]'``.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator
from typing import Any

__all__ = ["export", "read", "DatasetRun"]


def __getattr__(name: str):
    if name in ("export", "DatasetRun"):
        from . import run

        return getattr(run, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def read(folder: str | os.PathLike, *, images: bool = True) -> Iterator[dict[str, Any]]:
    """Every asset with samples in a dataset folder, shard by shard: a dict of
    ``key``, ``points`` (N, 3) float32, ``normals`` (N, 3) float32, ``uvs``
    (N, 2) float32, ``colors`` (N, 4) uint8, ``views`` (a list of (S, S, 3) uint8
    pictures; PNG bytes when ``images`` is False), ``meta`` (the shard's
    meta.json) and ``row`` (the asset's row of the metadata table)."""
    import io

    import numpy as np

    from .run import SHARDS_DIR, TABLE_NAME
    from .shards import read_shard
    from .table import read_table

    folder = os.fspath(folder)
    rows = {row["key"]: row for row in read_table(os.path.join(folder, TABLE_NAME))}
    shard_dir = os.path.join(folder, SHARDS_DIR)
    names = sorted(n for n in os.listdir(shard_dir) if n.endswith(".tar") and not n.startswith("."))
    for name in names:
        for key, members in read_shard(os.path.join(shard_dir, name)):
            item: dict[str, Any] = {"key": key}
            for array in ("points", "normals", "uvs", "colors"):
                item[array] = np.load(io.BytesIO(members[f"{array}.npy"]), allow_pickle=False)
            views = sorted((int(n[5:-4]), n) for n in members if n.startswith("view_") and n.endswith(".png"))
            if images:
                from PIL import Image

                item["views"] = [np.asarray(Image.open(io.BytesIO(members[n])).convert("RGB")) for _, n in views]
            else:
                item["views"] = [members[n] for _, n in views]
            item["meta"] = json.loads(members["meta.json"])
            item["row"] = rows.get(key)
            yield item
