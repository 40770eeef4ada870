"""The `brennolex dataset` command: its arguments and what it runs.

``brennolex dataset SRC... --out DIR`` turns FBX and OBJ files (folders are
searched recursively) into DIR/metadata.parquet, one row per file, and
DIR/shards/NNNNN.tar, surface samples and renders in the WebDataset layout.
A re-run with the same options makes only new and changed files again.
Exit status: 0 every file made, 1 a file failed, 2 a usage error.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys

from ..batch.options import add_engine_arguments, engine_for


# The command's description for --help (not the docstring, which python -OO drops).
DESCRIPTION = (
    "'brennolex dataset SRC... --out DIR' turns FBX and OBJ files (folders are searched recursively) into "
    "DIR/metadata.parquet, one row per file, and DIR/shards/NNNNN.tar, surface samples and renders in the "
    "WebDataset layout. A re-run with the same options makes only new and changed files again. "
    "Exit status: 0 every file made, 1 a file failed, 2 a usage error.")


def _error(message: str) -> None:
    print(f"brennolex dataset: error: {message}", file=sys.stderr)


def _count(minimum: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {text!r}")
        return value
    return parse


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("paths", nargs="+", metavar="SRC", help="source files and folders (searched recursively)")
    p.add_argument("--out", metavar="DIR", required=True, help="the dataset folder (made if missing)")
    p.add_argument("--points", type=_count(1), default=16384, metavar="N",
                   help="surface samples per asset (default 16384)")
    p.add_argument("--seed", type=_count(0), default=0, metavar="S", help="the samples' random seed (default 0)")
    p.add_argument("--smooth-normals", action="store_true",
                   help="each sample's normal interpolated from the vertex normals, not the face's")
    p.add_argument("--fps", action="store_true",
                   help="reduce the samples by farthest-point sampling (needs fpsample: brennolex[dataset])")
    p.add_argument("--fps-points", type=_count(1), default=4096, metavar="M",
                   help="samples kept by --fps (default 4096)")
    p.add_argument("--views", type=_count(0), default=0, metavar="K", help="renders per asset (default 0)")
    p.add_argument("--size", type=_count(1), default=256, metavar="PX", help="a render's side in pixels (default 256)")
    p.add_argument("--shard-size", type=_count(1), default=1000, metavar="N",
                   help="assets per shard (default 1000)")
    add_engine_arguments(p, tasks="run the files", over_cap="a file that needs more gets the status memory-limit")


def run(args: argparse.Namespace) -> int:
    for p in args.paths:
        if not os.path.exists(p):
            _error(f"{p}: no such file or folder")
            return 2
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        _error(f"--out {args.out}: not a folder")
        return 2
    if args.views:
        from .._render_options import MAX_SIZE, MIN_SIZE
        if not MIN_SIZE <= args.size <= MAX_SIZE:
            _error(f"--size: must lie between {MIN_SIZE} and {MAX_SIZE} pixels, got {args.size}")
            return 2
    if importlib.util.find_spec("pyarrow") is None:   # not imported here: it starts threads
        _error("needs pyarrow: pip install 'brennolex[dataset]'")
        return 2
    if args.fps and importlib.util.find_spec("fpsample") is None:
        _error("--fps needs fpsample: pip install 'brennolex[dataset]'")
        return 2
    if args.views and importlib.util.find_spec("PIL") is None:
        _error("--views needs Pillow: pip install 'brennolex[dataset]'")
        return 2
    from .run import plan_sources
    try:
        planned = plan_sources(args.paths)
        if not planned:
            _error(f"no scene files under {', '.join(args.paths)}")
            return 2
    except (ValueError, OSError) as exc:
        _error(str(exc))
        return 2

    from ..batch.cluster import ClusterError
    from .run import export
    from .store import StoreError
    try:
        with engine_for(args, "brennolex dataset", len(planned)) as engine:
            result = export(args.paths, args.out, points=args.points, seed=args.seed,
                            smooth_normals=args.smooth_normals, fps=args.fps, fps_points=args.fps_points,
                            views=args.views, size=args.size, shard_size=args.shard_size, jobs=args.jobs,
                            timeout=args.timeout, max_memory=engine.max_memory, executor=engine.executor,
                            progress=engine.progress)
    except (ClusterError, StoreError, ValueError) as exc:
        _error(str(exc))
        return 2
    except OSError as exc:
        _error(f"{exc.filename or args.out}: {exc.strerror or exc}")
        return 2

    for row in result.failed:
        print(f"{row['path']}: {row['status']}: {row['reason']}", file=sys.stderr)
    print(result.summary_line(), file=sys.stderr)
    return result.exit_code
