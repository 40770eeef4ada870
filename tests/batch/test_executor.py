"""The batch engine's loop: typed failures alike on every pool and executor,
and the retry rule for tasks whose worker died."""

from __future__ import annotations

import concurrent.futures as cf
import os
import threading

import pytest

from brennolex.batch import pool as pool_module
from brennolex.batch.executor import GivenLane, run_lanes
from brennolex.batch.pool import ExecutorPool, WorkerPool
from brennolex.batch.run import run_batch


def _task(item):
    """``(what, n)``: return the worker's pid and ``n``, or fail as ``what`` says."""
    what, n = item
    if what == "raise":
        raise LookupError(f"no key {n}\nsecond line")
    if what == "memory":
        raise MemoryError
    return os.getpid(), n


def _calls(run, items):
    results, failures = {}, {}
    run(items, lambda i, v: results.__setitem__(i, v), lambda i, kind, msg, secs: failures.__setitem__(i, (kind, msg)))
    return results, failures


def _on_worker_pool(items, on_result, on_failure):
    with WorkerPool(_task, 1) as pool:
        pool.run(items, on_result, on_failure)


def _on_executor_pool(items, on_result, on_failure):
    with ExecutorPool(_task, 1) as pool:
        pool.run(items, on_result, on_failure)


def _on_threads(items, on_result, on_failure):
    with cf.ThreadPoolExecutor(1) as ex:
        run_batch(_task, items, on_result, on_failure, executor=ex)


@pytest.mark.parametrize("run, replaced_after_memory", [
    (_on_worker_pool, True), (_on_executor_pool, True), (_on_threads, False),
])
def test_a_task_that_raises_costs_one_line_and_the_run_goes_on(run, replaced_after_memory):
    items = [("ok", 0), ("raise", 1), ("ok", 2), ("memory", 3), ("ok", 4)]
    results, failures = _calls(run, items)
    assert failures == {1: ("error", "LookupError: no key 1"), 3: ("memory-limit", "ran out of memory")}
    assert sorted(results) == [0, 2, 4] and [results[i][1] for i in (0, 2, 4)] == [0, 2, 4]
    pid = {i: results[i][0] for i in results}
    assert pid[0] == pid[2]                                   # an exception does not cost the worker
    assert (pid[2] != pid[4]) == replaced_after_memory        # running out of memory does, where it can


class _SharedDeath(cf.Executor):
    """An executor on threads whose "worker" dies on ``killer``, taking with
    it the first try of ``neighbour`` (they shared it): both fail as a broken
    process pool fails them."""

    def __init__(self) -> None:
        self._threads = cf.ThreadPoolExecutor(2)
        self._lock = threading.Lock()
        self.tries: dict[str, int] = {}

    def submit(self, fn, /, *args, **kwargs):
        return self._threads.submit(self._call, fn, *args)

    def _call(self, fn, task, item):
        with self._lock:
            self.tries[item] = self.tries.get(item, 0) + 1
            first = self.tries[item] == 1
        if item == "killer" or (item == "neighbour" and first):
            raise cf.process.BrokenProcessPool("A child process terminated abruptly")
        return fn(task, item)

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._threads.shutdown(wait, cancel_futures=cancel_futures)


def test_a_task_that_shared_a_dying_worker_is_run_again_alone():
    items = ["a", "killer", "neighbour", "b"]
    results, failures = {}, {}
    with _SharedDeath() as ex:
        run_lanes(lambda left: GivenLane(ex, str.upper), items, results.__setitem__,
                  lambda i, kind, msg, secs: failures.__setitem__(i, (kind, msg)))
        tries = dict(ex.tries)
    assert results == {0: "A", 2: "NEIGHBOUR", 3: "B"}
    assert failures == {1: ("crash", "worker process died: A child process terminated abruptly")}
    assert tries == {"a": 1, "killer": 2, "neighbour": 2, "b": 1}


def _die_on(item):
    if item == "die":
        os._exit(3)
    return item


def test_the_fallback_pool_runs_the_items_out_with_a_dying_worker_again(monkeypatch):
    monkeypatch.setattr(pool_module, "supervised_pool_available", lambda: False)
    items = [f"ok{k}" for k in range(6)]
    items[2] = "die"
    results, failures = {}, {}
    run_batch(_die_on, items, results.__setitem__, lambda i, kind, msg, secs: failures.__setitem__(i, kind),
              jobs=2)
    assert failures == {2: "crash"}
    assert results == {k: f"ok{k}" for k in range(6) if k != 2}
