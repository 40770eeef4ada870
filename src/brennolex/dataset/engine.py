"""How the dataset's per-file tasks run: the batch engine of every command
that works on many files (:func:`brennolex.batch.run.run_batch`), on its
supervised local pool or on a ``concurrent.futures.Executor`` (a Dask cluster).

``on_result(index, value)`` or ``on_failure(index, kind, message, seconds)``
is called exactly once per item, in this process.
"""

from __future__ import annotations

import concurrent.futures as cf
from collections.abc import Callable, Sequence
from typing import Any

__all__ = ["AssetTask", "run_tasks"]


class AssetTask:
    """The picklable task of a worker: one (file, relative path) item; the options travel with it."""

    def __init__(self, options: dict[str, Any]) -> None:
        self.options = options

    def __call__(self, item: tuple[str, str]) -> dict[str, Any]:
        from .asset import process_asset

        return process_asset(item[0], item[1], self.options)


def _spent_worker(value: dict[str, Any]) -> bool:
    """A worker that ran into its memory cap may hold the heap it grew up to it: it is replaced."""
    return value.get("row", {}).get("status") == "memory-limit"


def run_tasks(items: Sequence[tuple[str, str]], options: dict[str, Any], *, jobs: int | None,
              timeout: float | None, max_memory: int | None, executor: cf.Executor | None,
              on_result: Callable[[int, Any], None],
              on_failure: Callable[[int, str, str, float], None]) -> None:
    from ..batch.run import run_batch

    if items and executor is None:
        # Forked workers start with what this process has loaded.
        import numpy  # noqa: F401

        from ..export import reader  # noqa: F401
        from . import asset, surface  # noqa: F401
    run_batch(AssetTask(options), items, on_result, on_failure, jobs=jobs, timeout=timeout, executor=executor,
              memory_cap=max_memory, retire=_spent_worker)
