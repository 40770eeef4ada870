#!/usr/bin/env python3
"""Regenerate src/brennolex/data/sample.fbx from brennolex._sample."""
import sys
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "src"))

from brennolex._sample import SAMPLE_NAME, sample_scene  # noqa: E402
from brennolex.scenewriter import write_fbx_ascii  # noqa: E402

out = write_fbx_ascii(root / "src" / "brennolex" / "data" / SAMPLE_NAME, sample_scene())
print(out)
