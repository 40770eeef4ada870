"""Many conversions: files and folders into an output folder, on the batch
engine (:mod:`brennolex.batch`): the supervised local pool, or a Dask cluster.

A worker converts one file and returns its ConvertResult as plain data, so
results cross process and network boundaries unchanged. Every file ends with
one status:

* ``converted``;
* ``failed``: the file cannot be converted, or the conversion raised (one
  line, the run goes on);
* ``memory-limit``: the worker reached its memory cap (recognised by
  MemoryError, whoever raised it); that worker is replaced;
* ``timeout``: no result within ``--timeout`` seconds;
* ``crashed``: the worker process died on the file (alone: files that only
  shared a worker with it are run again).

Outputs are written as sets (:class:`brennolex.batch.outputs.OutputSet`):
a failed file leaves no output of its own, and the temporary files of a
killed worker are swept from the output folders before and after the run.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import COUNT_NAMES, ConvertResult

__all__ = ["ConvertRun", "FAILURE_STATUSES", "convert_file_data", "convert_paths", "plan_outputs"]

# A failure of the engine (brennolex.batch.executor) -> the status of the file.
FAILURE_STATUSES = {"crash": "crashed", "timeout": "timeout", "memory-limit": "memory-limit", "error": "failed"}
# Every status, in the order a summary names them.
STATUSES = ("converted", "failed", "memory-limit", "timeout", "crashed")


def plan_outputs(paths: Sequence[str | os.PathLike], out_dir: str | os.PathLike,
                 suffix: str) -> list[tuple[str, str]]:
    """(source, output) pairs: :func:`brennolex.batch.files.plan_outputs`."""
    from ..batch.files import plan_outputs as plan

    return plan(paths, out_dir, suffix)


def convert_file_data(src: str, dst: str, options: dict[str, Any]) -> dict[str, Any]:
    """One conversion as plain data (ConvertResult.to_json): a worker's task.
    Never raises for a file: any failure is a result with one line."""
    from ..batch.faults import before_task
    from ..batch.limits import memory_limit_message
    from . import convert
    from ..export.reader import SceneReadError

    t0 = time.perf_counter()
    before_task(src)   # the test suite's hanging and crashing files (named so, with an environment switch)
    status = "failed"
    try:
        os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
        return convert(src, dst, **options).to_json()
    except MemoryError:
        status, message = "memory-limit", memory_limit_message("convert", "converting")
    except SceneReadError as exc:
        message = str(exc)
    except OSError as exc:
        message = f"cannot write {exc.filename or dst}: {exc.strerror or exc}"
    except (ValueError, RuntimeError) as exc:   # a scene a writer refuses
        message = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    except Exception as exc:   # a fault of ours costs this file, not the run
        from ..batch.executor import error_line

        message = error_line(exc)
    return ConvertResult(source=src, output=None, status=status, error=message,
                         seconds=time.perf_counter() - t0).to_json()


def _spent_worker(value: dict[str, Any]) -> bool:
    """True after a result whose worker hit its memory cap: it may hold the heap it grew up to it."""
    return value.get("status") == "memory-limit"


class _Task:
    """The picklable task of a worker: the options travel once with a local
    worker, with each task on a cluster."""

    def __init__(self, options: dict[str, Any]) -> None:
        self.options = options

    def __call__(self, item: tuple[str, str]) -> dict[str, Any]:
        return convert_file_data(item[0], item[1], self.options)


@dataclass
class ConvertRun:
    """The results of a batch, in the order of the planned files."""

    files: list[ConvertResult] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def failed(self) -> list[ConvertResult]:
        """Every file that was not converted, whatever its status."""
        return [r for r in self.files if not r.ok]

    @property
    def exit_code(self) -> int:
        return 1 if self.failed else 0

    def counts(self) -> dict[str, int]:
        """How many files ended with each status."""
        out = dict.fromkeys(STATUSES, 0)
        for r in self.files:
            out[r.status] = out.get(r.status, 0) + 1
        return out

    def summary_line(self) -> str:
        counts = self.counts()
        warned = sum(1 for r in self.files if r.ok and r.warnings)
        triangles = sum(r.counts.get("triangles", 0) for r in self.files if r.ok)
        others = "".join(f", {counts[s]} {s}" for s in STATUSES[2:] if counts[s])
        return (f"{counts['converted']} converted ({warned} with warnings), {counts['failed']} failed{others}, "
                f"{triangles} triangles in {self.seconds:.2f} s")

    def to_json(self) -> dict[str, Any]:
        from .. import __version__

        totals = {k: sum(r.counts.get(k, 0) for r in self.files if r.ok) for k in COUNT_NAMES}
        return {"tool": "brennolex", "version": __version__, "command": "convert",
                "summary": {"files": len(self.files), **self.counts(), "seconds": round(self.seconds, 6),
                            **totals},
                "files": [r.to_json() for r in self.files]}


def _from_json(data: dict[str, Any]) -> ConvertResult:
    return ConvertResult(source=data["path"], output=data["output"], status=data["status"],
                         counts=dict(data.get("counts") or {}), warnings=list(data.get("warnings") or []),
                         error=data.get("error"), seconds=float(data.get("seconds") or 0.0),
                         animation_check=list(data.get("animation_check") or []),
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
    each local worker (:mod:`brennolex.batch.limits`; None: none); a worker
    that reaches it ends its file as ``memory-limit`` and is replaced.
    ``options`` go to :func:`brennolex.convert.convert` (its ``max_memory``
    caps ufbx alone)."""
    from ..batch.outputs import sweep
    from ..batch.run import run_batch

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

    def failure(i: int, kind: str, message: str, seconds: float) -> None:
        done(i, ConvertResult(source=pairs[i][0], output=None, status=FAILURE_STATUSES.get(kind, "failed"),
                              error=message, seconds=seconds))

    folders = {os.path.dirname(d) for _, d in pairs}
    sweep(folders)   # what a killed worker of an earlier run left
    try:
        if pairs and executor is None:
            import numpy  # noqa: F401  (forked workers start with it loaded)

            from ..export import reader  # noqa: F401
            from . import gltf  # noqa: F401
        run_batch(_Task(options), pairs, on_result=lambda k, value: done(k, _from_json(value)),
                  on_failure=failure, jobs=jobs, timeout=timeout, executor=executor, memory_cap=max_memory,
                  retire=_spent_worker)
    finally:
        sweep(folders)   # what a killed or timed-out worker of this run left
    return ConvertRun(files=[r for r in results if r is not None], seconds=time.perf_counter() - t0)
