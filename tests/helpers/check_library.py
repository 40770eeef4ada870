"""Small scene libraries on disk and a way to run ``brennolex check`` on them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

SAMPLE_DIR = Path(__file__).resolve().parents[2] / "src" / "brennolex" / "data" / "sample"


def grid_obj(n: int, *, ngon: bool = False, open_uv: bool = False) -> str:
    """An n x n quad grid with one UV set; ``ngon`` adds a pentagon."""
    lines = []
    for j in range(n + 1):
        for i in range(n + 1):
            lines.append(f"v {i} {j} 0")
            lines.append(f"vt {i / n} {(j / n) * (2 if open_uv else 1)}")
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i + 1
            b, c, d = a + 1, a + n + 2, a + n + 1
            lines.append(f"f {a}/{a} {b}/{b} {c}/{c} {d}/{d}")
    if ngon:
        base = (n + 1) ** 2
        lines += ["v 0 0 1", "v 1 0 1", "v 1.5 0.5 1", "v 1 1 1", "v 0 1 1"]
        lines.append("f " + " ".join(str(base + k) for k in range(1, 6)))
    return "\n".join(lines) + "\n"


def write_library(directory: Path, count: int = 12) -> list[Path]:
    """``count`` small OBJ files of varied content (clean, n-gon, UVs out of
    range, one that does not load) plus the built-in sample scenes."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for k in range(count):
        if k == 3:
            path = directory / f"mesh_{k:03d}.fbx"
            path.write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + bytes(range(256)) * 4)
        else:
            path = directory / f"mesh_{k:03d}.obj"
            path.write_text(grid_obj(2 + k % 5, ngon=k % 3 == 0, open_uv=k % 4 == 1))
        paths.append(path)
    for sample in sorted(p for p in SAMPLE_DIR.iterdir() if p.suffix in (".fbx", ".obj")):
        target = directory / sample.name
        target.write_bytes(sample.read_bytes())
        paths.append(target)
    return paths


def run_check(*args: str, env: dict | None = None, timeout: float = 300) -> subprocess.CompletedProcess:
    """``brennolex check ARGS`` in a child process (the installed or sanitized build, as the suite runs)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "brennolex", "check", *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def json_report(*args: str, **kw) -> tuple[dict, subprocess.CompletedProcess]:
    proc = run_check("--format", "json", "--no-progress", *args, **kw)
    assert proc.returncode in (0, 1), proc.stderr
    return json.loads(proc.stdout), proc


def without_run_details(report: dict) -> dict:
    """The report less what may differ between equal runs: seconds and cached."""
    out = dict(report)
    out["files"] = [{k: v for k, v in f.items() if k not in ("seconds", "cached")} for f in report["files"]]
    return out


def cached_flags(report: dict) -> dict[str, bool]:
    return {Path(f["path"]).name: f["cached"] for f in report["files"]}
