"""Why a scene file does not load, in the words every command reports.

The scene loader's own message says only that the load failed; the file is
loaded once more by the tools' ufbx, built with its error stack, whose reason
starts with a plain sentence and keeps ufbx's detail in parentheses.
"""

from __future__ import annotations

__all__ = ["LOAD_ERROR_MEMORY", "load_error_reason", "loader_failure", "loader_out_of_memory"]

# What loading a file again for its reason may take, of temporary and of
# result memory each.
LOAD_ERROR_MEMORY = 512 << 20

# How the scene loader says that an allocation was refused.
_LOADER_OUT_OF_MEMORY = "Out of memory"


def load_error_reason(path: str) -> str | None:
    """Why ufbx cannot load ``path``, or None when it tells nothing more (the
    file loads, or explaining it would need more than LOAD_ERROR_MEMORY)."""
    from _brennolex_kernels import load_error_reason as reason

    try:
        return reason(path, LOAD_ERROR_MEMORY)
    except (ValueError, MemoryError):
        return None


def loader_out_of_memory(exc: BaseException) -> bool:
    """Whether the scene loader's exception says that memory was refused."""
    return _LOADER_OUT_OF_MEMORY in str(exc)


def loader_failure(path: str, exc: BaseException) -> str:
    """The one-line reason for the scene loader's exception ``exc`` on ``path``."""
    return load_error_reason(path) or str(exc).strip().replace("\n", " ") or type(exc).__name__
