"""Checking on a Dask cluster: the connection behind ``brennolex check --dask``.

The runner takes any ``concurrent.futures.Executor``; a Dask cluster is one
through ``distributed.Client(address).get_executor()``, or through
:class:`ClusterExecutor`, which ``--dask`` uses because it also keeps
``--timeout``. Each file is one task
(:func:`brennolex.check.runner.check_file_packed`), run by whichever worker the
scheduler picks; results come back as plain data. Dask's scheduler re-runs
the tasks of a worker that dies, and gives up on a task whose workers died
``distributed.scheduler.allowed-failures`` + 1 times (``KilledWorker``),
which the runner reports as a ``crash`` finding of that file.

The workers need the same brennolex (and ufbx) as the client, installed with
``pip install 'brennolex[dask]'``, and must see the files under the same
absolute paths (a shared file system).

``distributed`` is an optional dependency: it is imported only here, and
only when a cluster is asked for.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import threading
import uuid
from typing import Any, Callable

__all__ = ["ClusterError", "ClusterExecutor", "DEFAULT_CONNECT_TIMEOUT", "connect"]

DEFAULT_CONNECT_TIMEOUT = 10.0


class ClusterError(Exception):
    """The cluster cannot be used; the message is one line."""


def connect(address: str, *, timeout: float = DEFAULT_CONNECT_TIMEOUT) -> Any:
    """A ``distributed.Client`` connected to the scheduler at ``address``,
    with ``distributed``'s own notes on stderr kept to errors.

    Raises ClusterError when ``distributed`` is not installed, no scheduler
    answers at ``address`` within ``timeout`` seconds, or no worker joins it
    within that time.
    """
    try:
        import distributed
    except ImportError:
        raise ClusterError("--dask needs the distributed package: install it with "
                           "pip install 'brennolex[dask]'") from None
    try:
        # Probe first: a Client that fails half-way through its start
        # complains again when it is collected.
        asyncio.run(_probe(address, timeout))
    except ValueError as exc:
        raise ClusterError(f"{address}: not a Dask scheduler address ({_first_line(exc)})") from None
    except (OSError, TimeoutError) as exc:
        raise ClusterError(f"no Dask scheduler answered at {address} within {timeout:g} s "
                           f"({_first_line(exc)})") from None
    try:
        client = distributed.Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterError(f"cannot connect to the Dask scheduler at {address}: {_first_line(exc)}") from None
    try:
        # Tasks wait for workers for ever: a scheduler without any is a mistake
        # better told now than after a silent wait.
        client.wait_for_workers(1, timeout=timeout)
    except (OSError, TimeoutError):
        client.close()
        raise ClusterError(f"the Dask scheduler at {address} has no workers "
                           f"(none joined within {timeout:g} s)") from None
    # Dask notes every rescheduled task on stderr; the reports say what counts.
    import logging
    for name in [n for n in logging.root.manager.loggerDict if n.split(".")[0] == "distributed"]:
        logging.getLogger(name).setLevel(logging.ERROR)
    return client


async def _probe(address: str, timeout: float) -> None:
    from distributed.comm import connect as comm_connect

    comm = await comm_connect(address, timeout=timeout)
    await comm.close()


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


class ClusterExecutor(cf.Executor):
    """The tasks of a check on a Dask cluster, as ``concurrent.futures``.

    It differs from ``client.get_executor()`` in what a timeout needs:

    - A future turns *running* when its task starts on a worker (the task
      says so on a topic of this executor's own), so that a timeout counts
      from then, as it does for a local worker, and not while the task waits
      in the queue.
    - Cancelling a running future stops its task: the task is released and
      its worker process killed, as a local worker past its timeout is, for
      a running task cannot be stopped otherwise. The worker's nanny starts
      a new one, and Dask runs again elsewhere whatever else the old one
      held. A worker without a nanny is left alone, busy with the task.

    Results, errors and Dask's own handling of lost workers are those of
    ``client.submit``. The client stays the caller's to close.
    """

    def __init__(self, client: Any) -> None:
        self._client = client
        self._topic = f"brennolex-task-started-{uuid.uuid4().hex}"
        self._lock = threading.Lock()
        self._futures: dict[Any, _TaskFuture] = {}   # by task key, until the task ends
        self._shutdown = False
        client.subscribe_topic(self._topic, self._task_started)

    def submit(self, fn: Callable, /, *args: Any, **kwargs: Any) -> cf.Future:
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        key = f"{getattr(fn, '__name__', 'task')}-{uuid.uuid4().hex}"
        future = _TaskFuture(self)
        with self._lock:
            self._futures[key] = future
        future.task = self._client.submit(_announced, self._topic, fn, args, kwargs, key=key, pure=False)
        self._client.loop.add_callback(self._deliver, key, future)
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self._shutdown = True
        if cancel_futures:
            with self._lock:
                waiting = [f for f in self._futures.values() if not f.running()]
            for future in waiting:
                future.cancel()
        if wait:
            with self._lock:
                unsettled = list(self._futures.values())
            cf.wait(unsettled)
        try:
            self._client.unsubscribe_topic(self._topic)
        except Exception:  # a client closed already, or a lost scheduler: nothing left to hear
            pass

    def _task_started(self, event: tuple) -> None:
        _, message = event
        with self._lock:
            future = self._futures.get(message.get("key"))
            if future is not None and not future.done():
                # A task whose worker died starts again elsewhere: the new
                # worker is the one to stop, the clock runs on from the first start.
                future.worker = message.get("worker")
                if not future.running():
                    future.set_running_or_notify_cancel()

    async def _deliver(self, key: Any, future: "_TaskFuture") -> None:
        """Wait for the task on the client's event loop, then settle its future."""
        value = error = None
        try:
            [value] = await self._client.gather([future.task], asynchronous=True)
        except BaseException as exc:  # its error, its cancellation, a lost scheduler
            error = exc
        with self._lock:
            self._futures.pop(key, None)
            if future.cancelled():
                future.set_running_or_notify_cancel()   # wakes the waiters of a cancelled future
            elif not future.done():
                if error is None:
                    future.set_result(value)
                else:
                    future.set_exception(error)

    def _stop(self, future: "_TaskFuture") -> None:
        """Stop a running task: release it, then have the nanny of the worker
        that runs it kill the worker process. (A graceful restart waits for
        the task, which is what cannot end.)"""
        try:
            self._client.cancel([future.task], force=True)
            if future.worker is not None:
                self._client.run(_kill_worker_process, workers=[future.worker], nanny=True, on_error="ignore")
        except Exception:  # the cluster went away: there is nothing left to stop
            pass


class _TaskFuture(cf.Future):
    """The future of one task of a :class:`ClusterExecutor`."""

    def __init__(self, executor: ClusterExecutor) -> None:
        super().__init__()
        self._executor = executor
        self.task: Any = None      # the distributed.Future
        self.worker: str | None = None

    def cancel(self) -> bool:
        if super().cancel():
            self.task.cancel()
            return True
        if self.running():
            self._executor._stop(self)
        return False


def _kill_worker_process(dask_worker: Any) -> None:
    """Run in a nanny: kill its worker process (the nanny starts a new one)."""
    import os
    import signal

    pid = getattr(dask_worker, "pid", None)
    if pid:
        os.kill(pid, signal.SIGKILL)


def _announced(topic: str, fn: Callable, args: tuple, kwargs: dict) -> Any:
    """Run on a worker: say that this task starts, then run it."""
    from distributed import get_worker

    worker = get_worker()
    worker.log_event(topic, {"key": worker.get_current_task(), "worker": worker.address})
    return fn(*args, **kwargs)
