"""How the dataset's per-file tasks run: on the supervised local pool of the
batch commands, or on any ``concurrent.futures.Executor`` (a Dask cluster).

The one place where this package meets the batch engine: ``run_tasks`` calls
``on_result(index, value)`` or ``on_failure(index, kind, message, seconds)``
exactly once per item, in this process.
"""

from __future__ import annotations

import concurrent.futures as cf
import time
from collections.abc import Callable, Sequence
from typing import Any

__all__ = ["run_tasks"]


class _LocalTask:
    """The picklable task of a local worker: the options travel once, with the worker."""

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
    if not items:
        return
    if executor is None:
        import os

        import numpy  # noqa: F401  (forked workers start with it loaded)

        from ..check.pool import local_pool
        from ..convert import reader  # noqa: F401
        from ..limits import apply_memory_limit
        from . import asset, surface  # noqa: F401

        jobs = max(1, min(jobs or os.cpu_count() or 1, len(items)))
        with local_pool(_LocalTask(options), jobs, timeout=timeout, initializer=apply_memory_limit,
                        initargs=(max_memory,), retire=_spent_worker) as pool:
            pool.run(list(items), on_result=on_result, on_failure=on_failure)
        return
    _run_on_executor(executor, items, options, timeout, on_result, on_failure)


def _run_on_executor(executor: cf.Executor, items: Sequence[tuple[str, str]], options: dict[str, Any],
                     timeout: float | None, on_result: Callable[[int, Any], None],
                     on_failure: Callable[[int, str, str, float], None]) -> None:
    from .asset import process_asset

    futures = {executor.submit(process_asset, src, rel, options): i for i, (src, rel) in enumerate(items)}
    pending = set(futures)
    started: dict[cf.Future, float] = {}
    scan = None if timeout is None else max(0.05, timeout / 20)
    while pending:
        finished, pending = cf.wait(pending, timeout=scan, return_when=cf.FIRST_COMPLETED)
        for fut in finished:
            i = futures[fut]
            try:
                value = fut.result()
            except Exception as exc:   # the worker died or the task could not run
                on_failure(i, "crash", f"worker failed: {type(exc).__name__}: {exc}", 0.0)
            else:
                on_result(i, value)
        if timeout is not None:
            now = time.monotonic()
            for fut in [f for f in pending if f.running()]:
                if now - started.setdefault(fut, now) >= timeout:
                    fut.cancel()
                    pending.discard(fut)
                    on_failure(futures[fut], "timeout", f"no result within the timeout of {timeout:g} s",
                               now - started[fut])
