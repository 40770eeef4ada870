"""The texture rules' cost, measured side by side in one run.

1. The 2,000 small OBJ files of bench_scale (no materials, no textures): a cold
   `check --jobs 2` with every rule against the same check without the rules
   that came with textures and budgets (what a check ran before them).
   Target: ratio <= 1.05.
2. 500 textured OBJ files, each with a material library naming three 2048 x
   2048 PNG textures (base colour, normal, roughness) beside it: a cold check
   with every rule against the same check without the texture rules.
   Target: ratio <= 1.3.

Every timing is the best of --runs runs, whole processes (imports included).

usage: python benchmarks/bench_textures.py [--files N] [--textured M] [--runs R]
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from _results import record
from bench_scale import small_obj, timed_check, verdict, write_library

PLAIN_GOAL = 1.05
TEXTURED_GOAL = 1.3

# The rules that came with textures, budgets and profiles.
NEW_RULES = ("material-budget", "missing-texture", "texture-path", "texture-format", "texture-size",
             "texel-density", "uv-padding")
TEXTURE_RULES = ("missing-texture", "texture-path", "texture-format", "texture-size", "texel-density",
                 "uv-padding")


def write_textured_library(folder: Path, count: int, side: int) -> None:
    """``count`` OBJ files, each in its own folder with a material library
    and three PNG textures of side x side pixels (each file its own copies)."""
    import io

    from PIL import Image

    pictures = []
    for colour in ((180, 120, 60), (128, 128, 255), (90, 90, 90)):
        out = io.BytesIO()
        Image.new("RGB", (side, side), colour).save(out, format="PNG")
        pictures.append(out.getvalue())
    for k in range(count):
        sub = folder / f"asset_{k:04d}"
        sub.mkdir(parents=True)
        for name, data in zip(("albedo.png", "normal.png", "rough.png"), pictures):
            (sub / name).write_bytes(data)
        (sub / "asset.mtl").write_text("newmtl Paint\nKd 1 1 1\nmap_Kd albedo.png\nnorm normal.png\n"
                                       "map_Pr rough.png\n")
        (sub / "asset.obj").write_text("mtllib asset.mtl\nusemtl Paint\n" + small_obj(k))


def best_pair(lib: Path, runs: int, without: tuple[str, ...]) -> tuple[float, float]:
    """(best of every rule, best without ``without``), the two alternating."""
    full, reduced = [], []
    for _ in range(runs):
        full.append(timed_check(str(lib), "--jobs", "2", "--no-cache"))
        reduced.append(timed_check(str(lib), "--jobs", "2", "--no-cache", "--ignore", ",".join(without)))
    return min(full), min(reduced)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--textured", type=int, default=500)
    parser.add_argument("--side", type=int, default=2048, help="texture side in pixels")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="brennolex-bench-textures-"))
    try:
        lib = tmp / "plain"
        write_library(lib, args.files)
        full, before = best_pair(lib, args.runs, NEW_RULES)
        ratio = full / before
        record(f"cold check of {args.files} files without textures, every rule / the rules before textures",
               ratio, PLAIN_GOAL)
        print(f"1. {args.files} small OBJ files without materials, cold check --jobs 2, best of {args.runs}")
        print(f"   every rule                      {full:8.3f} s  {full / args.files * 1e3:6.3f} ms/file")
        print(f"   without the new rules (before)  {before:8.3f} s  {before / args.files * 1e3:6.3f} ms/file")
        print(f"   ratio = {ratio:.3f}   goal <= {PLAIN_GOAL}: {verdict(ratio <= PLAIN_GOAL)}")

        lib = tmp / "textured"
        write_textured_library(lib, args.textured, args.side)
        full, without = best_pair(lib, args.runs, TEXTURE_RULES)
        ratio = full / without
        record(f"cold check of {args.textured} textured files, with / without the texture rules", ratio,
               TEXTURED_GOAL)
        print(f"\n2. {args.textured} OBJ files with three {args.side}x{args.side} PNG textures each, "
              f"cold check --jobs 2, best of {args.runs}")
        print(f"   every rule                      {full:8.3f} s  {full / args.textured * 1e3:6.3f} ms/file")
        print(f"   without the texture rules       {without:8.3f} s  {without / args.textured * 1e3:6.3f} ms/file")
        print(f"   ratio = {ratio:.3f}   goal <= {TEXTURED_GOAL}: {verdict(ratio <= TEXTURED_GOAL)}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
