"""The store of finished assets under the output folder (``DIR/store/``).

``index.sqlite3`` holds every asset's row, stamp and shard; ``<key>.tar`` its
shard members, ready to be copied into a shard (:func:`.shards.asset_blob`).
Every asset is stored the moment its worker hands it back, so an interrupted run loses no finished asset and a re-run
recomputes only files that are new or whose size or modification time
changed. Results made with other options (points, seed, views, ...) are
dropped when the options change. The shards' contents are recorded by a
digest, so that only a shard whose members changed is written again.
"""

from __future__ import annotations

import hashlib
import json
import os
import sqlite3
from typing import Any

__all__ = ["Store", "StoreError", "STORE_NAME"]

STORE_NAME = "store"
INDEX_NAME = "index.sqlite3"
_FORMAT = "1"


class StoreError(Exception):
    """The store cannot be opened or used; the message is one line."""


class Store:
    def __init__(self, folder: str | os.PathLike, fingerprint: str) -> None:
        self.folder = os.path.join(os.fspath(folder), STORE_NAME)
        path = os.path.join(self.folder, INDEX_NAME)
        try:
            os.makedirs(self.folder, exist_ok=True)
            self.db = sqlite3.connect(path)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=NORMAL")
            self.db.executescript("""
                CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT);
                CREATE TABLE IF NOT EXISTS assets (rel TEXT PRIMARY KEY, size INTEGER, mtime_ns INTEGER,
                                                   row TEXT, shard INTEGER, digest TEXT);
                CREATE TABLE IF NOT EXISTS shards (number INTEGER PRIMARY KEY, digest TEXT);
            """)
            stored = dict(self.db.execute("SELECT name, value FROM meta"))
            if stored.get("format") != _FORMAT or stored.get("options") != fingerprint:
                for name in os.listdir(self.folder):
                    if name.endswith(".tar"):
                        os.unlink(os.path.join(self.folder, name))
                with self.db:
                    self.db.execute("DELETE FROM assets")
                    self.db.execute("INSERT OR REPLACE INTO meta VALUES ('format', ?), ('options', ?)",
                                    (_FORMAT, fingerprint))
        except (sqlite3.DatabaseError, OSError) as exc:
            raise StoreError(f"{path}: cannot use the store: {exc}") from None

    def close(self) -> None:
        self.db.close()

    # --- assets ---------------------------------------------------------------

    def stamps(self) -> dict[str, tuple[int, int]]:
        """The stamps of the stored assets that are whole (an asset whose members'
        file has gone is left out, and so made again)."""
        out = {}
        for rel, size, mtime, row, digest in self.db.execute(
                "SELECT rel, size, mtime_ns, row, digest FROM assets"):
            if digest is None or os.path.exists(self._blob_path(json.loads(row)["key"])):
                out[rel] = (size, mtime)
        return out

    def _blob_path(self, key: str) -> str:
        return os.path.join(self.folder, key + ".tar")

    def put(self, rel: str, stamp: tuple[int, int] | None, row: dict[str, Any], blob: bytes | None) -> None:
        """Store one finished asset and its members' blob (``stamp`` None: kept
        for this run only, never reused). The blob is in place before the row says so."""
        digest = None
        if blob:
            from ..batch.outputs import TEMP_PREFIX

            # Renamed into place whole, but not flushed to the disk one by one: the
            # index is not either (a power loss may cost the last assets, never a torn one).
            digest = hashlib.sha256(blob).hexdigest()
            tmp = os.path.join(self.folder, f"{TEMP_PREFIX}{row['key']}.tar")
            with open(tmp, "wb") as fh:
                fh.write(blob)
            os.replace(tmp, self._blob_path(row["key"]))
        size, mtime = stamp if stamp is not None else (-1, -1)
        with self.db:
            old = self.db.execute("SELECT shard FROM assets WHERE rel = ?", (rel,)).fetchone()
            self.db.execute("INSERT OR REPLACE INTO assets VALUES (?, ?, ?, ?, ?, ?)",
                            (rel, size, mtime, json.dumps(row), old[0] if old else None, digest))
        if not blob:
            self._unlink(row["key"])

    def _unlink(self, key: str) -> None:
        try:
            os.unlink(self._blob_path(key))
        except FileNotFoundError:
            pass

    def drop(self, rels: list[str]) -> None:
        rows = self.rows()
        with self.db:
            self.db.executemany("DELETE FROM assets WHERE rel = ?", [(r,) for r in rels])
        for rel in rels:
            if rel in rows:
                self._unlink(rows[rel][0]["key"])

    def rows(self) -> dict[str, tuple[dict[str, Any], int | None, str | None]]:
        """rel -> (row, shard number, members' digest)."""
        return {rel: (json.loads(row), shard, digest) for rel, row, shard, digest in
                self.db.execute("SELECT rel, row, shard, digest FROM assets")}

    def blob(self, key: str) -> bytes:
        with open(self._blob_path(key), "rb") as fh:
            return fh.read()

    def set_shards(self, numbers: dict[str, int | None]) -> None:
        with self.db:
            self.db.executemany("UPDATE assets SET shard = ? WHERE rel = ?",
                                [(n, rel) for rel, n in numbers.items()])

    # --- shards ---------------------------------------------------------------

    def shard_digests(self) -> dict[int, str]:
        return dict(self.db.execute("SELECT number, digest FROM shards"))

    def set_shard_digests(self, digests: dict[int, str]) -> None:
        with self.db:
            self.db.execute("DELETE FROM shards")
            self.db.executemany("INSERT INTO shards VALUES (?, ?)", list(digests.items()))

    def get_meta(self, name: str) -> str | None:
        found = self.db.execute("SELECT value FROM meta WHERE name = ?", (name,)).fetchone()
        return None if found is None else found[0]

    def set_meta(self, name: str, value: str) -> None:
        with self.db:
            self.db.execute("INSERT OR REPLACE INTO meta VALUES (?, ?)", (name, value))
