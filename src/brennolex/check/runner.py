"""Checking scenes, files and whole libraries.

    from brennolex.check import check_paths, discover_config
    run = check_paths(["assets/"], discover_config(["assets/"]))
    run.exit_code, run.summary().errors, run.files[0].to_json()

:func:`check_scene` checks a loaded scene, :func:`check_file` one file in
this process, :func:`check_paths` many files in worker processes (a
supervised local pool by default, or any ``concurrent.futures.Executor``).
Workers return plain data only (:meth:`FileResult.pack`), never a scene.
Finding the files, the workers and the executor loop are the batch engine's
(:mod:`brennolex.batch`); so are the test suite's faults on purpose
(:mod:`brennolex.batch.faults`).
"""

from __future__ import annotations

import os
import time

from ..batch.faults import FAULTS_ENV, before_task
from ..batch.files import SCENE_SUFFIXES, NoSceneFilesError, discover_files, find_files
from ..export.load_errors import loader_failure, loader_out_of_memory
from ..scene_walk import walk_nodes
from .cache import FileStamp, ResultCache, file_stamps, run_context, stamp_in_folder
from .config import CheckConfig
from .records import Record
from .results import FileResult, Finding, Summary
from .rules import FILE_TOTALS, RULES, Hit, rules_in_scope, texel_density_measure

TYPE_CHECKING = False
if TYPE_CHECKING:
    import concurrent.futures as cf
    from typing import Any, Callable, Iterable, Sequence

    from .facts import NodeFacts

__all__ = ["SCENE_SUFFIXES", "FAULTS_ENV", "NoSceneFilesError", "CheckRun", "discover_files", "check_scene",
           "check_file", "check_file_data", "check_file_packed", "check_paths"]


# ---------------------------------------------------------------------------
# files


def discover_stamped_files(paths: Iterable[str | os.PathLike]) -> tuple[list[str], list[FileStamp | None]]:
    """:func:`discover_files` and the stamps of the files
    (:func:`~brennolex.check.cache.file_stamps`), taken on the same walk."""
    found = find_files(paths, stamp_named=_stamp_named, stamp_found=stamp_in_folder)
    files = sorted(found)
    return files, [found[f][1] for f in files]


def _stamp_named(path: str) -> FileStamp | None:
    return file_stamps([path])[0]


# ---------------------------------------------------------------------------
# one scene


class SceneFacts:
    """What the file-level rules read: the scene's declared settings, and
    (read on first use) its materials and textures."""

    def __init__(self, scene: Any, path: str | None = None, config: CheckConfig | None = None) -> None:
        self.scene = scene
        self.settings = scene.settings
        self.path = path
        self.config = config
        self.mesh_triangles = 0   # summed over the mesh nodes as they are checked
        self._textures: Any = False

    @property
    def textures(self):
        """The file's :class:`~.texture_facts.FileTextures`, or None when the
        file's nodes have no material (or the scene came without its path)."""
        if self._textures is False:
            from .texture_facts import FileTextures, file_has_materials

            self._textures = None
            if self.path is not None and file_has_materials(self.scene):
                self._textures = FileTextures(self.path, self.config or CheckConfig())
        return self._textures


def _finding(rule_id: str, severity: str, hit: Hit, node: NodeFacts | None, max_elements: int) -> Finding:
    elements: dict[str, list] = {}
    count = 1
    if hit.elements is not None:
        import numpy as np

        arr = np.asarray(hit.elements)
        count = int(arr.shape[0]) if hit.count is None else int(hit.count)
        elements = {RULES[rule_id].elements or "elements": arr[:max_elements].tolist()}
    return Finding(rule=rule_id, severity=severity, message=hit.message,
                   node=None if node is None else node.name,
                   node_id=None if node is None else node.element_id,
                   uv_set=hit.uv_set, count=count, elements=elements)


def check_scene(scene: Any, config: CheckConfig, path: str | None = None,
                scene_facts: SceneFacts | None = None, measures: list[dict[str, Any]] | None = None
                ) -> list[Finding]:
    """Findings of every active rule on a loaded scene (``_brennolex_native.load``),
    file-level rules first, then the nodes depth-first in file order, then the
    file's totals (budgets over all its meshes). ``path`` is the file's, for
    the rules on its textures (without it they find nothing). A ``measures``
    list gets the texel density of every textured mesh, in the same order,
    whether or not a rule judges it (:attr:`FileResult.measures`)."""
    # numpy and the facts are loaded here, not at the top: a run whose every
    # file comes from the cache never needs them.
    import numpy as np

    from .facts import NodeFacts

    active = config.active_rules()
    maxe = config.max_elements
    findings: list[Finding] = []
    with np.errstate(all="ignore"):
        sf = scene_facts if scene_facts is not None else SceneFacts(scene, path, config)
        for r in rules_in_scope("file", active):
            findings += [_finding(r.id, active[r.id], h, None, maxe) for h in r.check(sf, config)]
        node_rules = rules_in_scope("node", active)
        mesh_rules = [r for r in RULES.values() if r.scope in ("mesh", "uv") and r.id in active]
        unit = float(sf.settings.unit_meters)
        root = scene.root
        for walk_index, node in enumerate(walk_nodes(root)):
            nf = NodeFacts(node, is_root=node is root or node.element_id == root.element_id, unit_meters=unit,
                           scene_facts=sf, walk_index=walk_index)
            for r in node_rules:
                findings += [_finding(r.id, active[r.id], h, nf, maxe) for h in r.check(nf, config)]
            if not nf.has_mesh:
                continue
            if measures is not None:
                measure = texel_density_measure(nf)
                if measure is not None:
                    measures.append(measure)
            for r in mesh_rules:
                if r.scope == "mesh":
                    hits = r.check(nf, config)
                elif nf.mesh.num_faces:
                    hits = [h for i in range(len(nf.mesh.uv_names)) for h in r.check(nf, i, config)]
                else:
                    hits = []
                findings += [_finding(r.id, active[r.id], h, nf, maxe) for h in hits]
        for rule_id, totals in FILE_TOTALS.items():
            if rule_id in active:
                findings += [_finding(rule_id, active[rule_id], h, None, maxe) for h in totals(sf, config)]
    return findings


# ---------------------------------------------------------------------------
# one file


def _since(t0: float) -> float:
    """Seconds since ``t0`` (a ``perf_counter`` reading), to the microsecond:
    the digits below it tell nothing about the file, and they cost every
    report that writes them."""
    return round(time.perf_counter() - t0, 6)


def _file_level(rule_id: str, config: CheckConfig, message: str) -> list[Finding]:
    sev = config.active_rules().get(rule_id)
    return [] if sev is None else [Finding(rule=rule_id, severity=sev, message=message)]


def check_file(path: str | os.PathLike, config: CheckConfig, *, pictures: bool = False) -> FileResult:
    """Check one file in this process. A file that does not load gives status
    ``"load-error"``; a rule that fails gives ``"crash"`` with the reason; a
    file whose loading or checking is refused memory gives ``"memory-limit"``.
    With ``pictures`` the result carries a thumbnail and the UV layouts of its
    UV findings (see :mod:`.pictures`)."""
    path = str(path)
    t0 = time.perf_counter()
    try:
        path.encode("utf-8")  # the loader takes UTF-8 names only
    except UnicodeEncodeError:
        return FileResult(path, "load-error", _since(t0),
                          _file_level("load-error", config, "the file name is not valid UTF-8"))
    import _brennolex_native as native  # here: a fully cached run loads no scene
    try:
        scene = native.load(path)
    except MemoryError:
        return _out_of_memory(path, config, t0)
    except (RuntimeError, OSError, ValueError) as exc:
        if loader_out_of_memory(exc):
            return _out_of_memory(path, config, t0)
        return FileResult(path, "load-error", _since(t0),
                          _file_level("load-error", config, loader_failure(path, exc)))
    sf = SceneFacts(scene, path, config)
    measures: list[dict[str, Any]] = []
    try:
        findings = check_scene(scene, config, scene_facts=sf, measures=measures)
        status = "ok"
    except MemoryError:
        del scene
        return _out_of_memory(path, config, t0)
    except Exception as exc:  # a fault of ours must not lose the other files
        findings = _file_level("crash", config, f"checking failed: {type(exc).__name__}: {exc}")
        status = "crash"
        measures = []
    drawn = None
    if pictures and status == "ok":
        from .pictures import file_pictures
        try:
            drawn = file_pictures(scene, findings, config, textures=sf.textures)
        except MemoryError:
            del scene
            return _out_of_memory(path, config, t0)
    depends = () if status != "ok" or not sf._textures else tuple(sf._textures.depends())
    del scene, sf
    result = FileResult(path, status, _since(t0), findings, pictures=drawn, measures=measures)
    result.depends = depends
    return result


def _out_of_memory(path: str, config: CheckConfig, t0: float) -> FileResult:
    """The result of a file whose checking needed more memory than the
    process could have: under a cap (:mod:`brennolex.batch.limits`), the cap is named."""
    from ..batch.limits import memory_limit_message

    message = memory_limit_message("check", "checking")
    return FileResult(path, "memory-limit", _since(t0), _file_level("resource-limit", config, message))


def check_file_data(path: str, config: CheckConfig | dict, pictures: bool = False) -> dict:
    """:func:`check_file` as JSON-ready data. The pictures, when asked for,
    ride along under ``"pictures"``."""
    result, drawn = _checked(path, config, pictures)
    data = result.to_json()
    if drawn is not None:
        data["pictures"] = drawn
    return data


def check_file_packed(path: str, config: CheckConfig | dict, pictures: bool = False) -> tuple:
    """The task that workers run (any executor): :func:`check_file` in the
    compact form of :meth:`FileResult.pack`, the pictures' data or None, and
    the other files its findings depend on (:attr:`FileResult.depends`).
    The file's part of the reports is written here, in the worker
    (:func:`~.report.file_pieces`), so that the process collecting the
    results only splices it in."""
    from .report import file_pieces

    result, drawn = _checked(path, config, pictures)
    result.rendered = file_pieces(result)
    return result.pack(), drawn, result.depends


def _checked(path: str, config: CheckConfig | dict, pictures: bool) -> tuple[FileResult, dict | None]:
    if isinstance(config, dict):
        config = CheckConfig.from_json(config)
    before_task(path)
    result = check_file(path, config, pictures=pictures)
    return result, None if result.pictures is None else result.pictures.to_data()


def _result_from_task(path: str, value: tuple) -> FileResult:
    """The inverse of :func:`check_file_packed`, for the file ``path``."""
    packed, drawn = value[:2]
    result = FileResult.unpack(path, packed)
    if len(value) > 2:
        result.depends = tuple(tuple(d) for d in value[2])
    if drawn is not None:
        from .pictures import FilePictures
        result.pictures = FilePictures.from_data(drawn)
    return result


# ---------------------------------------------------------------------------
# many files


class CheckRun(Record):
    """The results of a run, sorted by path, with the configuration they were made with."""

    __slots__ = _fields = ("config", "files", "seconds")

    def __init__(self, config: CheckConfig, files: list[FileResult], seconds: float = 0.0) -> None:
        self.config = config
        self.files = files
        self.seconds = seconds

    def summary(self) -> Summary:
        return Summary.of(self.files, self.config.fail_on)

    @property
    def exit_code(self) -> int:
        """0 when no finding reaches ``fail_on``, else 1."""
        return 1 if any(r.failed(self.config.fail_on) for r in self.files) else 0

    def to_json(self) -> dict[str, Any]:
        """The JSON report as data (see :mod:`brennolex.check.report.json`)."""
        from .report.json import report_data
        return report_data(self.files, self.config)


class _LocalTask:
    """The picklable task of a local worker: the config travels once, with the worker."""

    def __init__(self, config: CheckConfig, pictures: bool = False) -> None:
        self.config = config
        self.pictures = pictures

    def __call__(self, path: str) -> tuple:
        return check_file_packed(path, self.config, self.pictures)


def _spent_worker(value: tuple) -> bool:
    """True for a task's result after which its worker is replaced: one
    that hit the memory cap may hold the heap it grew up to it, in pieces."""
    return value[0][0] == "memory-limit"


def _failure(path: str, kind: str, message: str, seconds: float, config: CheckConfig) -> FileResult:
    """The result of a file whose task failed (a kind of :mod:`brennolex.batch.executor`)."""
    if kind == "memory-limit":
        return FileResult(path, "memory-limit", round(seconds, 6),
                          _file_level("resource-limit", config, message))
    if kind == "error":
        kind, message = "crash", f"worker failed: {message}"
    return FileResult(path, kind, round(seconds, 6), _file_level("crash", config, message))


def check_paths(paths: Sequence[str | os.PathLike], config: CheckConfig | None = None, *,
                executor: cf.Executor | None = None, jobs: int | None = None, timeout: float | None = None,
                progress: Callable[[int, int, FileResult], None] | None = None,
                pictures: bool = False,
                cache: "str | os.PathLike | ResultCache | None" = None) -> CheckRun:
    """Check every file of ``paths`` (see :func:`discover_files`).

    ``jobs`` and ``timeout`` default to the configuration's (``jobs`` None:
    one worker per CPU). Each local worker caps its memory at
    :meth:`CheckConfig.memory_cap` (where the system can, see
    :mod:`brennolex.batch.limits`): a file that needs more gets the status
    ``"memory-limit"`` and its worker is replaced. With ``executor`` the files
    are its tasks instead (:func:`check_file_packed` through the batch
    engine's loop, :mod:`brennolex.batch.executor`): a task whose worker died
    is run once more alone before it counts as a ``crash``, a task that
    raises is a ``crash`` with that reason, and ``timeout`` counts from when
    the future starts running (a running task that cannot be stopped is only
    no longer waited for). ``progress(done, total, result)`` is
    called in this process after every file, cached or checked. With
    ``pictures`` each result of a loaded file carries its pictures for the HTML
    report, drawn in the worker; stored results carry none, so such a run
    checks every file again (and still stores the new results).

    ``cache`` (default: the configuration's) is a result cache database path
    or an open :class:`~brennolex.check.cache.ResultCache`. Files with a
    stored result are not checked again, and never reach the executor; every
    new result is stored as soon as it arrives. Raises
    :class:`~brennolex.check.cache.CacheError` for a cache path that is a folder,
    FileNotFoundError for a path that does not exist and
    :class:`NoSceneFilesError` when the paths hold no scene file or name a
    file that is not one.
    """
    config = config or CheckConfig()
    t0 = time.perf_counter()
    own_cache = cache is None or not isinstance(cache, ResultCache)
    if cache is None:
        cache = config.cache
    # The stamps are taken on the walk that finds the files, before any is checked.
    files, stamps = discover_stamped_files(paths) if cache is not None else (discover_files(paths), [])
    if not files:
        raise NoSceneFilesError(f"no scene files under {', '.join(os.fsdecode(p) for p in paths)}")
    jobs = jobs or config.jobs or os.cpu_count() or 1
    timeout = timeout if timeout is not None else config.timeout
    results: list[FileResult | None] = [None] * len(files)
    count = 0
    if cache is not None and not isinstance(cache, ResultCache):
        cache = ResultCache.open(cache, run_context(config.fingerprint()))

    def done(i: int, result: FileResult) -> None:
        nonlocal count
        results[i] = result
        count += 1
        if cache is not None and not result.cached and stamps[i] is not None:
            cache.store(stamps[i], result)
        if progress is not None:
            progress(count, len(files), result)

    try:
        todo = list(range(len(files)))
        if cache is not None and not pictures:
            todo = []
            unpack = FileResult.unpack
            for i, stored in enumerate(cache.lookup_many(stamps)):
                if stored is None:
                    todo.append(i)
                else:   # what done() does for a stored result, without a call per file
                    results[i] = unpack(files[i], stored, cached=True)
            count = len(files) - len(todo)
            if progress is not None:
                k = 0
                for result in results:
                    if result is not None:
                        k += 1
                        progress(k, len(files), result)
        if todo:
            from ..batch.run import run_batch, worker_count

            if executor is None:
                # Forked workers start with what this process has loaded.
                import numpy  # noqa: F401

                from . import facts  # noqa: F401
                from .report import json, text  # noqa: F401
            # Absolute paths: a cluster's workers do not share this process's folder.
            todo_files = [files[i] if executor is None else os.path.abspath(files[i]) for i in todo]
            run_batch(_LocalTask(config, pictures), todo_files,
                      on_result=lambda k, value: done(todo[k], _result_from_task(files[todo[k]], value)),
                      on_failure=lambda k, kind, msg, secs: done(todo[k], _failure(files[todo[k]], kind, msg, secs,
                                                                                     config)),
                      jobs=jobs, timeout=timeout, executor=executor,
                      memory_cap=config.memory_cap(worker_count(jobs, len(todo))), retire=_spent_worker)
    finally:
        if own_cache and cache is not None:
            cache.close()
    return CheckRun(config, [r for r in results if r is not None], time.perf_counter() - t0)
