"""The brennolex command-line tool: check, convert, inspect and draw FBX and OBJ scene files."""

from __future__ import annotations

import math
import os
import sys

from . import _render_options as render_options

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, Sequence


class _LazyModule:
    """A module loaded on first use: most commands need neither numpy nor the
    drawing code, and a fully cached check starts faster without them and
    without the extension."""

    def __init__(self, name: str) -> None:
        self._name = name

    def __getattr__(self, attr: str):
        import importlib

        return getattr(importlib.import_module(self._name, __package__), attr)


native = _LazyModule("_brennolex_native")
render = _LazyModule(".render")
uv_layout = _LazyModule(".check.uv_layout")


def sample_path():
    from ._sample import sample_path
    return sample_path()


def sample_library_path():
    from ._sample import sample_library_path
    return sample_library_path()


def topology_stats(mesh):
    from .mesh import topology_stats
    return topology_stats(mesh)

_AXIS_TEXT = {
    "PositiveX": "+X", "NegativeX": "-X", "PositiveY": "+Y", "NegativeY": "-Y",
    "PositiveZ": "+Z", "NegativeZ": "-Z", "Unknown": "unknown",
}


def _finite_or_none(v: float) -> float | None:
    return v if math.isfinite(v) else None


def _vec(v) -> list[float | None]:
    return [_finite_or_none(v.x), _finite_or_none(v.y), _finite_or_none(v.z)]


_TOPOLOGY_KEYS = ("edges", "boundary_edges", "non_manifold_edges", "wire_edges",
                  "non_manifold_vertices", "loose_vertices", "zero_area_faces")


def mesh_report(mesh) -> dict[str, Any]:
    """Counts, UV set names, local bounding box and topology counts of one scene mesh."""
    box = mesh.local_aabb()
    try:
        stats = topology_stats(mesh)
        topology: dict[str, Any] = {key: stats[key] for key in _TOPOLOGY_KEYS}
    except (ValueError, IndexError) as exc:
        topology = {"error": str(exc)}
    return {
        "num_vertices": mesh.num_vertices,
        "num_corners": mesh.num_indices,
        "num_faces": mesh.num_faces,
        "uv_sets": list(mesh.uv_channel_names),
        "local_aabb": None if box is None else {"min": _vec(box.min), "max": _vec(box.max)},
        "topology": topology,
    }


def _topology_text(t: dict[str, Any]) -> str:
    if "error" in t:
        return f"unavailable ({t['error']})"
    return (f"{t['edges']} edges ({t['boundary_edges']} boundary, {t['non_manifold_edges']} non-manifold, "
            f"{t['wire_edges']} wire), {t['non_manifold_vertices']} non-manifold vertices, "
            f"{t['loose_vertices']} loose vertices, {t['zero_area_faces']} zero-area faces")


def node_report(node) -> dict[str, Any]:
    """One node and everything below it, as plain data."""
    mesh = node.mesh
    return {
        "name": node.name,
        "type": node.node_type.name,
        "element_id": node.element_id,
        "materials": [mat.name for mat in node.materials],
        "mesh": None if mesh is None else mesh_report(mesh),
        "children": [node_report(child) for child in node.children],
    }


def inspect_file(path: str) -> dict:
    """What the module can read from one file, as plain data.

    Raises RuntimeError with ufbx's message when the file cannot be loaded.
    """
    scene = native.load(str(path))
    settings = scene.settings
    return {
        "file": str(path),
        "version": scene.version,
        "unit_meters": _finite_or_none(settings.unit_meters),
        "axes": {
            "right": settings.axis_right.name,
            "up": settings.axis_up.name,
            "front": settings.axis_front.name,
        },
        "root": node_report(scene.root),
    }


def _fmt(v: float | None) -> str:
    return "nan" if v is None else f"{v:g}"


def _print_node(node: dict, depth: int, out) -> None:
    pad = "  " * depth
    print(f"{pad}- {node['name']!r} [{node['type']}]", file=out)
    inner = pad + "    "
    if node["materials"]:
        print(f"{inner}materials: {', '.join(repr(n) for n in node['materials'])}", file=out)
    mesh = node["mesh"]
    if mesh is not None:
        print(f"{inner}mesh: {mesh['num_vertices']} vertices, {mesh['num_corners']} corners, "
              f"{mesh['num_faces']} faces", file=out)
        uv = ", ".join(repr(n) for n in mesh["uv_sets"]) or "none"
        print(f"{inner}uv sets: {uv}", file=out)
        box = mesh["local_aabb"]
        if box is None:
            print(f"{inner}local bounds: none", file=out)
        else:
            lo = ", ".join(_fmt(c) for c in box["min"])
            hi = ", ".join(_fmt(c) for c in box["max"])
            print(f"{inner}local bounds: ({lo}) .. ({hi})", file=out)
        print(f"{inner}topology: {_topology_text(mesh['topology'])}", file=out)
    for child in node["children"]:
        _print_node(child, depth + 1, out)


def _print_text(report: dict, out) -> None:
    print(f"file: {report['file']}", file=out)
    axes = report["axes"]
    unit = report["unit_meters"]
    print(f"  format version: {report['version']}", file=out)
    print(f"  unit: {'not declared' if not unit else _fmt(unit) + ' m'}", file=out)
    print(f"  axes: right {_AXIS_TEXT[axes['right']]}, up {_AXIS_TEXT[axes['up']]}, "
          f"front {_AXIS_TEXT[axes['front']]}", file=out)
    print("  nodes:", file=out)
    _print_node(report["root"], 2, out)


def cmd_inspect(args: argparse.Namespace) -> int:
    files = args.files or [str(sample_path())]
    reports = []
    status = 0
    if not args.json:
        print(f"ufbx {native.ufbx_version()}")
    for path in files:
        try:
            str(path).encode("utf-8")  # the loader takes UTF-8 names only
            report = inspect_file(path)
        except (RuntimeError, UnicodeEncodeError) as exc:
            status = 1
            message = (f"{path}: the file name is not valid UTF-8" if isinstance(exc, UnicodeEncodeError)
                       else str(exc).rstrip("\n"))
            print(message, file=sys.stderr)
            if args.json:
                reports.append({"file": str(path), "error": message})
            continue
        reports.append(report)
        if not args.json:
            _print_text(report, sys.stdout)
    if args.json:
        import json
        json.dump({"ufbx_version": native.ufbx_version(), "files": reports}, sys.stdout, indent=2)
        sys.stdout.write("\n")
    sys.stdout.flush()
    return status


def _error(command: str, message: str) -> None:
    print(f"brennolex {command}: error: {message}", file=sys.stderr)


def cmd_check(args: argparse.Namespace) -> int:
    from .check import ConfigError, check_paths, discover_config, load_config
    from .check.config import parse_rule_list
    from .batch.outputs import write_atomic, write_pieces
    from .check.report import render_parts

    if args.html:
        try:
            render.require_pillow()  # the pictures are PNG files
        except ImportError:
            _error("check", f"--html: {render_options.PILLOW_HINT}")
            return 2
    for p in args.paths:
        if not os.path.exists(p):
            _error("check", f"{p}: no such file or folder")
            return 2
    if args.output and not os.path.isdir(os.path.dirname(os.path.abspath(args.output))):
        _error("check", f"{args.output}: the folder for the report does not exist")
        return 2
    if args.html and not os.path.isdir(os.path.dirname(os.path.abspath(args.html))):
        _error("check", f"{args.html}: the folder for the HTML report does not exist")
        return 2
    paths = args.paths or [str(sample_library_path())]
    try:
        config = load_config(args.config) if args.config else discover_config(args.paths or None)
        config = config.replace(
            select=None if args.select is None else parse_rule_list(args.select),
            ignore=None if args.ignore is None else parse_rule_list(args.ignore),
            fail_on=args.fail_on, jobs=args.jobs, timeout=args.timeout, max_elements=args.max_elements,
            cache=args.cache, max_memory=args.max_memory)
    except ConfigError as exc:
        _error("check", str(exc))
        return 2
    if args.no_cache:
        config = config.copy_with(cache=None)
    if args.dask_timeout <= 0 or not math.isfinite(args.dask_timeout):
        _error("check", f"--dask-timeout: must be > 0, got {args.dask_timeout:g}")
        return 2

    if not args.dask and config.memory_cap() is not None:
        from .batch.limits import note_if_uncapped
        note_if_uncapped("brennolex check")

    client = executor = None
    if args.dask:
        from .batch.cluster import ClusterError, ClusterExecutor, connect
        try:
            client = connect(args.dask, timeout=args.dask_timeout)
        except ClusterError as exc:
            _error("check", str(exc))
            return 2
        executor = ClusterExecutor(client)

    bar = None
    progress = None
    if not args.no_progress and sys.stderr.isatty():
        from ._progress import ProgressBar

        def progress(done, total, result):
            nonlocal bar
            if bar is None:
                bar = ProgressBar(total, sys.stderr)
            bar.update(done)
    from .check.cache import CacheError
    try:
        run = check_paths(paths, config, progress=progress, executor=executor, pictures=bool(args.html))
    except (OSError, RuntimeError, CacheError) as exc:
        _error("check", str(exc))
        return 2
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            executor.shutdown(wait=False)   # a file given up on at its timeout is not waited for
            client.close()

    # The page first: a reader of stdout that goes away early must not cost it.
    html_failed = False
    if args.html:
        from .check.report.html import render_html
        try:
            write_atomic(args.html, render_html(run.files, run.config))
        except OSError as exc:
            _error("check", f"{args.html}: cannot write the HTML report: {exc.strerror or exc}")
            html_failed = True
    color = (args.format == "text" and not args.output and sys.stdout.isatty()
             and not os.environ.get("NO_COLOR"))
    width = None
    if args.format == "text" and not args.output and sys.stdout.isatty():
        import shutil
        width = shutil.get_terminal_size().columns
    parts = render_parts(args.format, run.files, run.config, color=color, width=width)
    if args.output:
        try:
            write_atomic(args.output, parts)
        except OSError as exc:
            _error("check", f"{args.output}: cannot write the report: {exc.strerror or exc}")
            return 2
    else:
        # Through the stream's buffer: a reader that goes away is noticed
        # at its next write, a few kilobytes on.
        write_pieces(sys.stdout, parts)
        sys.stdout.flush()
    return 2 if html_failed else run.exit_code


def _setting_text(value: Any) -> str:
    """A configuration value as it would be written in the TOML file; "unset" for None."""
    if value is None:
        return "unset"
    if isinstance(value, (tuple, list)):
        return "[" + ", ".join(_setting_text(v) for v in value) + "]"
    if isinstance(value, str):
        return f'"{value}"'
    return f"{value:g}" if isinstance(value, float) else str(value)


def rules_table() -> list[tuple[str, ...]]:
    """The rows of `brennolex rules`: a header, then per rule its id, default
    severity, element kind, thresholds (each ``key = default``) and description."""
    from .check import RULES, CheckConfig

    defaults = CheckConfig()
    rows = [("rule", "severity", "elements", "thresholds (config key = default)", "description")]
    for r in RULES.values():
        thresholds = ", ".join(f"{key} = {_setting_text(getattr(defaults, key, None))}" for key in r.config_keys)
        rows.append((r.id, r.severity, r.elements or "-", thresholds or "-", r.description))
    return rows


def cmd_rules(args: argparse.Namespace) -> int:
    rows = rules_table()
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]) - 1)]
    for row in rows:
        print("  ".join(f"{cell:<{w}}" for cell, w in zip(row, widths)) + "  " + row[-1])
    sys.stdout.flush()
    return 0


def _argument_type(convert, expected: str):
    """An argparse ``type``: ``convert(text)``, or a usage error saying what
    was expected."""
    def parse(text: str):
        try:
            return convert(text)
        except ValueError:
            import argparse
            raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}") from None
    return parse


_int = _argument_type(int, "an integer")
_number = _argument_type(float, "a number of seconds")


def _first_line(exc: BaseException) -> str:
    lines = str(exc).strip().splitlines()
    return lines[0] if lines else type(exc).__name__


def _write_picture(args: argparse.Namespace, command: str, suffix: str, draw, no_picture) -> int:
    """Load ``args.file``, draw it with ``draw(scene)`` and write the PNG.

    ``no_picture`` is the exception by which ``draw`` says the file holds
    nothing to draw. Every failure is one line on stderr; no file is written.
    """
    try:
        render.require_pillow()  # before any work: without it nothing can be written
    except ImportError:
        print(f"brennolex {command}: {render_options.PILLOW_HINT}", file=sys.stderr)
        return 2
    from pathlib import Path

    out = Path(args.output) if args.output else Path.cwd() / (Path(args.file).stem + suffix)
    try:
        str(args.file).encode("utf-8")  # a name made of undecodable bytes cannot reach the loader
        scene = native.load(str(args.file))
    except (RuntimeError, UnicodeEncodeError) as exc:
        print(f"{args.file}: cannot load: {_first_line(exc)}", file=sys.stderr)
        return 1
    try:
        image = draw(scene)
    except no_picture as exc:
        print(f"{args.file}: {exc}", file=sys.stderr)
        return 1
    except (ValueError, IndexError) as exc:
        print(f"{args.file}: cannot draw: {_first_line(exc)}", file=sys.stderr)
        return 1
    try:
        render.write_png(image, out)
    except OSError as exc:
        print(f"{out}: cannot write: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0


def cmd_render(args: argparse.Namespace) -> int:
    return _write_picture(
        args, "render", ".png",
        lambda scene: render.render_scene(scene, size=args.size, view=args.view, wireframe=args.wireframe),
        render.NoMeshError)


def cmd_uv(args: argparse.Namespace) -> int:
    from .check import ConfigError, discover_config

    try:   # the rules' thresholds, as `brennolex check` of the file would take them
        config = discover_config([args.file])
    except ConfigError as exc:
        _error("uv", str(exc))
        return 2
    return _write_picture(
        args, "uv", "_uv.png",
        lambda scene: uv_layout.render_uv_layout(scene, size=args.size, node=args.node, uv_set=args.uv_set,
                                                 config=config),
        uv_layout.NoUVLayoutError)


def _picture_size(text: str) -> int:
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not render_options.MIN_SIZE <= value <= render_options.MAX_SIZE:
        raise argparse.ArgumentTypeError(
            f"must lie between {render_options.MIN_SIZE} and {render_options.MAX_SIZE}, not {value}")
    return value


# What `brennolex --help` says first: plain text, as a terminal shows it.
DESCRIPTION = ("Check, convert, inspect and draw FBX and OBJ scene files. "
               "Run 'brennolex COMMAND --help' for a command's options.")

# The libraries besides ufbx whose version --version prints when the kernels
# module is built with them: (name, attribute of _brennolex_kernels). An
# attribute may hold the version or be a function returning it.
OPTIONAL_LIBRARY_VERSIONS: tuple[tuple[str, str], ...] = (
    ("meshoptimizer", "meshoptimizer_version"),
)


def version_lines() -> list[str]:
    """What --version prints: "name version", one line each, brennolex first."""
    from . import __version__
    from ._versions import UFBX_VERSION

    lines = [f"brennolex {__version__}", f"ufbx {UFBX_VERSION}"]
    try:
        import _brennolex_kernels as kernels
    except ImportError:
        return lines
    for name, attribute in OPTIONAL_LIBRARY_VERSIONS:
        value = getattr(kernels, attribute, None)
        if callable(value):
            value = value()
        if value:
            lines.append(f"{name} {value}")
    return lines


def _version_action():
    import argparse

    class VersionAction(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            print("\n".join(version_lines()))
            parser.exit()

    return VersionAction


# The options of `brennolex check`: flags and add_argument keywords.
CHECK_OPTIONS: tuple[tuple[tuple[str, ...], dict[str, Any]], ...] = (
    (("--config",), dict(metavar="FILE", help="configuration file (default: brennolex.toml or "
                         "pyproject.toml found upwards from the first PATH)")),
    (("--select",), dict(metavar="RULES", help="comma-separated rule ids to run (default: all)")),
    (("--ignore",), dict(metavar="RULES", help="comma-separated rule ids not to run")),
    (("--format",), dict(choices=("text", "json", "junit", "sarif"), default="text",
                         help="report format (sarif: SARIF 2.1.0 for code scanning)")),
    (("-o", "--output"), dict(metavar="FILE", help="write the report to FILE instead of stdout")),
    (("--html",), dict(metavar="REPORT.html", help="also write a self-contained HTML report with thumbnails "
                       "and UV layouts (needs Pillow)")),
    (("--fail-on",), dict(choices=("error", "warning", "info", "never"),
                          help="lowest severity that makes the exit status 1 (default: error)")),
    (("--jobs",), dict(type=_int, metavar="N", help="worker processes (default: one per CPU)")),
    (("--timeout",), dict(type=_number, metavar="SECONDS",
                          help="give up on a file after this long in its worker (default: no limit)")),
    (("--max-memory",), dict(metavar="SIZE", help="memory cap of each worker process, such as 512M or 4G, or "
                             "none (default: half the machine's memory shared among the workers, at most 8G "
                             "each); a file that needs more gets the status memory-limit")),
    (("--max-elements",), dict(type=_int, metavar="N", help="elements listed per finding (default: 100)")),
    (("--no-progress",), dict(action="store_true", help="no progress bar")),
    (("--cache",), dict(metavar="PATH", help="result cache database (SQLite, created when missing): files "
                        "unchanged since a run with the same configuration are not checked again")),
    (("--no-cache",), dict(action="store_true", help="ignore the configuration's cache")),
    (("--dask",), dict(metavar="ADDRESS", help="check the files as tasks on the Dask scheduler at ADDRESS "
                       "(tcp://host:8786); needs brennolex[dask]")),
    (("--dask-timeout",), dict(type=_number, metavar="SECONDS", default=10.0,
                               help="give up when no scheduler answers at --dask ADDRESS within this long "
                                    "(default: 10)")),
)


def build_parser(command: str | None = None) -> argparse.ArgumentParser:
    """The parser of every command line. Given the ``command`` a line names,
    commands whose arguments cost imports (``convert`` and its writers' table)
    are laid out only when they are that command."""
    import argparse

    parser = argparse.ArgumentParser(prog="brennolex", description=DESCRIPTION)
    parser.add_argument("--version", action=_version_action(), nargs=0,
                        help="print the versions of brennolex and of the libraries it is built with, and exit")
    # The commands' prog given, not worked out by laying out a usage line
    sub = parser.add_subparsers(dest="command", required=True, prog=parser.prog)

    def picture_command(name: str, help: str, default_name: str,
                        size_what: str = "width and height") -> argparse.ArgumentParser:
        """A command that draws one scene file into a PNG picture."""
        p = sub.add_parser(name, help=help)
        p.add_argument("file", metavar="FILE")
        p.add_argument("-o", "--output", metavar="OUT.png",
                       help=f"the picture to write (default: {default_name} here)")
        p.add_argument("--size", type=_picture_size, default=512, metavar="N",
                       help=f"{size_what} in pixels, {render_options.MIN_SIZE}..{render_options.MAX_SIZE} "
                            "(default 512)")
        return p

    p = sub.add_parser("inspect", help="print what a scene file holds (default: the built-in sample)")
    p.add_argument("files", nargs="*", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print one JSON document")
    p.set_defaults(func=cmd_inspect)

    c = sub.add_parser("check", help="check scene files against the rules (default: the built-in sample library)",
                       description="Check FBX and OBJ files (folders are searched recursively) against the rules. "
                                   "Exit status: 0 no finding at or above --fail-on, 1 some, 2 usage or "
                                   "configuration error.")
    c.add_argument("paths", nargs="*", metavar="PATH", help="files or folders (default: the built-in sample)")
    for names, keywords in CHECK_OPTIONS:
        c.add_argument(*names, **keywords)
    c.set_defaults(func=cmd_check)

    v = sub.add_parser("convert", help="convert FBX/OBJ files to glTF (.glb, .gltf) or USD (.usda, .usdc, .usdz)")
    if command in (None, "convert"):
        from .convert import command as convert_command
        v.description = convert_command.DESCRIPTION
        convert_command.add_arguments(v)
        v.set_defaults(func=convert_command.run)

    r = sub.add_parser("rules", help="list the rules of brennolex check")
    r.set_defaults(func=cmd_rules)

    p = picture_command("render", "draw a scene file's meshes into a PNG picture", "<file stem>.png")
    p.add_argument("--view", choices=render_options.VIEWS, default="iso",
                   help="the side to look from, in the file's own axes (default iso)")
    p.add_argument("--wireframe", action="store_true", help="draw the face edges over the shading")
    p.set_defaults(func=cmd_render)

    p = picture_command("uv", "draw the UV layouts of a scene file's meshes into a PNG picture, one panel per "
                        "mesh: overlapping faces red, flipped blue, stacked shells hatched green",
                        "<file stem>_uv.png", "a panel's side")
    p.add_argument("--node", metavar="NAME", help="draw only the mesh node(s) of this name (default: every mesh node)")
    p.add_argument("--uv-set", metavar="NAME", help="the UV set to draw (default: each mesh's first)")
    p.set_defaults(func=cmd_uv)
    return parser


def _quiet_stdout() -> None:
    """Point stdout at /dev/null so that the interpreter's final flush of a
    closed pipe does not complain."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


# Exit status when the reader of stdout went away (as for a process ended by SIGPIPE: 128 + 13).
EXIT_BROKEN_PIPE = 141


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    command = next((word for word in argv if not word.startswith("-")), None)
    args = build_parser(command).parse_args(argv)
    try:
        return args.func(args)
    except BrokenPipeError:
        # `brennolex inspect big.fbx | head`: the reader has all it wanted.
        _quiet_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        return 130


def program() -> int:
    """The ``brennolex`` program: :func:`main` in a process of its own.

    What the process has loaded when the command starts lives until it ends:
    frozen out of the collector's sight, it costs no collection a walk over
    it (a fully cached check is a good part collections otherwise), and
    forked workers share its pages. :func:`main` itself leaves the collector
    alone, for callers in a process of their own making."""
    import gc
    gc.freeze()
    return main()
