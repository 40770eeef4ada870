"""The JSON text writer of the reports and stored results.

``json.dumps(data, indent=2, allow_nan=False)``, byte for byte, several times
faster: with an indent the standard library encodes every value in Python,
while here strings go through its C escaper and lists of plain integers (the
element numbers, most of a report) are joined in one step.

:func:`dumps_at` writes a value as it reads when nested at some depth of an
indented document, so that a part written on its own (a file's findings, in a
worker or in the result cache) can be spliced into the report unchanged.
"""

from __future__ import annotations

import math

# json_string(s): the JSON text of the str s, as json.dumps writes it. This is
# json.encoder's own C escaper, taken without importing the json package.
try:
    from _json import encode_basestring_ascii as json_string
except ImportError:  # pragma: no cover - a Python built without it
    from json.encoder import encode_basestring_ascii as json_string

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["dumps_indented", "dumps_at", "json_string"]

_int_text = int.__repr__
_float_text = float.__repr__


class _Unusual(Exception):
    """A value the fast writer leaves to the standard library."""


def dumps_at(data: Any, newline: str) -> str:
    """``data`` as :func:`dumps_indented` writes it where it is nested at the
    indent of ``newline`` (a newline and that many spaces)."""
    out: list[str] = []
    try:
        _write(data, newline, out)
    except (_Unusual, RecursionError):
        import json
        text = json.dumps(data, indent=2, allow_nan=False)
        return text.replace("\n", newline)
    return "".join(out)


def dumps_indented(data: Any) -> str:
    """``json.dumps(data, indent=2, allow_nan=False)``: the same text, and for
    anything but plain JSON data (dict with str keys, list, tuple, str, int,
    float, bool, None) the same result, because then it is what runs."""
    return dumps_at(data, "\n")


def _write(value: Any, newline: str, out: list[str]) -> None:
    kind = type(value)
    if kind is str:
        out.append(json_string(value))
    elif kind is int:
        out.append(_int_text(value))
    elif value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif kind is float:
        if not math.isfinite(value):
            raise _Unusual
        out.append(_float_text(value))
    elif kind is list or kind is tuple:
        if not value:
            out.append("[]")
            return
        inner = newline + "  "
        between = "," + inner
        if all(type(x) is int for x in value):
            out.append("[" + inner + between.join(map(_int_text, value)) + newline + "]")
            return
        if all(type(x) is list and x and all(type(y) is int for y in x) for x in value):
            # edges: [[a, b], ...]
            deeper = inner + "  "
            apart = "," + deeper
            out.append("[" + inner + between.join(["[" + deeper + apart.join(map(_int_text, x)) + inner + "]"
                                                   for x in value]) + newline + "]")
            return
        out.append("[" + inner)
        first = True
        for item in value:
            if not first:
                out.append(between)
            first = False
            _write(item, inner, out)
        out.append(newline + "]")
    elif kind is dict:
        if not value:
            out.append("{}")
            return
        inner = newline + "  "
        out.append("{" + inner)
        between = "," + inner
        first = True
        for key, item in value.items():
            if type(key) is not str:
                raise _Unusual
            head = json_string(key) + ": " if first else between + json_string(key) + ": "
            first = False
            # the plain values inline: most of a report, and a call each otherwise
            kind = type(item)
            if kind is str:
                out.append(head + json_string(item))
            elif kind is int:
                out.append(head + _int_text(item))
            elif item is None:
                out.append(head + "null")
            elif item is True:
                out.append(head + "true")
            elif item is False:
                out.append(head + "false")
            else:
                out.append(head)
                _write(item, inner, out)
        out.append(newline + "}")
    else:
        raise _Unusual
