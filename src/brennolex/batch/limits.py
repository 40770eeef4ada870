"""The memory cap of a worker process: ``--max-memory`` and ``max_memory``.

A file nobody vouches for can ask for far more memory than it holds: a few
megabytes of compressed zeros that claim billions of coordinates. Every
worker that reads such files caps its own memory, so that such a file costs
its own result, not the machine.

* :func:`parse_size` reads a size as a user writes it (``512M``, ``4G``,
  ``none``);
* :func:`default_max_memory` is the cap when none is given: the workers of
  one run together get at most half of the machine's memory, each at most
  8 GiB (so ``--jobs N`` workers never add up to more than the machine has,
  unless N is so large that each would get less than 256 MiB: a worker needs
  that much before it reads a file, and then gets it);
* :func:`apply_memory_limit` sets the cap in the calling process (a worker,
  right after it starts);
* :func:`format_size` writes a size back for messages ("4.0 GiB").

On Linux the cap is ``RLIMIT_DATA``: since Linux 4.7 it counts every private
writable mapping, which is where ``malloc`` (small blocks from the heap, large
ones as mappings of their own), numpy's buffers, ufbx and the kernels get
their memory, and an allocation that would pass it fails at once (``malloc``
returns NULL: Python raises MemoryError, ufbx reports "Out of memory")
instead of the system's OOM killer ending some process. It leaves out what is
only reserved, not writable (the guard regions and read-only mappings of
shared libraries), so a cap near the memory really used does not refuse a
worker its start. Elsewhere ``RLIMIT_AS`` (the address space) is used where
the system has it; where neither can be set (Windows), :func:`apply_memory_limit`
says so by returning False.
"""

from __future__ import annotations

import os
import re
import sys

__all__ = ["GIB", "MAX_DEFAULT", "parse_size", "default_max_memory", "apply_memory_limit",
           "can_limit_memory", "memory_limit_in_force", "memory_limit_message", "format_size", "machine_memory",
           "note_if_uncapped"]

GIB = 1 << 30
MAX_DEFAULT = 8 * GIB  # the default cap is never more than this
_MIN_CAP = 256 << 20  # a worker with numpy and the extensions loaded holds about 100 MiB before any file

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgt]?)(?:i?b)?\s*", re.IGNORECASE)
_NONE_WORDS = ("none", "unlimited", "off")
_in_force: int | None = None  # the cap this process set on itself


def parse_size(text: str | int) -> int | None:
    """A size in bytes from ``512M``, ``4G``, ``1.5GiB``, ``300000000`` or an
    int; None for ``none`` (no cap). Units are binary (``M`` is 2**20 bytes),
    letter case does not count.

    Raises ValueError naming what was expected for anything else, and for a
    size below 256 MiB (a worker holds about 100 MiB before it reads a file).
    """
    if isinstance(text, bool):
        raise ValueError(f"expected a size such as 512M or 4G, or none, got {text!r}")
    if isinstance(text, int):
        value = text
    else:
        if not isinstance(text, str):
            raise ValueError(f"expected a size such as 512M or 4G, or none, got {text!r}")
        if text.strip().lower() in _NONE_WORDS:
            return None
        match = _SIZE.fullmatch(text)
        if match is None:
            raise ValueError(f"expected a size such as 512M or 4G, or none, got {text!r}")
        number, unit = match.groups()
        value = int(float(number) * _UNITS[unit.lower()]) if "." in number else int(number) * _UNITS[unit.lower()]
    if value < _MIN_CAP:
        raise ValueError(f"must be at least 256M, got {text!r}")
    return value


def format_size(nbytes: int) -> str:
    """``nbytes`` in GiB with one decimal ("4.0 GiB"), or in MiB below 1 GiB."""
    if nbytes >= GIB:
        return f"{nbytes / GIB:.1f} GiB"
    return f"{nbytes / (1 << 20):.0f} MiB"


def machine_memory() -> int | None:
    """The machine's physical memory in bytes, or None where it cannot be told."""
    try:
        pages = os.sysconf("SC_PHYS_PAGES")
        page = os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None   # not a POSIX system: the default is then MAX_DEFAULT
    if pages <= 0 or page <= 0:
        return None
    return pages * page


def default_max_memory(workers: int = 1, total: int | None = None) -> int:
    """The cap of each of ``workers`` worker processes when none is given:
    half of the machine's memory (``total``, default :func:`machine_memory`)
    shared among them, at most 8 GiB and at least 256 MiB each (8 GiB where
    the memory cannot be told)."""
    if total is None:
        total = machine_memory()
    if total is None:
        return MAX_DEFAULT
    return max(_MIN_CAP, min(total // 2 // max(1, int(workers)), MAX_DEFAULT))


def _limit_kind():
    """The resource module and the limit to set, or (None, None)."""
    try:
        import resource
    except ImportError:  # Windows
        return None, None
    if sys.platform.startswith("linux") and hasattr(resource, "RLIMIT_DATA"):
        return resource, resource.RLIMIT_DATA
    if hasattr(resource, "RLIMIT_AS"):
        return resource, resource.RLIMIT_AS
    return None, None


def can_limit_memory() -> bool:
    """True where :func:`apply_memory_limit` can cap a process."""
    return _limit_kind()[0] is not None


def note_if_uncapped(program: str) -> None:
    """Say once on stderr, for a run that asked for a cap, that this system
    cannot set one."""
    if not can_limit_memory():
        print(f"{program}: note: this system cannot cap the memory of a worker process; "
              "--max-memory has no effect", file=sys.stderr)


def memory_limit_message(task: str = "", task_ing: str = "") -> str:
    """Why a task was refused memory, in the words of its result: the cap
    when this process set one. ``task`` and ``task_ing`` name what it was
    doing ("convert", "converting")."""
    cap = _in_force
    if cap is None:
        return f"ran out of memory while {task_ing}" if task_ing else "ran out of memory"
    return f"needs more than {format_size(cap)}{' to ' + task if task else ''} (limit --max-memory)"


def memory_limit_in_force() -> int | None:
    """The cap :func:`apply_memory_limit` set in this process (None: none)."""
    return _in_force


def _under_address_sanitizer() -> bool:
    """True in a process that runs with AddressSanitizer (a sanitizer build
    of the extensions, with its runtime preloaded)."""
    # The extensions' sanitizer build runs in an interpreter that is not one,
    # so the runtime is preloaded.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def apply_memory_limit(nbytes: int | None) -> bool:
    """Cap the memory of this process at ``nbytes`` (None: leave it as it is).

    The cap counts what the process has already (a forked worker starts with
    its parent's pages). Never raises a limit that is lower already. True when
    the cap holds (or none was asked for), False where the system cannot set
    one, and in a process under AddressSanitizer: its shadow memory, terabytes
    reserved at start, counts as data and address space alike, so any cap
    would refuse every allocation.
    """
    global _in_force
    if nbytes is None:
        return True
    resource, which = _limit_kind()
    if resource is None or _under_address_sanitizer():
        return False
    try:
        soft, hard = resource.getrlimit(which)
        cap = int(nbytes)
        if hard != resource.RLIM_INFINITY:
            cap = min(cap, hard)
        if soft == resource.RLIM_INFINITY or soft > cap:
            resource.setrlimit(which, (cap, hard))
        else:
            cap = soft
    except (ValueError, OverflowError, OSError):
        return False
    _in_force = cap
    return True
