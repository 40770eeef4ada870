"""Memory bombs made from a real binary FBX file.

:func:`write_bomb` copies a binary FBX file with the first ``Vertices`` array
replaced by a deflated run of zeros that claims ``num_vertices`` vertices:
a few kilobytes per hundred megabytes asked for, as an attacker would write
it. The faces of the file stay as they were, so every vertex past the ones
they use is loose.

The binary format: a 27-byte header, then node records, each
``end_offset, num_properties, property_bytes`` (32-bit before version 7500,
64-bit from it), a one-byte name length and the name, the properties, and
the nested records closed by a record of zeros. ``end_offset`` is absolute,
so the file is parsed into records and written out again with new offsets.
"""

from __future__ import annotations

import struct
import zlib
from pathlib import Path

_HEADER = 27
_ARRAY_TYPES = b"fdlib"
_SCALAR_SIZES = {b"Y": 2, b"C": 1, b"I": 4, b"F": 4, b"D": 8, b"L": 8}


class _Node:
    __slots__ = ("name", "props", "children", "closed")

    def __init__(self, name: bytes, props: list[bytes], children: list["_Node"], closed: bool) -> None:
        self.name = name
        self.props = props          # each property's bytes, type code first
        self.children = children
        self.closed = closed        # the nested list ends with a record of zeros


def _property_end(data: bytes, pos: int) -> int:
    code = data[pos:pos + 1]
    if code in _SCALAR_SIZES:
        return pos + 1 + _SCALAR_SIZES[code]
    if code and code in _ARRAY_TYPES:
        (compressed,) = struct.unpack_from("<I", data, pos + 9)
        return pos + 13 + compressed
    if code in (b"S", b"R"):
        (length,) = struct.unpack_from("<I", data, pos + 1)
        return pos + 5 + length
    raise ValueError(f"unknown property type {code!r} at byte {pos}")


def _parse(data: bytes, pos: int, end: int, wide: bool) -> tuple[list[_Node], int, bool]:
    head = struct.Struct("<QQQB" if wide else "<IIIB")
    null = head.size
    nodes = []
    while pos < end:
        end_offset, count, _, name_len = head.unpack_from(data, pos)
        if end_offset == 0:
            return nodes, pos + null, True
        name = data[pos + head.size:pos + head.size + name_len]
        p = pos + head.size + name_len
        props = []
        for _ in range(count):
            q = _property_end(data, p)
            props.append(data[p:q])
            p = q
        children: list[_Node] = []
        closed = False
        if p < end_offset:
            children, p, closed = _parse(data, p, end_offset, wide)
        nodes.append(_Node(name, props, children, closed))
        pos = end_offset
    return nodes, pos, False


def _write(nodes: list[_Node], out: bytearray, wide: bool) -> None:
    head = struct.Struct("<QQQB" if wide else "<IIIB")
    for node in nodes:
        start = len(out)
        out += bytes(head.size)
        out += node.name
        for prop in node.props:
            out += prop
        prop_bytes = sum(len(p) for p in node.props)
        _write(node.children, out, wide)
        if node.closed:
            out += bytes(head.size)
        head.pack_into(out, start, len(out), len(node.props), prop_bytes, len(node.name))


def _find(nodes: list[_Node], name: bytes) -> _Node | None:
    for node in nodes:
        if node.name == name:
            return node
        found = _find(node.children, name)
        if found is not None:
            return found
    return None


def deflated_zeros(nbytes: int) -> bytes:
    """A zlib stream that inflates to ``nbytes`` zero bytes, made in
    milliseconds: after a flush to a byte boundary, deflate writes the same
    block for every further megabyte of zeros, so that block is repeated and
    the stream's Adler-32 (for zeros: ``(n mod 65521) << 16 | 1``) set."""
    chunk = 1 << 20
    full, rest = divmod(nbytes, chunk)
    c = zlib.compressobj(9)
    zeros = bytes(chunk)
    first = c.compress(zeros) + c.flush(zlib.Z_SYNC_FLUSH)
    repeat = c.compress(zeros) + c.flush(zlib.Z_SYNC_FLUSH)
    if repeat != c.compress(zeros) + c.flush(zlib.Z_SYNC_FLUSH):
        raise RuntimeError("this zlib does not repeat its blocks of zeros")
    last = c.compress(bytes(rest)) + c.flush()
    if full == 0:
        return zlib.compress(bytes(rest), 9)
    body = first + repeat * (full - 1) + last[:-4]
    return body + struct.pack(">I", ((nbytes % 65521) << 16) | 1)


def write_bomb(source: Path, target: Path, num_vertices: int) -> Path:
    """Write ``source`` (a binary FBX file) to ``target`` with its first
    ``Vertices`` array claiming ``num_vertices`` vertices, all zeros."""
    data = Path(source).read_bytes()
    if not data.startswith(b"Kaydara FBX Binary"):
        raise ValueError(f"{source}: not a binary FBX file")
    (version,) = struct.unpack_from("<I", data, 23)
    wide = version >= 7500
    nodes, end, _ = _parse(data, _HEADER, len(data), wide)
    footer = data[end:]
    vertices = _find(nodes, b"Vertices")
    if vertices is None or not vertices.props or vertices.props[0][:1] != b"d":
        raise ValueError(f"{source}: no Vertices array of doubles")
    count = 3 * num_vertices
    if count >= 1 << 32:
        raise ValueError(f"{num_vertices} vertices do not fit a 32-bit array length")
    stream = deflated_zeros(8 * count)
    vertices.props[0] = b"d" + struct.pack("<III", count, 1, len(stream)) + stream
    out = bytearray(data[:_HEADER])
    _write(nodes, out, wide)
    out += bytes(struct.Struct("<QQQB" if wide else "<IIIB").size)
    out += footer
    target = Path(target)
    target.write_bytes(bytes(out))
    return target
