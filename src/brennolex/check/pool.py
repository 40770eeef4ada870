"""A small supervised pool of worker processes for checking files.

``concurrent.futures.ProcessPoolExecutor`` gives up entirely when one worker
dies. Here every worker has its own pipe; a worker that dies (signal, out of
memory, ``os._exit``) or runs past the deadline of its file is replaced by a
fresh one, and only that file's result says so. The deadline counts from the
moment the file is handed to a worker that is up and idle, so queueing and
starting a worker don't count.

Workers are retired after ``max_tasks`` files to keep their memory flat.
"""

from __future__ import annotations

import multiprocessing
import os
import select
import signal
import threading
import time
from collections import deque
from multiprocessing.connection import wait
from typing import Any, Callable

__all__ = ["WorkerPool", "death_message"]

_READY = "ready"


def death_message(exitcode: int | None) -> str:
    """How a worker process ended, in words."""
    if exitcode is None:
        return "worker process vanished"
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        hint = " (out of memory?)" if -exitcode == signal.SIGKILL else ""
        return f"worker process was killed by {name}{hint}"
    return f"worker process exited with status {exitcode}"


def _worker_main(conn, work: Callable[[str], Any]) -> None:
    # Reports belong to the parent: a worker never writes to stdout.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    conn.send((_READY, None))
    while True:
        try:
            msg = conn.recv()
        except (EOFError, OSError):
            return
        if msg is None:
            return
        index, item = msg
        conn.send((index, work(item)))


class _Worker:
    """One worker process and the items handed to it, oldest first. The oldest
    is the one it works on; the next waits in its pipe, so that the worker
    never idles while this process reads a result."""

    __slots__ = ("proc", "conn", "ready", "queue", "deadline", "started", "done", "assigned")

    def __init__(self, ctx, work):
        parent_conn, child_conn = ctx.Pipe(duplex=True)
        self.proc = ctx.Process(target=_worker_main, args=(child_conn, work), daemon=True)
        self.proc.start()
        child_conn.close()
        self.conn = parent_conn
        self.ready = False
        self.queue: deque[int] = deque()
        self.deadline: float | None = None
        self.started = 0.0
        self.done = 0
        self.assigned = 0

    @property
    def index(self) -> int | None:
        """The item being worked on, if any."""
        return self.queue[0] if self.queue else None

    def kill(self) -> None:
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()
        self.conn.close()

    def retire(self) -> None:
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.proc.join(timeout=5)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        self.conn.close()


def _context():
    methods = multiprocessing.get_all_start_methods()
    # fork starts a worker in a few milliseconds with everything imported;
    # it is safe only while this process runs a single thread.
    if "fork" in methods and threading.active_count() == 1:
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


class _Waiter:
    """``multiprocessing.connection.wait`` on the pipes and sentinels of the
    workers, with one poll object kept across calls: ``wait`` builds a new
    selector and registers every handle on every call, a cost per file that
    this process pays while the workers wait for it."""

    def __init__(self) -> None:
        self._poll = select.poll() if hasattr(select, "poll") else None
        self._fds: dict[_Worker, tuple[int, int]] = {}
        self._objects: dict[int, Any] = {}

    def wait(self, workers: list[_Worker], timeout: float | None) -> set[Any]:
        if self._poll is None:
            handles: list[Any] = []
            for w in workers:
                handles.append(w.conn)
                handles.append(w.proc.sentinel)
            return set(wait(handles, timeout=timeout))
        current = set(workers)
        for w in [w for w in self._fds if w not in current]:  # gone first: a new pipe may reuse a number
            for fd in self._fds.pop(w):
                self._poll.unregister(fd)
                del self._objects[fd]
        for w in workers:
            if w not in self._fds:
                fds = (w.conn.fileno(), w.proc.sentinel)
                self._fds[w] = fds
                self._objects[fds[0]], self._objects[fds[1]] = w.conn, w.proc.sentinel
                for fd in fds:
                    self._poll.register(fd, select.POLLIN)
        ms = None if timeout is None else max(0, int(timeout * 1000 + 0.999))
        return {self._objects[fd] for fd, _ in self._poll.poll(ms) if fd in self._objects}


class WorkerPool:
    """Run ``work(item)`` for many items in ``jobs`` supervised processes.

    ``work`` must be a picklable top-level function returning plain data.
    :meth:`run` calls ``on_result(index, value)`` for a finished item,
    ``on_failure(index, kind, message, seconds)`` with kind ``"crash"`` or
    ``"timeout"`` for an item whose worker died or ran past ``timeout``.
    """

    def __init__(self, work: Callable[[Any], Any], jobs: int, *, timeout: float | None = None,
                 max_tasks: int = 500) -> None:
        self.work = work
        self.jobs = max(1, int(jobs))
        self.timeout = timeout
        self.max_tasks = max_tasks
        self._ctx = _context()
        self._workers: list[_Worker] = []

    def __enter__(self) -> "WorkerPool":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Stop every worker (idle ones are asked, busy ones killed)."""
        workers, self._workers = self._workers, []
        for w in workers:
            if w.index is None and w.ready:
                w.retire()
            else:
                w.kill()

    def run(self, items: list[Any], on_result: Callable[[int, Any], None],
            on_failure: Callable[[int, str, str, float], None]) -> None:
        pending = deque(range(len(items)))
        wanted = min(self.jobs, len(items))
        while len(self._workers) < wanted:
            self._workers.append(_Worker(self._ctx, self.work))

        waiter = _Waiter()

        def busy() -> bool:
            return any(w.queue for w in self._workers)

        def replace(w: _Worker) -> None:
            # Items queued behind the one that failed were never started: they go back.
            for i in reversed(list(w.queue)[1:]):
                pending.appendleft(i)
            w.queue.clear()
            self._workers.remove(w)
            if pending or busy():
                self._workers.append(_Worker(self._ctx, self.work))

        def start_clock(w: _Worker) -> None:
            w.started = time.monotonic()
            w.deadline = None if self.timeout is None else w.started + self.timeout

        while pending or busy():
            for w in self._workers:
                while w.ready and pending and len(w.queue) < 2 and w.assigned < self.max_tasks:
                    i = pending[0]
                    try:
                        w.conn.send((i, items[i]))
                    except OSError:  # the worker died: its sentinel says so below
                        break
                    pending.popleft()
                    w.queue.append(i)
                    w.assigned += 1
                    if len(w.queue) == 1:
                        start_clock(w)
            now = time.monotonic()
            deadlines = [w.deadline for w in self._workers if w.deadline is not None and w.queue]
            wait_for = None if not deadlines else max(0.0, min(deadlines) - now)
            ready = waiter.wait(self._workers, wait_for)
            for w in list(self._workers):
                got_message = False
                if w.conn in ready:
                    try:
                        tag, value = w.conn.recv()
                        got_message = True
                    except (EOFError, OSError):
                        tag = value = None
                    if got_message and tag == _READY:
                        w.ready = True
                    elif got_message:
                        w.queue.popleft()
                        w.done += 1
                        w.deadline = None
                        if w.queue:  # the worker went straight on to the next item
                            start_clock(w)
                        on_result(tag, value)
                        if w.done >= self.max_tasks:
                            w.retire()
                            replace(w)
                            continue
                if not got_message and (w.proc.sentinel in ready or w.conn in ready):
                    w.proc.join(timeout=1)
                    if w.proc.is_alive():  # the pipe broke but the process lives on
                        w.proc.kill()
                        w.proc.join()
                    if w.queue:
                        on_failure(w.queue[0], "crash", death_message(w.proc.exitcode),
                                   time.monotonic() - w.started)
                    elif not w.ready:
                        # A worker that dies before it is ready would be replaced for ever.
                        self.close()
                        raise RuntimeError(f"a check worker could not start: {death_message(w.proc.exitcode)}")
                    w.conn.close()
                    replace(w)
                    continue
                if w.queue and w.deadline is not None and time.monotonic() >= w.deadline:
                    index, started = w.queue[0], w.started
                    w.kill()
                    on_failure(index, "timeout", f"no result within the timeout of {self.timeout:g} s",
                               time.monotonic() - started)
                    replace(w)
