"""Many conversions: files and folders into an output folder, on the
supervised worker pool of ``brennolex check`` or on a Dask cluster.

A worker converts one file and returns its ConvertResult as plain data, so
results cross process and network boundaries unchanged. A worker that dies
or passes its timeout costs only its file, which is reported as failed; the
atomic writers leave no output of it.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import COUNT_NAMES, ConvertResult

__all__ = ["ConvertRun", "convert_file_data", "convert_paths", "plan_outputs"]


def convert_file_data(src: str, dst: str, options: dict[str, Any]) -> dict[str, Any]:
    """One conversion as plain data (ConvertResult.to_json): a worker's task."""
    from ..check.runner import _test_fault
    from . import convert
    from .reader import ConvertError

    t0 = time.perf_counter()
    _test_fault(src)   # the test suite's hanging and crashing files (named so, with an environment switch)
    try:
        os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
        return convert(src, dst, **options).to_json()
    except ConvertError as exc:
        message = str(exc)
        if _READER_OUT_OF_MEMORY in message:
            message = _out_of_memory()
    except MemoryError:
        message = _out_of_memory()
    except OSError as exc:
        message = f"cannot write {exc.filename or dst}: {exc.strerror or exc}"
    except (ValueError, RuntimeError) as exc:
        message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
    return ConvertResult(source=src, output=None, status="failed", error=message,
                         seconds=time.perf_counter() - t0).to_json()


# How ufbx says that an allocation was refused (by the process's cap).
_READER_OUT_OF_MEMORY = "Out of memory"
# How a result says its worker ran into its memory cap: such a worker is replaced.
MEMORY_LIMIT = "needs more than"


def _out_of_memory() -> str:
    from ..limits import format_size, memory_limit_in_force

    cap = memory_limit_in_force()
    return ("ran out of memory while converting" if cap is None
            else f"{MEMORY_LIMIT} {format_size(cap)} to convert (limit --max-memory)")


def _spent_worker(value: dict[str, Any]) -> bool:
    """True after a result whose worker hit its memory cap: it may hold the heap it grew up to it."""
    return value.get("status") == "failed" and (value.get("error") or "").startswith(MEMORY_LIMIT)


class _LocalTask:
    """The picklable task of a local worker: the options travel once, with the worker."""

    def __init__(self, options: dict[str, Any]) -> None:
        self.options = options

    def __call__(self, item: tuple[str, str]) -> dict[str, Any]:
        return convert_file_data(item[0], item[1], self.options)


def plan_outputs(paths: Sequence[str | os.PathLike], out_dir: str | os.PathLike, suffix: str) -> list[tuple[str, str]]:
    """(source, output) pairs: files found as ``check`` finds them; each output
    mirrors its source's path relative to the folder it was found in (a file
    given by itself goes to the top of ``out_dir``), with ``suffix``. Two
    sources that would share an output (``a.fbx`` and ``a.obj``) keep their
    own suffix in the name (``a.fbx.glb``, ``a.obj.glb``)."""
    from ..check.runner import discover_files

    out_dir = os.fspath(out_dir)
    pairs: list[tuple[str, str]] = []
    seen: set[str] = set()
    for given in paths:
        given = os.fspath(given)
        if os.path.isdir(given):
            # Found files are named as os.walk names them: the folder, a separator, the rest.
            top = os.path.join(given, "")
            found = [(f, f[len(top):] if f.startswith(top) else os.path.relpath(f, given))
                     for f in discover_files([given])]
        else:
            found = [(f, os.path.basename(f)) for f in discover_files([given])]
        for src, rel in found:
            key = os.path.abspath(src)
            if key in seen:   # a file given twice, or also inside a given folder
                continue
            seen.add(key)
            pairs.append((src, rel))
    stems: dict[str, int] = {}
    for _, rel in pairs:
        stem = os.path.normcase(os.path.splitext(rel)[0])
        stems[stem] = stems.get(stem, 0) + 1
    out = []
    for src, rel in pairs:
        stem = os.path.splitext(rel)[0]
        name = stem + suffix if stems[os.path.normcase(stem)] == 1 else rel + suffix
        out.append((src, os.path.join(out_dir, name)))
    return out


@dataclass
class ConvertRun:
    """The results of a batch, in the order of the planned files."""

    files: list[ConvertResult] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def failed(self) -> list[ConvertResult]:
        return [r for r in self.files if not r.ok]

    @property
    def exit_code(self) -> int:
        return 1 if self.failed else 0

    def summary_line(self) -> str:
        converted = len(self.files) - len(self.failed)
        warned = sum(1 for r in self.files if r.ok and r.warnings)
        triangles = sum(r.counts.get("triangles", 0) for r in self.files if r.ok)
        return (f"{converted} converted ({warned} with warnings), {len(self.failed)} failed, "
                f"{triangles} triangles in {self.seconds:.2f} s")

    def to_json(self) -> dict[str, Any]:
        from .. import __version__

        totals = {k: sum(r.counts.get(k, 0) for r in self.files if r.ok) for k in COUNT_NAMES}
        return {"tool": "brennolex", "version": __version__, "command": "convert",
                "summary": {"files": len(self.files), "converted": len(self.files) - len(self.failed),
                            "failed": len(self.failed), "seconds": round(self.seconds, 6), **totals},
                "files": [r.to_json() for r in self.files]}


def _from_json(data: dict[str, Any]) -> ConvertResult:
    return ConvertResult(source=data["path"], output=data["output"], status=data["status"],
                         counts=dict(data.get("counts") or {}), warnings=list(data.get("warnings") or []),
                         error=data.get("error"), seconds=float(data.get("seconds") or 0.0),
                         simplified=data.get("simplified"))


def convert_paths(pairs: Sequence[tuple[str, str]], *, options: dict[str, Any] | None = None,
                  jobs: int | None = None, timeout: float | None = None,
                  executor: cf.Executor | None = None,
                  progress: Callable[[int, int, ConvertResult], None] | None = None,
                  max_memory: int | None = None) -> ConvertRun:
    """Convert every (source, output) pair. ``jobs`` local worker processes
    (default: one per CPU), or the tasks go to ``executor`` (a Dask
    ClusterExecutor). ``timeout`` seconds a file; ``progress(done, total,
    result)`` after every file. ``max_memory``: the memory cap in bytes of
    each local worker (:mod:`brennolex.limits`; None: none); a worker that
    reaches it fails its file and is replaced. ``options`` go to
    :func:`brennolex.convert.convert` (its ``max_memory`` caps ufbx alone)."""
    options = dict(options or {})
    t0 = time.perf_counter()
    # Absolute paths: a cluster's workers do not share this process's folder.
    cwd = os.getcwd()
    pairs = [(s if os.path.isabs(s) else os.path.join(cwd, s), d if os.path.isabs(d) else os.path.join(cwd, d))
             for s, d in pairs]
    results: list[ConvertResult | None] = [None] * len(pairs)
    count = 0

    def done(i: int, result: ConvertResult) -> None:
        nonlocal count
        results[i] = result
        count += 1
        if progress is not None:
            progress(count, len(pairs), result)

    def failure(i: int, message: str, seconds: float = 0.0) -> ConvertResult:
        return ConvertResult(source=pairs[i][0], output=None, status="failed", error=message, seconds=seconds)

    if pairs and executor is None:
        import numpy  # noqa: F401  (forked workers start with it loaded)

        from ..check.pool import local_pool
        from ..limits import apply_memory_limit
        from . import gltf, reader  # noqa: F401

        jobs = max(1, min(jobs or os.cpu_count() or 1, len(pairs)))
        with local_pool(_LocalTask(options), jobs, timeout=timeout, initializer=apply_memory_limit,
                        initargs=(max_memory,), retire=_spent_worker) as pool:
            pool.run(pairs,
                     on_result=lambda k, value: done(k, _from_json(value)),
                     on_failure=lambda k, kind, msg, secs: done(k, failure(k, msg, secs)))
    elif pairs:
        _run_on_executor(executor, pairs, options, timeout, done, failure)
    for i, (_, dst) in enumerate(pairs):
        if results[i] is not None and not results[i].ok:
            _remove_stale(dst)
    return ConvertRun(files=[r for r in results if r is not None], seconds=time.perf_counter() - t0)


def _remove_stale(dst: str) -> None:
    """Temporary files a killed worker left beside its output."""
    folder, name = os.path.split(dst)
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    stem = os.path.splitext(name)[0]
    for entry in entries:
        if entry.startswith((f".{name}.", f".{stem}.bin.", f".{stem}_")) and (
                entry.endswith(".tmp") or ".tmp." in entry):   # .tmp.usdc: the USD library picks by suffix
            try:
                os.unlink(os.path.join(folder, entry))
            except OSError:
                pass


def _run_on_executor(executor: cf.Executor, pairs: list[tuple[str, str]], options: dict[str, Any],
                     timeout: float | None, done: Callable[[int, ConvertResult], None],
                     failure: Callable[..., ConvertResult]) -> None:
    futures = {executor.submit(convert_file_data, src, dst, options): i for i, (src, dst) in enumerate(pairs)}
    pending = set(futures)
    started: dict[cf.Future, float] = {}
    scan = None if timeout is None else max(0.05, timeout / 20)
    while pending:
        finished, pending = cf.wait(pending, timeout=scan, return_when=cf.FIRST_COMPLETED)
        for fut in finished:
            i = futures[fut]
            try:
                done(i, _from_json(fut.result()))
            except Exception as exc:   # the worker died or the task could not run
                done(i, failure(i, f"worker failed: {type(exc).__name__}: {exc}"))
        if timeout is not None:
            now = time.monotonic()
            for fut in [f for f in pending if f.running()]:
                if now - started.setdefault(fut, now) >= timeout:
                    fut.cancel()
                    pending.discard(fut)
                    done(futures[fut], failure(futures[fut], f"no result within the timeout of {timeout:g} s",
                                               now - started[fut]))
