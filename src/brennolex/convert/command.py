"""The `brennolex convert` command: its arguments and what it runs.

``brennolex convert SRC DST`` converts one file, the format from DST's suffix.
``brennolex convert SRC... --out-dir DIR [--to glb|gltf|usda|usdc|usdz]`` converts
files and folders into DIR, mirroring their paths, on the worker pool or a Dask
cluster. USD output states its axes and unit: ``--up`` and ``--meters-per-unit``.
Exit status: 0 everything converted (warnings allowed), 1 a file failed,
2 a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any

from ..batch.options import add_engine_arguments, engine_for, positive

# What `brennolex convert --help` says above the options: plain text.
DESCRIPTION = (
    "'brennolex convert SRC DST' converts one file, the format from DST's suffix. "
    "'brennolex convert SRC... --out-dir DIR [--to glb|gltf|usda|usdc|usdz]' converts files and folders "
    "into DIR, mirroring their paths, on the worker pool or a Dask cluster. USD output states its axes "
    "and unit: --up and --meters-per-unit. Exit status: 0 everything converted (warnings allowed), "
    "1 a file failed, 2 a usage error.")

def _ratio(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be in (0, 1], got {text!r}")
    return value


def add_arguments(p: argparse.ArgumentParser) -> None:
    from . import QUANTIZE_DEFAULTS, QUANTIZE_RANGES, WRITERS

    formats = sorted({s.lstrip(".") for s in WRITERS})
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="SRC DST, or with --out-dir: source files and folders (searched recursively)")
    p.add_argument("--out-dir", metavar="DIR", help="convert every source into DIR, mirroring their paths")
    p.add_argument("--to", choices=formats, default="glb", help="the format with --out-dir (default glb)")
    p.add_argument("--texture-path", action="append", default=[], metavar="DIR",
                   help="a folder besides the source's from which textures and material files may be read "
                        "(repeatable)")
    p.add_argument("--up", choices=("y", "z"),
                   help="USD: the stage's up axis; the geometry follows (default y)")
    p.add_argument("--meters-per-unit", type=positive(float), metavar="X",
                   help="USD: the stage's unit in metres; the geometry follows (default 1.0)")
    p.add_argument("--take", metavar="NAME",
                   help="write only this take (animation stack); default: every take")
    p.add_argument("--no-animation", action="store_true", help="write no takes (skins and blend shapes stay)")
    p.add_argument("--max-influences", type=int, choices=(4, 8), default=4,
                   help="joint influences kept a vertex (8 writes a second set); the smallest are dropped first "
                        "(default 4)")
    p.add_argument("--anim-rate", type=positive(float), metavar="HZ",
                   help="resample the takes at this rate (default: the file's frame rate)")
    p.add_argument("--anim-tolerance", type=positive(float), metavar="T", default=1e-4,
                   help="the largest deviation key reduction may introduce, relative to the scene's size "
                        "(default 1e-4)")
    p.add_argument("--nurbs-resolution", type=int, choices=range(1, 257), metavar="N",
                   help="segments a span when NURBS surfaces are tessellated, 1 to 256 (default 4)")
    geometry = p.add_argument_group("geometry (glTF and USD)")
    geometry.add_argument("--simplify", type=_ratio, metavar="RATIO",
                          help="keep this share of each mesh's triangles, 0 < RATIO <= 1 (UV seams, hard edges, "
                               "material and open borders stay where they are)")
    geometry.add_argument("--simplify-error", type=positive(float), metavar="E",
                          help="simplify as far as a deviation of E, relative to each mesh's size (0.01 = 1%%); "
                               "with --simplify, whichever comes first")
    geometry.add_argument("--no-optimize", dest="optimize", action="store_false",
                          help="glTF: keep the source order of vertices and triangles (default: vertex cache and "
                               "fetch order)")
    packing = p.add_argument_group("compression (glTF)")
    packing.add_argument("--compress", action="store_true",
                         help="quantised attributes (KHR_mesh_quantization) compressed with EXT_meshopt_compression")
    for name, what in (("position", "positions"), ("uv", "UVs"), ("normal", "normals"), ("tangent", "tangents")):
        lo, hi = QUANTIZE_RANGES[f"quantize_{name}"]
        packing.add_argument(f"--quantize-{name}", type=int, metavar="N",
                             help=f"with --compress: bits of the {what}, {lo} to {hi} "
                                  f"(default {QUANTIZE_DEFAULTS[f'quantize_{name}']})")
    p.add_argument("--report", metavar="FILE", help="write a JSON record of every file to FILE")
    add_engine_arguments(p, tasks="convert the files", over_cap="a file that needs more ends as memory-limit")


def _error(message: str) -> None:
    print(f"brennolex convert: error: {message}", file=sys.stderr)


def _options(args: argparse.Namespace) -> dict[str, Any]:
    options: dict[str, Any] = {"texture_paths": tuple(args.texture_path)}
    if args.up is not None:
        options["up"] = args.up
    if args.meters_per_unit is not None:
        options["meters_per_unit"] = args.meters_per_unit
    if args.take is not None:
        options["take"] = args.take
    if args.no_animation:
        options["animation"] = False
    if args.max_influences != 4:
        options["max_influences"] = args.max_influences
    if args.anim_rate is not None:
        options["anim_rate"] = args.anim_rate
    if args.anim_tolerance != 1e-4:
        options["anim_tolerance"] = args.anim_tolerance
    if args.nurbs_resolution is not None:
        options["nurbs_resolution"] = args.nurbs_resolution
    for name in ("simplify", "simplify_error", *_QUANTIZE):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    if args.compress:
        options["compress"] = True
    if not args.optimize:
        options["optimize"] = False
    return options


_QUANTIZE = ("quantize_position", "quantize_uv", "quantize_normal", "quantize_tangent")


def _check_writer(writer, suffix: str, args: argparse.Namespace) -> str | None:
    """Why the chosen format cannot be written with these options, or None."""
    from . import check_options

    if not writer.chooses_space and (args.up not in (None, "y") or args.meters_per_unit not in (None, 1.0)):
        return f"{suffix} output is always Y-up in metres (--up and --meters-per-unit are for USD)"
    try:
        check_options(writer, suffix, compress=args.compress, simplify=args.simplify,
                      simplify_error=args.simplify_error, **{n: getattr(args, n) for n in _QUANTIZE})
    except ValueError as exc:
        # In the command's own terms: --quantize-uv, not quantize_uv.
        message = str(exc).replace("needs compress", "needs --compress")
        for name in (*_QUANTIZE, "simplify_error"):
            message = message.replace(name, "--" + name.replace("_", "-"))
        return message
    if writer.module == "usd":
        from .usd import UsdUnavailableError, require_pxr
        try:
            require_pxr()
        except UsdUnavailableError as exc:
            return str(exc)
    return None


def run(args: argparse.Namespace) -> int:
    from . import writer_for

    for d in args.texture_path:
        if not os.path.isdir(d):
            _error(f"--texture-path {d}: no such folder")
            return 2
    if args.out_dir is None:
        if len(args.paths) != 2:
            _error("give SRC DST, or sources with --out-dir DIR")
            return 2
        src, dst = args.paths
        try:
            writer = writer_for(dst)
        except ValueError as exc:
            _error(f"{dst}: {exc}")
            return 2
        problem = _check_writer(writer, os.path.splitext(dst)[1].lower(), args)
        if problem:
            _error(problem)
            return 2
        if not os.path.exists(src):
            _error(f"{src}: no such file")
            return 2
        if not os.path.isdir(os.path.dirname(os.path.abspath(dst))):
            _error(f"{dst}: the folder for the output does not exist")
            return 2
        pairs = [(src, dst)]
    else:
        for p in args.paths:
            if not os.path.exists(p):
                _error(f"{p}: no such file or folder")
                return 2
        if os.path.exists(args.out_dir) and not os.path.isdir(args.out_dir):
            _error(f"--out-dir {args.out_dir}: not a folder")
            return 2
        problem = _check_writer(writer_for("out." + args.to), "." + args.to, args)
        if problem:
            _error(problem)
            return 2
        from ..batch.files import NoSceneFilesError, OutputClash, plan_outputs

        try:
            pairs = plan_outputs(args.paths, args.out_dir, "." + args.to)
        except OutputClash as exc:
            first, second = exc.sources
            _error(f"{first} and {second} would both be written to {exc.output}; convert them in separate runs "
                   "or give their common folder")
            return 2
        except NoSceneFilesError as exc:
            _error(str(exc))
            return 2
    if args.report and not os.path.isdir(os.path.dirname(os.path.abspath(args.report))):
        _error(f"{args.report}: the folder for the report does not exist")
        return 2

    from ..batch.cluster import ClusterError
    from .batch import convert_paths
    try:
        with engine_for(args, "brennolex convert", len(pairs), progress_from=2) as engine:
            run = convert_paths(pairs, options=_options(args), jobs=args.jobs, timeout=args.timeout,
                                executor=engine.executor, progress=engine.progress, max_memory=engine.max_memory)
    except ClusterError as exc:
        _error(str(exc))
        return 2

    for r in run.failed:
        print(f"{r.source}: {r.error}", file=sys.stderr)
    if len(pairs) == 1:
        for r in run.files:
            for w in r.warnings:
                print(f"{r.source}: warning: {w}", file=sys.stderr)
    print(run.summary_line(), file=sys.stderr)
    if args.report:
        from ..batch.outputs import write_atomic
        try:
            write_atomic(args.report, json.dumps(run.to_json(), indent=2) + "\n")
        except OSError as exc:
            _error(f"{args.report}: cannot write the report: {exc.strerror or exc}")
            return 2
    return run.exit_code
