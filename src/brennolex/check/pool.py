"""A small supervised pool of worker processes for checking files.

``concurrent.futures.ProcessPoolExecutor`` gives up entirely when one worker
dies. Here every worker has its own pair of pipes; a worker that dies (signal,
out of memory, ``os._exit``) or runs past the deadline of its file is replaced
by a fresh one, and only that file's result says so. The deadline counts from
the moment the worker starts on the file, so queueing and starting a worker
don't count.

The process collecting the results shares the CPUs with the workers, so it
spends as little as it can per file:

* a worker gets its items in batches, one write for many items, sized from
  how long an item takes, so that it always has the next one at hand and the
  last ones are still spread over the workers;
* a worker writes each result as a length-prefixed pickle straight to its
  pipe, with the time it finished it; this process reads whatever is there in
  one ``os.read`` and splits the frames itself;
* while every worker has enough queued and no deadline is near, this process
  sleeps a little before it looks, and then collects several results at once
  instead of waking for each.

Workers are forked from this process, so they start in a few milliseconds
with everything it has imported; while it runs more than one thread, forking
is not safe, and multiprocessing starts them afresh instead. They are retired
after ``max_tasks`` files to keep their memory flat: the last batch of a
worker carries a stop mark, and its successor is started while it finishes,
so that no CPU waits for a fork. A forked worker ends with this process, on
Linux even in the middle of a file that never finishes (the system kills it);
elsewhere it notices between files. POSIX only (pipes and ``select.poll``).
"""

from __future__ import annotations

import os
import pickle
import select
import signal
import struct
import sys
import threading
import time
import traceback
from collections import deque
from typing import Any, Callable

__all__ = ["WorkerPool", "death_message"]

_FRAME = struct.Struct("<Q")  # the length of the pickle that follows
_READY = -1  # the index of the first frame a worker writes: it is up
_RETIRED = -2  # the index of a worker's last frame when it ends by itself after a result
_STOP = pickle.dumps(None, protocol=pickle.HIGHEST_PROTOCOL)

# How much work, in seconds, a worker keeps queued: enough that this process
# can sleep between looks, little enough that the end of a run stays balanced.
_RUNWAY = 0.05
_MAX_DEPTH = 64
_MAX_NAP = 0.020  # the longest this process sleeps before it looks
_MIN_NAP = 0.001  # a shorter nap is not worth the wake-up
_PIPE_BYTES = 1 << 18  # the result pipe's size, where the system allows setting it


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


# ---------------------------------------------------------------------------
# the worker's side: blocking reads and writes


def _read_exact(fd: int, n: int) -> bytes:
    chunks = []
    while n:
        chunk = os.read(fd, n)
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _worker_main(tasks, results, work: Callable[[Any], Any], parent_ends: tuple[int, ...],
                 initializer: Callable[..., Any] | None = None, initargs: tuple = (),
                 retire: Callable[[Any], bool] | None = None) -> None:
    """The life of a worker: ``tasks`` and ``results`` are its ends of its
    two pipes, as descriptors (forked) or connections (any other start).
    ``initializer(*initargs)`` runs before it says it is up; after a result
    for which ``retire(value)`` is true it says so and ends."""
    # A forked worker holds copies of the parent's ends of its own pipes:
    # without them, it sees the end of its tasks when the parent is gone.
    for fd in parent_ends:
        try:
            os.close(fd)
        except OSError:
            pass
    # Reports belong to the parent: a worker never writes to stdout.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    rfd = tasks if isinstance(tasks, int) else tasks.fileno()
    wfd = results if isinstance(results, int) else results.fileno()
    dumps, loads, monotonic, frame = pickle.dumps, pickle.loads, time.monotonic, _FRAME

    def send(message: tuple) -> bool:
        data = dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
        try:
            _write_all(wfd, frame.pack(len(data)) + data)
        except BrokenPipeError:  # the parent is gone
            return False
        return True

    def receive() -> list | None:
        try:
            return loads(_read_exact(rfd, frame.unpack(_read_exact(rfd, frame.size))[0]))
        except EOFError:  # the parent is gone
            return None

    if initializer is not None:
        initializer(*initargs)
    if not send((_READY, monotonic(), None)):
        return
    while (batch := receive()) is not None:
        for index, item in batch:
            value = work(item)
            if not send((index, monotonic(), value)):
                return
            if retire is not None and retire(value):
                send((_RETIRED, monotonic(), None))
                return


# ---------------------------------------------------------------------------
# the parent's side: never blocks on a pipe


def _pipe_capacity(fd: int) -> int:
    try:
        import fcntl

        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, _PIPE_BYTES)
        return fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    except (ImportError, AttributeError, OSError):
        return 1 << 16


_UNSET = object()
_prctl: Any = _UNSET   # libc's prctl on Linux, looked up in the parent before the first fork
_PR_SET_PDEATHSIG = 1


def _libc_prctl() -> Any:
    global _prctl
    if _prctl is _UNSET:
        _prctl = None
        if sys.platform.startswith("linux"):
            try:
                import ctypes

                _prctl = ctypes.CDLL(None, use_errno=True).prctl
            except (ImportError, OSError, AttributeError):
                pass
    return _prctl


def _end_with_parent(prctl: Any, parent: int) -> None:
    """In a forked worker: have the system kill it when its parent ends, even
    in the middle of a task that never returns (Linux). Elsewhere a worker
    notices only between tasks that its parent is gone. (The signal comes
    when the thread that forked ends; workers are forked only while the
    parent runs one thread, the one it ends with.)"""
    if prctl is None:
        return
    prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the parent ended before the request took hold
        os._exit(1)


class _ForkedProcess:
    """A worker started by ``os.fork``: what the pool needs of a
    ``multiprocessing.Process`` (``pid``, ``sentinel``, ``exitcode``,
    ``is_alive``, ``kill``, ``join``), without importing multiprocessing.
    The sentinel is a pipe whose other end only the worker holds: it reads
    as closed once the worker has ended."""

    __slots__ = ("pid", "sentinel", "exitcode")

    def __init__(self, target: Callable[..., None], args: tuple) -> None:
        prctl, parent = _libc_prctl(), os.getpid()
        sentinel, keep = os.pipe()
        pid = os.fork()
        if pid == 0:  # the worker: it never returns into the caller's code
            code = 1
            try:
                _end_with_parent(prctl, parent)
                os.close(sentinel)
                target(*args)
                code = 0
            except SystemExit as exc:
                code = exc.code if isinstance(exc.code, int) else 1
            except BaseException:
                traceback.print_exc()
            finally:
                try:
                    sys.stderr.flush()
                finally:
                    os._exit(code)
        os.close(keep)
        self.pid, self.sentinel, self.exitcode = pid, sentinel, None

    def _reap(self, flags: int) -> None:
        if self.exitcode is None:
            try:
                pid, status = os.waitpid(self.pid, flags)
            except ChildProcessError:  # reaped by someone else: how it ended is unknown
                self.exitcode = 255
                return
            if pid:
                self.exitcode = os.waitstatus_to_exitcode(status)

    def is_alive(self) -> bool:
        self._reap(os.WNOHANG)
        return self.exitcode is None

    def kill(self) -> None:
        if self.exitcode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def join(self, timeout: float | None = None) -> None:
        if self.exitcode is None and timeout is not None:
            waiter = select.poll()
            waiter.register(self.sentinel, select.POLLIN)
            if not waiter.poll(max(0, int(timeout * 1000 + 0.999))):
                return
        self._reap(0)

    def close(self) -> None:
        os.close(self.sentinel)


def _can_fork() -> bool:
    # fork starts a worker in a few milliseconds with everything imported;
    # it is safe only while this process runs a single thread.
    return hasattr(os, "fork") and threading.active_count() == 1


def _start(work: Callable[[Any], Any], extra: tuple = ()) -> tuple[Any, tuple[Any, Any]]:
    """A new worker process and this process's ends of its task and result
    pipes (descriptors or connections). ``extra`` are the further arguments
    of :func:`_worker_main` (initializer, its arguments, retire)."""
    if _can_fork():
        task_r, task_w = os.pipe()
        result_r, result_w = os.pipe()
        try:
            proc = _ForkedProcess(_worker_main, (task_r, result_w, work, (task_w, result_r), *extra))
        except BaseException:
            os.close(task_w)
            os.close(result_r)
            raise
        finally:
            os.close(task_r)
            os.close(result_w)
        return proc, (task_w, result_r)
    import multiprocessing

    methods = multiprocessing.get_all_start_methods()
    ctx = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    conn_task_r, conn_task_w = ctx.Pipe(duplex=False)
    conn_result_r, conn_result_w = ctx.Pipe(duplex=False)
    try:
        proc = ctx.Process(target=_worker_main, args=(conn_task_r, conn_result_w, work, (), *extra), daemon=True)
        proc.start()
    except BaseException:
        conn_task_w.close()
        conn_result_r.close()
        raise
    finally:
        conn_task_r.close()
        conn_result_w.close()
    return proc, (conn_task_w, conn_result_r)


class _Worker:
    """One worker process, its pipes, and the items handed to it, oldest
    first. The oldest is the one it works on, since ``started``."""

    __slots__ = ("proc", "ends", "wfd", "rfd", "capacity", "ready", "queue", "sent", "started",
                 "deadline", "assigned", "closing", "retired", "inbox", "outbox", "eof")

    def __init__(self, work, extra: tuple = ()) -> None:
        self.proc, self.ends = _start(work, extra)
        task_w, result_r = self.ends
        self.wfd = task_w if isinstance(task_w, int) else task_w.fileno()
        self.rfd = result_r if isinstance(result_r, int) else result_r.fileno()
        os.set_blocking(self.wfd, False)
        os.set_blocking(self.rfd, False)
        self.capacity = _pipe_capacity(self.rfd)
        self.ready = False
        self.queue: deque[int] = deque()
        self.sent: deque[float] = deque()  # when each queued item was written to the worker
        self.started = 0.0
        self.deadline: float | None = None
        self.assigned = 0
        self.closing = False  # the stop mark is written: it takes no more items
        self.retired = False  # it ended by itself after a result: what it still holds was never started
        self.inbox = bytearray()  # the start of a frame not read whole yet
        self.outbox = bytearray()  # what the worker's pipe had no room for yet
        self.eof = False

    def write(self, data: bytes) -> None:
        self.outbox += data
        self.flush()

    def flush(self) -> None:
        try:
            while self.outbox:
                del self.outbox[:os.write(self.wfd, self.outbox)]
        except BlockingIOError:
            pass
        except OSError:  # the worker is gone: its sentinel says so
            self.outbox.clear()

    def read(self) -> None:
        """Everything the worker has written so far, onto ``inbox``."""
        try:
            while True:
                chunk = os.read(self.rfd, self.capacity)
                if not chunk:
                    self.eof = True
                    return
                self.inbox += chunk
                if len(chunk) < self.capacity:
                    return
        except BlockingIOError:
            pass
        except OSError:
            self.eof = True

    def close_pipes(self) -> None:
        """Close this process's ends of the pipes, once the worker has ended."""
        ends, self.ends = self.ends, ()
        for end in ends:
            if isinstance(end, int):
                os.close(end)
            else:
                end.close()
        if ends and isinstance(self.proc, _ForkedProcess):
            self.proc.close()

    def kill(self) -> None:
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()
        self.close_pipes()


class WorkerPool:
    """Run ``work(item)`` for many items in ``jobs`` supervised processes.

    ``work`` must be a picklable top-level function returning plain data.
    :meth:`run` calls ``on_result(index, value)`` for a finished item,
    ``on_failure(index, kind, message, seconds)`` with kind ``"crash"`` or
    ``"timeout"`` for an item whose worker died or ran past ``timeout``.
    Raises RuntimeError when a worker dies before it is up.

    Every worker runs ``initializer(*initargs)`` first (picklable, like
    ``work``). A worker whose result ``retire(value)`` calls true ends after
    that result (its items behind go to other workers) and is replaced: for a
    result that leaves a worker's process in a state not to go on with.
    """

    def __init__(self, work: Callable[[Any], Any], jobs: int, *, timeout: float | None = None,
                 max_tasks: int = 500, initializer: Callable[..., Any] | None = None, initargs: tuple = (),
                 retire: Callable[[Any], bool] | None = None) -> None:
        self.work = work
        self._extra = (initializer, tuple(initargs), retire)
        self.jobs = max(1, int(jobs))
        self.timeout = timeout
        self.max_tasks = max(1, int(max_tasks))
        self._workers: list[_Worker] = []

    def __enter__(self) -> "WorkerPool":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Stop every worker (idle ones are asked, busy ones killed)."""
        workers, self._workers = self._workers, []
        asked = []
        for w in workers:
            if w.ready and not w.queue and not w.outbox:
                if not w.closing:
                    w.write(_FRAME.pack(len(_STOP)) + _STOP)
                asked.append(w)
            else:
                w.kill()
        deadline = time.monotonic() + 5
        for w in asked:  # asked all first: they end side by side
            w.proc.join(timeout=max(0.0, deadline - time.monotonic()))
            if w.proc.is_alive():
                w.kill()
            else:
                w.close_pipes()

    def run(self, items: list[Any], on_result: Callable[[int, Any], None],
            on_failure: Callable[[int, str, str, float], None]) -> None:
        pending = deque(range(len(items)))
        workers = self._workers
        timeout = self.timeout
        poller = select.poll()
        owner: dict[int, _Worker] = {}  # every polled descriptor, to its worker
        writing: set[_Worker] = set()  # workers polled for room in their pipe
        loads, unpack_from, frame_size = pickle.loads, _FRAME.unpack_from, _FRAME.size
        item_seconds: float | None = None  # a running average, from the workers' clocks
        result_bytes = 1024.0  # likewise, the size of a result

        def watch(w: _Worker) -> None:
            for fd in (w.rfd, w.proc.sentinel):
                poller.register(fd, select.POLLIN)
                owner[fd] = w

        def unwatch(w: _Worker) -> None:
            for fd in (w.rfd, w.proc.sentinel, w.wfd):
                if owner.get(fd) is w:
                    poller.unregister(fd)
                    del owner[fd]
            writing.discard(w)

        for w in workers:  # left from an earlier run
            watch(w)

        def staff() -> None:
            accepting = [w for w in workers if not w.closing]
            busy = sum(1 for w in accepting if w.queue)
            while pending and len(accepting) < self.jobs and len(accepting) < len(pending) + busy:
                w = _Worker(self.work, self._extra)
                workers.append(w)
                accepting.append(w)
                watch(w)

        def remove(w: _Worker) -> None:
            # Items queued behind the one that failed were never started: they go back
            # (all of them when the worker retired after a result).
            queue = list(w.queue)
            pending.extendleft(reversed(queue if w.retired else queue[1:]))
            w.queue.clear()
            w.sent.clear()
            unwatch(w)
            workers.remove(w)

        def start_clock(w: _Worker, at: float) -> None:
            w.started = at
            w.deadline = None if timeout is None else at + timeout

        def depth() -> int:
            if item_seconds is None:
                return 2
            return max(2, min(_MAX_DEPTH, int(_RUNWAY / max(item_seconds, 1e-6))))

        def assign() -> None:
            ready = [w for w in workers if w.ready and not w.closing]
            if not ready:
                return
            if not pending:
                return
            d = depth()
            # Near the end every worker gets its fair part of what is left,
            # so that they finish together.
            fair = -(-(len(pending) + sum(len(w.queue) for w in ready)) // len(ready))
            target = min(d, fair)
            now = time.monotonic()
            for w in ready:
                if not pending:
                    return
                if len(w.queue) > d // 2 and target == d:
                    continue  # a batch at the low-water mark, not an item after each result
                n = min(target - len(w.queue), self.max_tasks - w.assigned)
                if n <= 0:
                    continue
                batch = []
                for _ in range(n):
                    i = pending.popleft()
                    batch.append((i, items[i]))
                    w.queue.append(i)
                    if not pending:
                        break
                if len(w.queue) == len(batch):  # it was idle: it starts now
                    start_clock(w, now)
                w.sent.extend([now] * len(batch))
                w.assigned += len(batch)
                data = pickle.dumps(batch, protocol=pickle.HIGHEST_PROTOCOL)
                message = _FRAME.pack(len(data)) + data
                if w.assigned >= self.max_tasks:
                    w.closing = True
                    message += _FRAME.pack(len(_STOP)) + _STOP
                w.write(message)
                if w.outbox and w not in writing:
                    poller.register(w.wfd, select.POLLOUT)
                    owner[w.wfd] = w
                    writing.add(w)

        def nap(wait_for: float | None) -> float:
            """How long this process can sleep before it looks: while no
            worker could run dry or fill its pipe in that time."""
            if item_seconds is None:
                return 0.0
            longest = _MAX_NAP if wait_for is None else min(_MAX_NAP, wait_for)
            for w in workers:
                if not w.ready:
                    if pending:
                        return 0.0  # it could start on them as soon as it is up
                    continue
                if not w.queue:
                    if pending and not w.closing:
                        return 0.0
                    continue
                room = w.capacity / 2 / result_bytes
                longest = min(longest, min(len(w.queue) - 1, room) * item_seconds / 2)
            return longest if longest >= _MIN_NAP else 0.0

        def collect(w: _Worker) -> None:
            nonlocal item_seconds, result_bytes
            w.read()
            buf = w.inbox
            end = len(buf)
            pos = 0
            while end - pos >= frame_size:
                size = unpack_from(buf, pos)[0]
                if end - pos - frame_size < size:
                    break
                start = pos + frame_size
                index, done_at, value = loads(buf[start:start + size])
                pos = start + size
                if index == _READY:
                    w.ready = True
                    continue
                if index == _RETIRED:
                    w.retired = w.closing = True
                    w.deadline = None
                    continue
                result_bytes += (size + frame_size - result_bytes) / 8
                w.queue.popleft()
                w.sent.popleft()
                took = done_at - w.started
                item_seconds = took if item_seconds is None else item_seconds + (took - item_seconds) / 8
                if w.queue:  # it went straight on, or on as soon as the item came
                    start_clock(w, max(done_at, w.sent[0]))
                else:
                    w.deadline = None
                on_result(index, value)
            if pos:
                del buf[:pos]

        def bury(w: _Worker) -> None:
            """The worker ended (or its pipe broke): what it finished counts,
            its current item failed, the items behind it go back."""
            w.proc.join(timeout=1)
            if w.proc.is_alive():  # the pipe broke but the process lives on
                w.proc.kill()
                w.proc.join()
            collect(w)
            if not w.ready:
                # A worker that dies before it is up would be replaced for ever.
                remove(w)
                w.close_pipes()
                self.close()
                raise RuntimeError(f"a check worker could not start: {death_message(w.proc.exitcode)}")
            if w.queue and not w.retired:
                on_failure(w.queue[0], "crash", death_message(w.proc.exitcode), time.monotonic() - w.started)
            remove(w)
            w.close_pipes()

        try:
            while pending or any(w.queue for w in workers):
                staff()
                assign()
                deadlines = [w.deadline for w in workers if w.queue and w.deadline is not None]
                wait_for = None if not deadlines else max(0.0, min(deadlines) - time.monotonic())
                sleep = nap(wait_for)
                if sleep:
                    time.sleep(sleep)
                    if wait_for is not None:
                        wait_for = max(0.0, wait_for - sleep)
                events = poller.poll(None if wait_for is None else int(wait_for * 1000 + 0.999))
                touched: dict[_Worker, bool] = {}
                for fd, _ in events:
                    w = owner.get(fd)
                    if w is not None:
                        touched[w] = touched.get(w, False) or fd == w.proc.sentinel
                for w, ended in touched.items():
                    if w in writing:
                        w.flush()
                        if not w.outbox:
                            poller.unregister(w.wfd)
                            del owner[w.wfd]
                            writing.discard(w)
                    collect(w)
                    if ended or w.eof:
                        bury(w)
                now = time.monotonic()
                for w in list(workers):
                    if w.queue and w.deadline is not None and now >= w.deadline:
                        collect(w)  # a result that came in just now still counts
                        if not w.queue or w.deadline is None or now < w.deadline:
                            continue
                        index, started = w.queue[0], w.started
                        remove(w)  # before its pipes close: their numbers are free for new ones then
                        w.kill()
                        on_failure(index, "timeout", f"no result within the timeout of {timeout:g} s",
                                   time.monotonic() - started)
        finally:
            for w in workers:
                unwatch(w)
