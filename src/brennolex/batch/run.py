"""One entry point for a command that works on many files.

``run_batch(task, items, on_result, on_failure, ...)`` runs ``task(item)``
for every item: in supervised local worker processes (:mod:`.pool`), each
capped in memory (:mod:`.limits`), or as tasks of a ``concurrent.futures``
executor the caller gives (a Dask cluster, :mod:`.cluster`) through the one
executor loop (:mod:`.executor`). Every item gets exactly one callback, in
the calling process: ``on_result(index, value)``, or
``on_failure(index, kind, message, seconds)`` with a kind of
:mod:`.executor` (``"crash"``, ``"timeout"``, ``"memory-limit"``,
``"error"``).
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    import concurrent.futures as cf
    from typing import Any, Callable, Sequence

__all__ = ["run_batch", "worker_count"]


def worker_count(jobs: int | None, items: int) -> int:
    """How many local workers a batch of ``items`` starts: ``jobs`` (default:
    one per CPU), no more than there are items, at least one."""
    return max(1, min(jobs or os.cpu_count() or 1, items))


def run_batch(task: Callable[[Any], Any], items: Sequence[Any], on_result: Callable[[int, Any], None],
              on_failure: Callable[[int, str, str, float], None], *, jobs: int | None = None,
              timeout: float | None = None, executor: cf.Executor | None = None, memory_cap: int | None = None,
              retire: Callable[[Any], bool] | None = None) -> None:
    """Run ``task`` (picklable, returning plain data) on every item.

    Locally: :func:`worker_count` workers, each capped at ``memory_cap``
    bytes (None: no cap); a worker is replaced after a result for which
    ``retire(value)`` is true, and after a task that ran out of memory.
    ``timeout`` seconds an item, counted from when a worker takes it up.
    With ``executor`` the items are its tasks instead (the executor stays the
    caller's; a cap is the cluster's business).
    """
    if not items:
        return
    if executor is not None:
        from .executor import GivenLane, run_lanes

        run_lanes(lambda left: GivenLane(executor, task), items, on_result, on_failure, timeout=timeout,
                  retire=retire)
        return
    from .limits import apply_memory_limit
    from .pool import local_pool

    with local_pool(task, worker_count(jobs, len(items)), timeout=timeout, initializer=apply_memory_limit,
                    initargs=(memory_cap,), retire=retire) as pool:
        pool.run(list(items), on_result=on_result, on_failure=on_failure)
