"""Shared test configuration: paths to the real scene files and helpers."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[1]
FIXTURES = REPO_ROOT.parent / "shared" / "fixtures"
SCENES_DIR = FIXTURES / "scenes"
FUZZ_DIR = FIXTURES / "fuzz"
SANITIZED = os.environ.get("BRENNOLEX_SANITIZED") == "1"

sys.path.insert(0, str(Path(__file__).resolve().parent))


def _fixture_files(directory: Path, patterns=("*.fbx", "*.obj")) -> list[Path]:
    if not directory.is_dir():
        if os.environ.get("CI"):
            raise RuntimeError(f"fixture directory {directory} is missing")
        return []
    return sorted(p for pat in patterns for p in directory.glob(pat))


SCENE_FILES = _fixture_files(SCENES_DIR)
FUZZ_FILES = _fixture_files(FUZZ_DIR)


def scene_params():
    """pytest parameters over the real scene files (skipped when absent outside CI)."""
    if not SCENE_FILES:
        return [pytest.param(None, marks=pytest.mark.skip(reason="shared fixtures not present"))]
    return [pytest.param(p, id=p.name) for p in SCENE_FILES]


def fuzz_params():
    if not FUZZ_FILES:
        return [pytest.param(None, marks=pytest.mark.skip(reason="shared fixtures not present"))]
    return [pytest.param(p, id=p.name) for p in FUZZ_FILES]
