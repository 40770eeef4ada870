"""The ``brennolex`` command-line tool."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Sequence

import _brennolex_native as native

from ._sample import sample_path


def inspect_file(path: str) -> dict:
    """What the module can read from one file, as plain data."""
    return {"file": path}


def _print_text(report: dict, out) -> None:
    print(f"file: {report['file']}", file=out)


def cmd_inspect(args: argparse.Namespace) -> int:
    files = args.files or [str(sample_path())]
    reports = []
    status = 0
    if not args.json:
        print(f"ufbx {native.ufbx_version()}")
    for path in files:
        try:
            report = inspect_file(path)
        except RuntimeError as exc:
            status = 1
            print(str(exc).rstrip("\n"), file=sys.stderr)
            continue
        reports.append(report)
        if not args.json:
            _print_text(report, sys.stdout)
    if args.json:
        json.dump({"ufbx_version": native.ufbx_version(), "files": reports}, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return status


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="brennolex", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("inspect", help="print what a scene file holds (default: the built-in sample)")
    p.add_argument("files", nargs="*", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print one JSON document")
    p.set_defaults(func=cmd_inspect)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return args.func(args)
