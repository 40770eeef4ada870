"""A dataset run: sources to the store, the shards and the metadata table."""

from __future__ import annotations

import concurrent.futures as cf
import hashlib
import importlib.util
import json
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .asset import OK, OPTION_DEFAULTS, failure_row

__all__ = ["DatasetRun", "export", "plan_sources", "TABLE_NAME", "SHARDS_DIR"]

TABLE_NAME = "metadata.parquet"
SHARDS_DIR = "shards"


@dataclass
class DatasetRun:
    """What a run did: every row (sorted by path), and how many were made anew."""

    rows: list[dict[str, Any]] = field(default_factory=list)
    computed: int = 0
    reused: int = 0
    shards_written: list[str] = field(default_factory=list)
    table_written: bool = False
    seconds: float = 0.0

    @property
    def failed(self) -> list[dict[str, Any]]:
        return [r for r in self.rows if r["status"] != OK]

    @property
    def exit_code(self) -> int:
        return 1 if self.failed else 0

    def summary_line(self) -> str:
        return (f"{len(self.rows) - len(self.failed)} assets ok, {len(self.failed)} failed "
                f"({self.computed} made, {self.reused} reused), {len(self.shards_written)} shards written "
                f"in {self.seconds:.2f} s")


def plan_sources(sources: Sequence[str | os.PathLike]) -> list[tuple[str, str, tuple[int, int] | None]]:
    """(file, path relative to its source root, (size, mtime_ns) or None) for every scene
    file found, sorted by relative path. A folder is the root of the files below it;
    a file given by itself is its own root. Raises ValueError when two files would
    have the same relative path, FileNotFoundError for a missing source."""
    from ..batch.files import discover_files

    found: dict[str, tuple[str, tuple[int, int] | None]] = {}
    for given in sources:
        given = os.fspath(given)
        if os.path.isdir(given):
            top = os.path.join(given, "")
            pairs = [(f, f[len(top):] if f.startswith(top) else os.path.relpath(f, given))
                     for f in discover_files([given])]
        else:
            pairs = [(f, os.path.basename(f)) for f in discover_files([given])]
        for path, rel in pairs:
            rel = rel.replace(os.sep, "/")
            if rel in found:
                if os.path.abspath(found[rel][0]) == os.path.abspath(path):
                    continue
                raise ValueError(f"{path} and {found[rel][0]} would both be {rel!r} in the dataset")
            try:
                st = os.stat(path)
                stamp = (st.st_size, st.st_mtime_ns)
            except OSError:
                stamp = None
            found[rel] = (path, stamp)
    return [(path, rel, stamp) for rel, (path, stamp) in sorted(found.items())]


def _fingerprint(options: dict[str, Any]) -> str:
    from .. import __version__

    keep = {k: v for k, v in options.items() if k != "max_memory"}
    return json.dumps({"version": __version__, **keep}, sort_keys=True)


def export(sources: Sequence[str | os.PathLike], out: str | os.PathLike, *,
           points: int = 16384, seed: int = 0, smooth_normals: bool = False,
           fps: bool = False, fps_points: int = 4096, views: int = 0, size: int = 256,
           shard_size: int = 1000, jobs: int | None = None, timeout: float | None = None,
           max_memory: int | None = None, executor: cf.Executor | None = None,
           progress: Callable[[int, int, dict[str, Any]], None] | None = None) -> DatasetRun:
    """Turn the scene files of ``sources`` (files and folders, searched
    recursively) into a dataset in the folder ``out``: ``metadata.parquet``,
    ``shards/NNNNN.tar`` and the store of finished assets. See :mod:`brennolex.dataset`."""
    from .shards import shard_name, write_shard
    from .store import Store
    from .table import write_table

    t0 = time.perf_counter()
    if points < 1 or fps_points < 1 or shard_size < 1 or views < 0:
        raise ValueError("points, fps_points and shard_size must be at least 1, views at least 0")
    if views:
        from .._render_options import MAX_SIZE, MIN_SIZE
        if not MIN_SIZE <= size <= MAX_SIZE:
            raise ValueError(f"size must lie between {MIN_SIZE} and {MAX_SIZE} pixels, not {size}")
    if fps and importlib.util.find_spec("fpsample") is None:
        raise ImportError("--fps needs the fpsample package: pip install 'brennolex[dataset]'")
    # Fail early without the extra, but without importing pyarrow: it starts threads
    # of its own, and the local pool's workers are forked from this process.
    if importlib.util.find_spec("pyarrow") is None:
        raise ImportError("the metadata table needs pyarrow: pip install 'brennolex[dataset]'")

    options = {**OPTION_DEFAULTS, "points": int(points), "seed": int(seed), "smooth_normals": bool(smooth_normals),
               "fps": bool(fps), "fps_points": int(fps_points), "views": int(views), "size": int(size),
               "max_memory": max_memory}
    planned = plan_sources(sources)
    out = os.fspath(out)
    shard_dir = os.path.join(out, SHARDS_DIR)
    os.makedirs(shard_dir, exist_ok=True)

    from ..batch.outputs import sweep

    store = Store(out, _fingerprint(options))
    # Temporary files a killed run left behind.
    folders = [out, shard_dir, store.folder]
    sweep(folders)
    run = DatasetRun()
    try:
        stored = store.stamps()
        current = {rel for _, rel, _ in planned}
        gone = [rel for rel in store.rows() if rel not in current]
        if gone:
            store.drop(gone)
        todo = [(path, rel, stamp) for path, rel, stamp in planned
                if stamp is None or stored.get(rel) != stamp]
        run.reused = len(planned) - len(todo)
        done = run.reused
        if progress is not None and run.reused:
            progress(done, len(planned), {})
        # Absolute paths: a cluster's workers do not share this process's folder.
        items = [(os.path.abspath(path), rel) for path, rel, _ in todo]

        def finished(i: int, value: dict[str, Any]) -> None:
            nonlocal done
            row = value["row"]
            # Only what comes from the file itself is kept for later runs; a dead
            # or stopped worker may have been this machine's doing.
            keep = todo[i][2] if row["status"] in (OK, "load-error", "empty") else None
            store.put(todo[i][1], keep, row, value.get("blob"))
            run.computed += 1
            done += 1
            if progress is not None:
                progress(done, len(planned), row)

        def failed(i: int, kind: str, message: str, seconds: float) -> None:
            finished(i, {"row": failure_row(todo[i][1], kind, message, seconds)})

        from .engine import run_tasks
        run_tasks(items, options, jobs=jobs, timeout=timeout, max_memory=max_memory, executor=executor,
                  on_result=finished, on_failure=failed)

        # Shards: an asset keeps its shard; new ones fill the shards that have room.
        rows = store.rows()
        if store.get_meta("shard_size") != str(shard_size):
            rows = {rel: (row, None, digest) for rel, (row, _, digest) in rows.items()}
            store.set_meta("shard_size", str(shard_size))
        members_of: dict[int, list[str]] = {}
        assignment: dict[str, int | None] = {}
        for rel, (row, number, digest) in sorted(rows.items()):
            if digest is None:
                assignment[rel] = None
            elif number is not None:
                members_of.setdefault(number, []).append(rel)
                assignment[rel] = number
        fill = 0
        for rel, (row, number, digest) in sorted(rows.items()):
            if digest is None or assignment.get(rel) is not None:
                continue
            while len(members_of.get(fill, [])) >= shard_size:
                fill += 1
            members_of.setdefault(fill, []).append(rel)
            assignment[rel] = fill
        store.set_shards(assignment)

        old_digests = store.shard_digests()
        digests: dict[int, str] = {}
        for number, rels in sorted(members_of.items()):
            h = hashlib.sha256()
            for rel in sorted(rels, key=lambda r: rows[r][0]["key"]):
                h.update(rows[rel][0]["key"].encode() + b"\0" + rows[rel][2].encode())
            digests[number] = h.hexdigest()
            path = os.path.join(shard_dir, shard_name(number) + ".tar")
            if old_digests.get(number) == digests[number] and os.path.exists(path):
                continue
            write_shard(path, (store.blob(rows[rel][0]["key"]) for rel in sorted(rels, key=lambda r: rows[r][0]["key"])))
            run.shards_written.append(shard_name(number))
        for number in old_digests:
            if number not in digests:
                try:
                    os.unlink(os.path.join(shard_dir, shard_name(number) + ".tar"))
                except FileNotFoundError:
                    pass
        store.set_shard_digests(digests)

        table_rows = []
        for rel, (row, _, _) in sorted(rows.items()):
            number = assignment.get(rel)
            table_rows.append({**row, "shard": None if number is None else shard_name(number)})
        run.rows = table_rows
        table = os.path.join(out, TABLE_NAME)
        if run.computed or gone or run.shards_written or not os.path.exists(table):
            write_table(table, table_rows)
            run.table_written = True
    finally:
        store.close()
        sweep(folders)
    run.seconds = time.perf_counter() - t0
    return run
