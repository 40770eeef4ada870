"""Manners of the `brennolex` command line: --version and plain-text --help."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

import _brennolex_kernels
import _brennolex_native
import brennolex
from brennolex.cli import main, version_lines
from conftest import REPO_ROOT


def test_version_prints_brennolex_and_ufbx_one_per_line():
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(REPO_ROOT / "src")) if p)
    proc = subprocess.run([sys.executable, "-m", "brennolex", "--version"], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0 and proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert lines[:2] == [f"brennolex {brennolex.__version__}", f"ufbx {_brennolex_native.ufbx_version()}"]
    assert all(re.fullmatch(r"[a-z]+ \d+\.\d+(\.\d+)?", line) for line in lines[2:]), lines


@pytest.mark.parametrize("value, line", [
    ("1.2", "meshoptimizer 1.2"),
    (lambda: "1.2", "meshoptimizer 1.2"),
])
def test_version_prints_a_library_the_kernels_module_names(monkeypatch, value, line):
    monkeypatch.setattr(_brennolex_kernels, "meshoptimizer_version", value, raising=False)
    assert version_lines()[2:] == [line]


# Markup of Python docstrings that a terminal shows as it is.
MARKUP = re.compile(r"``|`[^`]+`|:(func|mod|class|meth|attr|ref):|\*\*")


@pytest.mark.parametrize("command", [[], ["inspect"], ["check"], ["convert"], ["rules"], ["render"], ["uv"]])
def test_help_reads_as_plain_text(capsys, command):
    with pytest.raises(SystemExit) as stop:
        main([*command, "--help"])
    assert stop.value.code == 0
    text = capsys.readouterr().out
    assert text.startswith(f"usage: brennolex {' '.join(command)}".rstrip())
    assert MARKUP.search(text) is None, MARKUP.search(text).group(0)
