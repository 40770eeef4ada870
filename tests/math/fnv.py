"""An independent FNV-1a of doubles, used to check the vector hashes."""

from __future__ import annotations

import struct

MASK = (1 << 64) - 1
OFFSET = 0xCBF29CE484222325
PRIME = 0x100000001B3


def fnv1a_double(d: float) -> int:
    if d == 0.0:
        d = 0.0
    h = OFFSET
    for byte in struct.pack("<d", d):
        h ^= byte
        h = (h * PRIME) & MASK
    return h


def vec3_hash(x: float, y: float, z: float) -> int:
    h = fnv1a_double(z)
    h = ((h << 1) & MASK) ^ fnv1a_double(y)
    h = ((h << 1) & MASK) ^ fnv1a_double(x)
    return h


def vec2_hash(x: float, y: float) -> int:
    return ((fnv1a_double(y) << 1) & MASK) ^ fnv1a_double(x)
