#!/usr/bin/env python3
"""Regenerate the built-in sample library, src/brennolex/data/sample/, from brennolex._sample."""
import sys
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "src"))

from brennolex._sample import SAMPLE_DIR, write_sample_library  # noqa: E402

for out in write_sample_library(root / "src" / "brennolex" / "data" / SAMPLE_DIR):
    print(out)
