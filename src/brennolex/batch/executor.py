"""The one loop that runs a batch's tasks on a ``concurrent.futures.Executor``.

A command hands over a task (a picklable callable that turns one item into
plain data) and its items; the loop calls back ``on_result(index, value)``
or ``on_failure(index, kind, message, seconds)`` exactly once per item, in
the calling process. The kinds of failure:

* ``"crash"``: the worker process died on the item;
* ``"timeout"``: the item ran past the timeout, counted from the moment a
  worker took it up (waiting in a queue does not count);
* ``"memory-limit"``: the task raised MemoryError (its worker hit its cap);
* ``"error"``: the task raised any other exception (the message is one line).

The same rules hold on every executor, through a :class:`Lane` that says what
the loop needs to know of it:

* **Bounded waiting**: at most ``lane.depth`` tasks are out at a time, the
  loop never blocks longer than a short poll, and finished tasks arrive
  through their done callbacks, so a turn costs the same whatever the
  number of items (no wait on every pending future).
* **The retry rule**: a task whose worker died, together with every task
  that shared its end (a broken ``ProcessPoolExecutor`` fails every task it
  held; Dask gives up on every task that was on a worker killed again and
  again), is run once more, alone, after the others. Only a task that dies
  alone is a ``"crash"``.
* A timed-out task is stopped as the lane can (a local executor's workers
  are killed, a Dask worker is killed by its nanny, a thread is only no
  longer waited for); tasks that were out with it and fail because of that
  are retried under the rule above.
* After a result for which ``retire(value)`` is true (its worker is spent,
  e.g. it reached its memory cap), a lane that can renew its executor takes
  no more items; the rest go to a fresh one.
"""

from __future__ import annotations

import queue
import time
from collections import deque
from typing import NamedTuple

TYPE_CHECKING = False
if TYPE_CHECKING:
    import concurrent.futures as cf
    from typing import Any, Callable, Sequence

__all__ = ["CRASH", "ERROR", "MEMORY_LIMIT", "TIMEOUT", "GivenLane", "Lane", "TaskFailure", "error_line", "run_lanes",
           "timeout_message"]

CRASH, TIMEOUT, MEMORY_LIMIT, ERROR = "crash", "timeout", "memory-limit", "error"

# The longest the loop waits for a result before it looks at the clock and
# the lane again.
_POLL = 0.25
# The most tasks out at a time on an executor the caller gives (Dask's
# scheduler balances what it holds; this keeps the loop's turns short).
GIVEN_DEPTH = 4096


class TaskFailure(NamedTuple):
    """What a supervised worker sends back for a task that raised: a kind of
    failure (:data:`MEMORY_LIMIT` or :data:`ERROR`) and one line."""

    kind: str
    message: str


def timeout_message(timeout: float) -> str:
    return f"no result within the timeout of {timeout:g} s"


def error_line(exc: BaseException) -> str:
    """An exception as one line: its type and the first line of its message."""
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text.splitlines()[0]}" if text else type(exc).__name__


class Lane:
    """One executor, as the loop uses it. Subclasses say how tasks are
    submitted, when one started, how a running one is stopped and whether a
    failure means that its worker died."""

    #: The most tasks out at a time (None: no limit).
    depth: int | None = None
    #: True when a lost worker (or a stopped task) breaks the whole executor:
    #: the loop then takes no more items, and :func:`run_lanes` opens a new lane.
    renewable = False

    def submit(self, index: int, item: Any) -> cf.Future:
        raise NotImplementedError

    def started(self, future: cf.Future, index: int, now: float) -> float | None:
        """When the task began on a worker, or None while it waits."""
        return None

    def stop(self, future: cf.Future) -> bool:
        """Stop a running task; True when that broke the executor."""
        future.cancel()
        return False

    def lost(self, exc: BaseException) -> bool:
        """Whether ``exc`` says that the task's worker process died."""
        from concurrent.futures.process import BrokenProcessPool

        return isinstance(exc, BrokenProcessPool)

    def describe(self, exc: BaseException) -> str:
        """The crash message of a task that died alone."""
        return f"worker process died: {exc}" if str(exc) else "worker process died"

    def forget(self, future: cf.Future) -> None:
        """The task is settled: nothing more is asked about it."""

    def idle(self) -> None:
        """Nothing came back for a while."""

    def close(self) -> None:
        """Done with the lane."""


class GivenLane(Lane):
    """An executor the caller owns (a Dask ``ClusterExecutor``, a thread or
    process pool): it is never shut down here. A task counts as started from
    the first look that finds its future running."""

    depth = GIVEN_DEPTH

    def __init__(self, executor: cf.Executor, task: Callable[[Any], Any]) -> None:
        self.executor = executor
        self.task = task
        self._seen: dict[cf.Future, float] = {}

    def submit(self, index: int, item: Any) -> cf.Future:
        return self.executor.submit(guarded_call, self.task, item)

    def started(self, future: cf.Future, index: int, now: float) -> float | None:
        t = self._seen.get(future)
        if t is None and future.running():
            t = self._seen[future] = now
        return t

    def forget(self, future: cf.Future) -> None:
        self._seen.pop(future, None)

    def lost(self, exc: BaseException) -> bool:
        return super().lost(exc) or _given_up_by_dask(exc)

    def describe(self, exc: BaseException) -> str:
        if _given_up_by_dask(exc):
            # Every worker that ran it died, and the scheduler's allowed failures are used up.
            return "worker processes died on this file again and again (the Dask scheduler gave up on it)"
        return super().describe(exc)


def guarded_call(task: Callable[[Any], Any], item: Any) -> Any:
    """Run ``task(item)`` in a worker: an exception becomes a :class:`TaskFailure`
    (MemoryError by its type: the worker's cap), so that the loop tells a
    task that failed from a worker that died on every executor alike."""
    try:
        return task(item)
    except MemoryError:
        from .limits import memory_limit_message

        return TaskFailure(MEMORY_LIMIT, memory_limit_message())
    except Exception as exc:
        return TaskFailure(ERROR, error_line(exc))


def _given_up_by_dask(exc: BaseException) -> bool:
    """Whether ``exc`` is Dask's ``KilledWorker``. Only a future of a Dask
    client raises it, and a run with one has imported ``distributed``: a run
    without it does not import it here."""
    import sys

    if "distributed" not in sys.modules:
        return False
    from distributed import KilledWorker

    return isinstance(exc, KilledWorker)


def run_lanes(open_lane: Callable[[int], Lane], items: Sequence[Any], on_result: Callable[[int, Any], None],
              on_failure: Callable[[int, str, str, float], None], *, timeout: float | None = None,
              retire: Callable[[Any], bool] | None = None) -> None:
    """Run every item on lanes from ``open_lane(number of items left)``, with
    the rules of this module."""
    todo = deque(range(len(items)))
    suspects: list[int] = []
    while todo:
        lane = open_lane(len(todo))
        suspects += _run(lane, items, todo, on_result, on_failure, timeout, retire, last_try=False)
    for i in suspects:
        _run(open_lane(1), items, deque([i]), on_result, on_failure, timeout, retire, last_try=True)


def _run(lane: Lane, items: Sequence[Any], todo: deque[int], on_result: Callable[[int, Any], None],
         on_failure: Callable[[int, str, str, float], None], timeout: float | None,
         retire: Callable[[Any], bool] | None, *, last_try: bool) -> list[int]:
    """Run items of ``todo`` on ``lane``, taking them off as they are handed
    out, until it is done, or broken or spent (then the rest stay in
    ``todo``). The items whose worker died are returned, not reported, unless
    this is their ``last_try``."""
    from concurrent.futures import CancelledError

    finished: queue.SimpleQueue = queue.SimpleQueue()
    out: dict[cf.Future, int] = {}      # handed out and not reported yet
    sent: dict[cf.Future, float] = {}
    suspects: list[int] = []
    broken = retiring = False
    depth = lane.depth
    poll = _POLL if timeout is None else min(_POLL, max(0.05, timeout / 20))
    next_scan = time.monotonic()
    try:
        while True:
            while todo and not broken and not retiring and (depth is None or len(out) < depth):
                i = todo.popleft()
                try:
                    fut = lane.submit(i, items[i])
                except Exception as exc:
                    if lane.renewable and lane.lost(exc):   # broken meanwhile: a new lane takes it
                        todo.appendleft(i)
                        broken = True
                        break
                    on_failure(i, CRASH if lane.lost(exc) else ERROR,
                               lane.describe(exc) if lane.lost(exc) else error_line(exc), 0.0)
                    continue
                out[fut] = i
                sent[fut] = time.monotonic()
                fut.add_done_callback(finished.put)
            if not out:
                return suspects
            try:
                batch = [finished.get(timeout=poll)]
            except queue.Empty:
                batch = []
                if not broken:
                    lane.idle()
            while True:
                try:
                    batch.append(finished.get_nowait())
                except queue.Empty:
                    break
            for fut in batch:
                i = out.pop(fut, None)
                if i is None:
                    continue   # given up on at its timeout
                seconds = time.monotonic() - sent.pop(fut)
                lane.forget(fut)
                try:
                    value = fut.result()
                except CancelledError:
                    on_failure(i, CRASH, "the task was cancelled", seconds)
                    continue
                except MemoryError:
                    # Raised in the worker and sent back: the cap in force there is not known here.
                    on_failure(i, MEMORY_LIMIT, "ran out of memory", seconds)
                    retiring = retiring or lane.renewable
                    continue
                except Exception as exc:
                    if lane.lost(exc):
                        broken = broken or lane.renewable
                        if last_try:
                            on_failure(i, CRASH, lane.describe(exc), seconds)
                        else:
                            suspects.append(i)
                    else:
                        on_failure(i, ERROR, error_line(exc), seconds)
                    continue
                if type(value) is TaskFailure:
                    on_failure(i, value.kind, value.message, seconds)
                    retiring = retiring or (value.kind == MEMORY_LIMIT and lane.renewable)
                    continue
                on_result(i, value)
                if retire is not None and lane.renewable and retire(value):
                    retiring = True
            if timeout is not None and not broken and time.monotonic() >= next_scan:
                now = time.monotonic()
                next_scan = now + poll
                for fut, i in list(out.items()):
                    t = lane.started(fut, i, now)
                    if t is not None and now - t >= timeout:
                        del out[fut]
                        sent.pop(fut, None)
                        lane.forget(fut)
                        on_failure(i, TIMEOUT, timeout_message(timeout), now - t)
                        if lane.stop(fut):
                            broken = True   # the others out now fail with it, and are run again
    finally:
        lane.close()
