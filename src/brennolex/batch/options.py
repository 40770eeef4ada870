"""The command-line options of every command that works on many files, and
what they set up: worker processes, the memory cap, a Dask cluster and the
progress bar. A command adds these with :func:`add_engine_arguments` and opens
them with :func:`engine_for`.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import sys
from collections.abc import Callable, Iterator
from typing import Any

__all__ = ["DEFAULT_CAP", "EngineSettings", "add_engine_arguments", "engine_for", "positive", "size_argument"]

DEFAULT_CAP = object()   # --max-memory not given: the default cap


def positive(kind: Callable[[str], Any]) -> Callable[[str], Any]:
    """An argparse type: a finite number of ``kind`` above 0."""
    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not (value > 0) or (isinstance(value, float) and not math.isfinite(value)):
            raise argparse.ArgumentTypeError(f"must be > 0, got {text!r}")
        return value
    return parse


def size_argument(text: str) -> int | None:
    """--max-memory: a size as users write it (512M, 4G) or none."""
    from .limits import parse_size

    try:
        return parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_engine_arguments(p: argparse.ArgumentParser, *, tasks: str, over_cap: str) -> None:
    """--max-memory, --jobs, --timeout, --no-progress, --dask and --dask-timeout.
    ``tasks``: what the files become on a cluster ("convert the files");
    ``over_cap``: what becomes of a file that needs more than the cap."""
    p.add_argument("--max-memory", type=size_argument, metavar="SIZE", default=DEFAULT_CAP,
                   help="memory cap of each worker process, such as 512M or 4G, or none (default: half the "
                        f"machine's memory shared among the workers, at most 8G each); {over_cap}")
    p.add_argument("--jobs", type=positive(int), metavar="N", help="worker processes (default: one per CPU)")
    p.add_argument("--timeout", type=positive(float), metavar="SECONDS",
                   help="give up on a file after this long in its worker (default: no limit)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.add_argument("--dask", metavar="ADDRESS", help=f"{tasks} as tasks on the Dask scheduler at "
                   "ADDRESS (tcp://host:8786); needs brennolex[dask]")
    p.add_argument("--dask-timeout", type=positive(float), metavar="SECONDS", default=10.0,
                   help="give up when no scheduler answers at --dask ADDRESS within this long (default: 10)")


class EngineSettings:
    """What the engine options set up for one run."""

    __slots__ = ("max_memory", "executor", "progress")

    def __init__(self, max_memory: int | None, executor: Any, progress: Callable[..., None] | None) -> None:
        self.max_memory = max_memory   # each local worker's cap in bytes, or None
        self.executor = executor       # a Dask ClusterExecutor, or None for local workers
        self.progress = progress       # progress(done, total, result), or None


@contextlib.contextmanager
def engine_for(args: argparse.Namespace, command: str, files: int, *,
               progress_from: int = 1) -> Iterator[EngineSettings]:
    """The cap, the cluster and the progress bar of a run over ``files``
    files, closed on leaving. The bar is drawn only on a terminal, for runs of
    at least ``progress_from`` files. Raises ClusterError when --dask names no
    scheduler that answers."""
    from .limits import default_max_memory, note_if_uncapped
    from .run import worker_count

    cap = (default_max_memory(1 if args.dask else worker_count(args.jobs, files))
           if args.max_memory is DEFAULT_CAP else args.max_memory)
    if not args.dask and cap is not None:
        note_if_uncapped(command)

    client = executor = None
    if args.dask:
        from .cluster import ClusterExecutor, connect

        client = connect(args.dask, timeout=args.dask_timeout)
        executor = ClusterExecutor(client)

    bar = None
    shown = not args.no_progress and sys.stderr.isatty() and files >= progress_from

    def progress(done: int, total: int, result: Any) -> None:
        nonlocal bar
        if bar is None:
            from .._progress import ProgressBar

            bar = ProgressBar(total, sys.stderr)
        bar.update(done)

    try:
        yield EngineSettings(cap, executor, progress if shown else None)
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            executor.shutdown(wait=False)
            client.close()
