"""A small supervised pool of worker processes for a batch of files.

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
elsewhere it notices between files. POSIX only (pipes and ``select.poll``):
elsewhere :class:`ExecutorPool` offers the same interface on
``concurrent.futures.ProcessPoolExecutor``, with the limits it lists, and
:func:`local_pool` picks the one this system can run.

The interface, for any task that turns one item into plain data::

    with local_pool(work, jobs, timeout=seconds) as pool:
        pool.run(items, on_result=lambda index, value: ...,
                 on_failure=lambda index, kind, message, seconds: ...)

``work`` is a picklable callable; ``kind`` is ``"crash"`` or ``"timeout"``.
``initializer``, ``initargs`` and ``retire`` (see :class:`WorkerPool`) set up
each worker and replace one after a result it should not go on from.
Every item gets exactly one of the two callbacks, in this process.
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

from .executor import ERROR, MEMORY_LIMIT, Lane, TaskFailure, error_line
from .limits import memory_limit_message

__all__ = ["ExecutorPool", "WorkerPool", "death_message", "local_pool", "supervised_pool_available"]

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
            spent = False
            try:
                value = work(item)
                spent = retire is not None and retire(value)
            except MemoryError:
                # The worker's cap refused an allocation: the heap it grew
                # up to it may stay in pieces, so the worker ends after this.
                value, spent = TaskFailure(MEMORY_LIMIT, memory_limit_message()), True
            except Exception as exc:   # one line for this item; the worker goes on
                value = TaskFailure(ERROR, error_line(exc))
            if not send((index, monotonic(), value)):
                return
            if spent:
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
        """Run ``work`` on every item; see the class docstring for the callbacks."""
        run = _Run(self, items, on_result, on_failure)
        try:
            run.until_done()
        finally:
            run.unwatch_all()


class _Run:
    """The state of one :meth:`WorkerPool.run`: the items not handed out yet,
    the pool's workers and what this process polls of them, and the running
    averages that size the batches and naps. Each step of the loop is one
    method; ``until_done`` is the loop."""

    def __init__(self, pool: WorkerPool, items: list[Any], on_result: Callable[[int, Any], None],
                 on_failure: Callable[[int, str, str, float], None]) -> None:
        self.pool = pool
        self.items = items
        self.on_result = on_result
        self.on_failure = on_failure
        self.pending: deque[int] = deque(range(len(items)))   # items not handed to a worker yet
        self.workers = pool._workers
        self.timeout = pool.timeout
        self.poller = select.poll()
        self.owner: dict[int, _Worker] = {}  # every polled descriptor, to its worker
        self.writing: set[_Worker] = set()  # workers polled for room in their pipe
        self.item_seconds: float | None = None  # a running average, from the workers' clocks
        self.result_bytes = 1024.0  # likewise, the size of a result
        for w in self.workers:  # left from an earlier run
            self.watch(w)

    # ---------------------------------------------------------------- polling
    def watch(self, w: _Worker) -> None:
        for fd in (w.rfd, w.proc.sentinel):
            self.poller.register(fd, select.POLLIN)
            self.owner[fd] = w

    def unwatch(self, w: _Worker) -> None:
        for fd in (w.rfd, w.proc.sentinel, w.wfd):
            if self.owner.get(fd) is w:
                self.poller.unregister(fd)
                del self.owner[fd]
        self.writing.discard(w)

    def unwatch_all(self) -> None:
        for w in self.workers:
            self.unwatch(w)

    # ---------------------------------------------------------------- workers
    def staff(self) -> None:
        """Start workers while there is work for more than are running."""
        accepting = [w for w in self.workers if not w.closing]
        busy = sum(1 for w in accepting if w.queue)
        while self.pending and len(accepting) < self.pool.jobs and len(accepting) < len(self.pending) + busy:
            w = _Worker(self.pool.work, self.pool._extra)
            self.workers.append(w)
            accepting.append(w)
            self.watch(w)

    def remove(self, w: _Worker) -> None:
        """Take ``w`` out of the pool; the items queued behind the one it
        works on were never started: they go back (all of them when it retired)."""
        queue = list(w.queue)
        self.pending.extendleft(reversed(queue if w.retired else queue[1:]))
        w.queue.clear()
        w.sent.clear()
        self.unwatch(w)
        self.workers.remove(w)

    def start_clock(self, w: _Worker, at: float) -> None:
        w.started = at
        w.deadline = None if self.timeout is None else at + self.timeout

    # ---------------------------------------------------------------- handing out
    def depth(self) -> int:
        """How many items a worker keeps queued."""
        if self.item_seconds is None:
            return 2
        return max(2, min(_MAX_DEPTH, int(_RUNWAY / max(self.item_seconds, 1e-6))))

    def assign(self) -> None:
        """Hand out batches of pending items to the workers that are up."""
        ready = [w for w in self.workers if w.ready and not w.closing]
        if not ready or not self.pending:
            return
        pending = self.pending
        d = self.depth()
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
            n = min(target - len(w.queue), self.pool.max_tasks - w.assigned)
            if n <= 0:
                continue
            batch = []
            for _ in range(n):
                i = pending.popleft()
                batch.append((i, self.items[i]))
                w.queue.append(i)
                if not pending:
                    break
            if len(w.queue) == len(batch):  # it was idle: it starts now
                self.start_clock(w, now)
            w.sent.extend([now] * len(batch))
            w.assigned += len(batch)
            data = pickle.dumps(batch, protocol=pickle.HIGHEST_PROTOCOL)
            message = _FRAME.pack(len(data)) + data
            if w.assigned >= self.pool.max_tasks:
                w.closing = True
                message += _FRAME.pack(len(_STOP)) + _STOP
            w.write(message)
            if w.outbox and w not in self.writing:
                self.poller.register(w.wfd, select.POLLOUT)
                self.owner[w.wfd] = w
                self.writing.add(w)

    def nap(self, wait_for: float | None) -> float:
        """How long this process can sleep before it looks: while no
        worker could run dry or fill its pipe in that time."""
        if self.item_seconds is None:
            return 0.0
        longest = _MAX_NAP if wait_for is None else min(_MAX_NAP, wait_for)
        for w in self.workers:
            if not w.ready:
                if self.pending:
                    return 0.0  # it could start on them as soon as it is up
                continue
            if not w.queue:
                if self.pending and not w.closing:
                    return 0.0
                continue
            room = w.capacity / 2 / self.result_bytes
            longest = min(longest, min(len(w.queue) - 1, room) * self.item_seconds / 2)
        return longest if longest >= _MIN_NAP else 0.0

    # ---------------------------------------------------------------- taking in
    def collect(self, w: _Worker) -> None:
        """Read what ``w`` wrote and report every whole result in it."""
        w.read()
        buf = w.inbox
        end = len(buf)
        pos = 0
        loads, unpack_from, frame_size = pickle.loads, _FRAME.unpack_from, _FRAME.size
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
            self.result_bytes += (size + frame_size - self.result_bytes) / 8
            w.queue.popleft()
            w.sent.popleft()
            took = done_at - w.started
            self.item_seconds = took if self.item_seconds is None else self.item_seconds + (took - self.item_seconds) / 8
            if w.queue:  # it went straight on, or on as soon as the item came
                self.start_clock(w, max(done_at, w.sent[0]))
            else:
                w.deadline = None
            if type(value) is TaskFailure:
                self.on_failure(index, value.kind, value.message, took)
            else:
                self.on_result(index, value)
        if pos:
            del buf[:pos]

    def bury(self, w: _Worker) -> None:
        """The worker ended (or its pipe broke): what it finished counts,
        its current item failed, the items behind it go back."""
        w.proc.join(timeout=1)
        if w.proc.is_alive():  # the pipe broke but the process lives on
            w.proc.kill()
            w.proc.join()
        self.collect(w)
        if not w.ready:
            # A worker that dies before it is up would be replaced for ever.
            self.remove(w)
            w.close_pipes()
            self.pool.close()
            raise RuntimeError(f"a worker could not start: {death_message(w.proc.exitcode)}")
        if w.queue and not w.retired:
            self.on_failure(w.queue[0], "crash", death_message(w.proc.exitcode), time.monotonic() - w.started)
        self.remove(w)
        w.close_pipes()

    def expire(self) -> None:
        """Replace every worker that is past the deadline of its item."""
        now = time.monotonic()
        for w in list(self.workers):
            if w.queue and w.deadline is not None and now >= w.deadline:
                self.collect(w)  # a result that came in just now still counts
                if not w.queue or w.deadline is None or now < w.deadline:
                    continue
                index, started = w.queue[0], w.started
                self.remove(w)  # before its pipes close: their numbers are free for new ones then
                w.kill()
                self.on_failure(index, "timeout", f"no result within the timeout of {self.timeout:g} s",
                                time.monotonic() - started)

    # ---------------------------------------------------------------- the loop
    def wait(self) -> None:
        """Sleep until a worker has written, ended, has room again, or a
        deadline comes; then deal with each of those workers."""
        deadlines = [w.deadline for w in self.workers if w.queue and w.deadline is not None]
        wait_for = None if not deadlines else max(0.0, min(deadlines) - time.monotonic())
        sleep = self.nap(wait_for)
        if sleep:
            time.sleep(sleep)
            if wait_for is not None:
                wait_for = max(0.0, wait_for - sleep)
        events = self.poller.poll(None if wait_for is None else int(wait_for * 1000 + 0.999))
        touched: dict[_Worker, bool] = {}
        for fd, _ in events:
            w = self.owner.get(fd)
            if w is not None:
                touched[w] = touched.get(w, False) or fd == w.proc.sentinel
        for w, ended in touched.items():
            if w in self.writing:
                w.flush()
                if not w.outbox:
                    self.poller.unregister(w.wfd)
                    del self.owner[w.wfd]
                    self.writing.discard(w)
            self.collect(w)
            if ended or w.eof:
                self.bury(w)

    def until_done(self) -> None:
        while self.pending or any(w.queue for w in self.workers):
            self.staff()
            self.assign()
            self.wait()
            self.expire()


# ---------------------------------------------------------------------------
# where the supervised pool cannot run


def supervised_pool_available() -> bool:
    """Whether :class:`WorkerPool` can run here: it needs ``select.poll`` on
    pipes and non-blocking pipe ends (POSIX)."""
    return os.name == "posix" and hasattr(select, "poll")


class ExecutorPool:
    """:class:`WorkerPool`'s interface on ``concurrent.futures.ProcessPoolExecutor``,
    for systems without ``fork`` or ``poll``: the same callbacks with the same
    results, within the executor's limits. The loop is the batch's one
    executor loop (:mod:`.executor`), with its retry rule:

    * A worker that dies breaks the whole executor. The items handed to it
      then (at most one per worker: the pool hands out no more at a time) are
      run again, each alone in a fresh executor, so that only the item that
      kills its worker is a ``"crash"``; the items not handed out yet go on
      in a fresh executor. A crash says that a worker process died, not how.
    * A running item cannot be stopped but by ending every worker of its
      executor: an item past ``timeout`` is a ``"timeout"``, and the other
      items out at that moment are run again as above. Its clock starts when
      a worker takes it up (the worker says so), not when the executor queues
      it: a worker that is still starting costs the item nothing.
    * No more items are out than there are workers, so that none waits in the
      executor's queue behind one that ends its worker.
    * Workers start afresh (spawn), without what this process has imported,
      and are replaced after ``max_tasks`` items.
    * After a result for which ``retire(value)`` is true, the executor takes
      no more items; once the ones out are back, the rest go to a fresh one.
    """

    def __init__(self, work: Callable[[Any], Any], jobs: int, *, timeout: float | None = None,
                 max_tasks: int = 500, initializer: Callable[..., Any] | None = None, initargs: tuple = (),
                 retire: Callable[[Any], bool] | None = None) -> None:
        self.work = work
        self.initializer, self.initargs, self.retire = initializer, tuple(initargs), retire
        self.jobs = max(1, int(jobs))
        self.timeout = timeout
        self.max_tasks = max(1, int(max_tasks))

    def __enter__(self) -> "ExecutorPool":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Nothing to stop: each run ends its executors."""

    def run(self, items: list[Any], on_result: Callable[[int, Any], None],
            on_failure: Callable[[int, str, str, float], None]) -> None:
        """Run ``work`` on every item; the callbacks are :class:`WorkerPool`'s."""
        from .executor import run_lanes

        run_lanes(lambda left: _ProcessLane(self, min(self.jobs, left)), items, on_result, on_failure,
                  timeout=self.timeout, retire=self.retire)


class _ProcessLane(Lane):
    """One ``ProcessPoolExecutor`` of an :class:`ExecutorPool`, as the batch
    loop uses it."""

    renewable = True

    def __init__(self, pool: ExecutorPool, jobs: int) -> None:
        import concurrent.futures as cf
        import multiprocessing

        context = multiprocessing.get_context("spawn")
        self.took_up = context.SimpleQueue() if pool.timeout is not None else None
        self.executor = cf.ProcessPoolExecutor(
            max_workers=jobs, mp_context=context, max_tasks_per_child=pool.max_tasks,
            initializer=_executor_worker_start, initargs=(pool.work, self.took_up, pool.initializer, pool.initargs))
        # Items sent ahead wait in the executor's queue, where a worker that is
        # about to retire (a retire rule, or a MemoryError that may come with
        # any item) would still take them: no more are out than there are workers.
        self.depth = jobs
        self.began: dict[int, float] = {}   # item: when a worker took it up
        self.last_nudge = time.monotonic()

    def submit(self, index: int, item: Any) -> Any:
        return self.executor.submit(_executor_call, index, item)

    def started(self, future: Any, index: int, now: float) -> float | None:
        while not self.took_up.empty():
            self.began.setdefault(self.took_up.get(), now)
        return self.began.get(index)

    def stop(self, future: Any) -> bool:
        _kill_workers(self.executor)   # the others out now fail with it, and are run again
        return True

    def idle(self) -> None:
        # The executor notices a dead worker only among the processes it knew
        # when it last woke up, and it spawns a worker after waking up for the
        # item that needs it: a worker that dies at once can go unnoticed,
        # and its items would wait for ever. Whenever nothing comes back for
        # a while, an empty call wakes the executor to look again.
        try:
            self.executor.submit(_executor_nudge)
        except RuntimeError:   # broken meanwhile: its items say so
            pass

    def close(self) -> None:
        self.executor.shutdown(wait=True, cancel_futures=True)


_executor_work: Callable[[Any], Any] | None = None
_executor_took_up: Any = None


def _executor_worker_start(work: Callable[[Any], Any], took_up: Any,
                           initializer: Callable[..., Any] | None, initargs: tuple) -> None:
    """The start of an :class:`ExecutorPool` worker: it keeps ``work`` and
    the queue on which it says which item it takes up, then runs the pool's
    own initializer."""
    global _executor_work, _executor_took_up
    _executor_work, _executor_took_up = work, took_up
    if initializer is not None:
        initializer(*initargs)


def _executor_nudge() -> None:
    """An empty call: submitting it wakes the executor's manager."""


def _executor_call(index: int, item: Any) -> Any:
    from .executor import guarded_call

    if _executor_took_up is not None:
        _executor_took_up.put(index)
    return guarded_call(_executor_work, item)


def _kill_workers(executor: Any) -> None:
    """End every worker process of a ``ProcessPoolExecutor``: the only way
    to stop a call it runs. (Python 3.14 has ``kill_workers()`` for it;
    before, the processes are only reachable by the executor's own table.)"""
    kill = getattr(executor, "kill_workers", None)
    if kill is not None:
        kill()
        return
    for proc in list((getattr(executor, "_processes", None) or {}).values()):
        try:
            proc.kill()
        except (OSError, ValueError):
            pass


def local_pool(work: Callable[[Any], Any], jobs: int, *, timeout: float | None = None,
               max_tasks: int = 500, initializer: Callable[..., Any] | None = None, initargs: tuple = (),
               retire: Callable[[Any], bool] | None = None) -> "WorkerPool | ExecutorPool":
    """The pool of worker processes for ``work`` on this system: the
    supervised :class:`WorkerPool` where it can run, else :class:`ExecutorPool`.
    Both take the same arguments and have the same ``run`` and ``close``."""
    pool = WorkerPool if supervised_pool_available() else ExecutorPool
    return pool(work, jobs, timeout=timeout, max_tasks=max_tasks, initializer=initializer, initargs=initargs,
                retire=retire)
